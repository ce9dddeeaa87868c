// The ICO container: directory parsing, entry decoding (PNG or DIB) and the
// one-entry ICO holding a PNG stream.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

struct IcoEntry {
    std::uint32_t width = 0; // 1..256; the directory stores 256 as 0
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// An entry's pixels in the layout it was stored in: PNG entries keep their
// grey/grey-alpha/RGB/RGBA layout and 8- or 16-bit depth (palettes expand to
// RGB or RGBA), DIB entries become 8-bit RGBA. 16-bit samples in host order.
struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 4;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    std::uint8_t bit_depth = 8; // 8 or 16
    Bytes samples;
};

// Directory entries, each checked to lie inside the file.
std::expected<std::vector<IcoEntry>, std::string> ico_directory(ByteView data);

// Decodes the largest image of the file; its samples, and the image widened to
// 8-bit RGBA, are bounded by limits.decoded_bytes.
std::expected<IconImage, std::string> ico_decode(ByteView data,
                                                 const Limits& limits = default_limits);
std::expected<RgbaImage, std::string> ico_decode_rgba(ByteView data,
                                                      const Limits& limits = default_limits);

// One-entry ICO whose image is a PNG of the pixels; sides must be 1..256.
std::expected<Bytes, std::string> ico_encode(const IconImage& image);
std::expected<Bytes, std::string> ico_encode_rgba(const RgbaImage& image);

} // namespace crunchwell
