/*
 * Re-encodes a single-page TIFF with Deflate as its one candidate; files with several pages, gray
 * with alpha or floating-point samples are left as they are, and a failed decode or encode is an
 * error.
 */
#include "tiff.h"

#include "../codecs/tiff.h"

namespace crunchwell {

PipelineResult compress_tiff(ByteView data, const Limits& limits) {
    // Rewriting only the first page would lose the others.
    if (tiff_is_multi_page(data, limits)) return left_as_is(KeptReason::MultiPageTiff);
    auto image = tiff_decode(data, limits);
    if (!image) return std::unexpected("could not decode TIFF: " + image.error());
    if (image->layout == TiffLayout::GrayAlpha || image->floating)
        return left_as_is(KeptReason::TiffSampleLayout);
    auto encoded = tiff_encode(*image, TiffCompression::Deflate);
    if (!encoded) return std::unexpected("TIFF encode failed: " + encoded.error());
    Candidates out;
    out.push_back({"tiff:deflate", std::move(*encoded)});
    return out;
}

} // namespace crunchwell
