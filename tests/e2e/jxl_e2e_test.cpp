// JPEG XL through the built program, checked against the reference tools
// where they are installed: djxl must rebuild the very JPEG the program
// recompressed, and ImageMagick must see no changed pixel in a lossless one.
#include "e2e_util.h"

#include <cstdlib>

#include "pngopt/png_fixture.h"

// Recipes name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace crunchwell::e2e {
namespace {

bool have(const char* tool) {
    return ::access(tool, X_OK) == 0;
}

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(JxlConvert, JpegGoesToJxlAndBackByteForByte) {
    TempDir dir;
    const std::string jpeg = read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli/bloated.jpg");
    write_file(dir / "photo.jpg", jpeg);
    RunResult r = run_in(dir, {"--convert-to", "jxl", "photo.jpg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[jxl:jpeg-recompressed]"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(dir / "photo.jxl"));
    EXPECT_LT(fs::file_size(dir / "photo.jxl"), jpeg.size());

    if (have("/usr/bin/djxl")) {
        ASSERT_EQ(shell("/usr/bin/djxl '" + (dir / "photo.jxl").string() + "' '" +
                        (dir / "djxl.jpg").string() + "'"),
                  0);
        EXPECT_TRUE(read_file(dir / "djxl.jpg") == jpeg) << "djxl rebuilt another JPEG";
    }

    // The way back writes the original bytes, without re-encoding.
    fs::rename(dir / "photo.jpg", dir / "original.jpg");
    r = run_in(dir, {"--convert-to", "jpeg", "photo.jxl"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[jpeg:reconstructed]"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir / "photo.jpg") == jpeg);
}

TEST(JxlConvert, LosslessPngKeepsEveryPixelForTheReferenceTools) {
    TempDir dir;
    // 16-bit RGBA whose alpha uses its low byte: the depth must survive.
    const Bytes png = testpng::write({.width = 23,
                                      .height = 17,
                                      .colour_type = 6,
                                      .depth = 16,
                                      .sample = [](auto x, auto y, unsigned c) {
                                          return static_cast<std::uint16_t>(testpng::mix(x, y, c));
                                      }});
    write_file(dir / "icon.png", text_of(png));
    const RunResult r = run_in(dir, {"--convert-to", "jxl", "icon.png"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[jxl:lossless]"), std::string::npos) << r.out;
    if (!have("/usr/bin/djxl") || !have("/usr/bin/compare"))
        GTEST_SKIP() << "djxl or ImageMagick missing";
    ASSERT_EQ(shell("/usr/bin/djxl '" + (dir / "icon.jxl").string() + "' '" +
                    (dir / "back.png").string() + "'"),
              0);
    // AE counts changed pixels; compare exits 0 only when there is none.
    EXPECT_EQ(shell("/usr/bin/compare -metric AE '" + (dir / "icon.png").string() + "' '" +
                    (dir / "back.png").string() + "' null:"),
              0);
}

TEST(JxlConvert, JpegThatCannotBeRecompressedFailsUnlessLossyWasAsked) {
    TempDir dir;
    write_file(dir / "arith.jpg",
               read_file(fs::path(CRUNCHWELL_FIXTURES) / "jpeg/arithmetic-coded.jpg"));
    RunResult r = run_in(dir, {"--convert-to", "jxl", "arith.jpg"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cannot be recompressed losslessly"), std::string::npos) << r.out;
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"arith.jpg"}));

    r = run_in(dir, {"--convert-to", "jxl", "--convert-quality", "80", "arith.jpg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[jxl:quality 80]"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "arith.jxl"));
}

} // namespace
} // namespace crunchwell::e2e
