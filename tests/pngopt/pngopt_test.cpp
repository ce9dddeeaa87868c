/*
 * Checks the PNG optimizer by generating images in code, running them through pngopt::optimize and
 * comparing both files with an independent decoder. A FixtureCase names a format, pattern and
 * size; recipe_for turns it into a Recipe, which individual tests may edit before testpng::write
 * makes the bytes. Expected reductions are then read straight from the header and chunk list of
 * the result. Later tests call the stages below optimize directly: parsing, raster decoding,
 * packing, row filtering and Zopfli compression. The tests share no mutable state, so they can run
 * in any order.
 */
#include "pngopt/pngopt.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "codecs/spng.h"
#include "pngopt/encode.h"
#include "pngopt/format.h"
#include "pngopt_helpers.h"
#include "support/corpus.h"

namespace crunchwell {
namespace {

using testpng::chunk;
using testpng::chunk_data;
using testpng::chunk_types;
using testpng::mix;
using testpng::Recipe;

// The IHDR fields the tests compare, in the order header_of fills them.
struct Header {
    std::uint8_t depth, colour_type, interlace;
};
// Reads fixed offsets: 8 signature bytes, 8 of chunk length and type, and 8 of width and height
// put the depth at 24 and the colour type at 25. Compression and filter method follow, then
// interlacing at 28. The input must hold at least 29 bytes.
Header header_of(const Bytes& png) {
    return {png[24], png[25], png[28]};
}

// ---- Every colour type, bit depth and interlacing keeps its pixels --------

enum class Pattern { Noise, FewColours, GreyInRgb, BinaryAlpha };

// Tests brace-initialize this by position, so reordering the fields would silently change or break
// those lists.
struct FixtureCase {
    std::uint8_t colour_type;
    std::uint8_t depth;
    bool interlaced;
    Pattern pattern;
    std::uint32_t width, height;
};

// Builds names such as ct6_d8_adam7_Noise_13x11. GoogleTest accepts only letters, digits and
// underscores here and needs unique names, so a new field in FixtureCase has to show up in the
// name too.
std::string case_name(const testing::TestParamInfo<FixtureCase>& info) {
    const FixtureCase& c = info.param;
    // Indexed by the enum value, so the order must match Pattern.
    static const char* patterns[] = {"Noise", "FewColours", "GreyInRgb", "BinaryAlpha"};
    return "ct" + std::to_string(c.colour_type) + "_d" + std::to_string(c.depth) +
           (c.interlaced ? "_adam7_" : "_") + patterns[static_cast<int>(c.pattern)] + "_" +
           std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Turns a case into a full recipe: first the sample function for the pattern, then a palette for
// colour type 3, or a tRNS colour key for types 0 and 2. The lambdas capture by value, including
// the case itself, so the recipe stays usable after the argument is gone.
Recipe recipe_for(const FixtureCase& c) {
    Recipe s;
    s.width = c.width;
    s.height = c.height;
    s.colour_type = c.colour_type;
    s.depth = c.depth;
    s.interlaced = c.interlaced;
    // EveryFormat relies on this number to tell an untouched input from a rewritten file.
    s.idat_pieces = 3;
    // The largest sample value, and also a mask of the low bits: 1 at depth 1, 15 at depth 4,
    // 65535 at depth 16.
    const std::uint32_t max = (1u << c.depth) - 1;
    const bool has_alpha = c.colour_type == 4 || c.colour_type == 6;
    // The value 3 also comes out for types without alpha, so its users test has_alpha first.
    const unsigned alpha_channel = c.colour_type == 4 ? 1 : 3;
    // Four colours in 8-bit terms, scaled to the depth exactly where possible.
    auto few = [max](std::uint32_t k, unsigned ch) -> std::uint16_t {
        static const std::uint8_t table[4][3] = {
            {0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};
        const std::uint32_t v = table[k][ch % 3];
        // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and a 16-bit
        // sample can be cut to 8 bits without loss. At lower depths 255 maps to max and 0 stays 0.
        return static_cast<std::uint16_t>(max == 65535 ? v * 257 : v * max / 255);
    };
    switch (c.pattern) {
    case Pattern::Noise:
        s.sample = [=](std::uint32_t x, std::uint32_t y, unsigned ch) {
            // Masking with max fits the value to the depth. For colour type 3 the result is a
            // palette index, which is in range because the palette below has max + 1 entries.
            return static_cast<std::uint16_t>(mix(x, y, ch) & max);
        };
        break;
    case Pattern::FewColours:
        s.sample = [=](std::uint32_t x, std::uint32_t y, unsigned ch) -> std::uint16_t {
            // Picks one of four colours for each block 3 pixels wide and 2 high. The channel
            // passed to mix is fixed at 0, so the channels of a pixel agree on the same colour.
            const std::uint32_t k = mix(x / 3, y / 2, 0) % 4;
            // At depth 1 the choices 2 and 3 are clamped to index 1; deeper images use indices 0
            // to 3.
            if (c.colour_type == 3) return static_cast<std::uint16_t>(std::min(k, max));
            // Choice 0 is fully transparent and the other three are opaque.
            if (has_alpha && ch == alpha_channel)
                return k == 0 ? 0 : static_cast<std::uint16_t>(max);
            // Grey images get black for an even choice and white for an odd one. With alpha, black
            // then occurs both transparent (0) and opaque (2).
            if (c.colour_type == 0 || c.colour_type == 4) return few(k % 2, 0);
            return few(k, ch);
        };
        break;
    case Pattern::GreyInRgb:
        s.sample = [=](std::uint32_t x, std::uint32_t y, unsigned ch) -> std::uint16_t {
            if (has_alpha && ch == alpha_channel) return static_cast<std::uint16_t>(max);
            // Ignoring ch makes red, green and blue equal, which is what allows a reduction to
            // grey. At 16 bits the value is a multiple of 257, so 8 bits suffice as well.
            const std::uint32_t v = mix(x, y, 0) & 255;
            return static_cast<std::uint16_t>(max == 65535 ? v * 257 : (v * max) / 255);
        };
        break;
    case Pattern::BinaryAlpha:
        s.sample = [=](std::uint32_t x, std::uint32_t y, unsigned ch) -> std::uint16_t {
            // About a quarter of the pixels become transparent. Channel number 9 is not used for
            // colour, so the alpha pattern is independent of the colours, which stay random under
            // transparent pixels.
            if (has_alpha && ch == alpha_channel)
                return (mix(x, y, 9) & 3) == 0 ? 0 : static_cast<std::uint16_t>(max);
            return static_cast<std::uint16_t>(mix(x, y, ch) & max);
        };
        break;
    }
    if (c.colour_type == 3) {
        // One entry for each index the depth can express, for example 16 at depth 4.
        const unsigned entries = std::min(256u, max + 1);
        for (unsigned i = 0; i < entries; ++i)
            for (unsigned ch = 0; ch < 3; ++ch)
                s.palette.push_back(static_cast<std::uint8_t>(mix(i, 77, ch)));
        // At depth 1 there are just two entries, and making them equal would leave a single
        // colour.
        if (entries > 2) { // a duplicate entry and, for few colours, unused ones
            for (unsigned ch = 0; ch < 3; ++ch) s.palette[3 + ch] = s.palette[ch];
        }
        // The first half of the entries gets an alpha byte and the rest are opaque by default. For
        // Noise the bytes are multiples of 37 reduced to 8 bits, 0, 37, 74 and so on, so the equal
        // colours of entries 0 and 1 still differ in alpha.
        if (c.pattern == Pattern::BinaryAlpha || c.pattern == Pattern::Noise)
            for (unsigned i = 0; i < entries / 2; ++i)
                s.trns.push_back(
                    static_cast<std::uint8_t>(c.pattern == Pattern::Noise ? i * 37 : 0));
    }
    if ((c.colour_type == 0 || c.colour_type == 2) && c.pattern != Pattern::GreyInRgb) {
        // A colour key that occurs: the first pixel's colour.
        for (unsigned ch = 0; ch < (c.colour_type == 0 ? 1u : 3u); ++ch) {
            // Must run after the switch, which sets sample. The key takes two big-endian bytes per
            // channel whatever the depth, so an 8-bit value of 200 is stored as 00 C8.
            const std::uint16_t v = s.sample(0, 0, ch);
            s.trns.push_back(static_cast<std::uint8_t>(v >> 8));
            s.trns.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return s;
}

// The cross product of 15 formats, two interlacing modes, four patterns and three sizes gives 360
// cases. The formats are the depths PNG allows for its colour types.
std::vector<FixtureCase> all_fixture_cases() {
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> formats = {
        {0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
        {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    // 13x11 reaches all seven Adam7 passes and leaves partly filled bytes at low depths. 1x1
    // leaves six passes empty, and 9x2 leaves the two passes that start at rows 4 and 2 empty.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{13, 11}, {1, 1}, {9, 2}};
    std::vector<FixtureCase> out;
    for (auto [ct, depth] : formats)
        for (bool interlaced : {false, true})
            for (Pattern p :
                 {Pattern::Noise, Pattern::FewColours, Pattern::GreyInRgb, Pattern::BinaryAlpha})
                for (auto [w, h] : sizes) out.push_back({ct, depth, interlaced, p, w, h});
    return out;
}

class EveryFormat : public testing::TestWithParam<FixtureCase> {};

TEST_P(EveryFormat, OutputDecodesToTheSamePixels) {
    const Bytes input = testpng::write(recipe_for(GetParam()));
    // Decoding the fixture first separates a mistake in the generator from a fault in the
    // optimizer.
    ASSERT_TRUE(spng::decode_rgba16(input)) << "fixture must be valid";
    auto out = pngopt::optimize(input);
    ASSERT_TRUE(out) << out.error();
    expect_same_pixels(input, *out);
    EXPECT_LE(out->size(), input.size());
    EXPECT_EQ(header_of(*out).interlace, header_of(input).interlace);
    EXPECT_TRUE(pngopt::parse_png(*out)) << "output must be a well-formed chunk stream";
    const auto types = chunk_types(*out);
    // A smaller result was rewritten and carries a single IDAT. At equal size the input is
    // expected back, recognisable by its three pieces.
    EXPECT_EQ(std::count(types.begin(), types.end(), "IDAT"), out->size() < input.size() ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFormat, testing::ValuesIn(all_fixture_cases()), case_name);

// Effort levels and the frugal plan for huge images share the decoding and
// reductions but not the trial plan.
TEST(PngOptimizer, EveryLevelKeepsPixels) {
    const Bytes input = testpng::write(recipe_for({6, 16, true, Pattern::BinaryAlpha, 40, 23}));
    // Runs 14 combinations. The image has 40 x 23 = 920 pixels, so the two thresholds, 2^40 and 0,
    // lie on either side of its size.
    for (int level = 0; level <= 6; ++level)
        for (std::uint64_t frugal : {std::uint64_t{1} << 40, std::uint64_t{0}}) {
            pngopt::Options o;
            o.level = level;
            o.frugal_pixels = frugal;
            auto out = pngopt::optimize(input, o);
            ASSERT_TRUE(out) << out.error();
            expect_same_pixels(input, *out);
        }
}

// Without alpha optimisation even the invisible colours survive, also where the
// visible pixels alone would allow a greyscale or palette image.
TEST(PngOptimizer, AlphaOptimisationOffKeepsTransparentColours) {
    Recipe grey_visible = recipe_for({6, 8, false, Pattern::BinaryAlpha, 13, 11});
    // Visible pixels are a grey ramp, 0, 16, 32 and so on by column, while transparent ones hold
    // random RGB. Judged by the visible pixels alone the image would be grey, and converting it
    // would lose the hidden colours.
    grey_visible.sample = [](std::uint32_t x, std::uint32_t y, unsigned ch) -> std::uint16_t {
        const bool clear = (mix(x, y, 9) & 3) == 0;
        if (ch == 3) return clear ? 0 : 255;
        return clear ? static_cast<std::uint16_t>(mix(x, y, ch) & 255) : (x * 16) & 255;
    };
    for (const Recipe& s :
         {recipe_for({6, 8, false, Pattern::BinaryAlpha, 13, 11}), grey_visible}) {
        const Bytes input = testpng::write(s);
        pngopt::Options o;
        o.optimize_alpha = false;
        auto out = pngopt::optimize(input, o);
        ASSERT_TRUE(out) << out.error();
        // The decoded pixels are compared directly because expect_same_pixels skips the colour
        // wherever alpha is 0, which is exactly what must survive here.
        const auto a = spng::decode_rgba8(input);
        const auto b = spng::decode_rgba8(*out);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->pixels, b->pixels);
    }
}

// ---- Reductions ------------------------------------------------------------

struct ReductionCase {
    const char* name;
    FixtureCase fixture;
    // A set, because some images can be stored equally well in more than one way, such as two grey
    // levels as grey or as a palette.
    std::set<std::uint8_t> colour_types; // acceptable results
    std::uint8_t max_depth;
    // Checked in both directions: when false, a tRNS chunk in the result fails the test.
    bool key_trns; // a tRNS chunk is expected
};

class Reductions : public testing::TestWithParam<ReductionCase> {};

// Pixels are compared before the format, so a small encoding that alters the image cannot pass.
// The depth is an upper limit, while colour type and tRNS are checked against the case.
TEST_P(Reductions, PickTheSmallerExactEncoding) {
    const ReductionCase& c = GetParam();
    Recipe recipe = recipe_for(c.fixture);
    const Bytes input = testpng::write(recipe);
    auto out = pngopt::optimize(input);
    ASSERT_TRUE(out) << out.error();
    expect_same_pixels(input, *out);
    const Header h = header_of(*out);
    EXPECT_TRUE(c.colour_types.contains(h.colour_type)) << int(h.colour_type);
    EXPECT_LE(h.depth, c.max_depth);
    EXPECT_EQ(!chunk_data(*out, "tRNS").empty(), c.key_trns);
}

// The name field becomes part of the test name and so has to be unique and alphanumeric. All cases
// use 40x30 images without interlacing, so they differ in format and pattern alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reductions,
    testing::Values(
        // 16-bit samples that are multiples of 257, in four colours (one of them
        // keyed transparent): a 2-bit palette.
        ReductionCase{
            "SixteenBitFewColours", {2, 16, false, Pattern::FewColours, 40, 30}, {3}, 2, true},
        // Opaque RGBA with many colours loses its alpha channel.
        ReductionCase{"OpaqueRgba", {6, 8, false, Pattern::GreyInRgb, 40, 30}, {0}, 8, false},
        ReductionCase{
            "OpaqueRgba16Grey", {6, 16, false, Pattern::GreyInRgb, 40, 30}, {0}, 8, false},
        // Only 0 and full alpha over many colours: RGB with a colour key.
        ReductionCase{"BinaryAlphaRgb", {6, 8, false, Pattern::BinaryAlpha, 40, 30}, {2}, 8, true},
        ReductionCase{"BinaryAlphaGrey", {4, 8, false, Pattern::BinaryAlpha, 40, 30}, {0}, 8, true},
        // Black and (keyed transparent) white grey: one bit per pixel.
        ReductionCase{"TwoGreyLevels", {0, 8, false, Pattern::FewColours, 40, 30}, {0, 3}, 1, true},
        // Full alpha range stays with an alpha channel.
        ReductionCase{"PartialAlpha", {6, 8, false, Pattern::Noise, 40, 30}, {6}, 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngOptimizer, PaletteDropsUnusedAndDuplicateEntriesTransparentFirst) {
    Recipe s;
    s.width = 32;
    s.height = 32;
    s.colour_type = 3;
    s.depth = 8;
    // 200 entries: 0 and 1 are the same colour, only 0, 1, 5 and 9 are used,
    // and 9 is the only one with transparency.
    for (int i = 0; i < 200; ++i)
        for (int ch = 0; ch < 3; ++ch) s.palette.push_back(static_cast<std::uint8_t>(i + ch));
    // Entry 1 started as 1, 2, 3 and now repeats the 0, 1, 2 of entry 0, so merging the two does
    // not change the image.
    s.palette[3] = s.palette[0], s.palette[4] = s.palette[1], s.palette[5] = s.palette[2];
    // Ten alpha bytes cover entries 0 to 9; the remaining 190 are opaque by default. Entry 9 alone
    // then gets alpha 40.
    s.trns.assign(10, 255);
    s.trns[9] = 40;
    s.sample = [](std::uint32_t x, std::uint32_t y, unsigned) -> std::uint16_t {
        static const std::uint16_t used[] = {0, 1, 5, 9};
        return used[mix(x / 4, y / 4, 0) % 4];
    };
    const Bytes input = testpng::write(s);
    auto out = pngopt::optimize(input);
    ASSERT_TRUE(out) << out.error();
    expect_same_pixels(input, *out);
    EXPECT_EQ(header_of(*out).colour_type, 3);
    // Merging 0 with 1 leaves three colours, which need 2 bits per index and 3 x 3 = 9 palette
    // bytes.
    EXPECT_EQ(header_of(*out).depth, 2);
    EXPECT_EQ(chunk_data(*out, "PLTE").size(), 9u);
    // A tRNS chunk may stop after the last entry that is not opaque. With the transparent entry
    // moved to index 0 a single byte is enough, while at the end of the palette it would take
    // three.
    EXPECT_EQ(chunk_data(*out, "tRNS"), Bytes{40});
}

TEST(PngOptimizer, FullyTransparentImageBecomesTiny) {
    Recipe s;
    s.width = 300;
    s.height = 200;
    // Random colours under zero alpha make the input hard to compress: 240,000 bytes of samples,
    // three quarters of them noise. The limit of 200 bytes is within reach only if those invisible
    // colours are replaced.
    s.sample = [](std::uint32_t x, std::uint32_t y, unsigned ch) -> std::uint16_t {
        return ch == 3 ? 0 : static_cast<std::uint16_t>(mix(x, y, ch) & 255);
    };
    const Bytes input = testpng::write(s);
    auto out = pngopt::optimize(input);
    ASSERT_TRUE(out) << out.error();
    expect_same_pixels(input, *out);
    EXPECT_LT(out->size(), 200u);
}

// ---- Chunks ----------------------------------------------------------------

Recipe chunky_recipe() {
    Recipe s = recipe_for({2, 8, false, Pattern::GreyInRgb, 24, 24});
    // The case of the letters in a chunk name carries meaning: a lowercase first letter marks it
    // as ancillary, and a lowercase fourth letter as safe to copy when the image data change. The
    // two unknown chunks differ in that last letter alone.
    s.before = {chunk("gAMA", {0, 0, 0xB1, 0x8F}), chunk("sBIT", {5, 6, 5}),
                chunk("abCD", {1, 2, 3}) /* unknown, unsafe to copy */,
                chunk("abCd", {4, 5}) /* unknown, safe to copy */};
    // The background is the same 16-bit value in three channels, so it has an exact grey
    // equivalent. The empty tEXt makes sure that a chunk without payload is carried along too.
    s.middle = {chunk("bKGD", {0, 0x40, 0, 0x40, 0, 0x40}), chunk("pHYs", Bytes(9, 1)),
                chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'}), chunk("tEXt", {})};
    s.after = {chunk("tIME", {0x07, 0xE9, 1, 2, 3, 4, 5})};
    return s;
}

TEST(PngOptimizer, KeepAllConvertsOrDropsChunksTheReductionInvalidates) {
    const Bytes input = testpng::write(chunky_recipe());
    auto out = pngopt::optimize(input);
    ASSERT_TRUE(out) << out.error();
    // An assertion that stops the test, because the chunk contents expected below hold just for a
    // greyscale result.
    ASSERT_EQ(header_of(*out).colour_type, 0) << "the grey RGB image is stored as grey";
    const auto types = chunk_types(*out);
    // The input order without abCD, whose name forbids copying it to changed image data. tIME
    // stays behind IDAT, where the input had it.
    const std::vector<std::string> expected = {"IHDR", "gAMA", "sBIT", "abCd", "bKGD", "pHYs",
                                               "tEXt", "tEXt", "IDAT", "tIME", "IEND"};
    EXPECT_EQ(types, expected);
    // Three equal 16-bit samples shrink to one, 00 40. The significant bits 5, 6 and 5 become
    // their maximum, 6, so no channel loses precision.
    EXPECT_EQ(chunk_data(*out, "bKGD"), (Bytes{0, 0x40}));
    EXPECT_EQ(chunk_data(*out, "sBIT"), Bytes{6});
}

TEST(PngOptimizer, ColourOnlyKeepsJustTheColourChunks) {
    Recipe s = chunky_recipe();
    // Added at the end of before, so it follows gAMA in the input and must do so in the result.
    // Even sBIT and bKGD, which describe the samples, are expected to go.
    s.before.push_back(chunk("cHRM", Bytes(32, 2)));
    const Bytes input = testpng::write(s);
    pngopt::Options o;
    o.chunks = pngopt::ChunkPolicy::ColourOnly;
    auto out = pngopt::optimize(input, o);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(chunk_types(*out),
              (std::vector<std::string>{"IHDR", "gAMA", "cHRM", "IDAT", "IEND"}));
}

// An RGB colour profile must not end up on a greyscale or grey on a palette
// image; a profile that does not fit the source to begin with (which readers
// refuse) is dropped and rules nothing out.
TEST(PngOptimizer, ColourProfileKeepsTheColourFamily) {
    const Bytes rgb_profile = chunk("iCCP", testpng::iccp_payload(testpng::icc_profile("RGB ")));
    const Bytes grey_profile = chunk("iCCP", testpng::iccp_payload(testpng::icc_profile("GRAY")));
    pngopt::Options colour_only;
    colour_only.chunks = pngopt::ChunkPolicy::ColourOnly;
    // These pixels have equal channels and would otherwise be stored as grey, as the previous
    // tests show, so keeping the RGB format here is the effect of the profile.
    Recipe rgb = recipe_for({2, 8, false, Pattern::GreyInRgb, 24, 24});
    Recipe grey = recipe_for({0, 8, false, Pattern::FewColours, 24, 24});
    // Removing the colour key leaves an opaque black and white image, so transparency plays no
    // part in the choice of format.
    grey.trns.clear();
    struct Case {
        const char* name;
        Recipe recipe;
        Bytes profile;
        std::vector<std::uint8_t> colour_types; // any of these
        bool profile_kept;
    };
    // In the first two cases the profile fits the source and must survive, which limits the result
    // to its colour family. In the last two it does not fit, so it has to disappear and the grey
    // pixels may become grey or a palette.
    const Case cases[] = {
        {"rgb profile on grey pixels in rgb", rgb, rgb_profile, {2, 3}, true},
        {"grey profile on a grey image", grey, grey_profile, {0}, true},
        {"rgb profile on a grey image", grey, rgb_profile, {0, 3}, false},
        {"grey profile on an rgb image", rgb, grey_profile, {0, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recipe s = c.recipe;
        // Replaces the whole list, so the profile is the one extra chunk and sits before any PLTE.
        s.before = {c.profile};
        auto out = pngopt::optimize(testpng::write(s), colour_only);
        ASSERT_TRUE(out) << out.error();
        const std::uint8_t ct = header_of(*out).colour_type;
        EXPECT_NE(std::find(c.colour_types.begin(), c.colour_types.end(), ct), c.colour_types.end())
            << int(ct);
        const auto types = chunk_types(*out);
        EXPECT_EQ(std::find(types.begin(), types.end(), "iCCP") != types.end(), c.profile_kept);
    }
}

TEST(PngOptimizer, ResultIsNeverLargerAndUnchangedWhenNothingHelps) {
    const Bytes input = testpng::write(recipe_for({6, 8, true, Pattern::Noise, 13, 11}));
    auto once = pngopt::optimize(input);
    ASSERT_TRUE(once);
    // A second run starts from an already optimized file and may find a little more, so its result
    // is allowed to shrink but not to grow.
    auto twice = pngopt::optimize(*once);
    ASSERT_TRUE(twice);
    EXPECT_LE(twice->size(), once->size());
    // A random 3x1 image: the input's own encoding is already minimal or close to it.
    Recipe tiny = recipe_for({6, 16, false, Pattern::Noise, 3, 1});
    const Bytes small = testpng::write(tiny);
    auto again = pngopt::optimize(small);
    ASSERT_TRUE(again);
    // Equal size means nothing was gained, and then the original bytes must come back rather than
    // a different encoding of the same length. A smaller result is also fine, so nothing is
    // checked in that case.
    if (again->size() == small.size()) {
        EXPECT_EQ(*again, small);
    }
}

TEST(PngOptimizer, AnimatedImagesAreLeftAlone) {
    Recipe s = recipe_for({6, 8, false, Pattern::Noise, 8, 8});
    // An acTL chunk before IDAT marks the file as an animated PNG. The result has to equal the
    // input byte for byte, not just pixel for pixel.
    s.before = {chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0})};
    const Bytes input = testpng::write(s);
    auto out = pngopt::optimize(input);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, input);
}

// ---- Malformed input -------------------------------------------------------

Bytes valid_png() {
    return testpng::write(recipe_for({2, 8, false, Pattern::GreyInRgb, 16, 16}));
}

// The input is a function rather than stored bytes, so it is built when its test runs. The message
// needs to be just a part of the error text, which leaves the exact wording free.
struct MalformedCase {
    const char* name;
    std::function<Bytes()> make;
    const char* message; // part of the expected error
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// Expects an error value from optimize; an exception would fail the test as well.
TEST_P(Malformed, IsAClearError) {
    auto out = pngopt::optimize(GetParam().make());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find(GetParam().message), std::string::npos) << out.error();
}

// Overwrites the IHDR of a good file in place, which works because both chunks are 25 bytes long
// and start at offset 8. The new chunk has a correct CRC, so the error must come from the values.
// The data still belong to a 16x16 image; 200000 x 200000 pixels at 8 bytes each, for example,
// merely declare 320 GB.
Bytes with_ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t ct) {
    Bytes png = valid_png();
    const Bytes replacement = testpng::ihdr(w, h, depth, ct, false);
    std::copy(replacement.begin(), replacement.end(), png.begin() + 8);
    return png;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(
        MalformedCase{"NotPng", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a'}; }, "not a PNG"},
        MalformedCase{"Empty", [] { return Bytes{}; }, "not a PNG"},
        MalformedCase{"BadCrc",
                      [] {
                          Bytes p = valid_png();
                          // The signature takes bytes 0 to 7, length and type 8 to 15 and the 13
                          // data bytes 16 to 28, so the CRC begins at 29.
                          p[29] ^= 1; // inside the IHDR CRC
                          return p;
                      },
                      "CRC error in IHDR"},
        MalformedCase{"TruncatedInsideIdat",
                      [] {
                          Bytes p = valid_png();
                          // Removes the 12 bytes of IEND, the four CRC bytes of the last IDAT and
                          // 24 bytes of its data, so the chunk claims more than the file holds.
                          p.resize(p.size() - 40);
                          return p;
                      },
                      "truncated"},
        MalformedCase{"TruncatedImageData",
                      [] {
                          Recipe s = recipe_for({2, 8, false, Pattern::Noise, 16, 16});
                          Bytes z = testpng::zlib(testpng::raw_rows(s));
                          // Cuts the zlib stream before it is wrapped, so the chunks themselves
                          // are complete with valid CRCs and the fault shows up when the data are
                          // inflated.
                          z.resize(z.size() / 2);
                          Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
                          for (const Bytes& c : {testpng::ihdr(16, 16, 8, 2, false),
                                                 chunk("IDAT", z), chunk("IEND", {})})
                              p.insert(p.end(), c.begin(), c.end());
                          return p;
                      },
                      "image data"},
        MalformedCase{"HugeDeclaredSize", [] { return with_ihdr(200000, 200000, 16, 6); },
                      "too large"},
        MalformedCase{"HugeOneBitImage", [] { return with_ihdr(0x7FFFFFFF, 0x7FFFFFFF, 1, 0); },
                      "too large"},
        MalformedCase{"ZeroWidth", [] { return with_ihdr(0, 16, 8, 2); }, "image size"},
        MalformedCase{"BadDepth", [] { return with_ihdr(16, 16, 3, 2); }, "bit depth"},
        MalformedCase{"EmptyIhdr",
                      [] {
                          Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
                          // A zero length with a valid CRC passes the chunk checks, so the length
                          // of IHDR has to be tested before its fields are read.
                          for (const Bytes& c : {chunk("IHDR", {}), chunk("IEND", {})})
                              p.insert(p.end(), c.begin(), c.end());
                          return p;
                      },
                      "IHDR"},
        MalformedCase{"OnlyEmptyIdat",
                      [] {
                          Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
                          // An IDAT chunk is present but adds no bytes, which must be reported as
                          // bad image data just like a damaged stream.
                          for (const Bytes& c : {testpng::ihdr(4, 4, 8, 2, false),
                                                 chunk("IDAT", {}), chunk("IEND", {})})
                              p.insert(p.end(), c.begin(), c.end());
                          return p;
                      },
                      "image data"},
        MalformedCase{"MissingIend",
                      [] {
                          Bytes p = valid_png();
                          // An empty chunk is 12 bytes long, so this takes away exactly IEND and
                          // leaves the chunks before it whole.
                          p.resize(p.size() - 12);
                          return p;
                      },
                      "IEND"},
        MalformedCase{"IndexOutOfPalette",
                      [] {
                          Recipe s = recipe_for({3, 8, false, Pattern::Noise, 8, 8});
                          // Keeps 4 of the 256 entries while the noise still uses indices up to
                          // 255. The transparency has to go as well, since its 128 entries would
                          // outnumber the palette and could cause a different error.
                          s.palette.resize(3 * 4);
                          s.trns.clear();
                          return testpng::write(s);
                      },
                      "palette index"},
        MalformedCase{"PaletteMissing",
                      [] {
                          Recipe s = recipe_for({3, 2, false, Pattern::FewColours, 8, 8});
                          // write() leaves out PLTE when the palette is empty, which gives an
                          // indexed image without colours.
                          s.palette.clear();
                          s.trns.clear();
                          return testpng::write(s);
                      },
                      "PLTE"},
        MalformedCase{"BadFilterType",
                      [] {
                          Recipe s = recipe_for({2, 8, false, Pattern::Noise, 4, 4});
                          Bytes raw = testpng::raw_rows(s);
                          // The first byte is the filter type of the first row, and PNG defines 0
                          // to 4. Compressing after the change keeps the zlib checksum and the
                          // chunk CRC valid.
                          raw[0] = 7;
                          Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
                          for (const Bytes& c :
                               {testpng::ihdr(4, 4, 8, 2, false), chunk("IDAT", testpng::zlib(raw)),
                                chunk("IEND", {})})
                              p.insert(p.end(), c.begin(), c.end());
                          return p;
                      },
                      "filter"},
        MalformedCase{"UnknownCriticalChunk",
                      [] {
                          Recipe s = recipe_for({2, 8, false, Pattern::Noise, 4, 4});
                          // An uppercase first letter marks a chunk as critical: a decoder that
                          // does not know it must not go on.
                          s.middle = {chunk("ABCD", {1})};
                          return testpng::write(s);
                      },
                      "critical"}),
    [](const auto& info) { return std::string(info.param.name); });

// Single-byte damage anywhere gives an error or a faithful image, never a crash.
TEST(PngOptimizer, DamagedFilesNeverCrash) {
    const Bytes good = testpng::write(recipe_for({3, 4, true, Pattern::Noise, 12, 7}));
    // Starts behind the signature, since damage there would end in the same early error, and
    // changes every third byte of the rest.
    for (std::size_t at = 8; at < good.size(); at += 3) {
        Bytes bad = good;
        // The mask depends on the offset, so different bits are flipped from place to place.
        bad[at] = static_cast<std::uint8_t>(bad[at] ^ (0x5A + at));
        auto out = pngopt::optimize(bad);
        // Both outcomes are accepted: an error, or a result that the independent decoder can read.
        if (out) {
            EXPECT_TRUE(spng::decode_rgba8(*out)) << "offset " << at;
        }
    }
}

// ---- Real files --------------------------------------------------------------

TEST(PngOptimizer, CorpusFilesKeepTheirPixels) {
    const auto files = test::corpus_files("png", ".png");
    // The corpus is optional, so without it the test reports itself as skipped instead of failing.
    if (files.empty()) GTEST_SKIP() << "no PNG corpus at " << test::corpus_dir("png");
    pngopt::Options quick; // reductions and chunk handling at a fast effort
    quick.level = 1;
    for (const auto& path : files) {
        std::ifstream f(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration; the empty
        // braces stand for the end-of-stream iterator.
        const Bytes input((std::istreambuf_iterator<char>(f)), {});
        auto out = pngopt::optimize(input, quick);
        ASSERT_TRUE(out) << path << ": " << out.error();
        expect_same_pixels(input, *out);
    }
}

} // namespace
} // namespace crunchwell

// ---- Row filters -------------------------------------------------------------

namespace crunchwell {
namespace {

// Each strategy alone must produce data a decoder unfilters to the same pixels,
// whether or not it would win a trial.
TEST(RowFilters, EveryStrategyRoundTrips) {
    using pngopt::Strategy;
    // The last three are strips whose rows are judged in groups, the last group short.
    const std::vector<FixtureCase> formats = {
        {6, 8, true, Pattern::Noise, 13, 11},   {2, 16, false, Pattern::Noise, 9, 5},
        {0, 1, true, Pattern::Noise, 17, 3},    {0, 8, false, Pattern::Noise, 1, 3001},
        {6, 8, false, Pattern::Noise, 2, 5000}, {2, 8, true, Pattern::FewColours, 3, 4003}};
    for (const FixtureCase& f : formats) {
        Recipe recipe = recipe_for(f);
        // Must happen before the input is written, because both files are compared in full and a
        // colour key in just one of them would change its alpha.
        recipe.trns.clear(); // the rebuilt file below carries IHDR and pixels only
        const Bytes input = testpng::write(recipe);
        auto parsed = pngopt::parse_png(input);
        ASSERT_TRUE(parsed);
        auto raster = pngopt::decode_raster(*parsed);
        ASSERT_TRUE(raster);
        pngopt::Target target;
        // The target repeats the source format, so packing does not reduce anything and the
        // original IHDR still describes the rows.
        target.colour_type = f.colour_type;
        target.depth = f.depth;
        const pngopt::Scanlines lines = pngopt::pack(*raster, target, f.interlaced, {});
        // Casting the counter to the enum assumes that the strategies are numbered without gaps
        // from 0 and that Source is the last. One added after Source would not be tested.
        for (int s = 0; s <= static_cast<int>(Strategy::Source); ++s) {
            const Bytes filtered = pngopt::filter_rows(lines, static_cast<Strategy>(s));
            // 8 signature bytes and the 25-byte IHDR. No format in the list is indexed, so IDAT
            // and IEND are enough to complete the file.
            Bytes png(input.begin(), input.begin() + 33); // signature and IHDR
            for (const Bytes& c : {chunk("IDAT", testpng::zlib(filtered)), chunk("IEND", {})})
                png.insert(png.end(), c.begin(), c.end());
            // The braces build the parameter info that case_name expects; the index 0 is not used
            // in the name.
            SCOPED_TRACE(case_name({f, 0}) + " strategy " + std::to_string(s));
            const auto a = spng::decode_rgba16(input);
            const auto b = spng::decode_rgba16(png);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->pixels, b->pixels);
        }
    }
}

// Large images are filtered in bands side by side: every band must start from
// the right row above and land at the right place, interlaced or not.
TEST(RowFilters, BandsSideBySideGiveTheSameRowsAsOnePass) {
    using pngopt::Strategy;
    for (const FixtureCase& f : std::vector<FixtureCase>{
             {6, 8, false, Pattern::Noise, 1201, 1003}, {2, 8, true, Pattern::Noise, 1399, 1201}}) {
        const Bytes input = testpng::write(recipe_for(f));
        auto parsed = pngopt::parse_png(input);
        ASSERT_TRUE(parsed);
        auto raster = pngopt::decode_raster(*parsed);
        ASSERT_TRUE(raster);
        pngopt::Target target;
        target.colour_type = f.colour_type;
        const pngopt::Scanlines lines = pngopt::pack(*raster, target, f.interlaced, {});
        // Keeps the test meaningful: below 4 MiB it could pass without any bands. The first image
        // has 1003 rows of 1 + 1201 x 4 bytes, about 4.8 million in total.
        ASSERT_GT(lines.filtered_size(), std::uint64_t{4} << 20); // large enough for bands
        for (Strategy s : {Strategy::Paeth, Strategy::MinSum, Strategy::Bigrams,
                           Strategy::BigramEntropy, Strategy::Source}) {
            Bytes one_pass;
            // The overload with a callback hands over the rows piece by piece. Joined in order
            // they form the reference for the overload that returns the whole buffer.
            pngopt::filter_rows(lines, s, [&](const std::uint8_t* row, std::size_t n) {
                one_pass.insert(one_pass.end(), row, row + n);
            });
            EXPECT_TRUE(pngopt::filter_rows(lines, s) == one_pass)
                << case_name({f, 0}) << " strategy " << static_cast<int>(s);
        }
    }
}

// Only rows far shorter than their number share a choice, so ordinary images
// keep one choice per row; a strip gets about as many choices as a square.
TEST(RowFilters, OnlyStripsJudgeRowsInGroups) {
    // A row length in bytes, a number of rows and the group size expected for them.
    struct Shape {
        std::size_t length;
        std::uint32_t count;
        std::uint32_t group;
    };
    // At 1088 rows a length of 17 bytes still gives one choice per row, while 16 gives groups of
    // 8, so this pair pins the limit. Where rows are grouped, the size is the root of count /
    // length rounded down: 1088 / 16 = 68 gives 8, 500000 / 1 gives 707 and 65535 / 4 gives 127.
    for (const Shape& c : {Shape{400, 1000, 1}, Shape{1, 127, 1}, Shape{17, 1088, 1},
                           Shape{16, 1088, 8}, Shape{1, 500000, 707}, Shape{4, 65535, 127}}) {
        EXPECT_EQ(pngopt::rows_per_choice(c.length, c.count), c.group)
            << c.length << " bytes x " << c.count << " rows";
    }
}

} // namespace
} // namespace crunchwell

// ---- Maximum effort ----------------------------------------------------------

#include "pngopt/zopfli.h"

namespace crunchwell {
namespace {

// Pieces compressed side by side are joined at bit level: every split must
// still inflate to the input, whatever the piece boundaries.
TEST(ZopfliStreams, PiecesJoinIntoOneValidStream) {
    // The length is chosen against the piece sizes below: 1048576 and 65536 exceed it, so the data
    // stay in one piece. 9999 leaves a remainder of 4 bytes, 1000 of a single byte and 333 of 31.
    Bytes data(30001);
    // Mixes both kinds of content: in each stretch of 91 bytes the first 7 are pseudo-random and
    // the others follow a ramp that repeats after 251 bytes.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i / 7) % 13 == 0 ? testpng::mix(i, 1, 2) : i % 251);
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{9999},
                              std::size_t{1000}, std::size_t{333}}) {
        const Bytes z = pngopt::zopfli_zlib(data, 1, piece);
        // The expected size is passed in, so a stream that inflates to a different length is
        // caught as well as one with wrong bytes.
        auto back = pngopt::inflate_exact(z, data.size());
        ASSERT_TRUE(back) << "piece size " << piece << ": " << back.error();
        EXPECT_EQ(*back, data) << "piece size " << piece;
    }
}

TEST(PngOptimizer, MaximumEffortKeepsPixelsAndNeverLosesToTheDefault) {
    // Sums over the four images, because a single image may come out equally small both ways. Each
    // image must be no larger, but just the totals have to be strictly smaller.
    std::size_t best_total = 0, usual_total = 0;
    for (const FixtureCase& f :
         std::vector<FixtureCase>{{6, 8, false, Pattern::Noise, 40, 30},
                                  {2, 8, true, Pattern::FewColours, 33, 21},
                                  {0, 16, false, Pattern::GreyInRgb, 24, 24},
                                  {6, 8, false, Pattern::BinaryAlpha, 1, 4000}}) {
        const Bytes input = testpng::write(recipe_for(f));
        pngopt::Options max;
        // The one option that differs from the second run, so a difference in size comes from the
        // effort alone.
        max.effort = Effort::Max;
        auto best = pngopt::optimize(input, max);
        auto usual = pngopt::optimize(input);
        ASSERT_TRUE(best && usual);
        SCOPED_TRACE(case_name({f, 0}));
        expect_same_pixels(input, *best);
        EXPECT_LE(best->size(), usual->size());
        best_total += best->size();
        usual_total += usual->size();
    }
    // Zopfli beats level 12 on some of these, so the maximum effort must too.
    EXPECT_LT(best_total, usual_total);
}

} // namespace
} // namespace crunchwell
