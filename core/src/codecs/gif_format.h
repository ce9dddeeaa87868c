// Block introducers and extension labels of the GIF stream, and the row order
// of interlaced images; shared by the reader and the writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crunchwell::gif::format {

inline constexpr std::uint8_t extension_introducer = 0x21;
inline constexpr std::uint8_t image_introducer = 0x2C;
inline constexpr std::uint8_t trailer = 0x3B;

inline constexpr std::uint8_t plain_text_label = 0x01;
inline constexpr std::uint8_t graphic_control_label = 0xF9;
inline constexpr std::uint8_t comment_label = 0xFE;
inline constexpr std::uint8_t application_label = 0xFF;

inline constexpr std::size_t max_table_bytes = 256 * 3;

// Row order of an interlaced image: four passes over the rows.
template <typename F> void for_each_interlaced_row(std::uint32_t height, F&& f) {
    constexpr std::array<std::uint32_t, 4> start{0, 4, 2, 1};
    constexpr std::array<std::uint32_t, 4> step{8, 8, 4, 2};
    for (std::size_t pass = 0; pass < 4; ++pass) {
        for (std::uint32_t row = start[pass]; row < height; row += step[pass]) f(row);
    }
}

} // namespace crunchwell::gif::format
