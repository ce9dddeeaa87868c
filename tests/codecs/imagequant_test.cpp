#include "codecs/imagequant.h"

#include <malloc.h>

#include <set>

#include <gtest/gtest.h>

namespace crunchwell {
namespace {

Bytes gradient_rgb(std::uint32_t w, std::uint32_t h) {
    Bytes rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>((x * 7 + y * 3) >> 2);
        }
    return rgb;
}

// Above about four megapixels the quantizer takes a row-at-a-time path that
// loses buffers unless they are reclaimed. Under the leak checker a loss fails
// the run; elsewhere the heap in use must not grow from one call to the next.
TEST(Imagequant, LargeImagesLeaveNothingAllocated) {
    const std::uint32_t w = 2100, h = 2000;
    const Bytes rgb = gradient_rgb(w, h);
    auto first = imagequant::quantize_rgb(rgb, w, h, 256, 1.0f); // warms up one-time state
    ASSERT_TRUE(first) << first.error();
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 2; ++i) {
        auto q = imagequant::quantize_rgb(rgb, w, h, 256, std::nullopt);
        ASSERT_TRUE(q) << q.error();
        EXPECT_EQ(q->indices.size(), std::size_t{w} * h);
    }
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 16384) << "heap grew by " << after - before << " bytes";
}

TEST(Imagequant, RgbaPalettesCarryAlphaAndKeepClearPixelsClear) {
    const std::uint32_t w = 64, h = 48;
    Bytes rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 4), p[1] = static_cast<std::uint8_t>(y * 5);
            p[2] = 90;
            p[3] = x < 8 ? 0 : static_cast<std::uint8_t>(x * 4); // clear, then a ramp
        }
    for (unsigned colours : {1u, 16u, 256u}) {
        auto q = imagequant::quantize_rgba(rgba, w, h, colours, 1.0f);
        ASSERT_TRUE(q) << q.error();
        ASSERT_EQ(q->palette.size() % 4, 0u);
        const std::size_t entries = q->palette.size() / 4;
        EXPECT_GE(entries, 1u);
        EXPECT_LE(entries, colours);
        std::set<std::uint8_t> alphas;
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
            ASSERT_LT(q->indices[i], entries);
            alphas.insert(q->palette[q->indices[i] * 4 + 3]);
            if (colours > 1 && rgba[i * 4 + 3] == 0) {
                ASSERT_EQ(q->palette[q->indices[i] * 4 + 3], 0) << "pixel " << i;
            }
        }
        if (colours == 16) {
            EXPECT_GT(alphas.size(), 3u) << "partial alpha is kept, not thresholded";
        }
    }
}

} // namespace
} // namespace crunchwell
