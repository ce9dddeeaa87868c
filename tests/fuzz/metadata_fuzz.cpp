// The PNG chunk walk, the JPEG segment walk and the EXIF readers on hostile bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "metadata.h"

using namespace crunchwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    ByteView view(in);

    (void)collect_png_colour_chunks(view);
    (void)collect_png_copyright_chunks(view);
    // Each policy gets a full pass. The PNG call takes the same buffer for both views, and the
    // JPEG segment walk runs once with no orientation and once with 6.
    for (auto policy :
         {MetadataPolicy::StripAll, MetadataPolicy::KeepCopyright, MetadataPolicy::KeepAll}) {
        (void)apply_png_metadata(view, view, policy);
        (void)jpeg_metadata_segments(view, policy, std::nullopt);
        (void)jpeg_metadata_segments(view, policy, std::uint16_t{6});
    }
    (void)read_jpeg_exif(view);
    (void)read_jpeg_orientation(view);
    // Both byte orders are tried on the same bytes, since the caller, not the data, names the
    // order here.
    for (auto order : {ByteOrder::Little, ByteOrder::Big}) {
        (void)read_exif_ascii(view, order, 315);
        (void)read_exif_ascii(view, order, 33432);
    }
    // Segments taken from the buffer go back into that buffer, so the inserter sees arbitrary
    // bytes on both sides.
    auto segments = jpeg_metadata_segments(view, MetadataPolicy::KeepAll, std::nullopt);
    (void)insert_jpeg_segments(view, segments);
    return 0;
}
