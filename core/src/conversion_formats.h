// Each kind as a conversion source (its first image decoded to RGBA) and as a
// conversion target (RGBA encoded). The format registry points at these;
// conversion reaches them only through it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::conversion {

// The first image, or why there is none: an animation is refused
// (AnimatedConversion), a damaged file fails to decode (Decode).
using Decoded = std::expected<RgbaImage, FileError>;
// The whole file, or the full message.
using Encoded = std::expected<Bytes, std::string>;

Decoded decode_jpeg(ByteView bytes, const Limits& limits);
Decoded decode_png(ByteView bytes, const Limits& limits);
Decoded decode_gif(ByteView bytes, const Limits& limits);
Decoded decode_webp(ByteView bytes, const Limits& limits);
Decoded decode_tiff(ByteView bytes, const Limits& limits);
Decoded decode_bmp(ByteView bytes, const Limits& limits);
Decoded decode_ico(ByteView bytes, const Limits& limits);

// `quality` asks the lossy targets (JPEG, WebP, AVIF) for that quality instead
// of their fixed settings; the others ignore it. Decoders and encoders keep
// within `limits`.
Encoded encode_jpeg(const RgbaImage& image, std::optional<std::uint8_t> quality,
                    const Limits& limits);
Encoded encode_png(const RgbaImage& image, std::optional<std::uint8_t> quality,
                   const Limits& limits);
Encoded encode_gif(const RgbaImage& image, std::optional<std::uint8_t> quality,
                   const Limits& limits);
Encoded encode_webp(const RgbaImage& image, std::optional<std::uint8_t> quality,
                    const Limits& limits);
Encoded encode_avif(const RgbaImage& image, std::optional<std::uint8_t> quality,
                    const Limits& limits);
Encoded encode_tiff(const RgbaImage& image, std::optional<std::uint8_t> quality,
                    const Limits& limits);
Encoded encode_bmp(const RgbaImage& image, std::optional<std::uint8_t> quality,
                   const Limits& limits);
Encoded encode_ico(const RgbaImage& image, std::optional<std::uint8_t> quality,
                   const Limits& limits);

} // namespace crunchwell::conversion
