/*
 * Builds small PNGs in memory and checks what the PNG pipeline makes of them. A Recipe holds the
 * size, a per-pixel sample function and extra chunks; testpng::write turns it into bytes,
 * compress_png returns a list of candidates or an error, and the tests then decode the candidates
 * or list their chunks. Where both attempts succeed, the lossless candidate is at index 0 and the
 * palette candidate at index 1, and the tests index by that order. The last test covers the decode
 * and encode helpers on their own. Apart from constant payloads the tests share no state.
 */
#include "pipelines/png.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "codecs/spng.h"
#include "pngopt/pngopt_helpers.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

using testpng::chunk;
using testpng::chunk_types;
using testpng::mix;
using testpng::Recipe;

// An RGBA image: a colourful gradient, with alpha chosen per pixel.
Recipe rgba_image(std::uint32_t w, std::uint32_t h,
                  std::function<std::uint8_t(std::uint32_t, std::uint32_t)> alpha) {
    Recipe s;
    s.width = w;
    s.height = h;
    // Captures by value because the sampler is stored in the Recipe and runs after this function
    // has returned, when references to `w`, `h` and `alpha` would dangle.
    s.sample = [=](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint16_t {
        if (c == 3) return alpha(x, y);
        const std::uint32_t v = c == 0   ? x * 255 / w
                                : c == 1 ? y * 255 / h
                                         : (x + y) * 127 / (w + h);
        // Adds noise of 0 to 7 so neighbouring pixels differ, which gives the quantizer many
        // colours to reduce. The mask wraps instead of clamping: at x = 63 of 64 red starts at
        // 251, and with noise 7 the sum 258 becomes 2.
        return static_cast<std::uint16_t>((v + (mix(x, y, c) & 7)) & 255);
    };
    return s;
}
auto opaque = [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 255; };
// Clears one in three diagonals of 4x4 blocks: the block at the origin is transparent, and so is
// the pixel (4, 8), where 1 + 2 = 3. Alpha is only ever 0 or 255, so a single transparent palette
// entry can represent it exactly.
auto holes = [](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
    return (x / 4 + y / 4) % 3 == 0 ? 0 : 255;
};

// Sets only the colour limit and the dither strength. Other options keep their defaults, and the
// tests of partial alpha depend on `png_alpha` being off unless a test turns it on.
LossyOptions lossy_with(std::uint16_t colours, float dither = 1.0f) {
    LossyOptions o;
    o.png_max_colors = colours;
    o.dither = dither;
    return o;
}

// Collects the distinct visible colours, packed as red | green << 8 | blue << 16, so (1, 2, 3)
// becomes 0x030201. Pixels with alpha 0 are skipped because the colour stored under them is
// invisible and would inflate the count.
std::set<std::uint32_t> opaque_colours(const RgbaImage& img) {
    std::set<std::uint32_t> out;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        if (img.pixels[i + 3] != 0)
            out.insert(img.pixels[i] | (img.pixels[i + 1] << 8) | (img.pixels[i + 2] << 16));
    return out;
}

// ---- Animation -------------------------------------------------------------

struct AnimatedCase {
    const char* name;
    Bytes data;
    bool animated;
};

// Puts `extra` before or after the image data of a 4x4 opaque image. With another word, such as
// "none", `extra` is dropped and the image stays plain.
Bytes with_chunk_at(const std::string& where, const Bytes& extra) {
    Recipe s = rgba_image(4, 4, opaque);
    if (where == "before") s.before = {extra};
    if (where == "after") s.after = {extra};
    return testpng::write(s);
}

class AnimatedPng : public testing::TestWithParam<AnimatedCase> {};

TEST_P(AnimatedPng, OnlyAnActlBeforeTheImageDataCounts) {
    EXPECT_EQ(is_animated_png(GetParam().data), GetParam().animated);
}

// The twelve-byte case spells acTL in its bytes, so a plain byte search would take it for an
// animation. The expected false requires a real walk over the chunks.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnimatedPng,
    testing::Values(
        AnimatedCase{"ActlBeforeIdat", with_chunk_at("before", chunk("acTL", Bytes(8, 0))), true},
        AnimatedCase{"ActlAfterIdat", with_chunk_at("after", chunk("acTL", Bytes(8, 0))), false},
        AnimatedCase{"Plain", with_chunk_at("none", {}), false},
        AnimatedCase{"ShorterThan16", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0, 'a', 'c', 'T', 'L'},
                     false},
        // A chunk whose length runs past the end stops the walk before the acTL.
        AnimatedCase{"LengthPastEnd",
                     [] {
                         Bytes p = with_chunk_at("before", chunk("acTL", Bytes(8, 0)));
                         // Offset 8 follows the 8-byte signature and is the high byte of a
                         // big-endian length, so 13 turns into 0x7F00000D, over two billion.
                         p[8] = 0x7F; // IHDR length
                         return p;
                     }(),
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// An animation control without frame controls is no animation a player can
// show: reported, not optimised as a still image that drops the acTL.
TEST(CompressPng, AnimationWithoutFramesFails) {
    const Bytes apng = with_chunk_at("before", chunk("acTL", Bytes(8, 0)));
    auto r = compress_png(apng, apng, lossy_with(256), MetadataPolicy::StripAll);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("animated PNG"), std::string::npos) << r.error();
}

// ---- Candidates ------------------------------------------------------------

TEST(CompressPng, LosslessOnlyWithoutLossyOptions) {
    const Bytes png = testpng::write(rgba_image(40, 30, holes));
    auto r = compress_png(png, png, std::nullopt, MetadataPolicy::StripAll);
    ASSERT_TRUE(r) << r.error();
    // Without lossy options no palette is attempted, so the lossless result stands alone and must
    // decode to the same pixels as the input.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].method, "pngopt");
    expect_same_pixels(png, (*r)[0].bytes);
}

struct PaletteSizeCase {
    const char* name;
    bool transparent;
    std::uint16_t max_colors;
    std::size_t most_colours; // opaque colours in the palette candidate
};

class PaletteSize : public testing::TestWithParam<PaletteSizeCase> {};

TEST_P(PaletteSize, IsClampedAndKeepsOneEntryForTransparency) {
    const PaletteSizeCase& c = GetParam();
    // Unary plus turns each captureless lambda into a plain function pointer. The two lambdas have
    // distinct types, and this gives both arms of the conditional the same one.
    const Bytes png = testpng::write(rgba_image(64, 64, c.transparent ? +holes : +opaque));
    auto r = compress_png(png, png, lossy_with(c.max_colors), MetadataPolicy::StripAll);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].method, "imagequant+pngopt");
    const auto original = spng::decode_rgba8(png);
    const auto quantized = spng::decode_rgba8((*r)[1].bytes);
    ASSERT_TRUE(original && quantized);
    const auto colours = opaque_colours(*quantized);
    EXPECT_LE(colours.size(), c.most_colours);
    // The lower bound catches a quantizer that collapses the picture to a few colours. For a limit
    // of 1 both bounds together demand exactly one colour; for 16 or 255 at least 8 must appear.
    EXPECT_GE(colours.size(), std::min<std::size_t>(c.most_colours, 8));
    for (std::size_t i = 0; i < original->pixels.size(); i += 4)
        ASSERT_EQ(original->pixels[i + 3], quantized->pixels[i + 3]) << "alpha is exact";
}

