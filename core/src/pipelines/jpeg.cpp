#include "jpeg.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <turbojpeg.h>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_invoke.h>

#include "../codecs/libjpeg.h"
#include "../codecs/turbojpeg.h"
#include "../metadata.h"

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
std::expected<Bytes, std::string> reencode(ByteView data, int quality, const Limits& limits) {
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

    auto pixels = turbojpeg::decode(data, turbojpeg::PixelFormat::Rgb, max_reencode_bytes);
    if (!pixels) return std::unexpected(pixels.error());
    auto baseline = turbojpeg::encode_rgb(pixels->pixels, pixels->width, pixels->height, quality);
    if (!baseline) return baseline;
    pixels->pixels = Bytes(); // the RGB copy is no longer needed

    // The progressive form wins only when strictly shorter; its failure costs nothing.
    auto progressive =
        libjpeg::transcode(*baseline, {.optimized = false, .progressive = true}, limits);
    if (progressive.progressive && progressive.progressive->size() < baseline->size())
        return std::move(*progressive.progressive);
    return baseline;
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
    const int quality = lossy ? std::min<int>(lossy->jpeg_quality, 100) : 0;
    tbb::parallel_invoke(
        [&] {
            lossless = libjpeg::transcode(
                data, {.optimized = true, .progressive = true, .searched = effort == Effort::Max},
                limits);
        },
        [&] {
            if (lossy) encoded = reencode(data, quality, limits);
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
    if (effort == Effort::Max && lossless.searched)
        candidates.push_back({"jpeg:scans", std::move(*lossless.searched)});

    std::optional<std::string> lossy_error;
    if (encoded) {
        if (*encoded)
            candidates.push_back(
                {quality_labels()[static_cast<std::size_t>(quality)], std::move(**encoded)});
        else
            lossy_error = std::move(encoded->error());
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
