// PNG chunk stream, scanline layout and the decoded raster used by the optimizer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::pngopt {

inline constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P',  'N',  'G',
                                                              0x0D, 0x0A, 0x1A, 0x0A};

enum ColourType : std::uint8_t {
    Grey = 0,
    Rgb = 2,
    Indexed = 3,
    GreyAlpha = 4,
    Rgba = 6,
};

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 8;
    std::uint8_t colour_type = Rgba;
    bool interlaced = false;
};

struct Chunk {
    std::array<char, 4> type{};
    ByteView data;  // payload
    ByteView whole; // length, type, payload and CRC, as in the file

    std::string_view name() const { return {type.data(), 4}; }
    bool ancillary() const { return (type[0] & 0x20) != 0; }
    bool safe_to_copy() const { return (type[3] & 0x20) != 0; }
};

struct ParsedPng {
    Header header;
    std::optional<Chunk> palette; // PLTE
    std::optional<Chunk> transparency;
    Bytes idat; // every IDAT payload, concatenated
    // Ancillary chunks other than tRNS, in file order, split around the image data.
    std::vector<Chunk> before_data;
    std::vector<Chunk> after_data;
    bool animated = false;
};

// Validates the whole chunk stream: CRCs, IHDR, PLTE, IDAT order, IEND.
std::expected<ParsedPng, std::string> parse_png(ByteView png);

// iCCP, sRGB, gAMA, cHRM and cICP: the chunks that say how to read the colours.
bool is_colour_chunk(std::string_view type);
// Whether a colour chunk's payload has the layout its type requires (an iCCP
// profile's compressed data is only checked for a zlib header). A decoder
// refuses or ignores a malformed one, so it is never worth copying.
bool well_formed_colour_chunk(std::string_view type, ByteView data);

// Whether the profile of a well-formed iCCP chunk may stand beside an image of
// each of the two colour types (the source's and the one written): it must
// inflate (to at most max_bytes) to an ICC profile whose header gives its own
// length and signature, of the RGB colour space for a colour image and the
// grey one for a greyscale image. A decoder ignores or refuses any other.
bool profile_fits(ByteView iccp, std::uint8_t source_colour_type, std::uint8_t written_colour_type,
                  std::size_t max_bytes);

unsigned channels_of(std::uint8_t colour_type);
// Bytes per complete row without the filter byte.
std::uint64_t row_bytes(std::uint32_t width, std::uint8_t colour_type, std::uint8_t depth);

struct Pass {
    std::uint32_t x0, y0, dx, dy;
};
inline constexpr std::array<Pass, 7> adam7 = {{{0, 0, 8, 8},
                                               {4, 0, 8, 8},
                                               {0, 4, 4, 8},
                                               {2, 0, 4, 4},
                                               {0, 2, 2, 4},
                                               {1, 0, 2, 2},
                                               {0, 1, 1, 2}}};
struct PassSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The passes of an image: one for a plain image, seven (some maybe empty) for Adam7.
std::vector<PassSize> pass_sizes(const Header& header);
// Raw data size including one filter byte per row of every non-empty pass.
std::uint64_t raw_size(const Header& header);

// The image as RGBA samples, 8 or 16 bits each, rows top to bottom.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool wide = false;               // samples are 16-bit (px16), else 8-bit (px8)
    Bytes px8;                       // width * height * 4 when !wide
    std::vector<std::uint16_t> px16; // width * height * 4 when wide
    Bytes source_filters;            // the input's filter type of every row, passes in order
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};

// Reverses the row filters of one pass in place (rows of `stride` bytes, the
// filter byte first, which stays); false on an unknown filter type.
bool unfilter(std::uint8_t* data, std::size_t stride, std::uint32_t rows, unsigned bpp);

// Inflates, unfilters and expands the image data of a parsed PNG. Raw data
// past limits.png_raw_bytes is refused, and so is an RGBA raster past
// limits.png_raster_bytes (low bit depths expand a lot).
std::expected<Raster, std::string> decode_raster(const ParsedPng& png,
                                                 const Limits& limits = default_limits);

} // namespace crunchwell::pngopt
