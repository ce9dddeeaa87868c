/*
 * Checks the PSNR measurement on two levels. The parameterised cases and the size checks feed
 * small uniform RGBA images straight to psnr, with expected decibels worked out by hand. The file
 * tests then hand encoded bytes to file_psnr, which has to decode both sides first, and use psnr
 * on the unencoded images as the reference. Refusals matter as much as values: mismatched, empty
 * or undecodable input must give no number.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "crunchwell/handlers.h"
#include "crunchwell/psnr.h"
#include "support/gif_builder.h"

namespace crunchwell {
namespace {

RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    RgbaImage image{w, h, {}};
    for (std::uint32_t i = 0; i < w * h; ++i)
        image.pixels.insert(image.pixels.end(), px.begin(), px.end());
    return image;
}

struct PsnrCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::array<std::uint8_t, 4> a;
    std::array<std::uint8_t, 4> b;
    double expected; // decibels; infinity for identical
};

class Psnr : public ::testing::TestWithParam<PsnrCase> {};

TEST_P(Psnr, MeasuresPremultipliedColourAndAlpha) {
    const auto& c = GetParam();
    const auto value = psnr(filled(3, 2, c.a), filled(3, 2, c.b));
    ASSERT_TRUE(value);
    // Infinity minus infinity is NaN, so a tolerance cannot judge the identical cases.
    if (std::isinf(c.expected)) {
        EXPECT_TRUE(std::isinf(*value));
    } else {
        EXPECT_NEAR(*value, c.expected, 1e-9);
    }
}

// One channel of four off by d everywhere: MSE d²/4.
const double one_off = 10.0 * std::log10(255.0 * 255.0 / 0.25);
// 10² / 4 = 25, about 34.15 dB. The case using it has black pixels, so premultiplying by either
// alpha leaves colour at 0 and only alpha differs.
const double ten_off = 10.0 * std::log10(255.0 * 255.0 / 25.0);

INSTANTIATE_TEST_SUITE_P(
    Core, Psnr,
    ::testing::Values(PsnrCase{"identical", {10, 20, 30, 255}, {10, 20, 30, 255}, INFINITY},
                      // The colour under full transparency is not part of the picture.
                      PsnrCase{"hidden_colour", {255, 0, 0, 0}, {0, 255, 9, 0}, INFINITY},
                      PsnrCase{"red_off_by_one", {10, 20, 30, 255}, {11, 20, 30, 255}, one_off},
                      PsnrCase{"alpha_off_by_ten", {0, 0, 0, 200}, {0, 0, 0, 210}, ten_off}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Psnr, NeedsTwoImagesOfOneSize) {
    // Both buffers hold 24 bytes, so only comparing width and height tells these images apart.
    EXPECT_FALSE(psnr(filled(3, 2, {0, 0, 0, 255}), filled(2, 3, {0, 0, 0, 255})));
    EXPECT_FALSE(psnr(RgbaImage{}, RgbaImage{}));
    RgbaImage short_buffer = filled(3, 2, {0, 0, 0, 255});
    // 23 bytes remain where 3 × 2 × 4 = 24 are declared; the dimensions still match.
    short_buffer.pixels.pop_back();
    EXPECT_FALSE(psnr(short_buffer, filled(3, 2, {0, 0, 0, 255})));
}

TEST(Psnr, OfFilesDecodesBothWithTheirOwnKinds) {
    const FormatHandler* png = handler_for(ImageKind::Png);
    const FormatHandler* bmp = handler_for(ImageKind::Bmp);
    ASSERT_TRUE(png && png->encode && bmp && bmp->encode);
    RgbaImage a = filled(8, 8, {40, 80, 120, 255});
    RgbaImage b = a;
    // 40 becomes 56: 16² over 8 × 8 × 4 = 256 samples is an MSE of 1, about 48.13 dB.
    b.pixels[0] += 16; // one channel of one pixel
    const auto a_png = png->encode(a, std::nullopt, default_limits);
    const auto b_bmp = bmp->encode(b, std::nullopt, default_limits);
    ASSERT_TRUE(a_png && b_bmp);
    const auto value = file_psnr(*a_png, *b_bmp);
    ASSERT_TRUE(value) << value.error();
    EXPECT_NEAR(*value, *psnr(a, b), 1e-9);
    EXPECT_TRUE(std::isinf(*file_psnr(*a_png, *a_png)));

    const std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    const Bytes svg(text.begin(), text.end());
    const auto refused = file_psnr(*a_png, svg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Decode);
    // The first half keeps the PNG signature, but a partly decoded picture must not be measured.
    Bytes cut(a_png->begin(), a_png->begin() + static_cast<std::ptrdiff_t>(a_png->size() / 2));
    EXPECT_FALSE(file_psnr(*a_png, cut));
}

// The report shows an animation played rather than measured; it knows one by
// this refusal.
TEST(Psnr, OfAnAnimationIsRefusedAsAnAnimation) {
    using crunchwell::testing::GifBuilder;
    const Bytes two_frames = GifBuilder()
                                 .header(2, 1, GifBuilder::palette(2))
                                 .loop(0)
                                 .control(0, 10)
                                 .image(0, 0, 2, 1, {1, 0}, 2)
                                 .control(0, 10)
                                 .image(0, 0, 2, 1, {0, 1}, 2)
                                 .trailer()
                                 .bytes();
    // The same bytes on both sides, so the refusal cannot come from a difference between them.
    const auto value = file_psnr(two_frames, two_frames);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, ErrorKind::AnimatedConversion);
}

} // namespace
} // namespace crunchwell
