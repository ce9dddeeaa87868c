// Which metadata of a source survives in written PNG and JPEG files, and EXIF
// orientation. None of these operations fails: malformed input ends a walk.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "pngopt/pngopt.h"

namespace crunchwell {

struct JpegSegment {
    std::uint8_t marker = 0; // the byte after 0xFF
    Bytes payload;           // after the 2-byte length field
};

struct ExifEntry {
    std::uint16_t tag = 0;
    std::variant<Bytes, std::uint16_t> value; // ASCII text without NUL, or a SHORT
};

enum class ByteOrder : std::uint8_t { Little, Big };

// PNG chunk policy: which ancillary chunks of a source a written PNG keeps,
// and where. Every writer of PNG files takes it from here: the PNG pipeline
// (lossless and palette results), the icon re-packer and conversion.
struct PngChunkPlan {
    // What the optimizer carries over of its input: under KeepAll every chunk
    // still valid for the new encoding, under ColourOnly the colour chunks;
    // either way in the input's order, before the palette where they belong.
    pngopt::ChunkPolicy optimizer = pngopt::ChunkPolicy::ColourOnly;
    // Put back right after the header of a result that lacks them: the
    // source's colour chunks (an embedded profile wins over sRGB), and its
    // copyright text.
    bool restore_colour = false;
    bool restore_copyright = false;
};

// A compressed PNG: under keep-all the optimizer keeps all it can, otherwise
// the colour chunks; each result then gets the source's colour chunks (with
// keep-copyright or keep-all, its copyright text too) back after its header
// where it lacks them, so a palette result, made from pixels alone, keeps its
// colour profile under every policy.
PngChunkPlan png_chunk_plan(MetadataPolicy policy);
// An icon entry keeps its colour chunks, whatever the policy.
inline constexpr PngChunkPlan icon_png_chunk_plan{pngopt::ChunkPolicy::ColourOnly};
// A conversion is encoded from pixels alone: the optimizer's input holds no
// ancillary chunks, and nothing of the source comes back.
inline constexpr PngChunkPlan converted_png_chunk_plan{pngopt::ChunkPolicy::KeepAll};

// An encoding made from pixels alone (a palette result), before the optimizer
// runs: the source's colour chunks where the plan restores them, so that the
// optimizer respects a colour profile in what it reduces. The rest comes back
// afterwards, as for every result.
void seed_png_chunks(Bytes& fresh, ByteView source, const PngChunkPlan& plan);
// A result after the optimizer: what the plan restores from `source`.
void restore_png_chunks(Bytes& png, ByteView source, const PngChunkPlan& plan);

// The pieces of the policy.
// The colour chunks of `png` a copy written with `written_colour_type` (the
// source's own when none) keeps: one profile at most, and one only of the
// written image's colour family.
std::vector<Bytes>
collect_png_colour_chunks(ByteView png,
                          std::optional<std::uint8_t> written_colour_type = std::nullopt);
std::vector<Bytes> collect_png_copyright_chunks(ByteView png);
Bytes insert_png_chunks(ByteView png, const std::vector<Bytes>& chunks);
// A compressed result as the policy leaves it (restore_png_chunks with
// png_chunk_plan(policy)).
Bytes apply_png_metadata(ByteView candidate, ByteView source, MetadataPolicy policy);

// JPEG
std::optional<Bytes> read_jpeg_exif(ByteView jpeg);
std::optional<std::uint16_t> read_jpeg_orientation(ByteView jpeg);
std::optional<Bytes> read_exif_ascii(ByteView tiff_block, ByteOrder order, std::uint16_t tag);
Bytes build_minimal_exif(const std::vector<ExifEntry>& entries);
std::vector<JpegSegment> jpeg_metadata_segments(ByteView source, MetadataPolicy policy,
                                                std::optional<std::uint16_t> pending_orientation);
Bytes insert_jpeg_segments(ByteView jpeg, const std::vector<JpegSegment>& segments);

// Pixels
RgbaImage apply_orientation(RgbaImage image, std::uint16_t orientation);
// The same turn for pixels of `pixel_bytes` each; width and height become the
// turned image's.
Bytes turn_pixels(ByteView pixels, std::uint32_t& width, std::uint32_t& height,
                  std::size_t pixel_bytes, std::uint16_t orientation);

} // namespace crunchwell
