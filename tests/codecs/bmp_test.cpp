/*
 * Builds BMP files byte by byte from a small description, decodes them and compares the RGBA
 * result, then checks the encoder's output at fixed offsets. A Dib goes through dib_header, which
 * lays out header, masks and colour table, and then bmp_file, which adds the file header and pixel
 * data. Nothing in these helpers validates the description, so the same path yields both
 * well-formed and broken files. The encoder is tested last, with its output fed back through the
 * decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "codecs/bmp.h"
#include "support/pixels.h"

namespace crunchwell {
namespace {

// Appends the low 16 bits in little-endian order; higher bits are dropped.
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Writes the low half first, which keeps the whole value little-endian. Negative heights pass
// through as their two's complement bits.
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// The defaults describe an uncompressed 3x2 bitmap with 24 bits per pixel, so a case states just
// what differs. Such a row has 9 bytes of colour and is padded to 12, which makes 24 bytes of
// pixel data.
struct Dib {
    std::uint32_t header = 40; // 12, 40, 108 or 124
    std::int32_t width = 3;
    std::int32_t height = 2; // negative: top-down
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::vector<std::uint32_t> masks = {};   // written inside V4/V5 headers or after a V3 one
    std::vector<std::uint32_t> palette = {}; // 0x00RRGGBB
    Bytes pixels = {};
};

// Info header, masks and colour table of a DIB.
Bytes dib_header(const Dib& d) {
    Bytes b;
    put32(b, d.header);
    // The 12-byte core header has 16-bit dimensions and no compression, mask or colour-count
    // fields, so those members of the description are ignored for it.
    if (d.header == 12) {
        put16(b, static_cast<std::uint32_t>(d.width));
        put16(b, static_cast<std::uint32_t>(d.height));
        put16(b, 1);
        put16(b, d.bits);
    } else {
        put32(b, static_cast<std::uint32_t>(d.width));
        put32(b, static_cast<std::uint32_t>(d.height));
        put16(b, 1);
        put16(b, d.bits);
        put32(b, d.compression);
        put32(b, static_cast<std::uint32_t>(d.pixels.size()));
        put32(b, 2835);
        put32(b, 2835);
        // The colour count is stored explicitly, so a palette of four entries is valid at 8 bits
        // per pixel, where 256 would otherwise be implied.
        put32(b, static_cast<std::uint32_t>(d.palette.size()));
        put32(b, 0);
        // Larger headers hold the four masks inside themselves, right after the first 40 bytes,
        // and are then zero-filled to their declared size. With a 40-byte header the masks follow
        // it and lengthen the block, for example to 52 bytes with three masks.
        if (d.header >= 108) {
            for (std::size_t i = 0; i < 4; ++i) put32(b, i < d.masks.size() ? d.masks[i] : 0);
            b.resize(d.header, 0);
        } else {
            for (std::uint32_t m : d.masks) put32(b, m);
        }
    }
    for (std::uint32_t c : d.palette) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c >> 16));
        // Colours are stored blue, green, red. A fourth, reserved byte follows each one except
        // after the core header, whose entries are three bytes long.
        if (d.header != 12) b.push_back(0);
    }
    return b;
}

// The pixel offset is computed from the real length of the header block, so masks and palettes
// move it. With a plain 40-byte header it is 54.
Bytes bmp_file(const Dib& d) {
    const Bytes dib = dib_header(d);
    Bytes b = {'B', 'M'};
    put32(b, static_cast<std::uint32_t>(14 + dib.size() + d.pixels.size()));
    put32(b, 0);
    put32(b, static_cast<std::uint32_t>(14 + dib.size()));
    b.insert(b.end(), dib.begin(), dib.end());
    b.insert(b.end(), d.pixels.begin(), d.pixels.end());
    return b;
}

using test::Px;
using test::rgba;

constexpr Px red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
constexpr Px white{255, 255, 255, 255}, black{0, 0, 0, 255}, grey{128, 128, 128, 255};
constexpr Px none{0, 0, 0, 0};

TEST(BmpCodec, DecodesEveryStoredForm) {
    const std::vector<std::uint32_t> rgbw = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // Expected image, top row first: red green blue / white black grey.
    const Bytes picture = rgba({red, green, blue, white, black, grey});
    struct Case {
        std::string name;
        Dib dib;
        Bytes expected;
    };
    // Unless the height is negative, the first stored row is the bottom one. In the 1-bit case
    // 0x40 starts with bits 010, giving black, white, black below, and 0xA0 starts with 101,
    // giving white, black, white on top. In the RLE8 case two reds are followed by an absolute run
    // of 1, 2, 0 and a padding byte; the row is four wide, so the run's third pixel falls outside
    // it and is not drawn. The delta case moves one right and one up before drawing one white
    // pixel.
    const Case cases[] = {
        // Rows are stored bottom-up and padded to four bytes.
        {"24-bit",
         {.pixels = {0, 0, 0,    0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                     0, 0, 0xFF, 0,    0xFF, 0,    0xFF, 0,    0,    0, 0, 0}},
         rgba({red, green, blue, black, grey, white})},
        {"24-bit top-down",
         {.height = -2, .pixels = {0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0,    0,    0, 0, 0,
                                   0xFF, 0xFF, 0xFF, 0, 0,    0, 0x80, 0x80, 0x80, 0, 0, 0}},
         picture},
        {"core header, 24-bit",
         {.header = 12, .pixels = {0xFF, 0xFF, 0xFF, 0, 0,    0, 0x80, 0x80, 0x80, 0, 0, 0,
                                   0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0,    0,    0, 0, 0}},
         picture},
        {"1-bit palette",
         {.bits = 1, .palette = {0x000000, 0xFFFFFF}, .pixels = {0x40, 0, 0, 0, 0xA0, 0, 0, 0}},
         rgba({white, black, white, black, white, black})},
        {"4-bit palette",
         {.bits = 4, .palette = rgbw, .pixels = {0x31, 0x20, 0, 0, 0x01, 0x20, 0, 0}},
         rgba({red, green, blue, white, green, blue})},
        {"8-bit palette, index past the table reads black",
         {.bits = 8, .palette = rgbw, .pixels = {3, 9, 0, 0, 0, 1, 2, 0}},
         rgba({red, green, blue, white, black, red})},
        {"16-bit 5-5-5",
         {.width = 2, .height = 1, .bits = 16, .pixels = {0x00, 0x7C, 0x1F, 0x00}},
         rgba({red, blue})},
        {"16-bit 5-6-5 bit fields",
         {.width = 2,
          .height = 1,
          .bits = 16,
          .compression = 3,
          .masks = {0xF800, 0x07E0, 0x001F},
          .pixels = {0xE0, 0x07, 0x00, 0xF8}},
         rgba({green, red})},
        // A plain 32-bit BMP's fourth byte is padding, not alpha.
        {"32-bit without masks",
         {.width = 2, .height = 1, .bits = 32, .pixels = {0, 0, 0xFF, 0, 0xFF, 0, 0, 0x10}},
         rgba({red, blue})},
        {"32-bit V5 with alpha mask",
         {.header = 124,
          .width = 2,
          .height = 1,
          .bits = 32,
          .compression = 3,
          .masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
          .pixels = {0, 0, 0xFF, 0x80, 0, 0, 0, 0}},
         rgba({{255, 0, 0, 128}, none})},
        {"32-bit V3 with masks after the header",
         {.width = 1,
          .height = 1,
          .bits = 32,
          .compression = 3,
          .masks = {0x000000FF, 0x0000FF00, 0x00FF0000},
          .pixels = {0xFF, 0, 0, 0}},
         rgba({red})},
        // Runs, an absolute run, an end of line, then end of bitmap; the
        // pixels the data never reaches stay transparent.
        {"RLE8",
         {.width = 4,
          .height = 2,
          .bits = 8,
          .compression = 1,
          .palette = rgbw,
          .pixels = {2, 0, 0, 3, 1, 2, 0, 0, 0, 0, 1, 3, 0, 1}},
         rgba({white, none, none, none, red, red, green, blue})},
        {"RLE8 delta",
         {.width = 3,
          .height = 2,
          .bits = 8,
          .compression = 1,
          .palette = rgbw,
          .pixels = {0, 2, 1, 1, 1, 3, 0, 1}},
         rgba({none, white, none, none, none, none})},
        {"RLE4",
         {.width = 6,
          .height = 1,
          .bits = 4,
          .compression = 2,
          .palette = rgbw,
          .pixels = {3, 0x12, 0, 3, 0x30, 0x10, 0, 1}},
         rgba({green, blue, green, white, red, green})},
    };
    for (const auto& c : cases) {
        auto image = bmp_decode(bmp_file(c.dib));
        ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
        // The height is not compared directly, because it is negative for the top-down case; the
        // length of the pixel data covers it.
        EXPECT_EQ(image->width, static_cast<std::uint32_t>(c.dib.width)) << c.name;
        EXPECT_EQ(image->pixels, c.expected) << c.name;
    }
}

TEST(BmpCodec, MalformedFilesFailWithoutHugeAllocations) {
    // At four bytes per pixel this image would need 40 GB, yet the file carries 16 bytes of
    // pixels. The refusal has to come from the dimensions, before a buffer is allocated.
    Dib huge{.width = 100000, .height = 100000, .pixels = Bytes(16, 0)};
    Dib short_pixels{.pixels = Bytes(10, 0)};
    // The data holds one complete run, then a lone zero whose second byte is absent.
    Dib rle_runs_off{
        .width = 4, .height = 2, .bits = 8, .compression = 1, .palette = {0}, .pixels = {2, 0, 0}};
    Dib bad_header{.header = 200};
    Dib bad_depth{.bits = 7, .pixels = Bytes(64, 0)};
    Dib zero_width{.width = 0};
    Bytes short_palette = bmp_file(Dib{.bits = 8, .palette = {1, 2, 3, 4}, .pixels = {}});
    // The cut leaves both headers and 6 of the 16 palette bytes. The header fields were written
    // before it, so they still promise four colours.
    short_palette.resize(14 + 40 + 6);
    struct Case {
        std::string name;
        Bytes data;
        std::string message;
    };
    const Case cases[] = {
        {"huge dimensions", bmp_file(huge),
         "image of 100000x100000 exceeds the 1 GiB decoding limit"},
        {"pixel data truncated", bmp_file(short_pixels), "pixel data truncated"},
        {"run-length data truncated", bmp_file(rle_runs_off), "run-length data truncated"},
        {"unknown header", bmp_file(bad_header), "unknown bitmap header size 200"},
        {"unsupported depth", bmp_file(bad_depth), "unsupported bit depth 7"},
        {"zero width", bmp_file(zero_width), "invalid bitmap size 0x2"},
        {"colour table truncated", short_palette, "colour table truncated"},
        {"not a bitmap", Bytes{'G', 'I', 'F'}, "not a BMP file"},
    };
    for (const auto& c : cases) {
        auto image = bmp_decode(c.data);
        ASSERT_FALSE(image.has_value()) << c.name;
        EXPECT_EQ(image.error(), c.message) << c.name;
    }
}

TEST(BmpCodec, EncodesVersion4BitmapThatDecodesBack) {
    // The partly transparent pixels have small, distinct channel values, so scaling colour by
    // alpha along the way would lose information and fail the round trip.
    RgbaImage image{3, 2, rgba({red, {1, 2, 3, 4}, none, white, {9, 8, 7, 200}, blue})};
    auto encoded = bmp_encode(image);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    const Bytes& b = *encoded;
    // 14 bytes of file header, 108 of version 4 header, and six pixels of four bytes. Rows need no
    // padding at 32 bits per pixel.
    ASSERT_EQ(b.size(), 14u + 108 + 24);
    const auto le32 = [&](std::size_t at) {
        // The top byte is made unsigned before its shift because a byte such as 0xFF moved up by
        // 24 bits does not fit in an int.
        return std::uint32_t{b[at]} | b[at + 1] << 8 | b[at + 2] << 16 |
               std::uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(le32(2), b.size());
    EXPECT_EQ(le32(10), 122u);
    EXPECT_EQ(le32(14), 108u);
    EXPECT_EQ(le32(30), 3u); // BI_BITFIELDS
    // The masks start 40 bytes into the header, at 14 + 40 = 54. Red comes first and alpha fourth,
    // at 66.
    EXPECT_EQ(le32(54), 0x00FF0000u);
    EXPECT_EQ(le32(66), 0xFF000000u);
    EXPECT_EQ(le32(70), 0x73524742u); // LCS_sRGB
    // Bottom row first, each pixel B, G, R, A.
    EXPECT_EQ((Bytes(b.begin() + 122, b.begin() + 126)), (Bytes{255, 255, 255, 255}));
    auto decoded = bmp_decode(b);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->pixels, image.pixels);
}

} // namespace
} // namespace crunchwell
