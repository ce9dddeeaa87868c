// libimagequant behind owners: palette quantisation of RGB pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crunchwell/records.h"

namespace crunchwell::imagequant {

struct Quantized {
    Bytes palette; // RGB triples (RGBA quadruples from quantize_rgba), at least one colour
    Bytes indices; // one per pixel
};

// Reduces 8-bit RGB pixels to at most max_colors (clamped to 1..256) colours,
// refined by k-means; dither is the Floyd–Steinberg strength, none for off.
std::expected<Quantized, std::string> quantize_rgb(ByteView rgb, std::uint32_t width,
                                                   std::uint32_t height, unsigned max_colors,
                                                   std::optional<float> dither);

// The same for 8-bit RGBA pixels (not premultiplied): the palette carries
// alpha, and fully transparent pixels all map to fully transparent entries.
std::expected<Quantized, std::string> quantize_rgba(ByteView rgba, std::uint32_t width,
                                                    std::uint32_t height, unsigned max_colors,
                                                    std::optional<float> dither);

} // namespace crunchwell::imagequant