// A PNG palette holds at most 256 entries, so a request for 300 is cut to 256, or to 255 opaque
// colours when one entry must stay clear. A request for 0 is raised to 1, and the transparent
// entry comes on top of that one colour.
INSTANTIATE_TEST_SUITE_P(Cases, PaletteSize,
                         testing::Values(PaletteSizeCase{"ZeroMeansOne", false, 0, 1},
                                         PaletteSizeCase{"ZeroMeansOneTransparent", true, 0, 1},
                                         PaletteSizeCase{"Sixteen", false, 16, 16},
                                         PaletteSizeCase{"Over256Opaque", false, 300, 256},
                                         PaletteSizeCase{"Over256Transparent", true, 300, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompressPng, PartialAlphaSkipsTheLossyAttempt) {
    const Bytes png =
        testpng::write(rgba_image(20, 20, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
            // One pixel in 400 with an alpha strictly between 0 and 255 is enough to drop the
            // palette attempt. The call still succeeds with the lossless candidate alone.
            return x == 3 && y == 7 ? 128 : 255;
        }));
    auto r = compress_png(png, png, lossy_with(256), MetadataPolicy::StripAll);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].method, "pngopt");
}

// With alpha palettes asked for, the same image gets a palette whose entries
// carry its alpha levels; the picture stays close and fully clear pixels clear.
TEST(CompressPng, AlphaPalettesCoverPartialTransparency) {
    const Bytes png =
        testpng::write(rgba_image(48, 40, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
            // Columns 0 to 5 are fully clear; beyond them alpha climbs with x and y, from 36 at
            // (6, 0) up to the cap of 255. The picture thus holds clear, partial and opaque pixels
            // together.
            return x < 6 ? 0 : static_cast<std::uint8_t>(std::min(255u, x * 6 + y));
        }));
    LossyOptions lossy = lossy_with(64);
    lossy.png_alpha = true;
    auto r = compress_png(png, png, lossy, MetadataPolicy::StripAll);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    const Candidate& palette = (*r)[1];
    EXPECT_EQ(palette.method, png_quantized_label);
    // Offset 25 is the 8-byte signature, 4 bytes of length, 4 of type, 4 of width, 4 of height and
    // 1 of bit depth.
    EXPECT_EQ(palette.bytes.at(25), 3) << "IHDR colour type: indexed";
    // An indexed PNG stores the alpha of its palette entries in tRNS; without that chunk every
    // pixel would decode as opaque.
    const auto types = chunk_types(palette.bytes);
    EXPECT_NE(std::find(types.begin(), types.end(), "tRNS"), types.end());
    const auto a = spng::decode_rgba8(png);
    const auto b = spng::decode_rgba8(palette.bytes);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->pixels.size(), b->pixels.size());
    double error = 0;
    std::set<std::uint8_t> alphas;
    // Colours compare as seen: weighted by their alpha.
    auto seen = [](const RgbaImage& img, std::size_t i) {
        // Finds the first byte of the pixel that holds sample `i`, so `px + 3` is its alpha:
        // sample 10 belongs to the pixel at 8, with alpha at 11. A red of 200 at alpha 51 counts
        // as 40, so differences under faint pixels weigh little.
        const std::size_t px = i - i % 4;
        return i % 4 == 3 ? double(img.pixels[i]) : img.pixels[i] * img.pixels[px + 3] / 255.0;
    };
    for (std::size_t i = 0; i < a->pixels.size(); ++i) {
        const double d = seen(*a, i) - seen(*b, i);
        error += d * d;
        if (i % 4 == 3) {
            alphas.insert(b->pixels[i]);
            if (a->pixels[i] == 0) {
                ASSERT_EQ(b->pixels[i], 0) << "pixel " << i / 4;
            }
        }
    }
    // Peak signal-to-noise ratio over all samples, alpha included. The floor of 1.0 on the squared
    // error avoids a division by zero when the images match exactly. A ratio of 30 dB corresponds
    // to a root mean square error of about 8 levels out of 255.
    const double psnr = 10 * std::log10(255.0 * 255.0 * a->pixels.size() / std::max(error, 1.0));
    EXPECT_GT(psnr, 30) << "the palette must stay close to the picture";
    // Thresholding would leave just the two alphas 0 and 255, so more than eight distinct levels
    // proves that partial ones survive.
    EXPECT_GT(alphas.size(), 8u) << "alpha levels are kept, not thresholded";
}

