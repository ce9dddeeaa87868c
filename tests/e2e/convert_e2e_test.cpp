// --convert-to through the built program: names of the results, what is
// refused, the report lines and what is left on disk.
#include "e2e_util.h"

#include <regex>

#include <sys/stat.h>

#include "codecs/gif.h"
#include "codecs/spng.h"
#include "codecs/webp.h"

namespace crunchwell::e2e {
namespace {

// The file helpers carry contents as std::string while the codecs take and return Bytes, so the
// tests cross over through this and its inverse below. Both copy a whole range, so zero bytes
// inside an image survive.
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A small picture whose left half is half transparent.
RgbaImage picture() {
    RgbaImage image{12, 8, Bytes(12 * 8 * 4)};
    // 96 is 12 * 8 pixels. Red reaches 190 and blue falls to 155, so neither cast wraps, and red
    // differs in each pixel, which makes a moved or swapped pixel visible.
    for (std::size_t i = 0; i < 96; ++i) {
        std::uint8_t* p = &image.pixels[i * 4];
        p[0] = static_cast<std::uint8_t>(i * 2);
        p[1] = 90;
        p[2] = static_cast<std::uint8_t>(250 - i);
        // i % 12 is the column: pixel 13 is row 1, column 1, and gets 128. No alpha is 0, where an
        // encoder might discard the colour, so results can be compared exactly.
        p[3] = i % 12 < 6 ? 128 : 255;
    }
    return image;
}

std::string picture_png() {
    // Encoded anew on each call. The last test compares a file on disk with a second call, so it
    // relies on equal input giving equal bytes.
    return text_of(spng::encode_rgba8(picture()).value());
}

TEST(Convert, EachSourceIsWrittenBesideItselfInTheTargetFormat) {
    TempDir dir;
    write_file(dir / "pics/photo.png", picture_png());
    write_file(dir / "pics/shot.jpeg",
               read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli/bloated.jpg"));
    // The SVG lies in the walked folder and is also named as an argument. The last check expects
    // one failure, so a file reached both ways must not count twice.
    write_file(dir / "pics/drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    const RunResult r =
        run_in(dir, {"-j", "1", "--convert-to", "WEBP", "pics", "pics/drawing.svg"});

    // Status 1 comes from the refused SVG alone; the listing below shows that the other two were
    // still converted.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(list_tree(dir / "pics"),
              (std::vector<std::string>{"drawing.svg", "photo.png", "photo.webp", "shot.jpeg",
                                        "shot.webp"}));
    EXPECT_NE(r.out.find("\u2717 pics/drawing.svg  error: conversion source not supported: Svg\n"),
              std::string::npos)
        << r.out;
    for (const char* name : {"photo", "shot"}) {
        // The source extension is left open because it differs (png, jpeg), and the percentage may
        // carry a minus because a conversion may shrink or grow the file.
        const std::regex line(std::string("\u2713 pics/") + name +
                              "\\.[a-z]+  [0-9.]+ (B|KB) \u2192 [0-9.]+ (B|KB)  \\(-?[0-9]+%\\)  "
                              "\\[convert:webp\\]\n");
        EXPECT_TRUE(std::regex_search(r.out, line)) << name << "\n" << r.out;
    }
    const auto webp = webp_decode_rgba(bytes_of(read_file(dir / "pics/photo.webp")));
    ASSERT_TRUE(webp);
    // Exact equality holds only if the PNG source went through lossless WebP. The result of the
    // JPEG is checked for its name and report line only.
    EXPECT_EQ(webp->pixels, picture().pixels) << "alpha and colour kept";
    EXPECT_TRUE(r.err.ends_with("error: 1 file(s) could not be processed\n")) << r.err;
}

TEST(Convert, FixedSettingsIgnoreTheCompressionOptions) {
    TempDir dir;
    write_file(dir / "a.png", picture_png());
    ASSERT_EQ(run_in(dir, {"--convert-to", "jpg", "a.png"}).status, 0);
    // Read before the second run, which writes to the same a.jpg: "jpg" and "jpeg" name one target
    // with one extension.
    const std::string plain = read_file(dir / "a.jpg");
    const RunResult r = run_in(dir, {"--convert-to", "jpeg", "--lossy", "--jpeg-quality", "5",
                                     "--metadata", "keep-all", "a.png"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "a.jpg"), plain);
    // Neither a.jpeg nor a numbered a1.jpg appears, so the second run used the first one's name.
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a.jpg", "a.png"}));
}

TEST(Convert, KeepBothLeavesAnUnrelatedFileOfTheConvertedName) {
    // photo.webp belongs to someone else; photo1.webp is taken too. Only the
    // default replaces it, as before.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* result;
        // In the order of list_tree, which sorts by bytes: photo.webp comes before photo1.webp
        // because '.' sorts below '1'.
        std::vector<std::string> tree;
    };
    // With keep-both the number goes up until a name is free: photo.webp and photo1.webp are
    // taken, so the result is photo2.webp.
    const std::vector<Case> cases = {
        {"keep-both",
         {"--on-collision", "keep-both"},
         "photo2.webp",
         {"photo.png", "photo.webp", "photo1.webp", "photo2.webp"}},
        {"default", {}, "photo.webp", {"photo.png", "photo.webp", "photo1.webp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "photo.png", picture_png());
        write_file(dir / "photo.webp", "someone else's picture");
        write_file(dir / "photo1.webp", "and another one");
        std::vector<std::string> args = {"--convert-to", "webp"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("photo.png");
        const RunResult r = run_in(dir, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(list_tree(dir.path()), c.tree);
        const auto webp = webp_decode_rgba(bytes_of(read_file(dir / c.result)));
        ASSERT_TRUE(webp) << c.result;
        EXPECT_EQ(webp->pixels, picture().pixels);
        // In the default case photo.webp is the result itself, so its old text is gone. The
        // std::string makes this a comparison of text and not of pointers.
        if (std::string(c.result) != "photo.webp") {
            EXPECT_EQ(read_file(dir / "photo.webp"), "someone else's picture");
        }
        EXPECT_EQ(read_file(dir / "photo1.webp"), "and another one");
    }
}

TEST(Convert, LargerResultIsWrittenWithTheSourceDates) {
    TempDir dir;
    write_file(dir / "a.png", picture_png());
    // The first entry is the access time and the second the modification time. They differ, so a
    // result given the wrong one fails the check at the end.
    struct timespec times[2] = {{1'400'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.png").c_str(), times, 0), 0);
    const RunResult r = run_in(dir, {"--convert-to", "bmp", "a.png"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto written = fs::file_size(dir / "a.bmp");
    // A 14-byte file header, a 108-byte info header and four bytes for each pixel: 14 + 108 + 384
    // = 506. That is below 1 KB, so the report line can be matched in plain bytes.
    EXPECT_EQ(written, 14u + 108u + 12u * 8u * 4u);
    // The report shows the growth.
    const std::regex line("\u2713 a\\.png  [0-9]+ B \u2192 " + std::to_string(written) +
                          " B  \\([1-9][0-9]*%\\)  \\[convert:bmp\\]\n.*");
    EXPECT_TRUE(std::regex_search(r.out, line)) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
}

// Names ending in the copy suffix are skipped only when compressing: a
// conversion writes no such copies, and the suffix given does not name its results.
TEST(Convert, TakesFilesEndingInTheSuffixAndNamesResultsWithoutIt) {
    TempDir dir;
    write_file(dir / "pics/photo-min.png", picture_png());
    write_file(dir / "pics/shot-small.png", picture_png());
    // One source ends in -min, the other in the suffix given here. The value is joined with '='
    // because it starts with a dash.
    const RunResult r = run_in(dir, {"-j", "1", "--convert-to", "webp", "--suffix=-small", "pics"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole text is compared, so a note about skipped files would fail the test too.
    EXPECT_EQ(r.err, "pics: 2 image(s) found\n");
    EXPECT_EQ(list_tree(dir / "pics"),
              (std::vector<std::string>{"photo-min.png", "photo-min.webp", "shot-small.png",
                                        "shot-small.webp"}));
}

TEST(Convert, SourcesSharingAnOutputNameAreRefused) {
    TempDir dir;
    write_file(dir / "photo.png", picture_png());
    const Bytes gif =
        gif::encode_indexed_gif(2, 1, Bytes{0, 0, 0, 255, 255, 255}, Bytes{0, 1}).value();
    write_file(dir / "photo.gif", text_of(gif));
    write_file(dir / "other.png", picture_png());
    const RunResult r =
        run_in(dir, {"-j", "1", "--convert-to", "webp", "photo.png", "photo.gif", "other.png"});
    EXPECT_EQ(r.status, 1);
    const std::string refused = "error: duplicate output filename in --convert-to; refusing to "
                                "overwrite (another input converts to the same name)\n";
    // Both sources are refused, not just the later one, so the outcome does not hang on their
    // order. other.png is still converted.
    EXPECT_NE(r.out.find("\u2717 photo.png  " + refused), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u2717 photo.gif  " + refused), std::string::npos) << r.out;
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{"other.png", "other.webp", "photo.gif", "photo.png"}));
}

TEST(Convert, SameFormatUnderTheSameNameIsRefused) {
    TempDir dir;
    write_file(dir / "photo.png", picture_png());
    const RunResult r = run_in(dir, {"--convert-to", "png", "photo.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\u2717 photo.png  error: conversion would overwrite the source file; "
                         "choose a different target format\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"photo.png"});
    // The advice given works.
    const RunResult advised = run_in(dir, {"--convert-to", "webp", "photo.png"});
    EXPECT_EQ(advised.status, 0) << advised.out;
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"photo.png", "photo.webp"}));
    // The source must be unchanged after the refused run and the successful one.
    EXPECT_EQ(read_file(dir / "photo.png"), picture_png());
}

} // namespace
} // namespace crunchwell::e2e
