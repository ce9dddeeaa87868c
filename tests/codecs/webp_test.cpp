/*
 * Tests the WebP wrapper: the names it gives to libwebp's error codes, the messages it returns
 * when encoding fails, and a lossless RGBA round trip. The failure cases hand over buffers of the
 * right size, so only the dimension or the setting under test can be the cause.
 */
#include <gtest/gtest.h>

#include <webp/encode.h>

#include "codecs/webp.h"

namespace crunchwell {
namespace {

TEST(WebpCodec, ErrorCodesAreNamedAsLibwebpSpellsThem) {
    EXPECT_EQ(webp_error_name(VP8_ENC_ERROR_BAD_DIMENSION), "VP8_ENC_ERROR_BAD_DIMENSION");
    EXPECT_EQ(webp_error_name(VP8_ENC_ERROR_INVALID_CONFIGURATION),
              "VP8_ENC_ERROR_INVALID_CONFIGURATION");
    EXPECT_EQ(webp_error_name(VP8_ENC_ERROR_OUT_OF_MEMORY), "VP8_ENC_ERROR_OUT_OF_MEMORY");
}

TEST(WebpCodec, EncoderFailuresBecomeMessages) {
    struct Case {
        const char* name;
        WebpPixels image;
        WebpEncodeSettings settings;
        std::string message;
    };
    WebpEncodeSettings bad_method;
    // libwebp accepts methods 0 to 6.
    bad_method.method = 9;
    // WebP allows at most 16383 pixels a side, so 16384 is the first width refused.
    const Case cases[] = {
        {"wider than the format allows",
         WebpPixels{16384, 1, true, Bytes(16384 * 4)},
         {},
         "libwebp failed: VP8_ENC_ERROR_BAD_DIMENSION"},
        {"settings out of range", WebpPixels{2, 2, false, Bytes(12)}, bad_method,
         "libwebp failed: VP8_ENC_ERROR_INVALID_CONFIGURATION"},
    };
    for (const auto& c : cases) {
        auto out = webp_encode(c.image, c.settings);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error(), c.message) << c.name;
    }
}

TEST(WebpCodec, RgbaRoundTripForConversion) {
    RgbaImage image{5, 3, Bytes(5 * 3 * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>(i * 11);
    // Overwrites each fourth byte of the pattern, making the image fully opaque. The colours still
    // vary and must come back exactly, as the encoding is lossless.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    auto encoded = webp_encode_rgba_lossless(image);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    auto decoded = webp_decode_rgba(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 5u);
    EXPECT_EQ(decoded->height, 3u);
    // Opaque input decodes through RGB and gets alpha 255 back.
    EXPECT_EQ(decoded->pixels, image.pixels);
}

} // namespace
} // namespace crunchwell
