/*
 * Builds icon files and PNG images byte by byte, passes them to compress_ico and checks the bytes,
 * pixels or error that come back. The fixtures nest: samples go into a PNG or an icon bitmap,
 * which then goes into a directory of entries. Expected pixels are either written out by hand or
 * read through libspng directly, so they do not depend on the icon codec for PNG data.
 * Single-image icons are re-encoded at the default effort, icons of several images are re-packed
 * only with Effort::Max, and an empty result list means success with nothing to offer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <spng.h>

#include "codecs/bmp.h"
#include "codecs/ico.h"
#include "pipelines/ico.h"
#include "pngopt/png_fixture.h"
#include "support/pixels.h"

namespace crunchwell {
namespace {

// Appends the low 16 bits, low byte first; higher bits are dropped without notice. put32 relies on
// the same order by writing its low half before its high half, so 0x00FF0000 becomes 00 00 FF 00.
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
    // The top byte is widened before its shift because a plain byte promotes to int, where a value
    // of 0x80 or more shifted by 24 would reach the sign bit. The caller must make sure that four
    // bytes exist from the given position.
    return std::uint32_t{b[at]} | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// PNG of the samples (host-order 16-bit), written independently of the codec.
// A palette is RGB triples; trns is the tRNS payload (palette alphas, or the
// colour key as 16-bit big-endian samples).
Bytes png_of(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type, std::uint8_t depth,
             const Bytes& samples, const Bytes& palette = {}, const Bytes& trns = {}) {
    struct Free {
        void operator()(spng_ctx* c) const { spng_ctx_free(c); }
    };
    // The deleter frees the context on every way out of the function. The header is set before the
    // palette and the transparency, since what those two may hold depends on the colour type, and
    // an indexed image needs its palette before its tRNS.
    std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{w, h, depth, colour_type, 0, 0, 0};
    spng_set_ihdr(ctx.get(), &ihdr);
    if (!palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(palette.size() / 3);
        for (std::uint32_t i = 0; i < plte.n_entries; ++i)
            plte.entries[i] = {palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2], 255};
        EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
    }
    if (!trns.empty()) {
        // Which fields are filled depends on the colour type. An indexed image takes one alpha per
        // palette entry, and entries beyond the list stay opaque. Grey takes one 16-bit key and
        // RGB three, so {0, 10, 0, 20, 0, 30} names the colour (10, 20, 30).
        spng_trns t{};
        if (colour_type == SPNG_COLOR_TYPE_INDEXED) {
            t.n_type3_entries = static_cast<std::uint32_t>(trns.size());
            std::copy(trns.begin(), trns.end(), t.type3_alpha);
        } else if (colour_type == SPNG_COLOR_TYPE_GRAYSCALE) {
            t.gray = static_cast<std::uint16_t>(trns[0] << 8 | trns[1]);
        } else {
            t.red = static_cast<std::uint16_t>(trns[0] << 8 | trns[1]);
            t.green = static_cast<std::uint16_t>(trns[2] << 8 | trns[3]);
            t.blue = static_cast<std::uint16_t>(trns[4] << 8 | trns[5]);
        }
        EXPECT_EQ(spng_set_trns(ctx.get(), &t), 0);
    }
    // SPNG_FMT_PNG means the samples are already in the layout the header describes, so their
    // length must match width, height, channels and depth exactly. Finalizing also writes the end
    // chunk, without which the buffer would not be a complete PNG.
    EXPECT_EQ(spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE),
              0);
    std::size_t length = 0;
    int error = 0;
    // Taking the buffer hands its ownership to the caller. It is therefore copied into the result
    // first and then released with free, not by the context's deleter.
    void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
    Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    std::free(buffer);
    return out;
}

// One image for ico_of. The sizes and bits go into the directory just as given and need not agree
// with the data, which lets tests declare 0 bits or a false size. A side of 256 is stored as 0,
// whether it is passed as 0 or as 256.
struct Entry {
    std::uint32_t width, height;
    std::uint16_t bits;
    Bytes data;
};

Bytes ico_of(const std::vector<Entry>& entries) {
    Bytes b;
    put16(b, 0);
    put16(b, 1);
    put16(b, static_cast<std::uint32_t>(entries.size()));
    // Image data starts after the 6-byte header and 16 bytes for each entry, and each image
    // follows the one before without a gap. With two entries the first image is at 38, and the
    // second at 38 plus the size of the first.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
    for (const auto& e : entries) {
        b.push_back(static_cast<std::uint8_t>(e.width));
        b.push_back(static_cast<std::uint8_t>(e.height));
        b.push_back(0);
        b.push_back(0);
        put16(b, 1);
        put16(b, e.bits);
        put32(b, static_cast<std::uint32_t>(e.data.size()));
        put32(b, offset);
        offset += static_cast<std::uint32_t>(e.data.size());
    }
    for (const auto& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
    return b;
}

// Icon DIB: V3 header with doubled height, colour table, colour rows and the
// AND mask rows, both bottom-up and padded to four bytes.
Bytes icon_dib(std::uint32_t w, std::uint32_t h, std::uint16_t bits,
               const std::vector<std::uint32_t>& palette, const Bytes& rows, const Bytes& mask) {
    // The header fields add up to the 40 bytes it declares. Rows and mask are appended untouched,
    // so the caller must supply the padding and the bottom-up order. A palette colour is written
    // as 0x00RRGGBB in little-endian order, which puts blue first as the format wants.
    Bytes b;
    put32(b, 40);
    put32(b, w);
    put32(b, h * 2);
    put16(b, 1);
    put16(b, bits);
    put32(b, 0);
    put32(b, static_cast<std::uint32_t>(rows.size() + mask.size()));
    put32(b, 0);
    put32(b, 0);
    put32(b, static_cast<std::uint32_t>(palette.size()));
    put32(b, 0);
    for (std::uint32_t c : palette) put32(b, c);
    b.insert(b.end(), rows.begin(), rows.end());
    b.insert(b.end(), mask.begin(), mask.end());
    return b;
}

using test::Px;
using test::rgba;
constexpr Px red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
// The clear colours keep their red or white under alpha 0, so a comparison with them fails if the
// colour of a transparent pixel is lost.
constexpr Px white{255, 255, 255, 255}, clear_white{255, 255, 255, 0};
constexpr Px clear_red{255, 0, 0, 0};

// Checks the one-entry layout and returns the entry's decoded pixels.
Bytes reencoded_pixels(const Bytes& input, std::uint16_t expected_bits) {
    auto result = compress_ico(input);
    // A function that returns a value cannot use the ASSERT macros, so failures are recorded with
    // EXPECT and the early return keeps the code below from reading a missing result.
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result || result->size() != 1) return {};
    const Bytes& out = (*result)[0].bytes;
    EXPECT_EQ((*result)[0].method, "ico:reencode");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0, 0, 1, 0, 1, 0}));
    // With one entry the directory record fills bytes 6 to 21: the bits are at 12, the data size
    // at 14 and the offset at 18. The image must start at 6 + 16 = 22 and run to the end of the
    // file, beginning with the PNG signature.
    EXPECT_EQ(out[12] | out[13] << 8, expected_bits);
    EXPECT_EQ(le32(out, 14), out.size() - 22); // data size
    EXPECT_EQ(le32(out, 18), 22u);
    EXPECT_EQ(out[22], 0x89);
    EXPECT_EQ(out[23], 'P');
    auto decoded = ico_decode_rgba(out);
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    return decoded ? decoded->pixels : Bytes{};
}

TEST(IcoPipeline, BitmapEntriesBecomePngWithTheSamePixels) {
    const std::vector<std::uint32_t> pal = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // 3x2 image; mask rows mark the top-right and bottom-left pixels transparent.
    const Bytes mask = {0x80, 0, 0, 0, 0x20, 0, 0, 0};
    struct Case {
        std::string name;
        Bytes dib;
        Bytes expected;
    };
    // Pixel rows are given bottom row first, while the expected pixels run from the top. In the
    // 1-bit case the second row, 0xA0, is binary 101, so the top row is red, white, red; its mask
    // byte 0x20 clears the third pixel. The first row, 0x40, gives white, red, white, and mask
    // 0x80 clears its left pixel.
    const Case cases[] = {
        {"1-bit", icon_dib(3, 2, 1, {0xFFFFFF, 0xFF0000}, {0x40, 0, 0, 0, 0xA0, 0, 0, 0}, mask),
         rgba({red, white, {255, 0, 0, 0}, clear_white, red, white})},
        {"4-bit", icon_dib(3, 2, 4, pal, {0x31, 0x20, 0, 0, 0x01, 0x20, 0, 0}, mask),
         rgba({red, green, {0, 0, 255, 0}, clear_white, green, blue})},
        {"8-bit", icon_dib(3, 2, 8, pal, {3, 1, 2, 0, 0, 1, 2, 0}, mask),
         rgba({red, green, {0, 0, 255, 0}, clear_white, green, blue})},
        {"24-bit",
         icon_dib(3, 2, 24, {}, {0xFF, 0xFF, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0,
                                 0,    0,    0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0},
                  mask),
         rgba({red, green, {0, 0, 255, 0}, clear_white, green, blue})},
        // Real alpha wins over the mask, and colours under alpha 0 are kept.
        {"32-bit with alpha",
         icon_dib(1, 2, 32, {}, {0, 0, 0xFF, 0x00, 0, 0xFF, 0, 0x80}, {0x80, 0, 0, 0, 0, 0, 0, 0}),
         rgba({{0, 255, 0, 128}, clear_red})},
        {"32-bit without alpha uses the mask",
         icon_dib(1, 2, 32, {}, {0, 0, 0xFF, 0, 0, 0xFF, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0}),
         rgba({green, clear_red})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Byte 4 is the low byte of the bitmap's width field, enough for widths of 3 and 1. The
        // directory declares 0 bits on purpose, so the expected 32 cannot have been copied from
        // the input.
        const auto w = c.dib[4];
        EXPECT_EQ(reencoded_pixels(ico_of({{w, 2, 0, c.dib}}), 32), c.expected);
    }
}

TEST(IcoPipeline, PngEntriesKeepTheirLayout) {
    // Four channels of two bytes make 8 bytes per pixel, 96 in all. The multipliers spread the
    // values so that swapped bytes, channels or rows would show up in the comparison.
    Bytes rgba16(4 * 3 * 8);
    for (std::size_t i = 0; i < rgba16.size(); ++i) rgba16[i] = static_cast<std::uint8_t>(i * 41);
    Bytes grey(5 * 4);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 13);
    struct Case {
        std::string name;
        IconImage image;
        std::uint8_t colour_type;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {"16-bit RGBA", {4, 3, 4, 16, rgba16}, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 64},
        {"8-bit grey", {5, 4, 1, 8, grey}, SPNG_COLOR_TYPE_GRAYSCALE, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = png_of(c.image.width, c.image.height, c.colour_type, c.image.bit_depth,
                                 c.image.samples);
        const Bytes input = ico_of({{c.image.width, c.image.height, c.bits, png}});
        auto result = compress_ico(input);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->size(), 1u);
        const Bytes& out = (*result)[0].bytes;
        // The bits field must equal channels times depth: 4 x 16 = 64 for the RGBA image and 1 x 8
        // = 8 for the grey one. Widening grey to RGBA or cutting 16 bits to 8 would fail here and
        // in the checks below.
        EXPECT_EQ(out[12] | out[13] << 8, c.bits);
        auto decoded = ico_decode(out);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->channels, c.image.channels);
        EXPECT_EQ(decoded->bit_depth, c.image.bit_depth);
        EXPECT_EQ(decoded->samples, c.image.samples);
    }
}

// RGBA8 of a PNG as libspng shows it, tRNS applied: what every reader displays.
Bytes shown_rgba(const Bytes& png) {
    struct Free {
        void operator()(spng_ctx* c) const { spng_ctx_free(c); }
    };
    // The context reads from the caller's PNG buffer while decoding, so that buffer must outlive
    // it. Without the SPNG_DECODE_TRNS flag a tRNS chunk would be ignored and its pixels would
    // come out opaque.
    std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(0));
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    std::size_t size = 0;
    EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), 0);
    Bytes out(size);
    EXPECT_EQ(spng_decode_image(ctx.get(), out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), 0);
    return out;
}

// Transparency given by a tRNS chunk, in each image kind that can carry one.
TEST(IcoPipeline, TransparencyChunksKeepEveryPixelsAlpha) {
    // 4-bit palette of 7 colours, six of them partly or fully transparent.
    const Bytes palette = {0,   0,   0,   255, 0, 0,   0,   255, 0, 0, 0,
                           255, 255, 255, 0,   0, 255, 255, 9,   9, 9};
    // Six alphas for seven colours: index 6 has none and must come out opaque. The indices read 0
    // 1 2 3 on the top row and 4 5 6 0 below, so each colour is used.
    const Bytes palette_alpha = {0, 30, 90, 128, 200, 254};
    const Bytes indices4 = {0x01, 0x23, 0x45, 0x60}; // 4x2 at 4 bits
    // The key of 50 matches three of the six grey pixels. In the RGB image the key (10, 20, 30)
    // matches two pixels, while the last one, (10, 20, 31), is off by one in blue and must stay
    // opaque.
    const Bytes grey = {0, 50, 100, 50, 50, 255};
    const Bytes rgb = {10, 20, 30, 1, 2, 3, 10, 20, 30, 10, 20, 31};
    struct Case {
        std::string name;
        Bytes png;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"4-bit palette with tRNS",
         png_of(4, 2, SPNG_COLOR_TYPE_INDEXED, 4, indices4, palette, palette_alpha), 4, 2},
        {"grey with a tRNS key", png_of(3, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, grey, {}, {0, 50}), 3,
         2},
        {"RGB with a tRNS key",
         png_of(2, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, rgb, {}, {0, 10, 0, 20, 0, 30}), 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = shown_rgba(c.png);
        ASSERT_EQ(expected.size(), std::size_t{c.width} * c.height * 4);
        // Guards the fixture itself: if the tRNS chunk had not been written, both sides would be
        // opaque and the comparison would pass without testing transparency.
        bool see_through = false;
        for (std::size_t i = 3; i < expected.size(); i += 4) see_through |= expected[i] < 255;
        ASSERT_TRUE(see_through) << "the fixture has transparent pixels";
        auto result = compress_ico(ico_of({{c.width, c.height, 32, c.png}}));
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->size(), 1u);
        auto decoded = ico_decode_rgba((*result)[0].bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->pixels, expected);
    }
}

// An entry's pixels as 8-bit RGBA, whatever it is stored as.
Bytes entry_rgba(const Bytes& icon, std::size_t index) {
    auto entries = ico_directory(icon);
    EXPECT_TRUE(entries.has_value());
    // A bad directory, an index out of range or a bitmap that fails to decode gives an empty
    // result. Two failures would compare equal, so a caller should check that the pixels it
    // expects are not empty.
    if (!entries || index >= entries->size()) return {};
    const IcoEntry& e = (*entries)[index];
    const Bytes entry(icon.begin() + e.offset, icon.begin() + e.offset + e.size);
    // The first byte tells the kinds apart: a PNG signature starts with 0x89, while a bitmap
    // starts with its header size, 40.
    if (entry[0] == 0x89) return shown_rgba(entry);
    auto dib = dib_decode_icon(entry);
    return dib ? dib->pixels : Bytes();
}

Bytes entry_bytes(const Bytes& icon, std::size_t index) {
    // Throws if the directory cannot be read, and does not check the index, so it is meant for
    // icons already known to hold that entry.
    const IcoEntry e = ico_directory(icon).value()[index];
    return Bytes(icon.begin() + e.offset, icon.begin() + e.offset + e.size);
}

// A bitmap entry of w x w pixels at 32 bits with a soft alpha edge.
Bytes soft_dib(std::uint32_t w) {
    Bytes rows;
    for (std::uint32_t y = 0; y < w; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Alpha rises by 4 for each step away from the first corner: x + y = 10 gives 40, and
            // from 64 on it is capped at 255. A 32-pixel bitmap stops at 62 x 4 = 248 and so has
            // no opaque pixel.
            const std::uint8_t a = static_cast<std::uint8_t>(std::min(255u, (x + y) * 4));
            rows.insert(rows.end(), {std::uint8_t(x * 7), std::uint8_t(y * 3), 90, a});
        }
    // Mask rows are one bit per pixel, rounded up to four bytes: 4 bytes for a width of 32 and 32
    // for 256. The mask is all zero, so the transparency comes from the alpha samples alone. Rows
    // of 32-bit pixels need no padding.
    return icon_dib(w, w, 32, {}, rows, Bytes(std::size_t{(w + 31) / 32 * 4} * w, 0));
}

TEST(IcoPipeline, SeveralSizesAreRepackedEntryByEntryAtMaximumEffort) {
    Bytes rgba48(48 * 48 * 4);
    for (std::size_t i = 0; i < rgba48.size(); ++i)
        rgba48[i] = static_cast<std::uint8_t>(i % 4 == 3 ? (i / 4 % 48) * 5 : (i / 200) * 9);
    // One byte per pixel at a width of 16 is already a multiple of four. The remainder by 3 keeps
    // each index inside the three-colour palette.
    Bytes rows16(16 * 16);
    for (std::size_t i = 0; i < rows16.size(); ++i) rows16[i] = static_cast<std::uint8_t>(i % 3);
    const std::vector<Entry> entries = {
        {16, 16, 8, icon_dib(16, 16, 8, {0xFF0000, 0x00FF00, 0x0000FF}, rows16, Bytes(64, 0x0F))},
        {32, 32, 32, soft_dib(32)},
        {48, 48, 32, png_of(48, 48, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba48)},
        {0, 0, 32, soft_dib(256)},
    };
    // The same images go through as an icon (1) and as a cursor (2), because the two give
    // different meanings to the fields in bytes 4 to 7 of a directory record.
    for (const std::uint16_t type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "icon" : "cursor");
        Bytes input = ico_of(entries);
        input[2] = static_cast<std::uint8_t>(type);
        // A cursor keeps its hot spot where an icon keeps planes and bits.
        input[6 + 3 * 16 + 6] = 7;

        // Checked first, since the same input must give an empty list at the default effort and
        // one result at the maximum.
        auto normal = compress_ico(input);
        ASSERT_TRUE(normal.has_value());
        EXPECT_TRUE(normal->empty()) << "the default effort leaves several sizes alone";

        auto result = compress_ico(input, Effort::Max);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->size(), 1u);
        EXPECT_EQ((*result)[0].method, "ico:repack");
        const Bytes& out = (*result)[0].bytes;
        EXPECT_LT(out.size(), input.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), Bytes(input.begin(), input.begin() + 6));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            const std::size_t at = 6 + 16 * i;
            // Sizes, colour count and planes stay; so do the bits, except where
            // an icon's bitmap became a PNG.
            EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 6),
                      Bytes(input.begin() + at, input.begin() + at + 6));
            const Bytes pixels = entry_rgba(input, i);
            // Stops here if the input entry could not be read; otherwise an unreadable output
            // entry would match it as empty.
            ASSERT_FALSE(pixels.empty());
            EXPECT_EQ(entry_rgba(out, i), pixels);
        }
        // Small bitmaps are kept for old readers; the largest becomes a PNG.
        EXPECT_EQ(entry_bytes(out, 0), entry_bytes(input, 0));
        EXPECT_EQ(entry_bytes(out, 1), entry_bytes(input, 1));
        // This entry is a PNG already, so it may come out no smaller, but it must not grow.
        EXPECT_LE(entry_bytes(out, 2).size(), entry_bytes(input, 2).size());
        EXPECT_EQ(entry_bytes(out, 3)[0], 0x89);
        // The planted 7 is wrong as the bit count of the fourth entry. An icon gets it replaced by
        // 32 when the bitmap becomes a PNG, but in a cursor it is part of the hot spot and must
        // survive.
        EXPECT_EQ(out[6 + 3 * 16 + 6], type == 1 ? 32 : 7);
        EXPECT_EQ(ico_decode_rgba(out)->pixels, ico_decode_rgba(input)->pixels);
    }

    // An entry that does not decode cleanly fails the icon rather than be copied.
    Bytes damaged = entries[2].data;
    // The end chunk takes the last 12 bytes and the CRC of the image data the 4 before it, so 20
    // bytes back is still inside the compressed data.
    damaged[damaged.size() - 20] ^= 0x40; // inside the image data: its CRC no longer matches
    // The sound entry comes first, so the error must name the damaged one as entry 2; entries are
    // counted from one in messages.
    auto refused = compress_ico(ico_of({entries[0], {48, 48, 32, damaged}}), Effort::Max);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("could not decode ICO: damaged entry 2"))
        << refused.error();
}

// Directory entries that name one image are re-packed once and keep sharing
// it; the entries and the distinct pixels the re-packer takes on are bounded.
TEST(IcoPipeline, RepacksEachDistinctEntryOnceWithinItsLimits) {
    const Bytes bitmap = soft_dib(256);
    // Builds an icon whose directory records are all copies of one. The count is patched into a
    // single byte, so it must stay below 256. For 40 entries the image offset becomes 6 + 640 =
    // 646, written as 86 02 00 00 into bytes 12 to 15 of the record.
    const auto shared = [&](std::size_t count) {
        Bytes icon = ico_of({{0, 0, 32, bitmap}});
        icon[4] = static_cast<std::uint8_t>(count);
        Bytes directory(icon.begin() + 6, icon.begin() + 22);
        // Every entry points at the one image, moved past the longer directory.
        const std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(count);
        for (int b = 0; b < 4; ++b)
            directory[12 + b] = static_cast<std::uint8_t>(offset >> (8 * b));
        Bytes out(icon.begin(), icon.begin() + 6);
        for (std::size_t i = 0; i < count; ++i)
            out.insert(out.end(), directory.begin(), directory.end());
        out.insert(out.end(), bitmap.begin(), bitmap.end());
        return out;
    };
    // Counted entry by entry, 40 images of 256 x 256 would be 2,621,440 pixels, far over the limit
    // of 524,288. The icon passes only because a shared image counts once.
    const Bytes forty = shared(40);
    auto result = compress_ico(forty, Effort::Max);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    const Bytes& out = (*result)[0].bytes;
    const Bytes one_png = entry_bytes(out, 0);
    EXPECT_EQ(one_png[0], 0x89);
    EXPECT_EQ(out.size(), 6 + 16 * 40 + one_png.size()) << "one copy of the image";
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(entry_rgba(out, i), entry_rgba(forty, 0)) << i;

    struct Case {
        const char* name;
        Bytes icon;
        std::string message;
    };
    // Each image has 65,536 pixels, so eight reach the limit exactly and nine, at 589,824, are the
    // first count to exceed it.
    std::vector<Entry> nine;
    for (int i = 0; i < 9; ++i) nine.push_back({0, 0, 32, soft_dib(256)});
    nine.back().data[100] ^= 1; // each differs from the one before it only in one sample
    // The flipped bytes are at 60, 64 and so on up to 88, and at 100 in the last bitmap. All lie
    // past the 40-byte header, so the sizes stay valid and no two bitmaps are equal; equal ones
    // could be merged and slip under the pixel limit.
    for (int i = 0; i < 8; ++i) nine[i].data[60 + i * 4] ^= 1;
    const Case cases[] = {
        {"entries", shared(65), "the icon has 65 entries, more than the limit of 64"},
        {"distinct pixels", ico_of(nine),
         "the icon's distinct entries hold 589824 pixels, more than the limit of 524288 at "
         "--effort max"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = compress_ico(c.icon, Effort::Max);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.message);
        // The default effort leaves several sizes alone, as ever.
        auto normal = compress_ico(c.icon);
        ASSERT_TRUE(normal.has_value()) << normal.error();
        EXPECT_TRUE(normal->empty());
    }
}

// Whatever the metadata policy, a re-packed PNG entry keeps only the chunks
// that say how to read its colours, in their place before the image data.
TEST(IcoPipeline, RepackedPngEntriesKeepOnlyTheirColourChunks) {
    testpng::Recipe recipe;
    recipe.width = recipe.height = 48;
    // Blocks of 6 x 6 pixels with few colours and full opacity leave plenty to gain, which the
    // size check further down depends on.
    recipe.sample = [](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint16_t {
        return c == 3 ? 255 : static_cast<std::uint16_t>((x / 6 + y / 6 + c) % 3 * 100);
    };
    recipe.before = {testpng::chunk("gAMA", {0, 0, 0xB1, 0x8F})};
    recipe.middle = {testpng::chunk("tEXt", {'C', 'o', 'p', 'y', 'r', 'i', 'g', 'h', 't', 0, 'm'}),
                     testpng::chunk("pHYs", Bytes(9, 1))};
    recipe.after = {testpng::chunk("tIME", {7, 230, 1, 2, 3, 4, 5})};
    const Bytes png = testpng::write(recipe);
    const Bytes input = ico_of({{48, 48, 32, png}, {48, 48, 32, png}});

    auto result = compress_ico(input, Effort::Max);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Bytes entry = entry_bytes((*result)[0].bytes, i);
        ASSERT_LT(entry.size(), png.size()) << "the entry was re-packed";
        // Gathers the chunk types other than the image's own structure. PLTE and tRNS are left out
        // because re-packing may store the same pixels in another colour type, which can add or
        // remove them.
        std::vector<std::string> ancillary;
        for (const std::string& type : testpng::chunk_types(entry))
            if (type != "IHDR" && type != "PLTE" && type != "tRNS" && type != "IDAT" &&
                type != "IEND")
                ancillary.push_back(type);
        EXPECT_EQ(ancillary, std::vector<std::string>{"gAMA"}) << i;
    }
}

TEST(IcoPipeline, SizeLimits) {
    const auto square = [](std::uint32_t side) {
        Bytes samples(std::size_t{side} * side * 4, 0x7F);
        return ico_of(
            {{side, side, 32, png_of(side, side, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, samples)}});
    };
    auto largest = compress_ico(square(256));
    ASSERT_TRUE(largest.has_value()) << largest.error();
    ASSERT_EQ(largest->size(), 1u);
    EXPECT_EQ((*largest)[0].bytes[6], 0) << "256 is stored as 0";
    EXPECT_EQ((*largest)[0].bytes[7], 0);

    // The directory byte for 512 is 0, which reads as 256. The error must still name 512, so the
    // size has to come from the PNG itself.
    auto too_big = compress_ico(square(512));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_TRUE(too_big.error().starts_with("ICO encode failed: ")) << too_big.error();
    EXPECT_NE(too_big.error().find("1 to 256"), std::string::npos) << too_big.error();
    EXPECT_NE(too_big.error().find("512"), std::string::npos) << too_big.error();

    // The sample buffer has the right length for 300 x 200, so the refusal can only be about the
    // dimensions; the width alone is out of range.
    auto converted = ico_encode_rgba(RgbaImage{300, 200, Bytes(300 * 200 * 4)});
    ASSERT_FALSE(converted.has_value());
    EXPECT_NE(converted.error().find("300x200"), std::string::npos) << converted.error();
}

TEST(IcoPipeline, OnlySingleImageIconsAreRewritten) {
    const Bytes small = png_of(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {1, 2, 3, 4});
    // Two entries and no entries are both left alone: the call succeeds with an empty list. The
    // same holds below for three bytes, too few for even the 6-byte header.
    const Bytes two = ico_of({{1, 1, 32, small}, {1, 1, 32, small}});
    const Bytes none = ico_of({});
    for (const auto* input : {&two, &none}) {
        auto result = compress_ico(*input);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(result->empty());
    }
    auto tiny = compress_ico(Bytes{0, 0, 1});
    ASSERT_TRUE(tiny.has_value());
    EXPECT_TRUE(tiny->empty());
}

TEST(IcoPipeline, MalformedIconsFailWithMessages) {
    const Bytes png = png_of(2, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, Bytes(16, 9));
    Bytes past_end = ico_of({{2, 2, 32, png}});
    // The directory still declares the full size, so the entry now runs 5 bytes past the end of
    // the file.
    past_end.resize(past_end.size() - 5);
    Bytes huge_offset = ico_of({{2, 2, 32, png}});
    // With an offset of 0xFFFFFFFF, adding the data size in 32 bits would wrap round to size - 1
    // and seem to lie inside the file, so the bounds check has to hold without that overflow.
    huge_offset[18] = huge_offset[19] = huge_offset[20] = huge_offset[21] = 0xFF;
    // Declares one entry, which needs 6 + 16 = 22 bytes, but has only 10. Unlike a file too short
    // for the header, this is an error.
    const Bytes short_directory = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0};
    Bytes damaged_png = ico_of({{2, 2, 32, png}});
    // The image starts at 22, and the colour type is byte 25 of a PNG: 8 of signature, 8 of chunk
    // length and type, 8 of width and height, and 1 of depth come before it.
    damaged_png[22 + 25] ^= 0x04; // IHDR colour type 6 becomes 2: only the CRC tells
    // A few bytes claiming a 1,000,000 x 500,000 bitmap.
    Bytes huge_dib = icon_dib(1, 1, 32, {}, Bytes(4), Bytes(4));
    const Bytes huge_size = {0x40, 0x42, 0x0F, 0x00, 0x40, 0x42, 0x0F, 0x00};
    // Overwrites the width and the doubled height at bytes 4 to 11 with 1,000,000 each. As RGBA
    // that would take 2,000,000,000,000 bytes, so it must be refused from the header, though the
    // directory says 1 x 1.
    std::copy(huge_size.begin(), huge_size.end(), huge_dib.begin() + 4);

    struct Case {
        std::string name;
        Bytes data;
        std::string detail;
    };
    // Damage that a decoder reading only the image data would not see.
    Bytes png_without_end = png;
    png_without_end.resize(png.size() - 12); // IEND cut off
    Bytes trailing_bad_crc = png;
    const Bytes text_chunk = {0, 0, 0, 1, 't', 'E', 'X', 't', 'a', 0xDE, 0xAD, 0xBE, 0xEF};
    // Inserted just before the 12-byte end chunk, so the image data stays whole. The icon is built
    // afterwards, so its directory sizes are right and only the PNG's own chunks are at fault.
    trailing_bad_crc.insert(trailing_bad_crc.end() - 12, text_chunk.begin(), text_chunk.end());
    // A 4x2 8-bit bitmap whose AND mask stops after its first row.
    const Bytes cut_mask_dib = icon_dib(4, 2, 8, {0xFF0000}, Bytes(8), {0xF0, 0, 0, 0});

    const Case cases[] = {
        {"PNG entry without its end", ico_of({{2, 2, 32, png_without_end}}), "damaged"},
        {"PNG entry with a damaged chunk after the image", ico_of({{2, 2, 32, trailing_bad_crc}}),
         "damaged"},
        {"bitmap entry with its mask cut short", ico_of({{4, 2, 8, cut_mask_dib}}), "damaged"},
        {"entry past the end", past_end, "image data of entry 1 lies past the end of the file"},
        {"offset past the end", huge_offset, "image data of entry 1 lies past the end of the file"},
        {"directory truncated", short_directory, "icon directory truncated"},
        {"damaged PNG entry", damaged_png, "PNG entry"},
        {"huge bitmap entry", ico_of({{1, 1, 32, huge_dib}}), "exceeds the 1 GiB decoding limit"},
    };
    for (const auto& c : cases) {
        auto result = compress_ico(c.data);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().starts_with("could not decode ICO: ")) << result.error();
        // Looks for the detail anywhere after the common prefix, so the rest of the wording can
        // change without breaking the test.
        EXPECT_NE(result.error().find(c.detail), std::string::npos) << result.error();
    }
}

} // namespace
} // namespace crunchwell
