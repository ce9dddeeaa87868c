// The project's own BMP/DIB reader and its 32-bit bitmap writer.
#pragma once

#include <expected>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// A complete BMP file ("BM" header): 1/4/8/16/24/32 bits, RLE4/RLE8, bit
// fields, either row order, core/V3/V4/V5 info headers. An RGBA raster past
// limits.decoded_bytes is refused.
std::expected<RgbaImage, std::string> bmp_decode(ByteView data,
                                                 const Limits& limits = default_limits);

// A DIB as an ICO entry stores it: info header, palette, colour image and the
// 1-bit AND mask, the header's height counting both images. The mask gives
// transparency unless 32-bit pixels carry their own alpha.
std::expected<RgbaImage, std::string> dib_decode_icon(ByteView data,
                                                      const Limits& limits = default_limits);

// A 32-bit bitmap with a version-4 header (BI_BITFIELDS, sRGB), bottom row first.
std::expected<Bytes, std::string> bmp_encode(const RgbaImage& image);

} // namespace crunchwell
