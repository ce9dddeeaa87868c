/*
 * Turns a PNG into smaller PNG candidates: one optimized losslessly and, when lossy options are
 * given, one reduced to a palette first. compress_png drives this; animated files take a lossless
 * path of their own, the rest go through optimize_png and then lossy_attempt. The palette path
 * decodes to RGBA, quantizes, writes an indexed PNG, seeds it with the source's colour chunks and
 * runs the same optimizer. Chunks from the source are restored last, on every candidate, after the
 * optimizer has finished. The conversion helpers share the decoder and the optimizer but build no
 * candidates.
 */
#include "png.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "../byte_order.h"
#include "../codecs/imagequant.h"
#include "../codecs/spng.h"
#include "../metadata.h"
#include "../perceptual/search.h"
#include "../pngopt/apng.h"
#include "../pngopt/pngopt.h"

namespace crunchwell {

namespace {

std::string optimizer_failed(const std::string& why) {
    return std::string(png_optimizer_label) + " failed: " + why;
}

// A palette of RGBA entries: PLTE, and tRNS for the entries with transparency.
std::expected<Bytes, std::string> rgba_palette_png(const RgbaImage& img, unsigned colours,
                                                   std::optional<float> dither) {
    // Alpha is quantized together with colour, so no entry has to be set aside for transparency
    // and the quantizer may use all `colours`.
    auto q = imagequant::quantize_rgba(img.pixels, img.width, img.height, colours, dither);
    if (!q) return std::unexpected("image not suitable for quantization: " + q.error());
    Bytes palette;
    Bytes trns;
    for (std::size_t i = 0; i < q->palette.size(); i += 4) {
        palette.insert(palette.end(), q->palette.begin() + static_cast<std::ptrdiff_t>(i),
                       q->palette.begin() + static_cast<std::ptrdiff_t>(i + 3));
        // A tRNS chunk may be shorter than the palette, and entries it leaves out are opaque. So
        // the trailing 255s come off below: alphas 0, 128, 255, 255 are stored as 0, 128, and a
        // fully opaque palette gets no tRNS at all.
        trns.push_back(q->palette[i + 3]);
    }
    while (!trns.empty() && trns.back() == 255) trns.pop_back();
    return write_indexed_png(img.width, img.height, palette,
                             trns.empty() ? std::nullopt : std::optional<Bytes>(std::move(trns)),
                             q->indices);
}

// The palette candidate, or a message, or nothing when the image has partial
// alpha and palettes with alpha were not asked for (or, with --quality auto,
// when no palette is within the target: the note says so).
struct PaletteAttempt {
    // Set with an empty note on success; unset with a note when the search found no palette; both
    // empty when partial alpha ruled the palette out.
    std::optional<Candidate> candidate;
    std::string note;
};

// Decodes `data`, picks one of two quantizers by the kind of alpha found, then either searches for
// a palette size or uses the largest one allowed. An unexpected result is a real failure; a
// PaletteAttempt without a candidate only means that no palette is offered.
std::expected<PaletteAttempt, std::string> lossy_attempt(ByteView data, ByteView source,
                                                         const LossyOptions& lossy,
                                                         MetadataPolicy metadata, Effort effort,
                                                         const Limits& limits) {
    auto decoded = spng::decode_rgba8(data, limits);
    if (!decoded) return std::unexpected("could not decode PNG: " + decoded.error());
    const RgbaImage& img = *decoded;
    const std::uint64_t pixels = std::uint64_t{img.width} * img.height;

    bool transparent = false;
    bool partial = false;
    // The scan stops at the first partial alpha, so `transparent` may then be incomplete; it is
    // read only where `partial` is false, after a full scan.
    for (std::uint64_t i = 0; i < pixels && !partial; ++i) {
        const std::uint8_t a = img.pixels[i * 4 + 3];
        if (a != 0 && a != 255) partial = true;
        if (a == 0) transparent = true;
    }
    if (partial && !lossy.png_alpha) return PaletteAttempt{};

    unsigned k = lossy.png_max_colors;
    // With alpha of only 0 and 255, one transparent entry is added after quantizing. Holding the
    // colours to 255 keeps the total at 256, the most an 8-bit index can address.
    if (transparent && !partial) k = std::min(k, 255u);
    k = std::clamp(k, 1u, 256u);
    const bool dither_on = lossy.dither > 0.0f && lossy.dither <= 1.0f; // false for NaN too
    const std::optional<float> dither =
        dither_on ? std::optional<float>(lossy.dither) : std::nullopt;

    // Either palette PNG takes the source's colour chunks, then the optimizer.
    auto finish = [&](Bytes candidate) -> std::expected<std::optional<Bytes>, std::string> {
        seed_png_chunks(candidate, source, png_chunk_plan(metadata));
        auto optimized = optimize_png(candidate, metadata, effort, limits);
        if (!optimized) return std::unexpected(optimizer_failed(optimized.error()));
        // On success the optional always holds a value, which is why the callers dereference twice
        // without testing it.
        return std::optional<Bytes>(std::move(*optimized));
    };

    // The palette PNG of at most `colours` entries, before the optimizer.
    auto indexed_with = [&](unsigned colours) -> std::expected<Bytes, std::string> {
        if (partial) return rgba_palette_png(img, colours, dither);
        Bytes rgb(pixels * 3);
        for (std::uint64_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &img.pixels[i * 4], 3);
        auto q = imagequant::quantize_rgb(rgb, img.width, img.height, colours, dither);
        if (!q) return std::unexpected("image not suitable for quantization: " + q.error());
        // The RGB copy is three bytes per pixel and no longer needed, so it goes before the PNG is
        // written.
        rgb = Bytes{};
        Bytes palette = std::move(q->palette);
        std::optional<Bytes> trns;
        if (transparent) {
            // The transparent entry goes after the quantized colours: with 10 of them p is 10,
            // tRNS is ten 255s and a 0, and each pixel of alpha 0 is pointed at index 10, whatever
            // colour it was quantized to.
            const std::size_t p = palette.size() / 3;
            palette.insert(palette.end(), {0, 0, 0});
            trns = Bytes(p, 255);
            trns->push_back(0);
            for (std::uint64_t i = 0; i < pixels; ++i)
                if (img.pixels[i * 4 + 3] == 0) q->indices[i] = static_cast<std::uint8_t>(p);
        }
        return write_indexed_png(img.width, img.height, palette, trns, q->indices);
    };

    if (lossy.target_distance) {
        // --quality auto: the fewest colours (up to --colors) whose picture is
        // within the target distance. Settings are palette sizes on a
        // geometric scale, 2 to 256 in steps of about 9 %, over which the
        // distance falls smoothly.
        constexpr int top_setting = 56;
        // Eight settings double the size: 0 gives 2 colours, 8 gives 4, 56 gives 256. Rounding
        // makes some small neighbours equal, as settings 0 and 1 both give 2.
        auto colours_at = [](int setting) {
            return static_cast<unsigned>(std::lround(std::exp2(1.0 + setting / 8.0)));
        };
        // The highest setting whose size stays within k: for k = 255 that is 55, which gives 235
        // colours, since 56 would give 256.
        int hi = 0;
        while (hi < top_setting && colours_at(hi + 1) <= k) ++hi;
        auto decode = [&](const Bytes& png) { return spng::decode_rgba8(png, limits); };
        // Trials are judged on the indexed PNG straight from the quantizer; the optimizer runs
        // once, on the chosen one. The first guess is the largest palette allowed.
        auto found = perceptual::lowest_within(img, 0, hi, *lossy.target_distance,
                                               [&](int s) { return indexed_with(colours_at(s)); },
                                               decode, {.max_trials = 7, .first_guess = hi});
        if (!found) return PaletteAttempt{std::nullopt, "kept lossless: " + found.error().reason};
        auto finished = finish(std::move(found->bytes));
        if (!finished) return std::unexpected(finished.error());
        return PaletteAttempt{Candidate{fmt::format("{}:{} colours auto", png_quantized_label,
                                                    colours_at(found->setting)),
                                        std::move(**finished), found->distance},
                              {}};
    }

    auto indexed = indexed_with(k);
    if (!indexed) return std::unexpected(indexed.error());
    auto finished = finish(std::move(*indexed));
    if (!finished) return std::unexpected(finished.error());
    return PaletteAttempt{Candidate{std::string(png_quantized_label), std::move(**finished)}, {}};
}

} // namespace

// Walks the chunk headers from just after the 8-byte signature, which is not itself checked. An
// acTL chunk counts only before the first IDAT, as the APNG format requires; truncated input gives
// false.
bool is_animated_png(ByteView data) {
    if (data.size() < 16) return false;
    std::size_t at = 8;
    // `at` never passes the end of the data, so this unsigned subtraction cannot wrap.
    while (data.size() - at >= 8) {
        const std::uint32_t len = load_be32(data, at);
        const ByteView type = data.subspan(at + 4, 4);
        if (std::memcmp(type.data(), "acTL", 4) == 0) return true;
        if (std::memcmp(type.data(), "IDAT", 4) == 0) return false;
        // The 12 bytes are length, type and CRC: an IHDR of 13 bytes at offset 8 leads to 33. The
        // sum is 64-bit so that a length near the 32-bit limit cannot wrap and send the walk
        // backwards.
        const std::uint64_t next = std::uint64_t{at} + len + 12;
        if (next > data.size()) return false;
        at = static_cast<std::size_t>(next);
    }
    return false;
}

std::expected<Bytes, std::string> optimize_png(ByteView png, MetadataPolicy metadata, Effort effort,
                                               const Limits& limits) {
    pngopt::Options o;
    o.limits = limits;
    // The fast level tries fewer filters and finalists, with a quicker final
    // compression.
    o.level = effort == Effort::Fast ? 4 : 6;
    o.effort = effort;
    o.optimize_alpha = true;
    o.chunks = png_chunk_plan(metadata).optimizer;
    return pngopt::optimize(png, o);
}

std::expected<Bytes, std::string> write_indexed_png(std::uint32_t width, std::uint32_t height,
                                                    ByteView palette,
                                                    const std::optional<Bytes>& trns,
                                                    ByteView indices) {
    spng::EncodeRequest r;
    r.width = width;
    r.height = height;
    // Colour type 3 is PNG's indexed colour; at depth 8 `indices` holds one byte per pixel.
    r.colour_type = 3;
    r.depth = 8;
    r.palette.assign(palette.begin(), palette.end());
    if (trns) r.alpha = *trns;
    return spng::encode(r, indices, "indexed PNG: ");
}

// `data` is what gets decoded and optimized; `source` only supplies the chunks to carry over. For
// an animated PNG `lossy` is ignored.
PipelineResult compress_png(ByteView data, ByteView source,
                            const std::optional<LossyOptions>& lossy, MetadataPolicy metadata,
                            Effort effort, const Limits& limits) {
    if (is_animated_png(data)) {
        // Lossless only: every frame keeps its pixel format, a palette result
        // would need one palette for all frames.
        pngopt::ApngOptions o;
        o.chunks = png_chunk_plan(metadata).optimizer;
        o.effort = effort;
        o.limits = limits;
        auto optimized = pngopt::optimize_apng(data, o);
        if (!optimized)
            return std::unexpected(optimizer_failed("animated PNG: " + optimized.error()));
        restore_png_chunks(*optimized, source, png_chunk_plan(metadata));
        Candidates out;
        out.push_back({apng_optimizer_label, std::move(*optimized)});
        return out;
    }
    Candidates out;
    // Kept rather than returned at once, because the palette attempt may still yield a candidate.
    std::optional<std::string> lossless_error;
    if (auto optimized = optimize_png(data, metadata, effort, limits))
        out.push_back({png_optimizer_label, std::move(*optimized)});
    else
        lossless_error = optimizer_failed(optimized.error());

    if (lossy) {
        auto attempt = lossy_attempt(data, source, *lossy, metadata, effort, limits);
        if (!attempt) {
            // A failed palette attempt is dropped when the lossless candidate exists; with both
            // failed, the palette error is the one reported.
            if (lossless_error) return std::unexpected(attempt.error());
        } else {
            if (attempt->candidate) out.push_back(std::move(*attempt->candidate));
            out.note = std::move(attempt->note);
        }
    }
    if (lossless_error && !lossy) return std::unexpected(*lossless_error);
    // Reached with nothing in `out` only when the lossless run failed and the palette attempt
    // ended without a candidate or an error.
    if (out.empty()) return std::unexpected("could not optimize PNG");

    const PngChunkPlan chunks = png_chunk_plan(metadata);
    for (Candidate& c : out) restore_png_chunks(c.bytes, source, chunks);
    return out;
}

std::expected<RgbaImage, std::string> decode_png_rgba8(ByteView png, const Limits& limits) {
    return spng::decode_rgba8(png, limits);
}

std::expected<Bytes, std::string> encode_optimized_png(const RgbaImage& image,
                                                       const Limits& limits) {
    auto plain = spng::encode_rgba8(image);
    if (!plain) return std::unexpected(plain.error());
    // Level, effort and alpha handling stay at the defaults of pngopt::Options, unlike in
    // optimize_png, and the chunk plan is the fixed one for converted images.
    pngopt::Options options;
    options.limits = limits;
    options.chunks = converted_png_chunk_plan.optimizer;
    auto optimized = pngopt::optimize(*plain, options);
    if (!optimized) return std::unexpected(optimizer_failed(optimized.error()));
    return optimized;
}

} // namespace crunchwell
