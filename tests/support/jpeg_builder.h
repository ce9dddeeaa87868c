// Hand-made JPEG streams for tests.
#pragma once

#include <cstdint>

#include "crunchwell/records.h"

namespace crunchwell::test {

// SOI, DQT, a baseline SOF0 of the given size with three components, and a
// scan of two bytes: the header reads, the data ends at once.
inline Bytes header_only_jpeg(std::uint16_t w, std::uint16_t h) {
    Bytes j;
    j.reserve(160);
    j.insert(j.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00});
    j.insert(j.end(), 64, 1);
    j.insert(j.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, std::uint8_t(h >> 8), std::uint8_t(h),
                       std::uint8_t(w >> 8), std::uint8_t(w), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
                       0x00, 0x03, 0x11, 0x00});
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F,
                       0x00, 0x12, 0x34, 0xFF, 0xD9});
    return j;
}

} // namespace crunchwell::test
