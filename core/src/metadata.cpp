#include "metadata.h"

namespace crunchwell {

// Placeholders until the metadata policy lands.
std::vector<Bytes> collect_png_colour_chunks(ByteView) {
    return {};
}
std::vector<Bytes> collect_png_copyright_chunks(ByteView) {
    return {};
}
Bytes insert_png_chunks(ByteView png, const std::vector<Bytes>&) {
    return Bytes(png.begin(), png.end());
}
Bytes apply_png_metadata(ByteView candidate, ByteView, MetadataPolicy) {
    return Bytes(candidate.begin(), candidate.end());
}
std::optional<Bytes> read_jpeg_exif(ByteView) {
    return std::nullopt;
}
std::optional<std::uint16_t> read_jpeg_orientation(ByteView) {
    return std::nullopt;
}
std::optional<Bytes> read_exif_ascii(ByteView, ByteOrder, std::uint16_t) {
    return std::nullopt;
}
Bytes build_minimal_exif(const std::vector<ExifEntry>&) {
    return {};
}
std::vector<JpegSegment> jpeg_metadata_segments(ByteView, MetadataPolicy,
                                                std::optional<std::uint16_t>) {
    return {};
}
Bytes insert_jpeg_segments(ByteView jpeg, const std::vector<JpegSegment>&) {
    return Bytes(jpeg.begin(), jpeg.end());
}
RgbaImage apply_orientation(RgbaImage image, std::uint16_t) {
    return image;
}

} // namespace crunchwell
