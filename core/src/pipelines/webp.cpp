/*
 * Re-encodes a WebP file with libwebp and returns the results as candidates. The container's
 * chunks are walked first to tell animated, lossy and lossless files apart; that kind, together
 * with the presence of lossy options, decides whether the file is left alone, encoded losslessly,
 * encoded lossily or both. A lossless source with lossy options gets both attempts from one
 * decode, so a failure of the first need not end the run.
 */
#include "webp.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "../byte_order.h"
#include "../codecs/webp.h"
#include "../perceptual/search.h"

namespace crunchwell {
namespace {

// std::equal is bounded by code alone, so the caller must make sure that four bytes exist at this
// offset.
bool fourcc_is(ByteView data, std::size_t at, std::string_view code) {
    return std::equal(code.begin(), code.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

// "libwebp:lossy:q0" … "libwebp:lossy:q100", built once so labels stay fixed texts.
const std::array<std::string, 101>& lossy_labels() {
    // Built on first use, which C++ makes thread-safe for a local static. The index is the quality
    // itself, hence 101 entries for 0 to 100.
    static const std::array<std::string, 101> labels = [] {
        std::array<std::string, 101> out;
        for (std::size_t q = 0; q < out.size(); ++q) out[q] = "libwebp:lossy:q" + std::to_string(q);
        return out;
    }();
    return labels;
}

std::expected<Bytes, std::string> encode_lossless(const WebpPixels& pixels) {
    WebpEncodeSettings settings;
    settings.lossless = true;
    // In lossless mode libwebp reads quality as compression effort, so 100 with method 6 costs
    // time, not fidelity.
    settings.quality = 100.0f;
    settings.method = 6;
    // Keeps the colour values under fully transparent pixels, which libwebp may otherwise change.
    settings.exact = true;
    return webp_encode(pixels, settings);
}

std::expected<Bytes, std::string> encode_lossy(const WebpPixels& pixels, std::uint8_t quality,
                                               const LossyOptions& lossy) {
    WebpEncodeSettings settings;
    settings.lossless = false;
    settings.quality = static_cast<float>(quality);
    // libwebp takes methods 0 to 6 and an alpha quality of 0 to 100, so larger options are capped
    // instead of failing the encode.
    settings.method = std::min<int>(lossy.webp_method, 6);
    settings.alpha_quality = std::min<int>(lossy.webp_alpha_quality, 100);
    return webp_encode(pixels, settings);
}

} // namespace

WebpKind webp_kind(ByteView data) {
    if (data.size() < 12 || !fourcc_is(data, 0, "RIFF") || !fourcc_is(data, 8, "WEBP"))
        return WebpKind::NotWebp;
    bool animated = false;
    bool lossy = false;
    bool lossless = false;
    std::uint64_t offset = 12;
    // A chunk is classified from its 8-byte header alone; one whose payload runs past the end
    // still counts, and the walk then stops.
    while (offset + 8 <= data.size()) {
        const auto at = static_cast<std::size_t>(offset);
        if (fourcc_is(data, at, "ANIM") || fourcc_is(data, at, "ANMF"))
            animated = true;
        else if (fourcc_is(data, at, "VP8 "))
            lossy = true;
        else if (fourcc_is(data, at, "VP8L"))
            lossless = true;
        // RIFF pads odd payloads to an even length: a size of 5 moves the offset by 8 + 5 + 1 =
        // 14.
        const std::uint64_t size = load_le32(data, at + 4);
        // 64-bit arithmetic: a 32-bit size can never wrap the offset.
        offset += 8 + size + (size & 1);
    }
    // Animation outranks the image chunks. A file with no image chunk at this level falls through
    // to Lossy, so it is touched only when lossy options are given.
    if (animated) return WebpKind::Animated;
    if (lossy) return WebpKind::Lossy;
    if (lossless) return WebpKind::Lossless;
    return WebpKind::Lossy;
}

PipelineResult compress_webp(ByteView data, const std::optional<LossyOptions>& lossy,
                             const Limits& limits) {
    const WebpKind kind = webp_kind(data);
    if (kind == WebpKind::Animated) return left_as_is(KeptReason::AnimatedWebp);
    if (kind == WebpKind::NotWebp) return left_as_is(KeptReason::UnrecognisedWebp);
    if (kind == WebpKind::Lossy && !lossy) return left_as_is(KeptReason::LossyWebpNeedsLossy);

    // Both attempts encode the same pixels, so the file is decoded once.
    const auto pixels = webp_decode(data, limits);
    Candidates out;
    if (kind == WebpKind::Lossless) {
        // A decode failure is passed on as the encode's error, so the test below covers both.
        auto encoded = pixels ? encode_lossless(*pixels)
                              : std::expected<Bytes, std::string>(std::unexpected(pixels.error()));
        if (encoded)
            out.push_back({"libwebp:lossless", std::move(*encoded)});
        else if (!lossy)
            return std::unexpected(encoded.error());
    }
    if (!lossy) return out;
    // Reached with a failed decode when lossy options kept the lossless branch from returning the
    // error.
    if (!pixels) return std::unexpected(pixels.error());

    if (lossy->target_distance) {
        // --quality auto: the lowest quality whose decode stays within the
        // target distance of the source's pixels.
        RgbaImage reference{pixels->width, pixels->height, {}};
        if (pixels->has_alpha) {
            reference.pixels = pixels->pixels;
        } else {
            // The comparison works on RGBA. Filling with 255 first makes the pixels opaque, so
            // only the three colour bytes have to be copied: pixel 2 goes from byte 6 to byte 8.
            reference.pixels.resize(std::size_t{pixels->width} * pixels->height * 4, 255);
            for (std::size_t i = 0, n = std::size_t{pixels->width} * pixels->height; i < n; ++i)
                std::copy_n(&pixels->pixels[i * 3], 3, &reference.pixels[i * 4]);
        }
        auto encode = [&](int quality) {
            return encode_lossy(*pixels, static_cast<std::uint8_t>(quality), *lossy);
        };
        auto decode = [&](const Bytes& webp) { return webp_decode_rgba(webp, limits); };
        auto found = perceptual::lowest_within(reference, 0, 100, *lossy->target_distance, encode,
                                               decode, {.max_trials = 7, .first_guess = 80});
        // The search hands back the bytes of the setting it chose, so the winner is not encoded
        // again. A failed search becomes a note, not an error.
        if (found)
            out.push_back({lossy_labels()[static_cast<std::size_t>(found->setting)] + " auto",
                           std::move(found->bytes), found->distance});
        else
            out.note = "kept lossless: " + found.error().reason;
        return out;
    }

    // The cap also keeps the index into the 101 labels in range.
    const std::uint8_t quality = std::min<std::uint8_t>(lossy->webp_quality, 100);
    auto encoded = encode_lossy(*pixels, quality, *lossy);
    if (encoded)
        out.push_back({lossy_labels()[quality], std::move(*encoded)});
    else if (out.empty())
        return std::unexpected(encoded.error());
    return out;
}

} // namespace crunchwell
