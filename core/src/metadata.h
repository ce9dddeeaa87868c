// Which metadata of a source survives in written PNG and JPEG files, and EXIF
// orientation. None of these operations fails: malformed input ends a walk.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image.h"
#include "records.h"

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

// PNG
std::vector<Bytes> collect_png_colour_chunks(ByteView png);
std::vector<Bytes> collect_png_copyright_chunks(ByteView png);
Bytes insert_png_chunks(ByteView png, const std::vector<Bytes>& chunks);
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

} // namespace crunchwell
