// Thin RAII layer over libwebp: feature inspection, decoding and in-memory encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crunchwell/image.h"
#include "crunchwell/records.h"

namespace crunchwell {

// Decoded WebP pixels as libwebp returned them: RGBA when the bitstream has
// alpha, RGB otherwise; rows top to bottom without padding.
struct WebpPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_alpha = false;
    Bytes pixels;
};

// Encoder settings applied over WebPConfigInit's defaults.
struct WebpEncodeSettings {
    bool lossless = true;
    float quality = 100.0f;
    int method = 6;
    bool exact = false;
    int alpha_quality = 100;
    // Alpha plane compression of the lossy encoder; libwebp's default is on.
    bool alpha_compression = true;
};

// Name of a libwebp encoding error code as libwebp spells it.
std::string_view webp_error_name(int code);

// Still images only: animation, an undecodable stream or pixels past
// limits.decoded_bytes give "could not decode WebP".
std::expected<WebpPixels, std::string> webp_decode(ByteView data,
                                                   const Limits& limits = default_limits);
// Same, always with 4 channels (alpha 255 added to opaque images).
std::expected<RgbaImage, std::string> webp_decode_rgba(ByteView data,
                                                       const Limits& limits = default_limits);

// Encodes pixels with 3 (RGB) or 4 (RGBA) channels. Failures read
// "WebP config init failed" or "libwebp failed: {code}".
std::expected<Bytes, std::string> webp_encode(const WebpPixels& image,
                                              const WebpEncodeSettings& settings);
// Lossless encode of RGBA pixels with the fixed settings used for conversion
// (quality 75, alpha compression off).
std::expected<Bytes, std::string> webp_encode_rgba_lossless(const RgbaImage& image);

} // namespace crunchwell
