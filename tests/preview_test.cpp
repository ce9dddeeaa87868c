/*
 * Round-trips a small image through the TIFF encoder, preview_png and the PNG decoder, expecting
 * equal size and pixels, and expects no preview for plain text or a TIFF cut in half.
 */
#include <gtest/gtest.h>

#include "crunchwell/handlers.h"
#include "crunchwell/preview.h"

namespace crunchwell {
namespace {

TEST(Preview, APngOfATiffHoldsItsPixels) {
    RgbaImage image{5, 3, {}};
    // Fifteen pixels fill 5 x 3; i * 9 peaks at 126, so the cast loses nothing.
    for (std::uint8_t i = 0; i < 15; ++i) {
        image.pixels.insert(image.pixels.end(), {i, static_cast<std::uint8_t>(i * 9), 200, 255});
    }
    const auto tiff = handler_for(ImageKind::Tiff)->encode(image, std::nullopt, default_limits);
    ASSERT_TRUE(tiff) << tiff.error();
    const auto png = preview_png(*tiff);
    ASSERT_TRUE(png);
    const auto back = handler_for(ImageKind::Png)->decode(*png, default_limits);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, 5u);
    EXPECT_EQ(back->height, 3u);
    EXPECT_EQ(back->pixels, image.pixels);

    const std::string text = "not an image";
    EXPECT_FALSE(preview_png(Bytes(text.begin(), text.end())));
    EXPECT_FALSE(preview_png(ByteView(tiff->data(), tiff->size() / 2)));
}

} // namespace
} // namespace crunchwell
