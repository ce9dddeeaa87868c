/*
 * Prints the resource limits as a Markdown table. Sizes go through exact_size_text and counts
 * through count_text, and neither rounds, so the table states the exact values held in the Limits
 * it is given.
 */
#include "crunchwell/resource_limits.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace crunchwell {

namespace {

// 50000000 → "50,000,000".
std::string count_text(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string text;
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1234567 gets one with 6 left and one with 3 left, giving 1,234,567. The test on i keeps
    // 123456 from starting with a comma.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

} // namespace

// Moves to a larger unit only while the division leaves no remainder: 1536 stays "1536 bytes", and
// 1572864 becomes "1536 KiB" rather than "1.5 MiB".
std::string exact_size_text(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 4> units = {"KiB", "MiB", "GiB", "TiB"};
    // Zero divides evenly by 1024 at every step, so without its own test it would come out as "0
    // TiB".
    if (bytes == 0 || bytes % 1024 != 0) return fmt::format("{} bytes", bytes);
    std::size_t unit = 0;
    bytes /= 1024;
    while (unit + 1 < units.size() && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return fmt::format("{} {}", bytes, units[unit]);
}

std::string limits_markdown(const Limits& l) {
    struct Row {
        std::string_view what;
        std::string limit;
    };
    // The table keeps this order. Cells are inserted unescaped, so a label must not contain a
    // vertical bar.
    const Row rows[] = {
        {"Decoded raster of one image (8-bit RGBA), any format", exact_size_text(l.decoded_bytes)},
        {"Memory one file may take, estimated before decoding",
         exact_size_text(l.file_working_bytes)},
        {"PNG image data, inflated", exact_size_text(l.png_raw_bytes)},
        {"Animated PNG image data, inflated, all frames together",
         exact_size_text(l.apng_raw_bytes)},
        {"PNG optimizer's working raster", exact_size_text(l.png_raster_bytes)},
        {"PNG ancillary chunk, decoding to pixels (palettes, conversion)",
         exact_size_text(l.png_chunk_bytes)},
        {"PNG ancillary chunk in an icon entry", exact_size_text(l.icon_png_chunk_bytes)},
        {"JPEG coefficients, lossless re-coding or turn",
         exact_size_text(l.jpeg_coefficient_bytes)},
        {"JPEG scans", count_text(l.jpeg_scans)},
        {"JPEG pixels decoded for a lossy re-encode (RGB)", exact_size_text(l.jpeg_reencode_bytes)},
        {"GIF frame", count_text(l.gif_frame_pixels) + " pixels"},
        {"GIF frames together", count_text(l.gif_stream_pixels) + " pixels"},
        {"GIF frames as shown, for the frame-area rewrite (`--effort max`)",
         exact_size_text(l.gif_reframe_bytes)},
        {"GIF frames together at `--effort max`", count_text(l.gif_max_effort_pixels) + " pixels"},
        {"ICO entries re-packed (`--effort max`)", count_text(l.ico_entries)},
        {"ICO distinct entries re-packed (`--effort max`)",
         count_text(l.ico_repack_pixels) + " pixels"},
        {"SVG element nesting", count_text(l.xml_depth) + " levels"},
        {"SVG attribute value or text run", exact_size_text(l.xml_value_bytes)},
    };
    std::string text = "| What | Limit |\n|---|---|\n";
    for (const Row& row : rows) text += fmt::format("| {} | {} |\n", row.what, row.limit);
    return text;
}

} // namespace crunchwell
