// The perceptual distance, the search it steers, and --quality auto as a user
// runs it: every written lossy result must measure within the target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <regex>

#include <jxl/butteraugli.h>
#include <turbojpeg.h>

#include "codecs/spng.h"
#include "codecs/webp.h"
#include "crunchwell/compare.h"
#include "e2e/e2e_util.h"
#include "perceptual/distance.h"
#include "perceptual/search.h"
#include "support/tj_encode.h"

namespace crunchwell {
namespace {

using perceptual::butteraugli;
using perceptual::distance;

// A picture with what lossy coding has to keep: smooth gradients, hard edges
// and fine noise, the same on every run.
RgbaImage test_picture(std::uint32_t w, std::uint32_t h, bool with_alpha = false) {
    // Pixels are four bytes each, R, G, B, A, in rows with no padding, so pixel x,y starts at (y *
    // w + x) * 4.
    RgbaImage image{w, h, Bytes(std::size_t{w} * h * 4)};
    // The fixed seed is what makes two calls of the same size return the same bytes; several tests
    // build the picture afresh and rely on that.
    std::mt19937 noise(7);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
            // The remainder is turned into an int before 12 is taken off, because unsigned
            // arithmetic would wrap instead of going negative. The range is -12 to 11.
            const int n = int(noise() % 24) - 12;
            // Cells of 24 by 40 pixels alternate like a chessboard, which gives green its hard
            // edges: 200 in one cell and 60 in the next, before noise.
            const bool stripe = ((x / 24) + (y / 40)) % 2 == 0;
            // Multiplying before dividing keeps the ramp smooth in integers: at w = 96, x = 48
            // gives 127, while x / w alone would be 0. The clamp matters at the ends of the ramp,
            // where noise would otherwise wrap 0 round to a bright value.
            p[0] = static_cast<std::uint8_t>(std::clamp(int(x * 255 / w) + n, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp((stripe ? 200 : 60) + n, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(int(y * 255 / h) - n, 0, 255));
            // With alpha, the left quarter is fully transparent and the rest opaque: at w = 64 the
            // columns 0 to 15 have alpha 0.
            p[3] = with_alpha ? static_cast<std::uint8_t>(x < w / 4 ? 0 : 255) : 255;
        }
    return image;
}

// Adds an independent offset between -amplitude and amplitude to each colour byte and leaves alpha
// alone. The generator is seeded again on each call, so equal arguments give equal results, and
// the search test can repeat a trial exactly. Amplitude 0 returns an unchanged copy.
RgbaImage with_noise(const RgbaImage& image, int amplitude) {
    RgbaImage out = image;
    std::mt19937 noise(11);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        if (i % 4 == 3 || amplitude == 0) continue;
        // For amplitude 2 the remainder is 0 to 4, so d runs from -2 to 2 with both ends included.
        const int d = int(noise() % (2 * amplitude + 1)) - amplitude;
        out.pixels[i] = static_cast<std::uint8_t>(std::clamp(int(out.pixels[i]) + d, 0, 255));
    }
    return out;
}

TEST(PerceptualDistance, GrowsWithTheDifferenceAndIsZeroForTheSamePicture) {
    const RgbaImage picture = test_picture(96, 64);
    double previous = -1;
    // The amplitudes must stay in rising order with 0 first: each distance is compared with the
    // one before it, and the 0 from identical pictures makes amplitude 2 prove a distance above
    // zero.
    for (const int amplitude : {0, 2, 8, 32}) {
        auto d = distance(picture, with_noise(picture, amplitude));
        ASSERT_TRUE(d) << d.error();
        if (amplitude == 0) {
            EXPECT_EQ(d->butteraugli, 0);
            // Without any difference the mean squared error is 0, and the ratio behind PSNR has no
            // finite value.
            EXPECT_TRUE(std::isinf(d->psnr));
        } else {
            EXPECT_GT(d->butteraugli, previous) << "noise " << amplitude;
            EXPECT_GE(d->butteraugli_max, d->butteraugli);
            // Offsets from -2 to 2 have a mean square of 2, which against a peak of 255 is roughly
            // 45 dB, so even the weakest noise here stays well under 60.
            EXPECT_LT(d->psnr, 60);
        }
        previous = d->butteraugli;
    }
}

TEST(PerceptualDistance, SeesAlphaButNotTheColourOfInvisiblePixels) {
    const RgbaImage picture = test_picture(64, 64, true);
    RgbaImage hidden_change = picture; // RGB changed only where alpha is 0
    // Flipping the bits of red changes it whatever its value was, so a distance of 0 can only mean
    // that the colour under alpha 0 was left out.
    for (std::size_t i = 0; i < hidden_change.pixels.size(); i += 4)
        if (hidden_change.pixels[i + 3] == 0) hidden_change.pixels[i] ^= 0xFF;
    auto same = distance(picture, hidden_change);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->butteraugli, 0);

