// AVIF encoding through libavif, which drives the AV1 encoder it was built with.
#pragma once

#include <expected>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"

namespace crunchwell::avif {

struct EncodeSettings {
    // 1 (worst) to 100 (lossless colour), mapped onto the AV1 quantizer.
    int quality = 60;
    // 0 (slowest, smallest) to 10 (fastest).
    int speed = 6;
};

// The quantizer (0 best .. 63 worst) a quality stands for: both the minimum
// and the maximum quantizer of the colour planes are set to it.
int quantizer_for_quality(int quality);

// Encodes 8-bit RGBA pixels as a still AVIF (YUV 4:4:4, alpha kept losslessly).
// Failures read "libavif failed: {description}".
std::expected<Bytes, std::string> encode_rgba(const RgbaImage& image,
                                              const EncodeSettings& settings = {});

} // namespace crunchwell::avif
