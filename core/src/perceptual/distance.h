// How far a lossy result is from its source, as the eye sees it: the
// Butteraugli distance (libjxl's), its 3-norm and its maximum, and PSNR.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "crunchwell/image.h"

namespace crunchwell::perceptual {

struct Distance {
    // The 3-norm over the image: what --target-distance bounds. 1.0 is about
    // the point where a difference becomes visible at normal viewing distance.
    double butteraugli = 0;
    // The worst spot of the image.
    double butteraugli_max = 0;
    // As crunchwell::psnr: premultiplied colour plus alpha; infinite for
    // identical images.
    double psnr = 0;
};

// Both images the same size, 8-bit RGBA, in the same colour space (each
// decoded the same way). Where either has transparency, the distance is the
// worse of the two composited on black and on white, so that a change hidden
// by one background is still seen on the other.
std::expected<Distance, std::string> distance(const RgbaImage& reference,
                                              const RgbaImage& candidate);

// Only the Butteraugli 3-norm, for searches. Large images are measured in
// bands of rows (each with a margin of the rows its distances depend on), so
// the metric's memory stays within a few hundred MiB whatever the image size.
std::expected<double, std::string> butteraugli(const RgbaImage& reference,
                                               const RgbaImage& candidate);

// The most memory a --quality auto search of an image of this many pixels
// takes besides the pipeline's own: the source as RGBA and RGB, one trial
// decoded, the two composited copies the metric reads, and the metric's own
// working set for a band (or for the two mosaics searched side by side).
std::uint64_t search_memory_bytes(std::uint64_t pixels);

// A box-filtered copy at most about `max_pixels` in area (the image itself when
// it is already that small): searches measure at this scale, the final check
// at full size.
RgbaImage reduced(const RgbaImage& image, std::uint64_t max_pixels);

} // namespace crunchwell::perceptual
