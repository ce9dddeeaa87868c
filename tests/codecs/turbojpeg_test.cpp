/*
 * Tests the JPEG codecs on images and headers built in memory, so no sample files are needed. Good
 * input is encoded first and then goes back through header reading, decoding or transcoding. Bad
 * input runs through a parameterised suite where each case returns its error text for an exact
 * comparison, so a reworded codec message fails here too. One JPEG is written with libjpeg
 * directly, because it needs a hand-made scan script.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>
#include <turbojpeg.h>

#include "codecs/libjpeg.h"
#include "codecs/turbojpeg.h"
#include "support/jpeg_builder.h"

namespace crunchwell {
namespace {

// Byte i holds i * 7 % 251, so byte 36 holds 252 % 251 = 1. The result is the same on each run,
// and gradient(8, 7) gives exactly 8 * 7 * 3 = 168 bytes, which one refusal case relies on.
Bytes gradient(std::uint32_t w, std::uint32_t h) {
    Bytes rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return rgb;
}

using test::header_only_jpeg;

TEST(TurboJpegCodec, DecodesToRgbAndOpaqueRgba) {
    auto jpeg = turbojpeg::encode_rgb(gradient(40, 30), 40, 30, 90);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto header = turbojpeg::read_header(*jpeg);
    ASSERT_TRUE(header.has_value());
    // Quality 90 is still expected to give 4:2:0 chroma.
    EXPECT_EQ(header->subsampling, TJSAMP_420);

    auto rgb = turbojpeg::decode(*jpeg, turbojpeg::PixelFormat::Rgb);
    auto rgba = turbojpeg::decode(*jpeg, turbojpeg::PixelFormat::Rgba);
    ASSERT_TRUE(rgb.has_value() && rgba.has_value());
    EXPECT_EQ(rgb->width, 40u);
    EXPECT_EQ(rgb->height, 30u);
    ASSERT_EQ(rgb->pixels.size(), 40u * 30 * 3);
    ASSERT_EQ(rgba->pixels.size(), 40u * 30 * 4);
    // JPEG is lossy, so neither result is compared with the gradient. The two decodes of the same
    // bytes must agree with each other, colour for colour.
    for (std::size_t i = 0; i < 40 * 30; ++i) {
        EXPECT_EQ(rgba->pixels[i * 4 + 3], 255);
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_EQ(rgba->pixels[i * 4 + c], rgb->pixels[i * 3 + c]) << i;
    }
}

// run is a plain function pointer, so the lambdas below cannot capture anything. The name becomes
// part of the test name and has to stay within letters, digits and underscores.
struct RefusalCase {
    std::string name;
    std::string (*run)();
    std::string message;
};

class TurboJpegRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(TurboJpegRefusal, FailsBeforeAllocatingOrWithTheStepNamed) {
    EXPECT_EQ(GetParam().run(), GetParam().message);
}

// Success becomes an empty string. A case that unexpectedly succeeds then fails the comparison
// with its message, and error() is not read from a good result.
std::string error_or_empty(const auto& result) {
    return result ? std::string() : result.error();
}

// The expected texts also show which step failed. In encode_short_buffer, 8x7 pixels give 168
// bytes where 8x8 needs 192.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurboJpegRefusal,
    testing::Values(
        RefusalCase{"decode_over_limit",
                    [] {
                        // 65000 * 65000 * 4 is 16,900,000,000 bytes, or 16117 MiB once divided by
                        // 1,048,576 and rounded down.
                        return error_or_empty(turbojpeg::decode(header_only_jpeg(65000, 65000),
                                                                turbojpeg::PixelFormat::Rgba));
                    },
                    "JPEG too large to decode: 65000×65000 needs 16117 MiB, limit is 1024 MiB"},
        RefusalCase{"transform_over_limit",
                    [] {
                        return error_or_empty(turbojpeg::transform(
                            header_only_jpeg(65000, 65000), turbojpeg::Operation::Rotate90,
                            TJXOPT_PERFECT | TJXOPT_COPYNONE));
                    },
                    "TurboJPEG error: 65000×65000 is too large to transform"},
        RefusalCase{"decode_damaged",
                    [] {
                        // 64x48 is well within the size limit, so this case gets past that check
                        // and fails for want of image data.
                        return error_or_empty(turbojpeg::decode(header_only_jpeg(64, 48),
                                                                turbojpeg::PixelFormat::Rgb));
                    },
                    "turbojpeg decode failed: TurboJPEG error: Corrupt JPEG data: premature end "
                    "of data segment"},
        RefusalCase{"encode_quality_zero",
                    [] { return error_or_empty(turbojpeg::encode_rgb(gradient(8, 8), 8, 8, 0)); },
                    "turbojpeg quality: TurboJPEG error: quality must be between 1 and 100, got 0"},
        RefusalCase{"encode_empty",
                    [] { return error_or_empty(turbojpeg::encode_rgb({}, 0, 0, 82)); },
                    "turbojpeg failed: TurboJPEG error: invalid image size 0x0"},
        RefusalCase{"encode_short_buffer",
                    [] { return error_or_empty(turbojpeg::encode_rgb(gradient(8, 7), 8, 8, 82)); },
                    "turbojpeg failed: TurboJPEG error: RGB buffer too small for 8x8"}),
    [](const auto& info) { return info.param.name; });

TEST(LibjpegTranscode, OnlyTheRequestedCopiesAreMade) {
    auto jpeg = turbojpeg::encode_rgb(gradient(40, 30), 40, 30, 90);
    ASSERT_TRUE(jpeg.has_value());
    auto none = libjpeg::transcode(*jpeg, {});
    EXPECT_FALSE(none.optimized.has_value());
    EXPECT_FALSE(none.progressive.has_value());
    auto optimized = libjpeg::transcode(*jpeg, {.optimized = true});
    ASSERT_TRUE(optimized.optimized.has_value());
    EXPECT_FALSE(optimized.progressive.has_value());
    // Strictly smaller, so a copy that only repeats the input fails.
    EXPECT_LT(optimized.optimized->size(), jpeg->size());
    auto header = turbojpeg::read_header(*optimized.optimized);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, 40u);
}

// A valid progressive greyscale JPEG split into 704 scans: every coefficient
// band coded bit by bit.
Bytes many_scan_jpeg() {
    // libjpeg keeps a pointer to this script, so it must live until compression has finished.
    std::vector<jpeg_scan_info> script;
    auto add = [&](int ss, int se, int ah, int al) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = 1;
        scan.Ss = ss;
        scan.Se = se;
        scan.Ah = ah;
        scan.Al = al;
        script.push_back(scan);
    };
    // Each band takes one first scan, which leaves out the low 10 bits, and ten refinements that
    // add one bit each: 64 * 11 = 704. Band 0, the DC coefficient, has to come first because
    // libjpeg refuses AC scans of a component before its DC scan.
    for (int band = 0; band < 64; ++band) {
        add(band, band, 0, 10);
        for (int bit = 10; bit > 0; --bit) add(band, band, bit, bit - 1);
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // Starting from null and zero makes jpeg_mem_dest allocate the buffer itself, which leaves the
    // caller to free it.
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &raw, &size);
    cinfo.image_width = 16;
    cinfo.image_height = 16;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    // Needs the input colour space to be set already, and clears scan_info, so the script can only
    // be attached afterwards.
    jpeg_set_defaults(&cinfo);
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) row[x] = static_cast<JSAMPLE>(x * 16 + y);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Frees the malloc'd buffer even if building the returned copy throws.
    const std::unique_ptr<unsigned char, decltype(&std::free)> owner(raw, &std::free);
    return Bytes(raw, raw + size);
}

TEST(LibjpegTranscode, RefusesFilesWithEndlessScans) {
    const Bytes jpeg = many_scan_jpeg();
    // With 704 scans the file is over the limit of 500, and both requested copies must fail, not
    // just the progressive one.
    auto copies = libjpeg::transcode(jpeg, {.optimized = true, .progressive = true});
    ASSERT_FALSE(copies.optimized.has_value());
    EXPECT_EQ(copies.optimized.error(), "JPEG has more than 500 scans");
    EXPECT_FALSE(copies.progressive.has_value());
    EXPECT_FALSE(turbojpeg::decode(jpeg, turbojpeg::PixelFormat::Rgb).has_value());
}

} // namespace
} // namespace crunchwell
