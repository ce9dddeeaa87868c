/*
 * Measures how far two images differ: the version for encoded bytes decodes both and ends in the
 * version for pixels, which copies the figures from perceptual::distance.
 */
#include "crunchwell/compare.h"

#include "crunchwell/psnr.h"
#include "perceptual/distance.h"

namespace crunchwell {

std::expected<ImageDistance, std::string> compare_images(ByteView reference, ByteView candidate,
                                                         const Limits& limits) {
    auto a = decode_first_image(reference, limits);
    // The prefix tells which input failed; if both are damaged, only the first is reported, since
    // the second is not decoded.
    if (!a) return std::unexpected("first image: " + a.error().message());
    auto b = decode_first_image(candidate, limits);
    if (!b) return std::unexpected("second image: " + b.error().message());
    return compare_images(*a, *b);
}

std::expected<ImageDistance, std::string> compare_images(const RgbaImage& reference,
                                                         const RgbaImage& candidate) {
    auto d = perceptual::distance(reference, candidate);
    if (!d) return std::unexpected(d.error());
    return ImageDistance{d->butteraugli, d->butteraugli_max, d->psnr};
}

} // namespace crunchwell
