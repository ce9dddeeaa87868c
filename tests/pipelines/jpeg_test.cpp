/*
 * Pins down what compress_jpeg returns: its lossless and lossy candidates, its error messages, the
 * metadata they carry and the handling of orientation, up to a run of the built program. Sources
 * are mostly gradients encoded in memory, with extra segments spliced in by insert_jpeg_segments.
 * Results are judged by their labels and order, by the marker segments before the first scan and
 * by decoded RGBA pixels. jpegtran serves as a reference where installed, and those checks come
 * last because GTEST_SKIP leaves the test. Orientation takes two steps: jpeg_upright tries a
 * lossless turn, and if it declines, the value is handed to compress_jpeg as still owed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "codecs/libjpeg.h"
#include "codecs/turbojpeg.h"
#include "metadata.h"
#include "pipelines/jpeg.h"
#include "support/jpeg_builder.h"
#include "support/temp_dir.h"
#include "support/tj_encode.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

// ---- fixtures made in code ----

// A smooth colour gradient with some detail, so that the coders have work to do.
Bytes gradient_rgb(int w, int h) {
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            // The divisor is w - 1 so that the last column reaches 255, and at least 1 so that a
            // one-pixel width does not divide by zero.
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1));
            // Cells of 4 by 4 pixels alternate between 0 and 120, and the product term adds 0 to
            // 59, so the sum stays at or below 179.
            p[2] = static_cast<std::uint8_t>(((x / 4 + y / 4) % 2) * 120 + (x * y) % 60);
        }
    return rgb;
}

// Encodes the gradient with TurboJPEG; TJSAMP_GRAY gives a one-component file.
Bytes make_jpeg(int w, int h, int subsampling, int quality = 90) {
    return test::tj_encode(gradient_rgb(w, h), w, h, TJPF_RGB, subsampling, quality);
}

// A failed decode gives empty bytes. The damaged-file tests rely on this, since a file that merely
// draws a warning counts as failed too.
Bytes rgba_of(ByteView jpeg) {
    auto decoded = turbojpeg::decode(jpeg, turbojpeg::PixelFormat::Rgba);
    return decoded ? decoded->pixels : Bytes();
}

// marker holds only the second marker byte, such as 0xE1, and payload leaves out both the marker
// and the length field.
struct Segment {
    int marker;
    Bytes payload;
};

// The marker segments of a JPEG up to its first scan.
std::vector<Segment> segments_of(ByteView jpeg) {
    std::vector<Segment> out;
    // Starts behind the two SOI bytes.
    std::size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) {
        // The length includes its own two bytes: a value of 16 means 14 payload bytes from p + 4
        // on, and the next marker at p + 18.
        const std::size_t length = (jpeg[p + 2] << 8) | jpeg[p + 3];
        // A length that runs past the end stops the walk; the segments found before it are still
        // returned.
        if (p + 2 + length > jpeg.size()) break;
        out.push_back({jpeg[p + 1], Bytes(jpeg.begin() + p + 4, jpeg.begin() + p + 2 + length)});
        p += 2 + length;
    }
    return out;
}

std::vector<int> markers_of(ByteView jpeg) {
    std::vector<int> markers;
    for (const auto& s : segments_of(jpeg)) markers.push_back(s.marker);
    return markers;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A big-endian EXIF payload with one SHORT orientation entry, and more entries after it.
Bytes exif_with_orientation(std::uint16_t orientation, bool with_gps = false) {
    // The explicit 14 keeps the zero bytes inside the literal, at which the string_view would
    // otherwise end.
    Bytes p = text(std::string_view("Exif\0\0MM\0\x2A\0\0\0\x08", 14));
    // The directory's entry count has to agree with the entries appended below, or a reader would
    // take the closing zeros for an entry or miss the second one.
    const std::uint8_t count = with_gps ? 2 : 1;
    // Only the low byte of the orientation is stored, which is enough for the EXIF values 1 to 8.
    p.insert(p.end(), {0, count, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, std::uint8_t(orientation), 0, 0});
    // Tag 0x8825 points to GPS data. It gives the block something besides the orientation, so a
    // test can tell whether the whole block was kept or only a minimal one. TIFF entries go in
    // ascending tag order, so it comes after 0x0112.
    if (with_gps) p.insert(p.end(), {0x88, 0x25, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0x30});
    p.insert(p.end(), {0, 0, 0, 0});
    return p;
}

// An ICC profile may be spread over several segments. Each starts with the 12-byte signature,
// including its final zero, followed by its number counted from 1 and the total.
Bytes icc_piece(std::uint8_t seq, std::uint8_t total, std::string_view body) {
    Bytes p = text(std::string_view("ICC_PROFILE\0", 12));
    p.push_back(seq);
    p.push_back(total);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::vector<std::string> labels_of(const Candidates& candidates) {
    std::vector<std::string> labels;
    for (const auto& c : candidates) labels.push_back(c.method);
    return labels;
}

// ---- peer tool as oracle ----

using test::read_file;
using test::TempDir;
using test::write_file;

bool have_jpegtran() {
    return std::system("command -v jpegtran >/dev/null 2>&1") == 0;
}

// The option -copy none drops metadata, as strip-all does for these sources. mode goes into the
// shell command unquoted, so it must be a plain option. Each call overwrites in.jpg and out.jpg,
// which lets one directory serve several calls in turn, and a failed run gives empty bytes.
Bytes jpegtran(const TempDir& dir, ByteView jpeg, const std::string& mode) {
    const auto in = dir.path() / "in.jpg";
    const auto out = dir.path() / "out.jpg";
    write_file(in, jpeg);
    const std::string command = "jpegtran -copy none " + mode + " '" + in.string() + "' > '" +
                                out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return read_file(out);
}

// ---- lossless candidates ----

struct Shape {
    // Becomes part of the test name, so only letters, digits and underscores will do.
    std::string name;
    int width;
    int height;
    int subsampling;
};

class JpegLossless : public testing::TestWithParam<Shape> {};

TEST_P(JpegLossless, MatchesJpegtranByteForByteAndKeepsEveryPixel) {
    const auto& shape = GetParam();
    const Bytes source = make_jpeg(shape.width, shape.height, shape.subsampling);
    ASSERT_FALSE(source.empty());

    auto result =
        compress_jpeg(source, source, std::nullopt, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The order matters as well as the names, since the checks below pick candidates by index.
    ASSERT_EQ(labels_of(*result),
              (std::vector<std::string>{"jpegtran:optimize", "jpegtran:progressive",
                                        "jpeg:scans-quick"}));
    const Bytes pixels = rgba_of(source);
    ASSERT_FALSE(pixels.empty());
    for (const auto& c : *result) EXPECT_EQ(rgba_of(c.bytes), pixels) << c.method;
    // Index 0 is the copy with optimized Huffman tables. It has to be strictly smaller, not merely
    // no larger.
    EXPECT_LT((*result)[0].bytes.size(), source.size());

    if (!have_jpegtran()) GTEST_SKIP() << "jpegtran not installed";
    TempDir dir;
    // Only the first two candidates have a jpegtran counterpart. The third uses a scan script of
    // its own, so for it the pixel comparison above has to do.
    EXPECT_EQ((*result)[0].bytes, jpegtran(dir, source, "-optimize"));
    EXPECT_EQ((*result)[1].bytes, jpegtran(dir, source, "-progressive"));
}

// 61 by 47 is a multiple of 8 in neither direction (7 * 8 + 5 and 5 * 8 + 7), so the blocks at the
// right and bottom edges are only partly picture.
INSTANTIATE_TEST_SUITE_P(Shapes, JpegLossless,
                         testing::Values(Shape{"s420", 64, 48, TJSAMP_420},
                                         Shape{"s444", 64, 48, TJSAMP_444},
                                         Shape{"grey", 64, 48, TJSAMP_GRAY},
                                         Shape{"s422_partial_blocks", 61, 47, TJSAMP_422}),
                         [](const auto& info) { return info.param.name; });

TEST(JpegLossless, ProgressiveInputAndOracleOnRealFiles) {
    // A progressive source re-coded sequentially must still keep every pixel.
    const Bytes baseline = make_jpeg(96, 80, TJSAMP_420);
    // The two copies can be requested separately; the one not asked for comes back without a
    // value, which is checked below.
    auto progressive = libjpeg::transcode(baseline, {.optimized = false, .progressive = true});
    ASSERT_TRUE(progressive.progressive.has_value()) << progressive.progressive.error();
    EXPECT_FALSE(progressive.optimized.has_value());
    auto result = compress_jpeg(*progressive.progressive, *progressive.progressive, std::nullopt,
                                MetadataPolicy::StripAll, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Compared with the baseline file rather than its progressive copy, so both transcoding steps
    // together must leave the pixels alone.
    for (const auto& c : *result) EXPECT_EQ(rgba_of(c.bytes), rgba_of(baseline)) << c.method;

    if (!have_jpegtran()) GTEST_SKIP() << "jpegtran not installed";
    TempDir dir;
    // The source here is progressive, so this also checks that going back to sequential coding
    // gives the same bytes as jpegtran.
    EXPECT_EQ((*result)[0].bytes, jpegtran(dir, *progressive.progressive, "-optimize"));
}

// ---- lossy candidate ----

struct QualityCase {
    // An int, so that the test name prints it as a number. It is narrowed to a byte before use,
    // which makes 255 the largest request possible.
    int requested;
    std::vector<std::string> labels;
};

class JpegLossyQuality : public testing::TestWithParam<QualityCase> {};

// Requests above 100 are lowered to it, so 101 and 255 are both labelled q100. Zero is not raised
// to 1: the lossy step fails, yet the call still succeeds with the three lossless candidates.
TEST_P(JpegLossyQuality, ClampsAbove100AndFailsZero) {
    const Bytes source = make_jpeg(64, 48, TJSAMP_444, 95);
    LossyOptions lossy;
    lossy.jpeg_quality = static_cast<std::uint8_t>(GetParam().requested);
    auto result = compress_jpeg(source, source, lossy, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(labels_of(*result), GetParam().labels);
}

INSTANTIATE_TEST_SUITE_P(Qualities, JpegLossyQuality,
                         testing::Values(QualityCase{82,
                                                     {"jpegtran:optimize", "jpegtran:progressive",
                                                      "jpeg:scans-quick", "libjpeg-turbo:q82"}},
                                         QualityCase{1,
                                                     {"jpegtran:optimize", "jpegtran:progressive",
                                                      "jpeg:scans-quick", "libjpeg-turbo:q1"}},
                                         QualityCase{100,
                                                     {"jpegtran:optimize", "jpegtran:progressive",
                                                      "jpeg:scans-quick", "libjpeg-turbo:q100"}},
                                         QualityCase{101,
                                                     {"jpegtran:optimize", "jpegtran:progressive",
                                                      "jpeg:scans-quick", "libjpeg-turbo:q100"}},
                                         QualityCase{255,
                                                     {"jpegtran:optimize", "jpegtran:progressive",
                                                      "jpeg:scans-quick", "libjpeg-turbo:q100"}},
                                         QualityCase{0,
                                                     {"jpegtran:optimize", "jpegtran:progressive",
                                                      "jpeg:scans-quick"}}),
                         [](const auto& info) { return fmt::format("q{}", info.param.requested); });

TEST(JpegLossy, GreyscaleBecomesThreeComponent420) {
    const Bytes grey = make_jpeg(64, 48, TJSAMP_GRAY);
    LossyOptions lossy;
    auto result = compress_jpeg(grey, grey, lossy, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Three lossless candidates and the re-encode, which comes last. That is why back() is the
    // lossy one here and in the tests below.
    ASSERT_EQ(result->size(), 4u);
    auto header = turbojpeg::read_header(result->back().bytes);
    ASSERT_TRUE(header.has_value()) << header.error();
    // The lossy path encodes from RGB, so even a single-channel source comes out as YCbCr with
    // reduced chroma.
    EXPECT_EQ(header->subsampling, TJSAMP_420);
    EXPECT_EQ(header->colorspace, TJCS_YCbCr);
    EXPECT_EQ(header->width, 64u);
    EXPECT_EQ(header->height, 48u);
}

TEST(JpegLossy, ReencodeIsTheShorterOfBaselineAndItsProgressiveCopy) {
    const Bytes source = make_jpeg(256, 192, TJSAMP_444, 95);
    auto rgb = turbojpeg::decode(source, turbojpeg::PixelFormat::Rgb);
    ASSERT_TRUE(rgb.has_value());
    // Repeats the lossy path by hand: decode to RGB, encode, then make a progressive copy. The 82
    // must equal the default quality in LossyOptions, or the bytes compared at the end would
    // differ.
    auto baseline = turbojpeg::encode_rgb(rgb->pixels, rgb->width, rgb->height, 82);
    ASSERT_TRUE(baseline.has_value());
    auto progressive = libjpeg::transcode(*baseline, {.optimized = false, .progressive = true});
    ASSERT_TRUE(progressive.progressive.has_value());

    auto result =
        compress_jpeg(source, source, LossyOptions{}, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_TRUE(result.has_value());
    // The progressive copy has to be strictly shorter; on a tie the baseline is expected.
    const Bytes& expected =
        progressive.progressive->size() < baseline->size() ? *progressive.progressive : *baseline;
    EXPECT_EQ(result->back().bytes, expected);
}

// ---- failures ----

using test::header_only_jpeg;

struct FailureCase {
    std::string name;
    Bytes data;
    bool lossy;
    // Only this beginning is compared, which leaves room for library wording or figures after it.
    std::string message_start;
};

class JpegFailure : public testing::TestWithParam<FailureCase> {};

// When every step fails, the error reported depends on whether a lossy copy was wanted: the same
// non-JPEG bytes give "turbojpeg failed" without one and "turbojpeg header failed" with one.
TEST_P(JpegFailure, ReportsTheRightStep) {
    const auto& c = GetParam();
    std::optional<LossyOptions> lossy;
    if (c.lossy) lossy = LossyOptions{};
    auto result = compress_jpeg(c.data, c.data, lossy, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().substr(0, c.message_start.size()), c.message_start) << result.error();
}

// header_only_jpeg declares a size without supplying its pixels, so huge pictures cost nothing to
// set up. Re-encoding needs three bytes a pixel: 10000 * 20000 * 3 is 600,000,000 bytes, or 572
// whole MiB, which is over the limit of 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegFailure,
    testing::Values(
        FailureCase{"not_jpeg", text("GIF89a-not-a-jpeg"), false,
                    "turbojpeg failed: TurboJPEG error: Not a JPEG file"},
        FailureCase{"not_jpeg_lossy", text("GIF89a-not-a-jpeg"), true,
                    "turbojpeg header failed: TurboJPEG error: "},
        FailureCase{"scan_cut_short", header_only_jpeg(64, 48), false,
                    "turbojpeg failed: TurboJPEG error: Corrupt JPEG data: premature end of data "
                    "segment"},
        FailureCase{"too_large_to_reencode", header_only_jpeg(10000, 20000), true,
                    "JPEG too large to re-encode: 10000×20000 needs 572 MiB, limit is 512 MiB"},
        FailureCase{"too_large_to_transform", header_only_jpeg(65000, 65000), false,
                    "turbojpeg failed: TurboJPEG error: too large for a lossless transform: "
                    "65000×65000 needs"},
        FailureCase{"undecodable_with_lossy", header_only_jpeg(64, 48), true,
                    "turbojpeg decode failed: TurboJPEG error: "}),
    [](const auto& info) { return info.param.name; });

TEST(JpegFailure, QualityZeroIsTheMessageWhenNothingElseWorked) {
    // The quality step is the last to run; it fails on its own when the pixels decode.
    auto encoded = turbojpeg::encode_rgb(gradient_rgb(8, 8), 8, 8, 0);
    ASSERT_FALSE(encoded.has_value());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(encoded.error().rfind("turbojpeg quality: TurboJPEG error: ", 0), 0u)
        << encoded.error();
    // encode_rgb refuses 101 instead of lowering it, so the clamping seen in the quality tests
    // takes place before this call.
    EXPECT_FALSE(turbojpeg::encode_rgb(gradient_rgb(8, 8), 8, 8, 101).has_value());
    EXPECT_TRUE(turbojpeg::encode_rgb(gradient_rgb(8, 8), 8, 8, 1).has_value());
}

// Damaged files: whatever comes out must show exactly what the input shows.
TEST(JpegDamaged, NeverYieldsACandidateWithOtherPixels) {
    const Bytes good = make_jpeg(64, 48, TJSAMP_420);
    std::vector<Bytes> inputs;
    // The cuts are at 60 percent, just before the two-byte EOI and after 200 bytes. The first one
    // has to stay first, because inputs[0] is used again at the end for its exact message.
    for (std::size_t cut : {good.size() * 6 / 10, good.size() - 2, std::size_t{200}})
        inputs.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    std::mt19937 rng(1234);
    for (int i = 0; i < 24; ++i) {
        // The noise opens like a JPEG so that it gets as far as the marker parsing instead of
        // being turned away at the first bytes.
        Bytes noise = {0xFF, 0xD8, 0xFF};
        const std::size_t n = 16 + rng() % 600;
        for (std::size_t k = 0; k < n; ++k) noise.push_back(static_cast<std::uint8_t>(rng()));
        inputs.push_back(noise);
    }
    // Flipped bytes inside the entropy-coded data.
    for (int i = 0; i < 8; ++i) {
        Bytes flipped = good;
        // The offsets run from the middle up to 7 * 37 = 259 bytes beyond it, so the file must be
        // longer than about 520 bytes. XOR with a non-zero value is certain to change the byte.
        flipped[good.size() / 2 + i * 37] ^= 0x5A;
        inputs.push_back(flipped);
    }

    for (const auto& input : inputs) {
        // KeepAll together with an owed orientation sends the damaged input through the metadata
        // handling as well.
        auto result = compress_jpeg(input, input, std::nullopt, MetadataPolicy::KeepAll, 6);
        // Refusing a damaged file is a correct outcome; only candidates that do come out are held
        // to the rule.
        if (!result) continue;
        // What counts is the picture in the damaged input, not the one in the file it was made
        // from.
        const Bytes shown = rgba_of(input);
        for (const auto& c : *result) {
            ASSERT_FALSE(shown.empty()) << "a candidate from a file that does not decode cleanly";
            EXPECT_EQ(rgba_of(c.bytes), shown) << c.method;
        }
    }
    auto truncated =
        compress_jpeg(inputs[0], inputs[0], std::nullopt, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error(), "turbojpeg failed: TurboJPEG error: Premature end of JPEG file");
}

// Warnings about the file's structure rather than its entropy-coded data: the
// library reads on with a guess (how to turn the samples into colours), so a
// copy would fix the guess into a file that says something else.
TEST(JpegDamaged, AnyWarningLeavesTheFileAlone) {
    const Bytes good = make_jpeg(32, 16, TJSAMP_444);
    ASSERT_EQ(good[3], 0xE0) << "the encoder starts with its JFIF segment";
    // Two bytes of SOI, two of marker, then the length, which counts itself. With a JFIF length of
    // 16 the next segment starts at 4 + 16 = 20.
    const std::size_t after_jfif = 4 + (good[4] << 8 | good[5]);
    // Writes SOI and one new segment, then the rest of good starting at from. Passing after_jfif
    // leaves out the encoder's JFIF segment, so the new one takes its place.
    const auto with_segment = [&](std::uint8_t marker, Bytes payload, std::size_t from) {
        // Six bytes go before the payload: SOI, the marker and the length. The stored length is
        // the payload plus 2, so the 12-byte Adobe payload gives 14.
        Bytes out(6 + payload.size());
        const std::uint8_t head[] = {0xFF,
                                     0xD8,
                                     0xFF,
                                     marker,
                                     std::uint8_t((payload.size() + 2) >> 8),
                                     std::uint8_t(payload.size() + 2)};
        std::copy(std::begin(head), std::end(head), out.begin());
        std::copy(payload.begin(), payload.end(), out.begin() + 6);
        out.insert(out.end(), good.begin() + static_cast<std::ptrdiff_t>(from), good.end());
        return out;
    };
    struct Case {
        std::string name;
        Bytes input;
    };
    const Case cases[] = {
        // Without JFIF, the Adobe segment says how to read three components; 7 is no known way.
        {"unknown Adobe colour transform",
         with_segment(0xEE, text(std::string_view("Adobe\0\x64\0\0\0\0\x07", 12)), after_jfif)},
        {"JFIF of an unknown major version",
         with_segment(0xE0, text(std::string_view("JFIF\0\x03\x01\0\0\x01\0\x01\0\0", 14)),
                      after_jfif)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shows that the fixture really draws a warning; without it the refusal below might have
        // some other cause.
        ASSERT_TRUE(rgba_of(c.input).empty()) << "the decoder warns about the fixture";
        auto result =
            compress_jpeg(c.input, c.input, std::nullopt, MetadataPolicy::StripAll, std::nullopt);
        // The streamed text is evaluated only when the expectation fails, that is when result does
        // hold a value, so dereferencing it there is valid.
        EXPECT_FALSE(result.has_value()) << labels_of(*result).size() << " candidates";
    }
}

// ---- metadata through the pipeline ----

Bytes with_metadata(const Bytes& jpeg) {
    // The two ICC pieces are separated by another APP1 segment, so keeping the profile means
    // picking both out and leaving them in order. The EXIF block says 1, which asks for no turn.
    return insert_jpeg_segments(jpeg, {{0xE1, exif_with_orientation(1, true)},
                                       {0xE2, icc_piece(1, 2, "first half")},
                                       {0xE1, text("http://ns.adobe.com/xap/1.0/\0<x/>")},
                                       {0xE2, icc_piece(2, 2, "second half")},
                                       {0xFE, text("a comment")}});
}

TEST(JpegMetadataStep, EveryCandidateCarriesThePolicysSegments) {
    const Bytes source = with_metadata(make_jpeg(64, 48, TJSAMP_420));
    // Fixes the starting layout: the encoder's JFIF, the five inserted segments in the order
    // given, then quantization tables, frame and Huffman tables. The checks on order below build
    // on it.
    ASSERT_EQ(markers_of(source), (std::vector<int>{0xE0, 0xE1, 0xE2, 0xE1, 0xE2, 0xFE, 0xDB, 0xDB,
                                                    0xC0, 0xC4, 0xC4, 0xC4, 0xC4}));

    // Both policies give the same result here: the colour profile survives even strip-all, while
    // EXIF, the other APP1 segment and the comment go.
    for (auto policy : {MetadataPolicy::StripAll, MetadataPolicy::KeepColor}) {
        auto result = compress_jpeg(source, source, LossyOptions{}, policy, std::nullopt);
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), 4u);
        for (const auto& c : *result) {
            const auto segments = segments_of(c.bytes);
            // Guards the indexing below; a candidate with fewer segments would be read out of
            // bounds.
            ASSERT_GE(segments.size(), 3u) << c.method;
            EXPECT_EQ(segments[0].marker, 0xE0) << c.method; // the encoder's own JFIF header
            EXPECT_EQ(segments[1].payload, icc_piece(1, 2, "first half")) << c.method;
            EXPECT_EQ(segments[2].payload, icc_piece(2, 2, "second half")) << c.method;
            const auto markers = markers_of(c.bytes);
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), 0) << c.method;
            EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xFE), 0) << c.method;
        }
    }

    auto all = compress_jpeg(source, source, std::nullopt, MetadataPolicy::KeepAll, std::nullopt);
    ASSERT_TRUE(all.has_value());
    for (const auto& c : *all) {
        const auto segments = segments_of(c.bytes);
        // Also protects the begin() + 6 below.
        ASSERT_GE(segments.size(), 6u);
        const auto markers = markers_of(c.bytes);
        // All five inserted segments must follow the JFIF header in the source's own order, with
        // the two ICC pieces still apart.
        EXPECT_EQ(std::vector<int>(markers.begin(), markers.begin() + 6),
                  (std::vector<int>{0xE0, 0xE1, 0xE2, 0xE1, 0xE2, 0xFE}))
            << c.method;
        EXPECT_EQ(segments[1].payload, exif_with_orientation(1, true));
        EXPECT_EQ(segments[5].payload, text("a comment"));
        EXPECT_EQ(rgba_of(c.bytes), rgba_of(source)) << c.method;
    }
}

TEST(JpegMetadataStep, KeepAllLeavesTheSourcesAdobeSegmentToTheEncoder) {
    // Adobe transform 0 means "not YCbCr": copied into a YCbCr re-encode it would
    // tell decoders that honour it to show the colours wrong.
    const Bytes adobe = text(std::string_view("Adobe\0\x64\0\0\0\0\0", 12));
    // The 0xED segment is the counterpart: it must survive in each candidate, which shows that
    // 0xEE is left out on purpose and not along with everything else.
    const Bytes source = insert_jpeg_segments(make_jpeg(64, 48, TJSAMP_420),
                                              {{0xEE, adobe}, {0xED, text("Photoshop 3.0")}});
    auto result =
        compress_jpeg(source, source, LossyOptions{}, MetadataPolicy::KeepAll, std::nullopt);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 4u);
    for (const auto& c : *result) {
        const auto markers = markers_of(c.bytes);
        EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xEE), 0) << c.method;
        EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xED), 1) << c.method;
    }
}

// ---- orientation ----

class JpegUpright : public testing::TestWithParam<int> {};

TEST_P(JpegUpright, TurnsLikeTheDecodedPixelTurn) {
    const int orientation = GetParam();
    // At 4:4:4 an MCU is 8 by 8 pixels, so 64 by 48 consists of whole ones and each orientation
    // can be turned without an edge left over.
    const Bytes source = make_jpeg(64, 48, TJSAMP_444);
    auto turned = jpeg_upright(source, static_cast<std::uint16_t>(orientation));
    ASSERT_TRUE(turned.has_value());
    auto decoded = turbojpeg::decode(source, turbojpeg::PixelFormat::Rgba);
    ASSERT_TRUE(decoded.has_value());
    // The reference turns decoded pixels, whereas jpeg_upright rearranges coefficients. Agreement
    // between two such different routes is strong evidence for the right direction.
    const RgbaImage expected = apply_orientation({decoded->width, decoded->height, decoded->pixels},
                                                 static_cast<std::uint16_t>(orientation));
    auto got = turbojpeg::decode(*turned, turbojpeg::PixelFormat::Rgba);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->width, expected.width);
    EXPECT_EQ(got->height, expected.height);
    // Fatal, because the loop below indexes both buffers by the length of one.
    ASSERT_EQ(got->pixels.size(), expected.pixels.size());
    // Transposed blocks go through the separable inverse DCT in the other order, so
    // rounding may differ by a few steps; a wrong turn would differ by far more.
    int worst = 0;
    for (std::size_t i = 0; i < got->pixels.size(); ++i)
        worst = std::max(worst, std::abs(int{got->pixels[i]} - int{expected.pixels[i]}));
    // Orientations 5 to 8 swap width and height and get the small tolerance. 2 to 4 only mirror or
    // turn by half, and there the pixels must be identical.
    EXPECT_LE(worst, orientation >= 5 ? 4 : 0);
}

// The upper bound is exclusive, so this runs 2 to 8. Orientation 1 needs no turn and is covered by
// the refusal test.
INSTANTIATE_TEST_SUITE_P(Orientations, JpegUpright, testing::Range(2, 9));

TEST(JpegUprightRefusal, NothingForOrientationOneOrImperfectTurns) {
    const Bytes whole = make_jpeg(64, 48, TJSAMP_420);
    EXPECT_FALSE(jpeg_upright(whole, 1).has_value());
    // EXIF defines the orientations 1 to 8; 9 must be declined rather than treated as some turn.
    EXPECT_FALSE(jpeg_upright(whole, 9).has_value());
    // 40 rows are not a whole number of 16-row MCUs; turning would move that edge.
    EXPECT_FALSE(jpeg_upright(make_jpeg(64, 40, TJSAMP_420), 6).has_value());
    EXPECT_FALSE(jpeg_upright(text("not a jpeg at all"), 6).has_value());
}

TEST(JpegOrientationFlow, TurnedFilesLoseTheirExifAndUnturnableOnesKeepTheOrientation) {
    // Whole MCUs: turned upright, and under strip-all nothing of the EXIF remains.
    const Bytes whole =
        insert_jpeg_segments(make_jpeg(64, 48, TJSAMP_420), {{0xE1, exif_with_orientation(6)}});
    ASSERT_EQ(read_jpeg_orientation(whole), 6);
    auto turned = jpeg_upright(whole, 6);
    ASSERT_TRUE(turned.has_value());
    // The turned bytes are coded while the metadata still comes from whole, whose EXIF says 6. If
    // that came through, a viewer would turn the picture a second time.
    auto result =
        compress_jpeg(*turned, whole, std::nullopt, MetadataPolicy::StripAll, std::nullopt);
    ASSERT_TRUE(result.has_value());
    for (const auto& c : *result) {
        auto header = turbojpeg::read_header(c.bytes);
        ASSERT_TRUE(header.has_value());
        // Orientation 6 is a quarter turn, so 64 by 48 becomes 48 by 64.
        EXPECT_EQ(header->width, 48u);
        EXPECT_EQ(header->height, 64u);
        EXPECT_EQ(read_jpeg_exif(c.bytes), std::nullopt) << c.method;
    }

    // A partial MCU row: left as it is, with a minimal EXIF block that still says 6.
    const Bytes partial = insert_jpeg_segments(make_jpeg(64, 40, TJSAMP_420),
                                               {{0xE1, exif_with_orientation(6, true)}});
    ASSERT_FALSE(jpeg_upright(partial, 6).has_value());
    auto kept = compress_jpeg(partial, partial, std::nullopt, MetadataPolicy::StripAll, 6);
    ASSERT_TRUE(kept.has_value());
    for (const auto& c : *kept) {
        auto header = turbojpeg::read_header(c.bytes);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->width, 64u);
        // Comparing the entire block shows that the GPS entry is gone: tag 274, which is 0x0112,
        // is the only entry left.
        EXPECT_EQ(read_jpeg_exif(c.bytes), build_minimal_exif({{274, std::uint16_t{6}}}));
        EXPECT_EQ(read_jpeg_orientation(c.bytes), 6);
    }
}

TEST(JpegOrientationFlow, KeepCopyrightOnARealFileWithAnOwedTurn) {
    // 32x24 at 4:2:0: the last MCU row is partial, so the turn stays owed.
    const Bytes source =
        read_file(fs::path(CRUNCHWELL_FIXTURES) / "jpeg" / "oriented-6-exif-icc.jpg");
    ASSERT_EQ(read_jpeg_orientation(source), 6);
    ASSERT_FALSE(jpeg_upright(source, 6).has_value());
    // The 6 is passed as owed because jpeg_upright has just declined the file; each candidate must
    // still tell viewers to turn it.
    auto result = compress_jpeg(source, source, std::nullopt, MetadataPolicy::KeepCopyright, 6);
    ASSERT_TRUE(result.has_value());
    for (const auto& c : *result) {
        const auto segments = segments_of(c.bytes);
        ASSERT_GE(segments.size(), 3u);
        EXPECT_EQ(segments[0].marker, 0xE0);
        EXPECT_EQ(segments[1].payload,
                  build_minimal_exif(
                      {{274, std::uint16_t{6}}, {315, text("Ann")}, {33432, text("(c) 2024 Ann")}}))
            << c.method;
        // The profile also stays under this policy, as a single piece numbered 1 of 1.
        EXPECT_EQ(segments[2].payload, icc_piece(1, 1, "stand-in profile bytes")) << c.method;
        EXPECT_EQ(rgba_of(c.bytes), rgba_of(source)) << c.method;
    }
}

// ---- the built program ----

TEST(JpegEndToEnd, OrientedPhotoIsWrittenUprightWithoutExif) {
    TempDir dir;
    const auto in = dir.path() / "photo.jpg";
    const auto out_dir = dir.path() / "out";
    const Bytes source = insert_jpeg_segments(make_jpeg(64, 48, TJSAMP_420, 95),
                                              {{0xE1, exif_with_orientation(6, true)}});
    write_file(in, source);
    // Runs the program with no options but the output folder, so this covers its default
    // behaviour. The paths are quoted for the shell.
    const std::string command = std::string("'") + CRUNCHWELL_BIN + "' --out-dir '" +
                                out_dir.string() + "' '" + in.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The output keeps the name of the input. The folder itself was never created by the test, so
    // the program has to do that.
    const Bytes written = read_file(out_dir / "photo.jpg");
    ASSERT_FALSE(written.empty());
    EXPECT_LT(written.size(), source.size());
    auto header = turbojpeg::read_header(written);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, 48u);
    EXPECT_EQ(header->height, 64u);
    EXPECT_EQ(read_jpeg_exif(written), std::nullopt);
    // The lossless turn is the reference, so equal pixels show that the default run turned the
    // picture without re-encoding it lossily.
    EXPECT_EQ(rgba_of(written), rgba_of(*jpeg_upright(source, 6)));
}

} // namespace
} // namespace crunchwell