// No visible colour remains to quantize here, yet the palette candidate is still expected beside
// the lossless one, with every pixel clear.
TEST(CompressPng, FullyTransparentImageUsesTheTransparentEntry) {
    const Bytes png = testpng::write(
        rgba_image(30, 20, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 0; }));
    auto r = compress_png(png, png, lossy_with(256), MetadataPolicy::StripAll);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    const auto img = spng::decode_rgba8((*r)[1].bytes);
    ASSERT_TRUE(img);
    for (std::size_t i = 3; i < img->pixels.size(); i += 4) ASSERT_EQ(img->pixels[i], 0);
}

// Dithering is on only for strengths in (0, 1].
TEST(CompressPng, DitherOnlyForStrengthsUpToOne) {
    const Bytes png = testpng::write(rgba_image(64, 48, opaque));
    // Returns the decoded pixels of the palette candidate for one dither strength. Six colours are
    // far too few for the gradient, so dithering has plenty of error to spread and changes the
    // result. EXPECT_ is needed because the fatal ASSERT_ macros can't be used in a lambda that
    // returns a value.
    auto palette_pixels = [&](float dither) {
        auto r = compress_png(png, png, lossy_with(6, dither), MetadataPolicy::StripAll);
        EXPECT_TRUE(r && r->size() == 2);
        return spng::decode_rgba8(r->back().bytes)->pixels;
    };
    const Bytes off = palette_pixels(0.0f);
    EXPECT_NE(palette_pixels(1.0f), off);
    EXPECT_NE(palette_pixels(0.5f), off);
    // Values outside the range must match strength 0 byte for byte, which also requires
    // quantization to be repeatable between calls. NaN compares false with everything, so a test
    // for being out of range would let it through, while a test for being in range turns it off.
    for (float disabled : {1.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(palette_pixels(disabled), off) << disabled;
}

// ---- Failures --------------------------------------------------------------

// A damaged ancillary CRC: the optimizer refuses the file, the decoder does not.
Bytes with_bad_text_crc(std::function<std::uint8_t(std::uint32_t, std::uint32_t)> alpha) {
    Recipe s = rgba_image(16, 16, alpha);
    Bytes text = chunk("tEXt", {'a', 0, 'b'});
    // The CRC is the last part of a chunk, so flipping its final byte guarantees a mismatch while
    // the length, type and text stay intact.
    text.back() ^= 0xFF;
    s.middle = {text};
    return testpng::write(s);
}

// A case expects either an error or candidates, never both: a non-empty `message_start` is matched
// as a prefix and `labels` is ignored, while an empty one means `labels` must equal the candidate
// methods in order.
struct FailureCase {
    const char* name;
    Bytes data;
    bool lossy;
    const char* message_start; // empty when candidates are expected
    std::vector<std::string> labels;
};

class PngFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(PngFailures, FollowTheDecisionRules) {
    const FailureCase& c = GetParam();
    auto r = compress_png(c.data, c.data, c.lossy ? std::optional(lossy_with(64)) : std::nullopt,
                          MetadataPolicy::StripAll);
    if (*c.message_start) {
        ASSERT_FALSE(r);
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and leaves the rest of the message free to vary.
        EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
        return;
    }
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> labels;
    for (const Candidate& cand : *r) labels.push_back(cand.method);
    EXPECT_EQ(labels, c.labels);
}

// A complete PNG signature followed by two bytes, too few even for the length field of a first
// chunk.
const Bytes tiny = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};

// One successful attempt is enough. With a bad CRC the opaque image still yields its palette
// candidate, but partial alpha rules that attempt out as well and leaves nothing, so the call
// fails. Without lossy options the optimizer's own message is reported; for the truncated file,
// asking for lossy output changes the error to a decoding one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngFailures,
    testing::Values(FailureCase{"ShortNoLossy", tiny, false, "pngopt failed: ", {}},
                    FailureCase{"ShortLossy", tiny, true, "could not decode PNG: ", {}},
                    FailureCase{
                        "OptimizerFailsPartialAlpha",
                        with_bad_text_crc([](std::uint32_t x, std::uint32_t) -> std::uint8_t {
                            return x == 0 ? 100 : 255;
                        }),
                        true,
                        "could not optimize PNG",
                        {}},
                    FailureCase{"OptimizerFailsLossyStands",
                                with_bad_text_crc(opaque),
                                true,
                                "",
                                {"imagequant+pngopt"}},
                    FailureCase{"OptimizerFailsNoLossy",
                                with_bad_text_crc(opaque),
                                false,
                                "pngopt failed: CRC error in tEXt",
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Metadata --------------------------------------------------------------

Bytes with_metadata() {
    Recipe s = rgba_image(32, 32, holes);
    s.before = {chunk("gAMA", {0, 0, 0xB1, 0x8F})};
    s.middle = {chunk("tEXt", {'C', 'o', 'p', 'y', 'r', 'i', 'g', 'h', 't', 0, 'm', 'e'}),
                chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'}),
                chunk("pHYs", Bytes(9, 1))};
    return testpng::write(s);
}

struct MetadataCase {
    MetadataPolicy policy;
    std::vector<std::string> lossless_chunks;
    std::vector<std::string> palette_chunks;
};

class CandidateMetadata : public testing::TestWithParam<MetadataCase> {};

TEST_P(CandidateMetadata, EveryCandidateCarriesWhatThePolicyKeeps) {
    const Bytes png = with_metadata();
    auto r = compress_png(png, png, lossy_with(64), GetParam().policy);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    // Lists the chunks beyond those that carry the pixels. tRNS is left out with the critical
    // chunks because its presence depends on how each candidate encodes transparency. Order and
    // duplicates are kept, so the comparison checks both.
    auto ancillary = [](const Bytes& b) {
        std::vector<std::string> out;
        for (const std::string& t : chunk_types(b))
            if (t != "IHDR" && t != "PLTE" && t != "tRNS" && t != "IDAT" && t != "IEND")
                out.push_back(t);
        return out;
    };
    EXPECT_EQ(ancillary((*r)[0].bytes), GetParam().lossless_chunks);
    EXPECT_EQ(ancillary((*r)[1].bytes), GetParam().palette_chunks);
}

// Even StripAll expects gAMA, since that chunk affects how the pixels are displayed. KeepCopyright
// keeps one of the two tEXt chunks, and the expected lists also fix its place ahead of gAMA.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateMetadata,
    testing::Values(
        MetadataCase{MetadataPolicy::StripAll, {"gAMA"}, {"gAMA"}},
        MetadataCase{MetadataPolicy::KeepColor, {"gAMA"}, {"gAMA"}},
        MetadataCase{MetadataPolicy::KeepCopyright, {"tEXt", "gAMA"}, {"tEXt", "gAMA"}},
        // A palette result, made from pixels alone, keeps at least what
        // the narrower policies keep: its colour and its copyright.
        MetadataCase{MetadataPolicy::KeepAll, {"gAMA", "tEXt", "tEXt", "pHYs"}, {"tEXt", "gAMA"}}));

// A colour chunk a decoder would refuse or ignore is never carried into a
// candidate: only the first well-formed one of each kind before the image data.
struct ColourChunkCase {
    const char* name;
    std::vector<Bytes> before; // chunks before the image data
    std::vector<Bytes> after;  // chunks after it
    std::vector<std::string> kept;
};

const Bytes good_iccp = testpng::iccp_payload(testpng::icc_profile("RGB "));
// A well-formed chunk whose stream inflates to nothing: no profile at all.
const Bytes empty_iccp = {'p', 0, 0, 0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes gamma_chunk = chunk("gAMA", {0, 0, 0xB1, 0x8F});

class ColourChunks : public testing::TestWithParam<ColourChunkCase> {};

// Lets the external pngcheck tool judge the file by its exit status, with its output discarded.
// The status is computed before `dir` goes out of scope, and the quotes keep a path with spaces in
// one piece.
bool pngcheck_accepts(const Bytes& png) {
    const test::TempDir dir;
    const std::string path = (dir / "check.png").string();
    test::write_file(path, png);
    return std::system(("pngcheck -q '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

TEST_P(ColourChunks, OnlyWellFormedFirstCopiesAreKept) {
    Recipe s = rgba_image(24, 24, holes);
    s.before = GetParam().before;
    s.after = GetParam().after;
    const Bytes png = testpng::write(s);
    // Looks for the tool once through the shell. Where it isn't installed, the chunk lists are
    // still compared and only the outside opinion is skipped.
    const bool have_pngcheck = std::system("command -v pngcheck >/dev/null 2>&1") == 0;
    // Both policies must agree on colour chunks, so keeping everything gives no licence to copy a
    // malformed or repeated one. The check covers the lossless and the palette candidate alike.
    for (MetadataPolicy policy : {MetadataPolicy::KeepColor, MetadataPolicy::KeepAll}) {
        auto r = compress_png(png, png, lossy_with(64), policy);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 2u);
        for (const Candidate& c : *r) {
            if (have_pngcheck) {
                EXPECT_TRUE(pngcheck_accepts(c.bytes)) << c.method;
            }
            std::vector<std::string> colour;
            for (const std::string& t : chunk_types(c.bytes))
                if (t == "iCCP" || t == "sRGB" || t == "gAMA" || t == "cHRM" || t == "cICP")
                    colour.push_back(t);
            EXPECT_EQ(colour, GetParam().kept) << c.method;
        }
    }
}

// Rejecting one chunk must not cost a valid neighbour: gAMA survives a broken profile or a bad
// sRGB intent, and sRGB survives a profile that inflates to nothing. The sRGB intent runs from 0
// to 3, so 4 is refused, and cHRM needs 32 bytes, so 31 are too few.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColourChunks,
    testing::Values(
        ColourChunkCase{"OneByteProfile", {chunk("iCCP", {'p'}), gamma_chunk}, {}, {"gAMA"}},
        ColourChunkCase{"ProfileWithoutName",
                        {chunk("iCCP", Bytes(good_iccp.begin() + 7, good_iccp.end()))},
                        {},
                        {}},
        ColourChunkCase{"ProfileNotDeflate",
                        {chunk("iCCP", {'p', 0, 1, 0x78, 0x9C, 3, 0, 0, 0, 0, 1})},
                        {},
                        {}},
        ColourChunkCase{"GoodProfileKept", {chunk("iCCP", good_iccp)}, {}, {"iCCP"}},
        // One profile at most: the embedded one is kept, sRGB beside it dropped.
        ColourChunkCase{"SrgbBesideAProfile",
                        {chunk("sRGB", {0}), gamma_chunk, chunk("iCCP", good_iccp)},
                        {},
                        {"gAMA", "iCCP"}},
        ColourChunkCase{
            "NotAnIccProfile", {chunk("sRGB", {0}), chunk("iCCP", empty_iccp)}, {}, {"sRGB"}},
        ColourChunkCase{"ProfileOfTheWrongLength",
                        {chunk("iCCP", testpng::iccp_payload([] {
                                   Bytes p = testpng::icc_profile("RGB ");
                                   // An ICC profile opens with its own size in four big-endian
                                   // bytes. Changing the lowest one before compression makes the
                                   // declared size disagree with the data, while the deflate
                                   // stream around it stays valid.
                                   p[3] = 200;
                                   return p;
                               }()))},
                        {},
                        {}},
        ColourChunkCase{"GreyProfileOnAColourImage",
                        {chunk("iCCP", testpng::iccp_payload(testpng::icc_profile("GRAY")))},
                        {},
                        {}},
        ColourChunkCase{"DuplicateSrgb", {chunk("sRGB", {0}), chunk("sRGB", {1})}, {}, {"sRGB"}},
        ColourChunkCase{"SrgbIntentOutOfRange", {chunk("sRGB", {4}), gamma_chunk}, {}, {"gAMA"}},
        ColourChunkCase{"ZeroGammaAndShortChromaticities",
                        {chunk("gAMA", {0, 0, 0, 0}), chunk("cHRM", Bytes(31, 1))},
                        {},
                        {}},
        ColourChunkCase{"DuplicateGammaWithDifferentValues",
                        {gamma_chunk, chunk("gAMA", {0, 1, 0, 0})},
                        {},
                        {"gAMA"}},
        ColourChunkCase{"AfterTheImageData", {}, {chunk("sRGB", {0}), gamma_chunk}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- For conversion ----------------------------------------------------------

TEST(PngConversionHelpers, RgbaRoundTripsThroughTheOptimizer) {
    const Bytes source = testpng::write(rgba_image(23, 17, holes));
    auto img = decode_png_rgba8(source);
    ASSERT_TRUE(img) << img.error();
    auto encoded = encode_optimized_png(*img);
    ASSERT_TRUE(encoded) << encoded.error();
    expect_same_pixels(source, *encoded);

    Recipe sixteen = rgba_image(5, 5, opaque);
    sixteen.depth = 16;
    sixteen.sample = [](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint16_t {
        // Alpha is fully opaque. Red at (0, 0) is 0x1280, with a low byte of exactly one half,
        // which makes the reduction to 8 bits sensitive to rounding.
        return c == 3 ? 65535 : static_cast<std::uint16_t>(0x1280 + x * 0x101 + y + c);
    };
    auto reduced = decode_png_rgba8(testpng::write(sixteen));
    ASSERT_TRUE(reduced) << reduced.error();
    // Four channels of one byte each give 100 bytes for 25 pixels. The first sample must keep its
    // high byte, 0x12; adding half before the shift would give 0x13.
    EXPECT_EQ(reduced->pixels.size(), 5u * 5 * 4);
    EXPECT_EQ(reduced->pixels[0], 0x12);
}

} // namespace
} // namespace crunchwell
