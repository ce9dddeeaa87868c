// Conversions between PNG and TIFF keep 16-bit samples exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/spng.h"
#include "codecs/tiff.h"
#include "convert.h"
#include "pngopt/png_fixture.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

using test::TempDir;

// The sides differ so that code mixing up width and height puts samples in the wrong order, which
// a square image could hide.
constexpr std::uint32_t width = 7, height = 5;

// Distinct 16-bit values that no 8-bit image holds.
std::uint16_t level(std::uint32_t x, std::uint32_t y, unsigned c) {
    // The largest result, at x 6, y 4 and c 3, is 0x1234 + 0x0606 + 0x400C + 0x6663 = 0xBEA9, so
    // the cast drops nothing. An 8-bit value widened to 16 bits is a multiple of 257; modulo 257
    // these samples are 34 - 13y - c, which is never 0 for the coordinates and channels used here.
    return static_cast<std::uint16_t>(0x1234 + x * 0x0101 + y * 0x1003 + c * 0x2221);
}

// The colour type is PNG's own number: 0 grey, 2 RGB, 4 grey with alpha, 6 RGBA.
Bytes png16(std::uint8_t colour_type) {
    testpng::Recipe r;
    r.width = width;
    r.height = height;
    r.colour_type = colour_type;
    r.depth = 16;
    r.sample = [](std::uint32_t x, std::uint32_t y, unsigned c) { return level(x, y, c); };
    return testpng::write(r);
}

// Width and height describe the stored rows, before the orientation is applied; the samples are
// laid out the same way whatever the orientation says.
Bytes tiff16(TiffLayout layout, std::uint16_t orientation = 1) {
    TiffImage t;
    t.width = width;
    t.height = height;
    t.layout = layout;
    t.bits = 16;
    t.orientation = orientation;
    const unsigned channels = t.channels();
    std::vector<std::uint16_t> v;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (unsigned c = 0; c < channels; ++c) v.push_back(level(x, y, c));
    // Two bytes for each sample: an RGB image has 7 * 5 * 3 = 105 samples, so 210 bytes. They are
    // copied in the machine's byte order, and rgba16 copies them back the same way.
    t.samples.resize(v.size() * 2);
    std::memcpy(t.samples.data(), v.data(), t.samples.size());
    return tiff_encode(t, TiffCompression::None).value();
}

// A file's pixels as 16-bit RGBA, read by libspng or from libtiff's samples.
std::vector<std::uint16_t> rgba16(const Bytes& file, ImageKind kind) {
    if (kind == ImageKind::Png) return spng::decode_rgba16(file).value().pixels;
    // The orientation of the decoded image is not applied here, so a TIFF target matches only if
    // its stored pixels are already turned.
    const TiffImage t = tiff_decode(file).value();
    EXPECT_EQ(t.bits, 16);
    const unsigned n = t.channels();
    const bool grey = t.layout == TiffLayout::Gray || t.layout == TiffLayout::GrayAlpha;
    const bool alpha = t.layout == TiffLayout::GrayAlpha || t.layout == TiffLayout::Rgba;
    std::vector<std::uint16_t> s(t.samples.size() / 2), out;
    std::memcpy(s.data(), t.samples.data(), t.samples.size());
    for (std::size_t i = 0; i < s.size(); i += n) {
        // With grey and alpha n is 2: s[i] is pushed three times, then s[i + 1] as alpha.
        for (unsigned c = 0; c < 3; ++c) out.push_back(s[i + (grey ? 0 : c)]);
        out.push_back(alpha ? s[i + n - 1] : 65535);
    }
    return out;
}

// What the source shows, at 16 bits: every sample as made, the grey one
// repeated, opaque without alpha, turned as the orientation asks.
std::vector<std::uint16_t> shown(unsigned channels, bool alpha, std::uint16_t orientation) {
    std::vector<std::uint16_t> out;
    // Orientations 5 to 8 exchange the axes, so a 7 by 5 source is shown as 5 by 7.
    const bool swaps = orientation >= 5;
    const std::uint32_t ow = swaps ? height : width, oh = swaps ? width : height;
    for (std::uint32_t y = 0; y < oh; ++y)
        for (std::uint32_t x = 0; x < ow; ++x) {
            // Only the quarter turn (6) is used below.
            const std::uint32_t sx = orientation == 6 ? y : x;
            // For a clockwise quarter turn the left column, read upwards, becomes the top row:
            // output (0, 0) comes from source (0, 4) and output (4, 0) from source (0, 0). Here x
            // stays below height, so the unsigned subtraction cannot wrap.
            const std::uint32_t sy = orientation == 6 ? height - 1 - x : y;
            for (unsigned c = 0; c < 3; ++c) out.push_back(level(sx, sy, channels < 3 ? 0 : c));
            // Alpha is the last channel: 1 for grey with alpha, 3 for RGBA.
            out.push_back(alpha ? level(sx, sy, channels - 1) : 65535);
        }
    return out;
}

