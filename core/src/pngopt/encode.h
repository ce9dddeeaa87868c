// Packing a raster into the scanlines of a chosen PNG format, and row filtering.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "deflate.h"
#include "format.h"

namespace crunchwell::pngopt {

// What a grey+alpha or RGBA output stores under fully transparent pixels.
enum class AlphaFill : std::uint8_t {
    Keep, // the source's values
    Zero,
    Left, // the colour written just before, so Sub sees no change
    Up,   // the colour written above, so Up sees no change
};

// The encoding an output will use.
struct Target {
    std::uint8_t colour_type = Rgba;
    std::uint8_t depth = 8;
    // Indexed: palette entries (RGBA) and, per distinct-colour id, its palette index.
    std::vector<std::array<std::uint8_t, 4>> palette;
    std::array<std::uint8_t, 256> index_of_id{};
    // Grey or RGB: the sample values written for fully transparent pixels (tRNS).
    std::optional<std::array<std::uint16_t, 3>> key;
    AlphaFill fill = AlphaFill::Keep;
};

struct Scanlines {
    struct Rows {
        std::uint32_t count = 0;
        std::size_t length = 0; // bytes per row, filter byte excluded
        std::size_t offset = 0; // into data
    };
    std::vector<Rows> passes; // empty passes have count 0
    Bytes data;
    unsigned bpp = 1;     // filter distance in bytes
    Bytes source_filters; // the input's choice per row, which suits any layout of its rows
    std::uint64_t filtered_size() const;
};

// ids: one distinct-colour id per pixel (needed for Indexed targets only).
Scanlines pack(const Raster& raster, const Target& target, bool interlaced,
               const std::vector<std::uint8_t>& ids);

enum class Strategy : std::uint8_t {
    None,
    Sub,
    Up,
    Average,
    Paeth,
    MinSum,
    Entropy,
    Bigrams,
    BigramEntropy,
    Brute,
    Source, // the filters the input file used

};

// The filtered image data (a filter byte before every row), ready for DEFLATE.
Bytes filter_rows(const Scanlines& lines, Strategy strategy);
// The same rows handed over one at a time (filter byte first), without holding them all.
using RowSink = std::function<void(const std::uint8_t* row, std::size_t size)>;
void filter_rows(const Scanlines& lines, Strategy strategy, const RowSink& sink);
// How many consecutive rows of a pass share one adaptive filter choice.
std::uint32_t rows_per_choice(std::size_t length, std::uint32_t count);

} // namespace crunchwell::pngopt
