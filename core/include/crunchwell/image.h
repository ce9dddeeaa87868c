// Decoded pixels shared by the decoders, the encoders and the orientation step.
#pragma once

#include <cstdint>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// 8-bit RGBA, rows top to bottom, no padding: pixels.size() == width * height * 4.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;
};

} // namespace crunchwell