TEST(DeepConversion, SixteenBitSamplesSurvivePngAndTiffTargets) {
    struct Case {
        const char* name;
        ImageKind source;
        std::function<Bytes()> make;
        unsigned channels;
        bool alpha;
        std::uint16_t orientation = 1;
    };
    // The channel count and alpha flag must agree with what make builds, because shown works out
    // the expected pixels from them without reading the file.
    const std::vector<Case> cases = {
        {"png rgba", ImageKind::Png, [] { return png16(6); }, 4, true},
        {"png rgb", ImageKind::Png, [] { return png16(2); }, 3, false},
        {"png grey", ImageKind::Png, [] { return png16(0); }, 1, false},
        {"png grey with alpha", ImageKind::Png, [] { return png16(4); }, 2, true},
        {"tiff rgb", ImageKind::Tiff, [] { return tiff16(TiffLayout::Rgb); }, 3, false},
        {"tiff rgba", ImageKind::Tiff, [] { return tiff16(TiffLayout::Rgba); }, 4, true},
        {"tiff grey", ImageKind::Tiff, [] { return tiff16(TiffLayout::Gray); }, 1, false},
        {"tiff turned a quarter", ImageKind::Tiff, [] { return tiff16(TiffLayout::Rgb, 6); }, 3,
         false, 6},
    };
    for (const Case& c : cases) {
        const Bytes source = c.make();
        const auto expected = shown(c.channels, c.alpha, c.orientation);
        for (const ImageKind target : {ImageKind::Png, ImageKind::Tiff}) {
            // TIFF to TIFF does run, since the source is named in.tif and the result gets the
            // extension .tiff.
            if (target == c.source && target == ImageKind::Png) continue; // same name
            SCOPED_TRACE(std::string(c.name) + " to " + std::string(kind_debug_name(target)));
            TempDir dir;
            const auto path = dir / (c.source == ImageKind::Png ? "in.png" : "in.tif");
            test::write_file(path, source);
            const FileOutcome outcome = convert_file(path, source, c.source, target, std::nullopt);
            // Stops the whole test here, as there may be no converted file to read below.
            ASSERT_FALSE(outcome.error) << *outcome.error;
            const Bytes written = test::read_file(converted_path(path, target));
            EXPECT_EQ(rgba16(written, target), expected);
        }
    }
}

// A 16-bit file whose samples all fit 8 bits converts as before: the same
// pixels, at 8 bits.
TEST(DeepConversion, SamplesThatFitEightBitsAreWrittenAtEightBits) {
    testpng::Recipe r;
    r.width = width;
    r.height = height;
    r.colour_type = 2;
    r.depth = 16;
    r.sample = [](std::uint32_t x, std::uint32_t y, unsigned c) {
        // Multiplying by 257 repeats the byte in both halves. At x 6, y 4, c 2 the sum is 308, the
        // mask leaves 52 (0x34), and the sample is 0x3434, which 8 bits hold without loss.
        return static_cast<std::uint16_t>(((x * 30 + y * 7 + c * 50) & 0xFF) * 257);
    };
    const Bytes source = testpng::write(r);
    TempDir dir;
    test::write_file(dir / "in.png", source);
    const FileOutcome outcome =
        convert_file(dir / "in.png", source, ImageKind::Png, ImageKind::Tiff, std::nullopt);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const Bytes written = test::read_file(dir / "in.tiff");
    EXPECT_EQ(tiff_decode(written).value().bits, 8);
    // Both sides are read at 8 bits, so this checks the values while the line above checks the
    // depth.
    EXPECT_EQ(tiff_decode_rgba(written).value().pixels, spng::decode_rgba8(source).value().pixels);
}

} // namespace
} // namespace crunchwell
