// Two image files compared as pictures: the perceptual distance of the second
// from the first, for `crunchwell compare` and for checking lossy results.
#pragma once

#include <expected>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

struct ImageDistance {
    double butteraugli = 0;     // 3-norm
    double butteraugli_max = 0; // max-norm
    double psnr = 0;            // dB, as crunchwell::psnr; infinite when identical
};

// Each file is decoded by its own format's decoder (content decides, not the
// name) to 8-bit RGBA; the message says which file could not be read.
std::expected<ImageDistance, std::string> compare_images(ByteView reference, ByteView candidate,
                                                         const Limits& limits = default_limits);

// The same for two images already decoded (the same size).
std::expected<ImageDistance, std::string> compare_images(const RgbaImage& reference,
                                                         const RgbaImage& candidate);

} // namespace crunchwell
