#include "jpeg.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <turbojpeg.h>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include "../codecs/libjpeg.h"
#include "../codecs/turbojpeg.h"
#include "../metadata.h"
#include "../perceptual/search.h"

namespace crunchwell {
namespace {

const std::array<std::string, 101>& quality_labels() {
    static const std::array<std::string, 101> labels = [] {
        std::array<std::string, 101> out;
        for (std::size_t q = 0; q < out.size(); ++q) out[q] = fmt::format("libjpeg-turbo:q{}", q);
        return out;
    }();
    return labels;
}

// The re-encode holds W x H x 3 bytes of RGB, bounded by
// limits.jpeg_reencode_bytes.
std::expected<turbojpeg::Decoded, std::string>
decode_for_reencode(ByteView data, turbojpeg::PixelFormat format, const Limits& limits) {
    const std::uint64_t max_reencode_bytes = limits.jpeg_reencode_bytes;
    auto header = turbojpeg::read_header(data);
    if (!header) return std::unexpected(header.error());
    std::uint64_t rgb_bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{header->width}, std::uint64_t{header->height},
                               &rgb_bytes) ||
        __builtin_mul_overflow(rgb_bytes, std::uint64_t{3}, &rgb_bytes))
        return std::unexpected(std::string("JPEG dimensions overflow"));
    if (rgb_bytes > max_reencode_bytes)
        return std::unexpected(
            fmt::format("JPEG too large to re-encode: {}×{} needs {} MiB, limit is {} MiB",
                        header->width, header->height, rgb_bytes >> 20, max_reencode_bytes >> 20));
    return turbojpeg::decode(data, format,
                             format == turbojpeg::PixelFormat::Rgb ? max_reencode_bytes
                                                                   : max_reencode_bytes / 3 * 4);
}

// The progressive form of a baseline encode wins only when strictly shorter;
// its failure costs nothing.
Bytes smaller_progressive(Bytes baseline, const Limits& limits) {
    auto progressive =
        libjpeg::transcode(baseline, {.optimized = false, .progressive = true}, limits);
    if (progressive.progressive && progressive.progressive->size() < baseline.size())
        return std::move(*progressive.progressive);
    return baseline;
}

std::expected<Bytes, std::string> reencode(ByteView data, int quality, const Limits& limits) {
    auto pixels = decode_for_reencode(data, turbojpeg::PixelFormat::Rgb, limits);
    if (!pixels) return std::unexpected(pixels.error());
    auto baseline = turbojpeg::encode_rgb(pixels->pixels, pixels->width, pixels->height, quality);
    if (!baseline) return baseline;
    pixels->pixels = Bytes(); // the RGB copy is no longer needed
    return smaller_progressive(std::move(*baseline), limits);
}

struct AutoJpeg {
    Bytes bytes;
    std::string method;
    double distance = 0;
};

