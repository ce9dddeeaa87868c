/*
 * Checks that the limits table is quoted in the README, that sizes print in whole units, and that
 * handlers and conversion obey the limits passed to them. The handler and conversion tests work in
 * pairs: the same bytes first go through with default_limits, then with a tightened Limits, so a
 * refusal can be put down to the limit and not to a bad sample. Refusals are matched by a fragment
 * of their message or by their error kind, so rewording a message in the product can fail a test
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "codecs/ico.h"
#include "convert.h"
#include "crunchwell/handlers.h"
#include "crunchwell/resource_limits.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

// An absolute base from the build keeps the sample paths independent of the folder the tests are
// started in.
const fs::path source_dir = CRUNCHWELL_SOURCE_DIR;

// The README quotes the table the code enforces; a changed limit fails here
// until the README says the same.
TEST(ResourceLimits, ReadmeQuotesTheTable) {
    const Bytes readme = test::read_file(source_dir / "README.md");
    const std::string text(readme.begin(), readme.end());
    const std::string table = limits_markdown();
    // The search is for one unbroken run of bytes, so a changed space or line ending inside the
    // README's table fails it just as a changed number does.
    EXPECT_NE(text.find(table), std::string::npos)
        << "README.md must hold the limits table exactly as the code writes it:\n"
        << table;
}

// Limit messages name sizes in the largest whole unit.
TEST(ResourceLimits, SizesInWholeUnits) {
    // A unit is used only when it divides the size exactly: 1536 MiB is 1.5 GiB, so it stays in
    // MiB, and 3000 is no multiple of 1024, so it stays in bytes. TiB is the largest unit, which
    // makes 5 << 50 come out as 5120 TiB. Zero divides by every unit, so it needs its own row.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {std::uint64_t{1} << 30, "1 GiB"},
        {std::uint64_t{2} << 30, "2 GiB"},
        {std::uint64_t{512} << 20, "512 MiB"},
        {std::uint64_t{1536} << 20, "1536 MiB"},
        {std::uint64_t{4} << 40, "4 TiB"},
        {std::uint64_t{5} << 50, "5120 TiB"},
        {1024, "1 KiB"},
        {3000, "3000 bytes"},
        {0, "0 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(exact_size_text(c.bytes), c.text) << c.bytes;
}

// The pixels take 32 * 32 * 4 = 4096 bytes, well above the 1024-byte decoded_bytes limit that the
// callers set to provoke a refusal. The encoder's result is dereferenced unchecked, so this relies
// on the encoding succeeding.
Bytes small_icon() {
    RgbaImage image{32, 32, Bytes(32 * 32 * 4, 0x80)};
    return *ico_encode_rgba(image);
}

// A handler works within the limits it is given, down to the decoder: each
// file compresses under the default table and is refused, with the tightened
// value in the message, once one of its limits is below what it needs.
TEST(ResourceLimits, HandlersPassTheirLimitsDown) {
    const struct {
        ImageKind kind;
        fs::path file;
        // Changes one field of a freshly constructed Limits, so each row tests a single limit. The
        // value chosen must be below what the file needs: a 96x96 image has 9216 pixels, which at
        // one byte each is already past 4096.
        std::function<void(Limits&)> tighten;
        const char* refusal; // empty: the file is left as it is instead
    } cases[] = {
        {ImageKind::Jpeg, source_dir / "samples/photo.jpg",
         [](Limits& l) { l.jpeg_coefficient_bytes = 1024; }, "too large for a lossless transform"},
        {ImageKind::Png, source_dir / "samples/sunset.png",
         [](Limits& l) { l.png_raw_bytes = 1024; }, "bytes of raw data (the limit is 1 KiB)"},
        {ImageKind::Png, source_dir / "samples/sunset.png",
         [](Limits& l) { l.png_raster_bytes = 4096; }, "image too large: 96x96 pixels"},
        {ImageKind::Gif, source_dir / "samples/badge.gif",
         [](Limits& l) { l.gif_frame_pixels = 100; }, "exceeds the limit of 100 pixels"},
        {ImageKind::Gif, source_dir / "samples/badge.gif",
         [](Limits& l) { l.gif_stream_pixels = 100; }, "more than 100 pixels in total"},
        {ImageKind::WebP, source_dir / "samples/tile.webp",
         [](Limits& l) { l.decoded_bytes = 1024; }, "could not decode WebP"},
        {ImageKind::Tiff, source_dir / "tests/fixtures/cli/bloated.tif",
         [](Limits& l) { l.decoded_bytes = 2048; }, "exceeds the 2 KiB decoding limit"},
        {ImageKind::Svg, source_dir / "samples/logo.svg", [](Limits& l) { l.xml_depth = 1; }, ""},
        {ImageKind::Svg, source_dir / "samples/logo.svg", [](Limits& l) { l.xml_value_bytes = 4; },
         ""},
    };
    const CompressSettings settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + " " + c.refusal);
        const Bytes bytes = test::read_file(c.file);
        // A failed ASSERT leaves the whole test, so the rows after it and the JPEG and icon checks
        // below do not run either.
        ASSERT_FALSE(bytes.empty());
        const FormatHandler* handler = handler_for(c.kind);
        ASSERT_TRUE(handler && handler->compress);

        const PipelineResult fits = handler->compress(bytes, settings, default_limits);
        ASSERT_TRUE(fits) << fits.error();
        // Candidates must exist under the default limits, because for the SVG rows an empty result
        // is the very sign that the tightened limit took effect.
        ASSERT_FALSE(fits->empty());

        Limits tight;
        c.tighten(tight);
        const PipelineResult refused = handler->compress(bytes, settings, tight);
        // The SVG rows expect success with no candidates and a reason for keeping the file, where
        // the other rows expect an error.
        if (*c.refusal == '\0') {
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->empty());
            EXPECT_EQ(refused->kept, KeptReason::SvgNotSimplified);
        } else {
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().find(c.refusal), std::string::npos) << refused.error();
        }
    }

    // A progressive JPEG (the handler's own result) read within fewer scans
    // than it has.
    const FormatHandler* jpeg = handler_for(ImageKind::Jpeg);
    // The iterator found below points into this result, so photo has to outlive both later
    // compress calls.
    PipelineResult photo =
        jpeg->compress(test::read_file(source_dir / "samples/photo.jpg"), settings, default_limits);
    ASSERT_TRUE(photo);
    const auto progressive = std::find_if(photo->begin(), photo->end(), [](const Candidate& c) {
        return c.method == "jpegtran:progressive";
    });
    // Guards the dereferences that follow, should the handler stop offering a candidate under this
    // method name.
    ASSERT_NE(progressive, photo->end());
    // The progressive file is accepted under the default limits, so the refusal below comes from
    // the scan limit alone.
    EXPECT_TRUE(jpeg->compress(progressive->bytes, settings, default_limits));
    Limits few_scans;
    few_scans.jpeg_scans = 2;
    const PipelineResult scans = jpeg->compress(progressive->bytes, settings, few_scans);
    ASSERT_FALSE(scans);
    EXPECT_NE(scans.error().find("JPEG has more than 2 scans"), std::string::npos) << scans.error();

    // An icon is only re-encoded when it holds one image.
    const Bytes icon = small_icon();
    const FormatHandler* ico = handler_for(ImageKind::Ico);
    EXPECT_TRUE(ico->compress(icon, settings, default_limits));
    Limits tight;
    tight.decoded_bytes = 1024;
    const PipelineResult refused = ico->compress(icon, settings, tight);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("exceeds the 1 KiB decoding limit"), std::string::npos)
        << refused.error();
}

// Conversion decodes every source within the same table.
TEST(ResourceLimits, ConversionDecodesWithinTheLimits) {
    test::TempDir dir;
    const struct {
        ImageKind kind;
        fs::path file;
    } sources[] = {
        {ImageKind::Jpeg, source_dir / "samples/photo.jpg"},
        {ImageKind::Png, source_dir / "samples/sunset.png"},
        {ImageKind::Gif, source_dir / "samples/badge.gif"},
        {ImageKind::WebP, source_dir / "samples/tile.webp"},
        {ImageKind::Tiff, source_dir / "tests/fixtures/cli/bloated.tif"},
    };
    Limits tight;
    tight.decoded_bytes = 1024;
    const ConvertOptions dry{std::nullopt, true};
    // The target is BMP, which none of the sources is, so each has to be decoded. No file is
    // written at dir / "in" by this test: the content comes from the bytes argument.
    auto convert = [&](ByteView bytes, ImageKind kind, const Limits& limits) {
        return convert_file(dir / "in", bytes, kind, ImageKind::Bmp, std::nullopt,
                            CollisionPolicy::Overwrite, std::nullopt, dry, limits);
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.file.filename().string());
        const Bytes bytes = test::read_file(s.file);
        EXPECT_EQ(convert(bytes, s.kind, default_limits).status, OutcomeStatus::Converted);
        const FileOutcome refused = convert(bytes, s.kind, tight);
        // The status is asserted before error is dereferenced, as error is read only for a failed
        // outcome.
        ASSERT_EQ(refused.status, OutcomeStatus::Failed);
        EXPECT_EQ(refused.error->kind, ErrorKind::Decode);
    }
    // The icon is built in memory, so it is run apart from the loop, which reads its sources from
    // disk.
    const Bytes icon = small_icon();
    EXPECT_EQ(convert(icon, ImageKind::Ico, default_limits).status, OutcomeStatus::Converted);
    EXPECT_EQ(convert(icon, ImageKind::Ico, tight).error->kind, ErrorKind::Decode);
}

} // namespace
} // namespace crunchwell
