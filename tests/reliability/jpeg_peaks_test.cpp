// The memory estimate of a JPEG against what the program really takes: every
// coding the decoder reads, run by the built program in a child whose peak
// resident memory is measured.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "child.h"
#include "e2e/e2e_util.h"
#include "memory_estimate.h"

namespace crunchwell::reliability {
namespace {

using e2e::TempDir;
using e2e::write_file;

struct Coding {
    const char* name;
    J_COLOR_SPACE colours = JCS_RGB;
    int components = 3;
    bool full_chroma = false; // 4:4:4 instead of 4:2:0
    bool progressive = false;
    bool arithmetic = false;
    bool converts = true; // conversion decodes it to RGB (CMYK it refuses)
};

// A smooth picture (or one flat colour) of the given size, coded as asked,
// rows made one at a time.
Bytes encode(const Coding& coding, JDIMENSION width, JDIMENSION height, bool flat = false) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = coding.components;
    cinfo.in_color_space = coding.colours;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (coding.full_chroma) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    if (coding.progressive) jpeg_simple_progression(&cinfo);
    cinfo.arith_code = coding.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * coding.components);
    while (cinfo.next_scanline < height) {
        const JDIMENSION y = cinfo.next_scanline;
        for (JDIMENSION x = 0; x < width; ++x)
            for (int c = 0; c < coding.components; ++c)
                row[std::size_t{x} * coding.components + c] =
                    static_cast<JSAMPLE>(flat ? 100 + c : (x / 16 + y / 24 + c * 40) & 0xFF);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes jpeg(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return jpeg;
}

struct Mode {
    const char* name;
    std::vector<std::string> args; // before the file; "OUT" is the output folder
    CompressSettings settings;     // what the estimate is asked for
    bool converts = false;
};

std::vector<Mode> modes() {
    CompressSettings lossy;
    lossy.mode = CompressionMode::Lossy;
    const auto to = [](ImageKind kind) {
        CompressSettings s;
        s.operation = ConvertTo{kind};
        return s;
    };
    return {
        {"lossless", {"--out-dir", "OUT"}, {}},
        {"lossy", {"--lossy", "--out-dir", "OUT"}, lossy},
        {"to png", {"--convert-to", "png"}, to(ImageKind::Png), true},
        {"to tiff", {"--convert-to", "tiff"}, to(ImageKind::Tiff), true},
    };
}

long peak_kb(const Bytes& jpeg, const Mode& mode) {
    TempDir dir;
    write_file(dir / "in.jpg",
               std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    std::vector<std::string> args = {"--threads", "4"};
    for (const std::string& a : mode.args) args.push_back(a == "OUT" ? (dir / "out").string() : a);
    args.push_back((dir / "in.jpg").string());
    const ChildResult result = run_child(args);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result.max_rss_kb;
}

// Each coding twice: a picture that takes room in the file, and a large flat
// one that takes almost none (arithmetic coding spends a few hundred bytes on
// millions of pixels). Either way the program's peak, past what it takes for
// a tiny image, stays within a small factor of the estimate the batch admits
// the file by.
TEST(JpegMemory, PeakStaysNearTheEstimateForEveryCoding) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory dwarfs the peaks";
    const std::vector<Coding> codings = {
        {"baseline 4:2:0"},
        {"baseline 4:4:4", JCS_RGB, 3, true},
        {"greyscale", JCS_GRAYSCALE, 1},
        {"cmyk", JCS_CMYK, 4, true, false, false, false},
        {"progressive", JCS_RGB, 3, false, true},
        {"arithmetic", JCS_RGB, 3, false, false, true},
        {"arithmetic progressive", JCS_RGB, 3, false, true, true},
    };
    constexpr double factor = 1.5;
    for (const Mode& mode : modes()) {
        SCOPED_TRACE(mode.name);
        const long base_kb = peak_kb(encode(codings[0], 16, 16), mode);
        for (const Coding& coding : codings) {
            if (mode.converts && !coding.converts) continue;
            for (const bool flat : {false, true}) {
                const JDIMENSION width = flat ? 4000 : 1600, height = flat ? 4000 : 1200;
                SCOPED_TRACE(std::string(coding.name) + (flat ? " flat" : " picture"));
                const Bytes jpeg = encode(coding, width, height, flat);
                const std::uint64_t estimate =
                    estimate_working_bytes(jpeg, ImageKind::Jpeg, mode.settings);
                const long peak = peak_kb(jpeg, mode);
                EXPECT_LE(static_cast<double>(peak - base_kb) * 1024,
                          factor * static_cast<double>(estimate))
                    << "peak " << peak << " KiB over " << base_kb << " KiB, estimate "
                    << estimate / 1024 << " KiB, file " << jpeg.size() << " bytes";
            }
        }
    }
}

} // namespace
} // namespace crunchwell::reliability