    // Colours stay the same here and only alpha falls from 255 to 128, so a measure that ignored
    // alpha would report 0.
    RgbaImage faded = picture; // the visible part made half transparent
    for (std::size_t i = 3; i < faded.pixels.size(); i += 4)
        if (faded.pixels[i] == 255) faded.pixels[i] = 128;
    auto changed = distance(picture, faded);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_GT(changed->butteraugli, 1.0);
}

// libjxl's own 3-norm of two opaque images, in one piece.
double whole_image_norm(const RgbaImage& a, const RgbaImage& b) {
    // Packs the pixels to three bytes by dropping alpha, which is why the inputs have to be
    // opaque: transparency would vanish from the reference value.
    auto rgb = [](const RgbaImage& image) {
        Bytes out;
        for (std::size_t i = 0; i < image.pixels.size(); i += 4)
            out.insert(out.end(), image.pixels.begin() + i, image.pixels.begin() + i + 3);
        return out;
    };
    const Bytes x = rgb(a), y = rgb(b);
    JxlButteraugliApi* api = JxlButteraugliApiCreate(nullptr);
    // Three channels of 8 bits with an alignment of 0, meaning rows follow each other without
    // padding. That matches the packed buffers, whose size is width * height * 3.
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlButteraugliResult* result = JxlButteraugliCompute(api, a.width, a.height, &format, x.data(),
                                                         x.size(), &format, y.data(), y.size());
    // The norm is computed from the result object, so it has to be read before that object is
    // destroyed; the API object goes last.
    const double d = JxlButteraugliResultGetDistance(result, 3.0f);
    JxlButteraugliResultDestroy(result);
    JxlButteraugliApiDestroy(api);
    return d;
}

TEST(PerceptualDistance, MeasuredInBandsItIsTheLibrarysNormOfTheWhole) {
    // One band (small) and two bands of a tall image: the same as libjxl's
    // own norm over the whole image, to within a percent.
    for (const auto [w, h] : {std::pair{200u, 150u}, std::pair{500u, 4000u}}) {
        const RgbaImage picture = test_picture(w, h);
        const RgbaImage noisy = with_noise(picture, 6);
        auto banded = butteraugli(picture, noisy);
        ASSERT_TRUE(banded) << banded.error();
        // The reference goes through libjxl directly and shares no code with the banded measure,
        // so an error at the seam between bands shows up as a gap. The tolerance is relative: for
        // a norm of 2 it is 0.02.
        const double whole = whole_image_norm(picture, noisy);
        EXPECT_NEAR(*banded, whole, whole * 0.01) << w << "x" << h;
    }
}

TEST(PerceptualDistance, RefusesImagesOfDifferentSizesAndTakesTinyOnes) {
    // One row of difference is enough for a refusal, which must arrive as an error value and not
    // as a crash or a number.
    EXPECT_FALSE(distance(test_picture(16, 16), test_picture(16, 17)));
    // Six pixels in all. The strong noise makes sure that a distance of 0 would mean the tiny
    // picture was not measured.
    const RgbaImage tiny = test_picture(3, 2);
    auto d = distance(tiny, with_noise(tiny, 40));
    ASSERT_TRUE(d) << d.error();
    EXPECT_GT(d->butteraugli, 0);
}

TEST(PerceptualSearch, AnswersWithinTheTargetInBoundedEncodes) {
    // Setting s adds noise of amplitude 100 - s: the distance falls as s rises.
    const RgbaImage picture = test_picture(64, 48);
    // The encoded form is simply the raw pixels, so decode only has to put the size back. Setting
    // 100 means amplitude 0, an exact copy, which guarantees that each target in the loop below
    // can be met.
    auto encode = [&](int s) -> std::expected<Bytes, std::string> {
        return with_noise(picture, 100 - s).pixels;
    };
    auto decode = [&](const Bytes& b) -> std::expected<RgbaImage, std::string> {
        return RgbaImage{picture.width, picture.height, b};
    };
    for (const double target : {0.5, 1.5, 4.0}) {
        auto found = perceptual::lowest_within(picture, 0, 100, target, encode, decode);
        ASSERT_TRUE(found) << found.error().reason;
        EXPECT_LE(found->distance, target);
        EXPECT_LE(found->encodes, perceptual::SearchLimits{}.max_trials);
        // Repeats the chosen trial from scratch. Because the noise is the same on each call, the
        // distance must agree with the reported one to within rounding, which shows that the
        // reported distance belongs to the returned setting and not to another trial.
        auto measured = butteraugli(picture, with_noise(picture, 100 - found->setting));
        ASSERT_TRUE(measured);
        EXPECT_DOUBLE_EQ(*measured, found->distance);
    }
    // A target nothing meets: a reason, no answer.
    auto none = perceptual::lowest_within(picture, 0, 60, 0.01, encode, decode);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().reason.find("above the target"), std::string::npos);
}

