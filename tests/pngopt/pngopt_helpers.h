// Pixel comparison of two PNGs through libspng, an independent decoder.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include "codecs/spng.h"
#include "png_fixture.h"

namespace crunchwell {

// Same size and the same 16-bit RGBA values; the colour of a fully transparent
// pixel is free, its alpha is not.
inline void expect_same_pixels(ByteView original, ByteView optimized) {
    const auto a = spng::decode_rgba16(original);
    const auto b = spng::decode_rgba16(optimized);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << "optimized file does not decode: " << b.error();
    ASSERT_EQ(a->width, b->width);
    ASSERT_EQ(a->height, b->height);
    ASSERT_EQ(a->pixels.size(), b->pixels.size());
    for (std::size_t i = 0; i < a->pixels.size(); i += 4) {
        const std::size_t px = i / 4;
        ASSERT_EQ(a->pixels[i + 3], b->pixels[i + 3])
            << "alpha differs at " << px % a->width << "," << px / a->width;
        if (a->pixels[i + 3] == 0) continue;
        ASSERT_EQ(std::memcmp(&a->pixels[i], &b->pixels[i], 6), 0)
            << "colour differs at " << px % a->width << "," << px / a->width << ": " << a->pixels[i]
            << "," << a->pixels[i + 1] << "," << a->pixels[i + 2] << " vs " << b->pixels[i] << ","
            << b->pixels[i + 1] << "," << b->pixels[i + 2];
    }
}

} // namespace crunchwell