// --quality auto: for 4:2:0 and for 4:4:4, the lowest quality whose decode is
// within the target distance of the source's; the smaller of the two. A large
// image is searched on a mosaic of its tiles (cut on the 16-pixel grid of the
// JPEG blocks, so each tile codes as it would in the whole image) and only the
// answer is confirmed on the whole image. Besides the source's RGBA and RGB,
// one trial's pixels are held at a time.
std::expected<AutoJpeg, std::string> reencode_within(ByteView data, double target,
                                                     const Limits& limits) {
    auto source = decode_for_reencode(data, turbojpeg::PixelFormat::Rgba, limits);
    if (!source) return std::unexpected(source.error());
    RgbaImage reference{source->width, source->height, std::move(source->pixels)};
    Bytes rgb(std::size_t{reference.width} * reference.height * 3);
    for (std::size_t i = 0, n = rgb.size() / 3; i < n; ++i)
        std::copy_n(&reference.pixels[i * 4], 3, &rgb[i * 3]);

    const perceptual::SearchLimits search;
    const perceptual::Mosaic plan =
        perceptual::plan_mosaic(reference.width, reference.height, 750'000, 16);
    RgbaImage tiles;
    Bytes tiles_rgb;
    if (plan.tile != 0) {
        tiles = RgbaImage{plan.columns * plan.tile, plan.rows * plan.tile,
                          perceptual::cut_mosaic(plan, reference.pixels, reference.width, 4)};
        tiles_rgb = perceptual::cut_mosaic(plan, rgb, reference.width, 3);
    }
    auto decode = [&](const Bytes& jpeg) -> std::expected<RgbaImage, std::string> {
        auto d = turbojpeg::decode(jpeg, turbojpeg::PixelFormat::Rgba,
                                   limits.jpeg_reencode_bytes / 3 * 4);
        if (!d) return std::unexpected(d.error());
        return RgbaImage{d->width, d->height, std::move(d->pixels)};
    };
    auto stage = [&](const RgbaImage& image, const Bytes& pixels, ChromaSubsampling chroma) {
        return perceptual::Stage{&image,
                                 [&pixels, &image, chroma](int quality) {
                                     return turbojpeg::encode_rgb(pixels, image.width, image.height,
                                                                  quality, chroma);
                                 },
                                 decode};
    };

    constexpr std::array chromas{ChromaSubsampling::S420, ChromaSubsampling::S444};
    using Result = std::expected<perceptual::Found, perceptual::NotFound>;
    std::array<std::optional<Result>, 2> found;
    tbb::parallel_for(std::size_t{0}, chromas.size(), [&](std::size_t i) {
        const auto& [image, pixels] =
            plan.tile != 0 ? std::tie(tiles, tiles_rgb) : std::tie(reference, rgb);
        const perceptual::Stage s = stage(image, pixels, chromas[i]);
        // A mosaic misses some of what makes an image hard: it is held a
        // little below the target, so that its answer usually holds whole.
        found[i] = perceptual::lowest_within(*s.reference, 10, 100,
                                             plan.tile != 0 ? target * 0.97 : target, s.encode,
                                             s.decode, search);
    });
    // Smaller first: on a mosaic its bytes stand for the whole image's.
    std::array<std::size_t, 2> order{0, 1};
    auto size_of = [&](std::size_t i) {
        return *found[i] ? (**found[i]).bytes.size() : std::numeric_limits<std::size_t>::max();
    };
    if (size_of(1) < size_of(0)) order = {1, 0};
    std::string reason;
    std::optional<AutoJpeg> best;
    for (const std::size_t i : order) {
        Result& f = *found[i];
        if (!f) {
            if (reason.empty()) reason = f.error().reason;
            continue;
        }
        bool raised = false;
        if (plan.tile != 0) {
            // The mosaic's answer, confirmed (or raised) on the whole image.
            const int proposed = f->setting;
            f = perceptual::confirmed_at_full_size(stage(reference, rgb, chromas[i]), f->setting,
                                                   100, target, search);
            if (!f) {
                if (reason.empty()) reason = f.error().reason;
                continue;
            }
            raised = f->setting != proposed;
        }
        if (best && best->bytes.size() <= f->bytes.size()) continue;
        best = AutoJpeg{std::move(f->bytes),
                        fmt::format("libjpeg-turbo:q{}{} auto", f->setting,
                                    chromas[i] == ChromaSubsampling::S444 ? " 4:4:4" : ""),
                        f->distance};
        // The mosaic ranked the other one larger; unless the whole image
        // proved harder than the mosaic, it is not confirmed too.
        if (plan.tile != 0 && !raised) break;
    }
    if (!best) return std::unexpected(reason);
    best->bytes = smaller_progressive(std::move(best->bytes), limits);
    return std::move(*best);
}

bool is_adobe_segment(const JpegSegment& s) {
    constexpr std::string_view adobe = "Adobe";
    return s.marker == 0xEE && s.payload.size() >= adobe.size() &&
           std::equal(adobe.begin(), adobe.end(), s.payload.begin());
}

} // namespace