TEST(PerceptualSearch, MosaicTilesAreAlignedCopiesOfTheImage) {
    const std::uint32_t w = 2000, h = 900;
    // Each pixel stores its own position, x in the first two bytes and y in the last two, low byte
    // first. For x = 1999 that is 207 and 7, as 7 * 256 + 207 = 1999. Two bytes are needed because
    // both sides are longer than 255.
    Bytes coords(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &coords[(std::size_t{y} * w + x) * 4];
            p[0] = std::uint8_t(x), p[1] = std::uint8_t(x >> 8), p[2] = std::uint8_t(y),
            p[3] = std::uint8_t(y >> 8);
        }
    // The image holds 1,800,000 pixels, more than the budget of 1,000,000, so a plan with tiles is
    // expected; 16 is the alignment of the tile origins.
    const auto plan = perceptual::plan_mosaic(w, h, 1'000'000, 16);
    ASSERT_GT(plan.tile, 0u);
    EXPECT_LE(std::uint64_t{plan.columns} * plan.rows * plan.tile * plan.tile, 1'000'000u);
    EXPECT_GE(plan.origins.size(), 30u);
    const Bytes tiles = perceptual::cut_mosaic(plan, coords, w, 4);
    const std::size_t out_w = std::size_t{plan.columns} * plan.tile;
    for (std::size_t i = 0; i < plan.origins.size(); ++i) {
        const auto [x0, y0] = plan.origins[i];
        EXPECT_EQ(x0 % 16, 0u);
        EXPECT_EQ(y0 % 16, 0u);
        EXPECT_LE(x0 + plan.tile, w);
        EXPECT_LE(y0 + plan.tile, h);
        // The tile's last pixel names its place in the image.
        const std::size_t tx = (i % plan.columns) * plan.tile + plan.tile - 1;
        const std::size_t ty = (i / plan.columns) * plan.tile + plan.tile - 1;
        const std::uint8_t* p = &tiles[(ty * out_w + tx) * 4];
        EXPECT_EQ(p[0] | (p[1] << 8), int(x0 + plan.tile - 1));
        EXPECT_EQ(p[2] | (p[3] << 8), int(y0 + plan.tile - 1));
    }
    // 800 by 600 is 480,000 pixels, under the budget; a tile of 0 is the answer that says to use
    // the whole image.
    EXPECT_EQ(perceptual::plan_mosaic(800, 600, 1'000'000, 16).tile, 0u); // small: whole
}

