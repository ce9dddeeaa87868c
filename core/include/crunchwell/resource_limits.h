// The resource limits every format works within: how large an image may
// decode, how much one file may take, how deep a document may nest. They are
// kept in one table so that what the README promises is what the code does;
// the handlers receive it and pass it to the pipelines and codecs that enforce
// each value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace crunchwell {

struct Limits {
    // Bytes of one decoded raster, as 8-bit RGBA, in any decoder.
    std::uint64_t decoded_bytes = std::uint64_t{1} << 30;
    // Estimated peak memory of one file: its bytes, decoded frames, candidates.
    std::uint64_t file_working_bytes = std::uint64_t{2} << 30;
    // A PNG's image data once inflated (filtered rows, one filter byte each).
    std::uint64_t png_raw_bytes = std::uint64_t{1} << 30;
    // An animated PNG's image data once inflated, all frames together (each
    // frame also within png_raw_bytes); frames are re-compressed side by side.
    std::uint64_t apng_raw_bytes = std::uint64_t{1} << 30;
    // The PNG optimizer's working raster (RGBA, 8 or 16 bits a sample).
    std::uint64_t png_raster_bytes = std::uint64_t{2} << 30;
    // One ancillary chunk of a PNG decoded to pixels (palettes, conversion).
    std::uint64_t png_chunk_bytes = std::uint64_t{64} << 20;
    // One ancillary chunk of a PNG held in an icon entry.
    std::uint64_t icon_png_chunk_bytes = std::uint64_t{16} << 20;
    // DCT coefficients of a JPEG held for a lossless re-coding or turn.
    std::uint64_t jpeg_coefficient_bytes = std::uint64_t{1} << 30;
    // Scans a JPEG may have; real files have about ten.
    unsigned jpeg_scans = 500;
    // RGB pixels of a JPEG decoded for a lossy re-encode.
    std::uint64_t jpeg_reencode_bytes = std::uint64_t{512} << 20;
    // Pixels of one GIF frame (one byte each), refused before allocation.
    std::uint64_t gif_frame_pixels = 50'000'000;
    // Pixels of all frames of one GIF together, all held at once.
    std::uint64_t gif_stream_pixels = std::uint64_t{1} << 30;
    // Frames as shown (4 bytes a pixel, all frames) that the frame-area
    // rewrite takes on; larger animations get the other rewrites only.
    std::uint64_t gif_reframe_bytes = std::uint64_t{16} << 20;
    // Pixels of all frames of one GIF together at `--effort max`, where every
    // rewrite runs; larger animations are refused at that effort.
    std::uint64_t gif_max_effort_pixels = 100'000'000;
    // Directory entries of one icon the re-packer (`--effort max`) takes on.
    unsigned ico_entries = 64;
    // Pixels of an icon's distinct entries the re-packer takes on.
    std::uint64_t ico_repack_pixels = 8 * 256 * 256;
    // Element nesting of an SVG document.
    std::size_t xml_depth = 256;
    // One attribute value or text run of an SVG document.
    std::size_t xml_value_bytes = std::size_t{4} << 20;
};

// The limits every run uses.
inline constexpr Limits default_limits{};

// "1 GiB", "512 MiB", "4 MiB": a size that is a whole number of binary units
// in the largest such unit, otherwise in bytes.
std::string exact_size_text(std::uint64_t bytes);

// The limits as a Markdown table (what, limit), as the README quotes it.
std::string limits_markdown(const Limits& limits = default_limits);

} // namespace crunchwell