PipelineResult compress_jpeg(ByteView data, ByteView source,
                             const std::optional<LossyOptions>& lossy, MetadataPolicy metadata,
                             std::optional<std::uint16_t> pending_orientation, Effort effort,
                             const Limits& limits) {
    // The re-encode does not depend on the lossless copies: run it beside them as a
    // nested task, which shares the batch's worker budget.
    libjpeg::TranscodeResult lossless;
    std::optional<std::expected<Bytes, std::string>> encoded;
    std::optional<std::expected<AutoJpeg, std::string>> searched;
    const int quality = lossy ? std::min<int>(lossy->jpeg_quality, 100) : 0;
    tbb::parallel_invoke(
        [&] {
            // The default runs the quick scan search, max the full one; fast
            // writes only the two standard copies.
            lossless = libjpeg::transcode(data,
                                          {.optimized = true,
                                           .progressive = true,
                                           .searched = effort != Effort::Fast,
                                           .quick_search = effort == Effort::Normal},
                                          limits);
        },
        [&] {
            if (lossy && lossy->target_distance)
                searched = reencode_within(data, *lossy->target_distance, limits);
            else if (lossy)
                encoded = reencode(data, quality, limits);
        });

    Candidates candidates;
    std::string last_transform_error;
    if (lossless.optimized)
        candidates.push_back({"jpegtran:optimize", std::move(*lossless.optimized)});
    else
        last_transform_error = "TurboJPEG error: " + lossless.optimized.error();
    if (lossless.progressive)
        candidates.push_back({"jpegtran:progressive", std::move(*lossless.progressive)});
    else
        last_transform_error = "TurboJPEG error: " + lossless.progressive.error();
    // A search that fails (a frame it does not take) only costs its candidate.
    if (effort != Effort::Fast && lossless.searched)
        candidates.push_back({effort == Effort::Max ? "jpeg:scans" : "jpeg:scans-quick",
                              std::move(*lossless.searched)});

    std::optional<std::string> lossy_error;
    if (encoded) {
        if (*encoded)
            candidates.push_back(
                {quality_labels()[static_cast<std::size_t>(quality)], std::move(**encoded)});
        else
            lossy_error = std::move(encoded->error());
    }

    if (searched) {
        // Nothing within the target is no failure: the lossless copies stand.
        if (*searched)
            candidates.push_back({std::move((*searched)->method), std::move((*searched)->bytes),
                                  (*searched)->distance});
        else
            candidates.note = "kept lossless: " + searched->error();
    }

    if (candidates.empty()) {
        if (lossy_error) return std::unexpected(std::move(*lossy_error));
        return std::unexpected("turbojpeg failed: " + last_transform_error);
    }

    auto segments = jpeg_metadata_segments(source, metadata, pending_orientation);
    // An Adobe segment says how the source's own coding is to be read (its colour
    // transform), so it is not metadata: each encoder writes the one its output
    // needs, and the source's could contradict a re-encode (RGB read as YCbCr).
    std::erase_if(segments, [](const JpegSegment& s) { return is_adobe_segment(s); });
    if (!segments.empty())
        for (auto& candidate : candidates)
            candidate.bytes = insert_jpeg_segments(candidate.bytes, segments);
    return candidates;
}

std::optional<Bytes> jpeg_upright(ByteView jpeg, std::uint16_t orientation, const Limits& limits) {
    using Op = turbojpeg::Operation;
    Op operation;
    switch (orientation) {
    case 2:
        operation = Op::HorizontalFlip;
        break;
    case 3:
        operation = Op::Rotate180;
        break;
    case 4:
        operation = Op::VerticalFlip;
        break;
    case 5:
        operation = Op::Transpose;
        break;
    case 6:
        operation = Op::Rotate90;
        break;
    case 7:
        operation = Op::Transverse;
        break;
    case 8:
        operation = Op::Rotate270;
        break;
    default:
        return std::nullopt;
    }
    auto turned = turbojpeg::transform(jpeg, operation, TJXOPT_PERFECT | TJXOPT_COPYNONE, limits);
    if (!turned) return std::nullopt;
    return std::move(*turned);
}

} // namespace crunchwell