// --- the command line ---------------------------------------------------------

using test::TempDir;
namespace fs = std::filesystem;
using e2e::read_file;
using e2e::run_in;
using e2e::write_file;

// Built from a range of bytes and not from a C string, so zero bytes inside an image file survive.
std::string as_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

std::string jpeg_of(const RgbaImage& image, int quality) {
    return as_string(test::tj_encode(image.pixels, int(image.width), int(image.height), TJPF_RGBA,
                                     TJSAMP_444, quality));
}

// Runs the compare command on two files named relative to dir and reads the 3-norm from its text.
// Output that does not match yields 1e9, so a caller's upper bound fails as well instead of
// passing on a made-up small number.
double measured(const TempDir& dir, const std::string& a, const std::string& b) {
    const auto r = run_in(dir, {"compare", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    // The match holds iterators into r.out, so r has to stay a named local until the number has
    // been read.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("3-norm: ([0-9.]+)"))) << r.out;
    return m.empty() ? 1e9 : std::stod(m[1]);
}

// One input file for the command line test. The label is a regular expression, because the quality
// the search settles on is not known in advance.
struct Source {
    std::string name;
    std::string bytes;
    std::string label; // the report's method for a searched result
};

// One source for each format, written at high quality or losslessly so that a search has room to
// make it smaller.
std::vector<Source> sources() {
    const RgbaImage picture = test_picture(320, 240);
    const RgbaImage icon = test_picture(96, 96, true);
    WebpEncodeSettings lossy_webp;
    lossy_webp.lossless = false;
    lossy_webp.quality = 95;
    return {
        {"photo.jpg", jpeg_of(picture, 97), "libjpeg-turbo:q\\d+( 4:4:4)? auto"},
        {"art.png", as_string(*spng::encode_rgba8(icon)), "colours auto"},
        {"photo.webp",
         as_string(*webp_encode(WebpPixels{picture.width, picture.height, true, picture.pixels},
                                lossy_webp)),
         "libwebp:lossy:q\\d+ auto"},
    };
}

TEST(QualityAuto, EveryWrittenResultIsWithinTheTargetAndLooserTargetsAreNoLarger) {
    for (const Source& source : sources()) {
        // Starts at the largest value so that the first size always passes. If no target produced
        // a file it is still there at the end, and the last check of the loop body fails.
        std::uint64_t previous = UINT64_MAX;
        for (const char* target : {"0.8", "1.5", "3.0"}) {
            // A fresh directory for each target keeps an output of the previous run from being
            // taken for a result of this one.
            TempDir dir;
            write_file(dir / source.name, source.bytes);
            const auto r = run_in(dir, {"--lossy", "--quality", "auto", "--target-distance", target,
                                        "-v", "--lossy-alpha", "--out-dir", "out", source.name});
            ASSERT_EQ(r.status, 0) << source.name << ": " << r.err;
            const fs::path out = dir / "out" / source.name;
            if (!fs::exists(out)) continue; // nothing smaller within the target
            const std::uint64_t size = fs::file_size(out);
            // A result that was not searched can be written too. It carries no auto label and is
            // not measured here, but its size still counts in the comparison between targets.
            if (std::regex_search(r.out, std::regex(source.label))) {
                EXPECT_LE(measured(dir, source.name, "out/" + source.name), std::stod(target))
                    << source.name << " at " << target;
                EXPECT_NE(r.out.find("distance "), std::string::npos) << r.out;
            }
            // Targets go from strict to loose, and a result that met a stricter one also meets the
            // next, so the size may stay the same but must not grow.
            EXPECT_LE(size, previous) << source.name << " at " << target;
            previous = size;
        }
        EXPECT_LT(previous, source.bytes.size()) << source.name << ": never smaller";
    }
}

TEST(QualityAuto, AnUnreachableTargetKeepsTheLosslessResultAndSaysWhy) {
    // No palette of 256 colours comes near a noisy gradient at distance 0.1.
    TempDir dir;
    write_file(dir / "art.png", as_string(*spng::encode_rgba8(test_picture(160, 120))));
    const auto r =
        run_in(dir, {"--lossy", "--quality", "auto", "--target-distance", "0.1", "-v", "art.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The report marks a searched result with auto before the closing bracket, so its absence
    // shows that no lossy result was chosen.
    EXPECT_EQ(r.out.find(" auto]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kept lossless"), std::string::npos) << r.out;
}

TEST(QualityAuto, LargePhotosAreSearchedOnTilesAndCheckedWhole) {
    TempDir dir;
    // 1280 by 880 is 1,126,400 pixels, above the million that the mosaic test uses as its budget.
    write_file(dir / "big.jpg", jpeg_of(test_picture(1280, 880), 97));
    const auto r =
        run_in(dir, {"--lossy", "--quality", "auto", "--out-dir", "out", "-v", "big.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / "out" / "big.jpg")) << r.out;
    ASSERT_NE(r.out.find(" auto]"), std::string::npos) << r.out;
    // The run names no target distance, so 1.0 here pins the default. The two files are measured
    // at full size, whatever the search looked at.
    EXPECT_LE(measured(dir, "big.jpg", "out/big.jpg"), 1.0);
}

TEST(QualityAuto, OptionsAreCheckedTogether) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--quality", "auto"}, "--quality auto needs --lossy"},
        {{"--lossy", "--quality", "best"}, "--quality must be auto"},
        {{"--lossy", "--target-distance", "2"}, "--target-distance needs --quality auto"},
        {{"--lossy", "--quality", "auto", "--target-distance", "0"},
         "--target-distance must be between 0.1 and 15"},
        {{"--lossy", "--quality", "auto", "--target-distance", "40"},
         "--target-distance must be between 0.1 and 15"},
    };
    // Besides the message, each case needs exit status 2 and no output beside the input, so a bad
    // combination is refused before anything is written. The input is a valid JPEG, which leaves
    // the options as the cause.
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "a.jpg", jpeg_of(test_picture(16, 16), 90));
        auto args = c.args;
        args.push_back("a.jpg");
        const auto r = run_in(dir, args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "a-min.jpg"));
    }
}

TEST(CompareCommand, PrintsBothDistancesAndPsnrOrRefusesClearly) {
    TempDir dir;
    const RgbaImage picture = test_picture(64, 64);
    write_file(dir / "a.png", as_string(*spng::encode_rgba8(picture)));
    write_file(dir / "b.jpg", jpeg_of(picture, 60));
    write_file(dir / "small.png", as_string(*spng::encode_rgba8(test_picture(32, 32))));
    write_file(dir / "text.txt", "not an image");

    const auto same = run_in(dir, {"compare", "a.png", "a.png"});
    EXPECT_EQ(same.status, 0);
    // The text is compared whole, so labels, order, four decimals and the spelling of an infinite
    // PSNR are all fixed for anyone who parses it.
    EXPECT_EQ(same.out, "butteraugli 3-norm: 0.0000\nbutteraugli max-norm: 0.0000\nPSNR: inf dB\n");
    const auto lossy = run_in(dir, {"compare", "--json", "a.png", "b.jpg"});
    EXPECT_EQ(lossy.status, 0);
    // The PSNR pattern takes digits and a point only, so inf would not match; the JPEG at quality
    // 60 differs from the PNG and gives a finite value.
    EXPECT_TRUE(std::regex_match(
        lossy.out,
        std::regex(R"(\{"butteraugli":[0-9.]+,"butteraugli_max":[0-9.]+,"psnr":[0-9.]+\}\n)")))
        << lossy.out;
    // Each refusal has to say what was wrong: the number of files, the sizes, which of the two
    // images failed to decode, or the name of the file that could not be read.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"compare", "a.png"}, "compare takes two image files"},
             {{"compare", "a.png", "small.png"}, "differ in size"},
             {{"compare", "a.png", "text.txt"}, "second image"},
             {{"compare", "a.png", "missing.png"}, "could not read missing.png"},
         }) {
        const auto r = run_in(dir, args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace crunchwell
