// libspng behind owners: PNG decoding to RGBA and plain PNG encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::spng {

// Any PNG as 8-bit RGBA with transparency applied; 16-bit samples are reduced
// to 8 bits. Images whose RGBA buffer would pass limits.decoded_bytes are
// refused, and ancillary chunks past limits.png_chunk_bytes are not read.
std::expected<RgbaImage, std::string> decode_rgba8(ByteView png,
                                                   const Limits& limits = default_limits);

struct Rgba16Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> pixels; // width * height * 4 samples
};
// Any PNG as 16-bit RGBA, for exact comparisons of 16-bit images; 8 bytes a
// pixel count against limits.decoded_bytes.
std::expected<Rgba16Image, std::string> decode_rgba16(ByteView png,
                                                      const Limits& limits = default_limits);

struct EncodeRequest {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colour_type = 6;
    std::uint8_t depth = 8;
    std::vector<std::uint8_t> palette; // RGB triples, for colour type 3
    std::vector<std::uint8_t> alpha;   // tRNS entries of a palette, if any
};

// Encodes image rows already in PNG sample layout (packed; libspng takes
// 16-bit samples in host byte order and writes them big-endian).
// Failures read "{prefix}header: …", "{prefix}data: …" or "{prefix}finish: …".
std::expected<Bytes, std::string> encode(const EncodeRequest& request, ByteView rows,
                                         std::string_view prefix);

// A plain 8-bit RGBA PNG, not interlaced ("PNG header: …" and so on on failure).
std::expected<Bytes, std::string> encode_rgba8(const RgbaImage& image);

} // namespace crunchwell::spng
