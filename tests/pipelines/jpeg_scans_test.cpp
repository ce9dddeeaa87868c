/*
 * Proves that re-coding a JPEG with a searched scan script loses nothing and gains size. Sources
 * are encoded in memory from seeded noise or read from fixture files, then passed to
 * compress_jpeg, and find picks the wanted candidate by its label. read_blocks pulls the quantized
 * coefficients of source and candidate straight out of libjpeg, bypassing the project's own
 * wrappers, so equality is judged independently. Where djpeg is installed, its pixels are compared
 * as well. The remaining tests cover rotated photos, the labels of each effort level, a corpus of
 * files and the per-scan byte counts.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <jpeglib.h>
#include <turbojpeg.h>

#include "codecs/jpeg_scans.h"
#include "codecs/libjpeg.h"
#include "metadata.h"
#include "pipelines/jpeg.h"
#include "support/corpus.h"
#include "support/temp_dir.h"
#include "support/tj_encode.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

// ---- an independent look at a file's coefficients ----

struct Component {
    // read_blocks sets quant_table to 0, so the table slot a writer happened to choose does not
    // affect equality. The 64 values kept in quant do.
    int id, h, v, quant_table;
    JDIMENSION width_in_blocks, height_in_blocks;
    std::vector<UINT16> quant;
    // Blocks follow one another row by row with 64 values each: the luma of a 96 by 64 image has
    // 12 by 8 blocks and so 6144 values.
    std::vector<JCOEF> coefficients;
    bool operator==(const Component&) const = default;
};

// The defaulted equality also compares ok, so a failed read cannot match a successful one.
struct Coefficients {
    bool ok = false;
    J_COLOR_SPACE colour_space = JCS_UNKNOWN;
    JDIMENSION width = 0, height = 0;
    std::vector<Component> components;
    bool operator==(const Coefficients&) const = default;
};

// libjpeg passes its callbacks only the jpeg_error_mgr pointer. Because pub is the first member,
// that pointer is also the address of the Failure, and jump_out can cast it back to reach jump.
// Keep pub first.
struct Failure {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg's stock error_exit ends the process, which would take the whole test run with it. A
// replacement must not return either, so this one jumps back to the setjmp of the function that
// started the work.
[[noreturn]] void jump_out(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1);
}

// Reads every block of every component, in C frames only.
void read_blocks(ByteView jpeg, Coefficients* out) {
    // longjmp runs no destructors. The results therefore go into an object the caller owns, and no
    // local here holds memory of its own.
    jpeg_decompress_struct src;
    Failure err;
    // The error manager has to be in place before jpeg_create_decompress, which can already report
    // an error through it.
    src.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_out;
    // setjmp returns 0 when it is armed and 1 when jump_out lands here. Components read so far may
    // remain in out, so callers must look at ok first.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&src);
        out->ok = false;
        return;
    }
    jpeg_create_decompress(&src);
    jpeg_mem_src(&src, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&src, TRUE);
    // Entropy-decodes all scans into one array per component, with no dequantizing and no inverse
    // DCT. A sequential and a progressive file with the same content thus give the same numbers.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&src);
    out->colour_space = src.jpeg_color_space;
    out->width = src.image_width;
    out->height = src.image_height;
    out->components.resize(static_cast<std::size_t>(src.num_components));
    for (int c = 0; c < src.num_components; ++c) {
        const jpeg_component_info& info = src.comp_info[c];
        Component& comp = out->components[static_cast<std::size_t>(c)];
        comp.id = info.component_id;
        // A single component's sampling factors mean nothing; writers differ.
        comp.h = src.num_components == 1 ? 1 : info.h_samp_factor;
        comp.v = src.num_components == 1 ? 1 : info.v_samp_factor;
        comp.quant_table = 0;
        // The values are copied because the table belongs to src and goes away with
        // jpeg_destroy_decompress.
        comp.quant.assign(info.quant_table->quantval, info.quant_table->quantval + DCTSIZE2);
        comp.width_in_blocks = info.width_in_blocks;
        comp.height_in_blocks = info.height_in_blocks;
        // These are the component's real block counts, without the padding that fills up an MCU.
        // Luma 17 pixels wide at 4:2:2 has 3 block columns although its 2 MCUs hold 4, and the
        // padding block is no part of the picture.
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            // One block row is made accessible at a time, read-only because of FALSE. The next
            // access may reuse that memory, so the blocks are copied out at once.
            JBLOCKARRAY rows = (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src),
                                                              arrays[c], row, 1, FALSE);
            for (JDIMENSION col = 0; col < info.width_in_blocks; ++col)
                comp.coefficients.insert(comp.coefficients.end(), rows[0][col],
                                         rows[0][col] + DCTSIZE2);
        }
    }
    jpeg_finish_decompress(&src);
    jpeg_destroy_decompress(&src);
    out->ok = true;
}

Coefficients coefficients_of(ByteView jpeg) {
    Coefficients out;
    read_blocks(jpeg, &out);
    return out;
}

// ---- fixtures made in code ----

Bytes texture(int w, int h, int channels, unsigned seed) {
    // A fixed seed gives the same pixels on every run. With up to four channels a sample is a
    // slope of 0 to 127, a step of 0, 30 or 60 and noise of 0 to 39, at most 226, so nothing
    // wraps.
    std::mt19937 rng(seed);
    Bytes px(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                px[(static_cast<std::size_t>(y) * w + x) * channels + c] =
                    static_cast<std::uint8_t>((x * (3 + c) + y * (5 - c)) % 256 / 2 +
                                              (x / 7 + y / 5) % 3 * 30 + rng() % 40);
    return px;
}

// The seed follows from the size, so a 96 by 64 image uses 96 * 31 + 64 = 3040. The channel count
// follows from the pixel format, which is how TJPF_CMYK gets its four.
Bytes tj_jpeg(int w, int h, int subsampling, int pixel_format = TJPF_RGB, int quality = 85) {
    const int channels = tjPixelSize[pixel_format];
    const Bytes px = texture(w, h, channels, static_cast<unsigned>(w * 31 + h));
    return test::tj_encode(px, w, h, pixel_format, subsampling, quality);
}

// A sequential RGB JPEG with a restart marker after every MCU row.
Bytes with_restarts(int w, int h) {
    // px exists before setjmp and the returned Bytes is built after the last libjpeg call, so a
    // jump skips no construction or destruction.
    const Bytes px = texture(w, h, 3, 7);
    jpeg_compress_struct dst;
    Failure err;
    dst.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_out;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&dst);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&dst);
    // libjpeg allocates the output itself and reports it through buffer and size. Both are final
    // only after jpeg_finish_compress, and this function has to free the buffer on either way out.
    jpeg_mem_dest(&dst, &buffer, &size);
    dst.image_width = static_cast<JDIMENSION>(w);
    dst.image_height = static_cast<JDIMENSION>(h);
    dst.input_components = 3;
    dst.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that has to be set first. For RGB input they
    // choose YCbCr with chroma halved both ways, hence MCUs of 16 by 16 pixels.
    jpeg_set_defaults(&dst);
    jpeg_set_quality(&dst, 80, TRUE);
    // libjpeg converts this to a count of MCUs: a width of 70 takes 5 MCUs, so the interval is 5,
    // and 50 rows make 4 MCU rows.
    dst.restart_in_rows = 1;
    jpeg_start_compress(&dst, TRUE);
    while (dst.next_scanline < dst.image_height) {
        // libjpeg advances next_scanline itself as it accepts rows. The cast only satisfies its
        // non-const row type; the pixels are not written to.
        JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t{dst.next_scanline} * w * 3);
        jpeg_write_scanlines(&dst, &row, 1);
    }
    jpeg_finish_compress(&dst);
    jpeg_destroy_compress(&dst);
    Bytes jpeg(buffer, buffer + size);
    std::free(buffer);
    return jpeg;
}

// Looks for the segment that sets the interval, not for the restart markers themselves. Within
// entropy-coded data an FF byte is followed by 00 or a restart marker, so FF DD cannot turn up
// there by chance. Writing the bound as i + 1 keeps an empty input from underflowing.
bool has_restart_markers(ByteView jpeg) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDD) return true; // DRI
    return false;
}

using test::read_file;

fs::path fixture(const char* name) {
    return fs::path(CRUNCHWELL_SOURCE_DIR) / "tests" / "fixtures" / "jpeg" / name;
}

// ---- the reference decoder ----

bool have_djpeg() {
    return std::system("command -v djpeg >/dev/null 2>&1") == 0;
}

// Empty bytes mean that there is no answer, not an empty picture. djpeg also exits with a non-zero
// status after mere warnings, so a file it complains about ends up empty too.
Bytes djpeg(ByteView jpeg) {
    const test::TempDir dir;
    test::write_file(dir / "in.jpg", jpeg);
    const std::string command = "djpeg -pnm '" + (dir / "in.jpg").string() + "' > '" +
                                (dir / "out.pnm").string() + "' 2>/dev/null";
    Bytes pixels;
    if (std::system(command.c_str()) == 0) pixels = read_file(dir / "out.pnm");
    return pixels;
}

// The pointer leads into candidates, so it is good only while that list lives unchanged. A missing
// label gives nullptr.
const Candidate* find(const Candidates& candidates, std::string_view method) {
    for (const auto& c : candidates)
        if (c.method == method) return &c;
    return nullptr;
}

// Steps from segment to segment after the two SOI bytes. The big-endian length counts itself but
// not the marker, so a length of 16 moves on by 18. A C2 frame header means progressive; reaching
// a scan (DA) first means it is not.
bool progressive(ByteView jpeg) {
    for (std::size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
        if (jpeg[i + 1] == 0xC2) return true;
        if (jpeg[i + 1] == 0xDA) return false;
        i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
    }
    return false;
}

// ---- losslessness ----

struct Source {
    std::string name;
    // A function rather than finished bytes, so a fixture is encoded when its test runs and not
    // while the suite is being registered.
    std::function<Bytes()> make;
};

class JpegScans : public testing::TestWithParam<Source> {};

// The searched script changes only how the coefficients are sent: every block
// of every component reads back the same, so every decoder shows the same
// pixels as it did for the source.
TEST_P(JpegScans, KeepsEveryCoefficientAndPixel) {
    const Bytes source = GetParam().make();
    ASSERT_FALSE(source.empty());
    const Coefficients expected = coefficients_of(source);
    // An unreadable fixture has to stop here, because two failed reads could otherwise compare as
    // equal.
    ASSERT_TRUE(expected.ok);

    // Stays empty when djpeg is absent or rejects the source, which turns off the pixel comparison
    // for both efforts while the coefficient check still runs.
    const Bytes shown = have_djpeg() ? djpeg(source) : Bytes();
    // The default's quick search and the full one.
    for (const auto& [effort, label] :
         {std::pair{Effort::Normal, "jpeg:scans-quick"}, std::pair{Effort::Max, "jpeg:scans"}}) {
        SCOPED_TRACE(label);
        auto result = compress_jpeg(source, source, std::nullopt, MetadataPolicy::StripAll,
                                    std::nullopt, effort);
        ASSERT_TRUE(result.has_value()) << result.error();
        const Candidate* scans = find(*result, label);
        ASSERT_NE(scans, nullptr);
        EXPECT_TRUE(progressive(scans->bytes));
        EXPECT_EQ(coefficients_of(scans->bytes), expected);
        // Never worse than the standard script by more than a rounding: the
        // search measures it among its trials in all but name.
        const Candidate* standard = find(*result, "jpegtran:progressive");
        ASSERT_NE(standard, nullptr);
        // The allowance is a fiftieth, rounded down: a standard copy of 5000 bytes permits up to
        // 5100.
        EXPECT_LE(scans->bytes.size(), standard->bytes.size() + standard->bytes.size() / 50);
        if (!shown.empty()) EXPECT_EQ(djpeg(scans->bytes), shown);
    }
}

// The names end up in the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, JpegScans,
    testing::Values(Source{"baseline_420", [] { return tj_jpeg(96, 64, TJSAMP_420); }},
                    Source{"progressive_420",
                           [] {
                               // A failed transcode becomes empty bytes, which the test's check
                               // for an empty source reports.
                               auto copy = libjpeg::transcode(tj_jpeg(80, 72, TJSAMP_420),
                                                              {.progressive = true});
                               return copy.progressive ? *copy.progressive : Bytes();
                           }},
                    Source{"s444", [] { return tj_jpeg(64, 40, TJSAMP_444); }},
                    Source{"s422", [] { return tj_jpeg(72, 48, TJSAMP_422); }},
                    Source{"grey", [] { return tj_jpeg(64, 64, TJSAMP_GRAY); }},
                    Source{"cmyk", [] { return tj_jpeg(48, 40, TJSAMP_444, TJPF_CMYK); }},
                    Source{"restart_markers",
                           [] {
                               Bytes j = with_restarts(70, 50);
                               // Without this check the case could pass while covering no restart
                               // markers at all.
                               EXPECT_TRUE(has_restart_markers(j));
                               return j;
                           }},
                    Source{"odd_size_420", [] { return tj_jpeg(61, 47, TJSAMP_420); }},
                    Source{"one_pixel", [] { return tj_jpeg(1, 1, TJSAMP_420); }},
                    Source{"odd_size_422", [] { return tj_jpeg(17, 9, TJSAMP_422); }},
                    Source{"real_file", [] { return read_file(fixture("gradient-420.jpg")); }}),
    [](const auto& info) { return info.param.name; });

// A big-endian EXIF payload holding only an orientation.
Bytes exif_orientation(std::uint8_t orientation) {
    // The length of 14 is given because the literal contains zero bytes, where a string_view would
    // otherwise end. After the Exif signature come the big-endian mark MM, the number 42 and the
    // offset 8 of the first directory.
    const std::string_view head("Exif\0\0MM\0\x2A\0\0\0\x08", 14);
    Bytes p(head.begin(), head.end());
    // One directory entry: tag 0x0112, type 3 (SHORT), count 1, and the value in the first two of
    // its four value bytes. The last four zeros say that no further directory follows.
    p.insert(p.end(), {0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0});
    return p;
}

// An EXIF-rotated photo is turned upright first (or, when it cannot be turned
// perfectly, keeps its orientation): the searched copy is of the coefficients
// the other copies hold, and carries the same metadata as they do.
TEST(JpegScansFlow, RotatedPhotosFollowTheUprightStepAndTheMetadataPolicy) {
    struct Case {
        std::string name;
        Bytes source;
        bool turns;
    };
    // At 4:2:0 an MCU is 16 pixels square, so 64 by 48 is 4 by 3 whole ones and can be turned
    // exactly. The fixture file is one that jpeg_upright declines.
    const Case cases[] = {
        {"turned upright",
         insert_jpeg_segments(tj_jpeg(64, 48, TJSAMP_420), {{0xE1, exif_orientation(6)}}), true},
        {"turn owed", read_file(fixture("oriented-6-exif-icc.jpg")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.source.empty());
        const auto orientation = read_jpeg_orientation(c.source);
        ASSERT_TRUE(orientation && *orientation == 6);
        const auto upright = jpeg_upright(c.source, *orientation);
        ASSERT_EQ(upright.has_value(), c.turns);
        // The turned bytes are what gets coded, while c.source still supplies the metadata. A
        // turned picture owes nothing more; an unturned one passes its 6 along.
        const Bytes& data = c.turns ? *upright : c.source;
        const std::optional<std::uint16_t> owed =
            c.turns ? std::nullopt : std::optional<std::uint16_t>(6);
        for (MetadataPolicy policy : {MetadataPolicy::StripAll, MetadataPolicy::KeepAll}) {
            auto result = compress_jpeg(data, c.source, std::nullopt, policy, owed, Effort::Max);
            ASSERT_TRUE(result.has_value()) << result.error();
            const Candidate* scans = find(*result, "jpeg:scans");
            const Candidate* standard = find(*result, "jpegtran:progressive");
            ASSERT_TRUE(scans && standard);
            EXPECT_EQ(coefficients_of(scans->bytes), coefficients_of(data));
            // The same segments before the frame as the standard copy.
            const auto head = [](const Bytes& j) {
                // Collects everything from SOI up to the C2 frame header, so whatever is written
                // before the frame must match byte for byte, while the scans after it may differ.
                std::size_t i = 2;
                while (i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xC2)
                    i += 2 + (j[i + 2] << 8 | j[i + 3]);
                return Bytes(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(i));
            };
            EXPECT_EQ(head(scans->bytes), head(standard->bytes));
            EXPECT_EQ(read_jpeg_orientation(scans->bytes), read_jpeg_orientation(standard->bytes));
            if (have_djpeg()) {
                EXPECT_EQ(djpeg(scans->bytes), djpeg(data));
            }
        }
    }
}

// Each level names the copies it writes: fast only the two standard ones.
TEST(JpegScansFlow, EachEffortWritesItsOwnCopies) {
    const Bytes source = tj_jpeg(32, 32, TJSAMP_420);
    const struct {
        Effort effort;
        std::vector<std::string> labels;
    } cases[] = {
        {Effort::Fast, {"jpegtran:optimize", "jpegtran:progressive"}},
        {Effort::Normal, {"jpegtran:optimize", "jpegtran:progressive", "jpeg:scans-quick"}},
        {Effort::Max, {"jpegtran:optimize", "jpegtran:progressive", "jpeg:scans"}},
    };
    for (const auto& c : cases) {
        auto result = compress_jpeg(source, source, std::nullopt, MetadataPolicy::StripAll,
                                    std::nullopt, c.effort);
        ASSERT_TRUE(result.has_value());
        std::vector<std::string> labels;
        for (const auto& candidate : *result) labels.push_back(candidate.method);
        // Comparing whole vectors also fixes the order of the candidates, not just which ones
        // there are.
        EXPECT_EQ(labels, c.labels) << static_cast<int>(c.effort);
    }
}

// On real photos the default is never larger than what it wrote before (the
// better of the two standard copies, which the fast level still writes), and
// its searched copy holds the same coefficients.
TEST(JpegScansFlow, DefaultNeverLargerThanBeforeOnTheCorpus) {
    const auto files = test::corpus_files("jpeg", ".jpg");
    if (files.empty()) GTEST_SKIP() << "no corpus";
    const auto smallest = [](const Candidates& c) {
        // An empty list yields SIZE_MAX, so producing nothing cannot pass for an improvement.
        std::size_t best = SIZE_MAX;
        for (const auto& candidate : c) best = std::min(best, candidate.bytes.size());
        return best;
    };
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const Bytes source = read_file(path);
        auto before = compress_jpeg(source, source, std::nullopt, MetadataPolicy::StripAll,
                                    std::nullopt, Effort::Fast);
        auto now = compress_jpeg(source, source, std::nullopt, MetadataPolicy::StripAll,
                                 std::nullopt, Effort::Normal);
        // Both levels must agree on whether a file can be handled at all; one that both refuse is
        // skipped.
        ASSERT_EQ(before.has_value(), now.has_value());
        if (!now) continue;
        EXPECT_LE(smallest(*now), smallest(*before));
        if (const Candidate* quick = find(*now, "jpeg:scans-quick"))
            EXPECT_EQ(coefficients_of(quick->bytes), coefficients_of(source));
    }
}

// The pieces the search adds up: a file's scans and its frame make the whole file.
TEST(JpegScanSizes, ScansAndHeadersAddUpToTheFile) {
    const Bytes restarts = with_restarts(40, 40);
    auto copy = libjpeg::transcode(restarts, {.progressive = true});
    ASSERT_TRUE(copy.progressive.has_value());
    for (const Bytes* jpeg : std::vector<const Bytes*>{&restarts, &*copy.progressive}) {
        auto sizes = jpeg_scans::scan_sizes(*jpeg);
        ASSERT_TRUE(sizes.has_value());
        ASSERT_FALSE(sizes->empty());
        std::uint64_t total = 0;
        for (auto s : *sizes) total += s;
        // Up to the first table or scan: SOI, JFIF, DQT, SOF; then EOI.
        std::size_t head = 2;
        while ((*jpeg)[head + 1] != 0xC4 && (*jpeg)[head + 1] != 0xDA)
            head += 2 + ((*jpeg)[head + 2] << 8 | (*jpeg)[head + 3]);
        // The sum only works out if Huffman tables and other segments between the scans are
        // counted with them. The final 2 is the EOI marker.
        EXPECT_EQ(head + total + 2, jpeg->size());
    }
    // libjpeg's standard progression has ten scans for a three-component YCbCr file; a grey one
    // would get six.
    EXPECT_EQ(jpeg_scans::scan_sizes(*copy.progressive)->size(), 10u) << "the standard script";
    // Dropping the last two bytes removes the EOI, and a file without its end must give no sizes
    // rather than a plausible total.
    Bytes cut = *copy.progressive;
    cut.resize(cut.size() - 2);
    EXPECT_FALSE(jpeg_scans::scan_sizes(cut).has_value());
}

} // namespace
} // namespace crunchwell
