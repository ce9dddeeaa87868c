// What scripts and build tools rely on: one image through standard input and
// output, options that would do nothing refused, a minimum gain, --relative
// for listed files and --convert-to over a mixed folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_util.h"
#include "support/gif_builder.h"

namespace crunchwell::e2e {
namespace {

// The folder comes in as a compile-time path, so a test finds its samples whatever folder it runs
// the program in. Each call reads the file again and returns its bytes, which lets a test both
// write a copy and compare sizes against the original.
std::string fixture(const std::string& name) {
    return read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli" / name);
}

// A shell line with $CRUNCHWELL naming the program, for redirections.
RunResult shell(const TempDir& dir, const std::string& script) {
    // The script is a single argument to sh -c, and the program's path travels in the environment.
    // A script that writes "$CRUNCHWELL" in double quotes therefore works even when that path
    // holds spaces. Relative names and redirections resolve in the test's own folder.
    RunOptions options;
    options.cwd = dir.path();
    options.program = "/bin/sh";
    options.env = {{"CRUNCHWELL", CRUNCHWELL_BIN}};
    return run({"-c", script}, options);
}

TEST(Stream, StandardInputToStandardOutputWithTheReportOnStandardError) {
    TempDir dir;
    write_file(dir / "in.png", fixture("bloated.png"));
    write_file(dir / "in.bmp", inert_image(40));
    // FF D8 FF is how a JPEG begins, so the file has the signature of one but nothing behind it
    // that could be decoded.
    write_file(dir / "bad.jpg", "\xFF\xD8\xFF not really a JPEG");

    const RunResult png = shell(dir, "\"$CRUNCHWELL\" - < in.png > out.png");
    EXPECT_EQ(png.status, 0) << png.err;
    // The program's output goes to out.png, not to the shell's own output captured here. A report
    // line printed to the wrong stream would end up inside the image, where the comparison with
    // in-min.png shows it.
    EXPECT_EQ(png.out, "");
    const std::string out = read_file(dir / "out.png");
    EXPECT_LT(out.size(), fixture("bloated.png").size());
    EXPECT_EQ(out.substr(0, 4), "\x89PNG");
    // The input has no name, so the report shows it as "-". The check stops at the arrow and
    // leaves the compressed size open.
    EXPECT_TRUE(png.err.starts_with("\u2713 -  1 KB \u2192 ")) << png.err;
    // Same bytes as the batch writes for the same file.
    ASSERT_EQ(run_in(dir, {"in.png"}).status, 0);
    EXPECT_EQ(out, read_file(dir / "in-min.png"));
    // An exact listing also shows that no temporary file stays behind. The names are in byte
    // order, where "-" sorts before ".", hence in-min.png ahead of in.bmp.
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{"bad.jpg", "in-min.png", "in.bmp", "in.png", "out.png"}));

    // Nothing smaller: the input itself, so the output is always the image to keep.
    const RunResult kept = shell(dir, "\"$CRUNCHWELL\" - < in.bmp > out.bmp");
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(read_file(dir / "out.bmp"), inert_image(40));
    EXPECT_EQ(kept.err, "\u2022 -  40 B  (left as it is: BMP files are not recompressed)\n");

    // A failure writes nothing and says why.
    const RunResult bad = shell(dir, "\"$CRUNCHWELL\" - < bad.jpg > out.jpg");
    EXPECT_EQ(bad.status, 1);
    // The shell creates out.jpg before the program starts, so the file exists even on failure.
    // What counts is that it stays empty.
    EXPECT_EQ(read_file(dir / "out.jpg"), "");
    EXPECT_TRUE(bad.err.starts_with("\u2717 -  error: ")) << bad.err;

    // --stdout for one named file, a conversion, and -q keeping standard error quiet.
    const RunResult named = shell(dir, "\"$CRUNCHWELL\" -q --stdout in.png | wc -c");
    // A pipeline reports the status of its last command, here wc, so it is the byte count on the
    // next line that ties this step to the program. std::stoul skips leading blanks, which some
    // versions of wc print, and stops at the line break.
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(std::stoul(named.out), out.size());
    EXPECT_EQ(named.err, "");
    const RunResult webp =
        shell(dir, "cat in.png | \"$CRUNCHWELL\" --convert-to webp - > out.webp");
    EXPECT_EQ(webp.status, 0) << webp.err;
    EXPECT_EQ(read_file(dir / "out.webp").substr(0, 4), "RIFF");
    EXPECT_NE(webp.err.find("[convert:webp]"), std::string::npos) << webp.err;
}

// One refused command line. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores. The message leaves out the "error: " prefix and the
// line break, which the test adds.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class StreamRefuses : public ::testing::TestWithParam<Refusal> {};

// Options about files, folders and batches cannot apply to one image on
// standard output; each is refused with a message rather than ignored.
TEST_P(StreamRefuses, WhatCannotApply) {
    TempDir dir;
    write_file(dir / "a.png", fixture("bloated.png"));
    write_file(dir / "b.png", fixture("bloated.png"));
    fs::create_directory(dir / "folder");
    const RunResult r = run_in(dir, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("error: ") + GetParam().message + "\n");
    EXPECT_EQ(r.out, "");
    // The tree must be just what the test put there: the refusal comes before any output, so no
    // folder "o" from --out-dir and no suffixed copy of a.png.
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a.png", "b.png", "folder"}));
}

// Output to the stream is asked for in two ways, with "-" or with --stdout and a file, and the
// cases use both. An option given in its short form is still named by its long one: -n is refused
// as --dry-run.
INSTANTIATE_TEST_SUITE_P(
    Stream, StreamRefuses,
    ::testing::Values(
        Refusal{"in_place",
                {"--in-place", "-"},
                "--in-place does not apply when the result goes to standard output"},
        Refusal{"out_dir",
                {"--out-dir", "o", "-"},
                "--out-dir does not apply when the result goes to standard output"},
        Refusal{"suffix",
                {"--suffix=-s", "--stdout", "a.png"},
                "--suffix does not apply when the result goes to standard output"},
        Refusal{"json",
                {"--json", "-"},
                "--json does not apply when the result goes to standard output"},
        Refusal{"dry_run",
                {"-n", "-"},
                "--dry-run does not apply when the result goes to standard output"},
        Refusal{"two_paths", {"-", "a.png"}, "- (standard input) must be the only path"},
        Refusal{"two_files", {"--stdout", "a.png", "b.png"}, "--stdout takes exactly one file"},
        Refusal{"folder", {"--stdout", "folder"}, "--stdout takes a file, not a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// An option only the lossy pipelines read would silently change nothing.
TEST(Options, QualityOptionsWithoutLossyAreRefused) {
    TempDir dir;
    write_file(dir / "a.jpg", fixture("bloated.jpg"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--jpeg-quality", "60"},
                                                 {"--webp-quality=70"},
                                                 {"--colors", "16"},
                                                 {"--dither", "0.5"},
                                                 {"--jpeg-quality", "82"}}) {
        std::vector<std::string> full = args;
        full.push_back("a.jpg");
        const RunResult r = run_in(dir, full);
        EXPECT_EQ(r.status, 2) << args[0];
        // The message names the option without its value. "--webp-quality=70" is cut at the "=";
        // "--colors" has none, so find returns npos and substr keeps the whole word.
        EXPECT_EQ(r.err, "error: " + args[0].substr(0, args[0].find('=')) + " needs --lossy\n");
        full.insert(full.begin(), "--lossy");
        // Both inserts go to the front, giving -n --lossy, then the option and a.jpg. The dry run
        // matters: a real one could write a result and break the listing check at the end.
        full.insert(full.begin(), "-n");
        EXPECT_EQ(run_in(dir, full).status, 0) << "with --lossy: " << args[0];
    }
    const RunResult convert =
        run_in(dir, {"--convert-to", "webp", "--webp-quality", "60", "a.jpg"});
    EXPECT_EQ(convert.err, "error: --webp-quality needs --lossy (a conversion's quality is set "
                           "by --convert-quality)\n");
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a.jpg"}));
}

TEST(Options, MinGainWritesOnlyResultsThatSaveEnough) {
    TempDir dir;
    const std::string png = fixture("bloated.png");
    write_file(dir / "a.png", png);
    // A dry run tells how small the file gets, so the thresholds below follow the compressor
    // instead of fixed numbers. The output has one JSON object per line, the file's first and the
    // totals after it, so only the text up to the first line break is parsed.
    const std::uint64_t best = [&] {
        const RunResult r = run_in(dir, {"--json", "-n", "a.png"});
        return nlohmann::json::parse(r.out.substr(0, r.out.find('\n')))["bytes_after"]
            .get<std::uint64_t>();
    }();
    const std::uint64_t saved = png.size() - best;
    ASSERT_GT(saved, 100u);
    struct Case {
        std::string gain;
        bool written;
    };
    const double percent = 100.0 * static_cast<double>(saved) / static_cast<double>(png.size());
    // The limit is inclusive: a gain equal to the saving is written, one byte more is not. The
    // percentages step by 0.01 because they are rounded to two decimals. With 43.217, the cases
    // become 43.21% and 43.23%, still on either side of the true value.
    for (const Case& c : {Case{std::to_string(saved), true}, Case{std::to_string(saved + 1), false},
                          Case{fmt::format("{:.2f}%", percent - 0.01), true},
                          Case{fmt::format("{:.2f}%", percent + 0.01), false}, Case{"100%", false},
                          Case{"1", true}}) {
        const RunResult r = run_in(dir, {"--min-gain", c.gain, "a.png"});
        EXPECT_EQ(r.status, 0) << c.gain << r.err;
        EXPECT_EQ(fs::exists(dir / "a-min.png"), c.written) << c.gain << "\n" << r.out;
        if (!c.written) {
            EXPECT_NE(r.out.find("(left as it is: saves less than --min-gain)"), std::string::npos)
                << r.out;
        }
        // Without this, a result from one case would still be there when the next expects none.
        // Removing a file that does not exist is no error, so the unwritten cases pass through
        // here too.
        fs::remove(dir / "a-min.png");
    }
    // Zero, more than 100%, a third decimal, a sign, a unit, a missing number and an exponent are
    // all refused. The value is attached with "=" so that -5 is read as the value and not as
    // another option.
    for (const char* bad : {"0", "0%", "101%", "1.234%", "-5", "5KB", "%", "1e3"}) {
        const RunResult r = run_in(dir, {"--min-gain=" + std::string(bad), "a.png"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--min-gain must be"), std::string::npos) << bad << ": " << r.err;
    }
}

// find -print0 | crunchwell -0 --files-from - --out-dir D --relative: every
// index.png gets its own place instead of all but one failing.
TEST(Relative, ListedAndNamedFilesKeepTheirFoldersBelowTheCurrentOne) {
    TempDir dir;
    for (const char* name : {"site/a/index.png", "site/b/index.png", "site/index.png"}) {
        write_file(dir / name, fixture("bloated.png"));
    }
    const RunResult listed = shell(
        dir, "find site -name '*.png' -print0 | \"$CRUNCHWELL\" -0 --files-from - --out-dir D "
             "--relative");
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    // Listed files count from the current folder, so "site" stays part of each result's path.
    for (const char* name : {"D/site/a/index.png", "D/site/b/index.png", "D/site/index.png"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name << "\n" << listed.out;
    }
    // Named with ./ or by an absolute path inside the current folder alike;
    // a folder argument still counts from itself.
    const RunResult named = run_in(dir, {"--out-dir", "E", "--relative", "./site/a/index.png",
                                         (dir / "site/b/index.png").string(), "site"});
    // The files the walk of site finds again are taken once, as named.
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_TRUE(fs::exists(dir / "E/site/a/index.png")) << named.out;
    EXPECT_TRUE(fs::exists(dir / "E/site/b/index.png")) << named.out;
    // This file is reached only through the folder argument, so its place counts from site:
    // site/index.png becomes E/index.png, where the listed run above gave D/site/index.png.
    EXPECT_TRUE(fs::exists(dir / "E/index.png")) << named.out;

    // Outside the current folder there is no place for it: the run is refused.
    TempDir other;
    write_file(other / "x.png", fixture("bloated.png"));
    const RunResult outside =
        run_in(dir, {"--out-dir", "F", "--relative", (other / "x.png").string()});
    EXPECT_EQ(outside.status, 2);
    EXPECT_NE(outside.err.find("is outside the current folder"), std::string::npos) << outside.err;
    // The refusal comes before the output folder is made.
    EXPECT_FALSE(fs::exists(dir / "F"));
    RunOptions inside;
    // The program now runs inside site, so ../site/index.png names a file that does lie in the
    // current folder, but by way of its parent. That form is refused as well.
    inside.cwd = dir / "site";
    const RunResult above = run({"--out-dir", "G", "--relative", "../site/index.png"}, inside);
    EXPECT_EQ(above.status, 2) << above.err;
}

// Under --convert-to, a folder's files that are already in the target format
// or cannot be converted are left as they are; the same files named
// themselves still fail.
TEST(ConvertMixedFolder, FoundFilesThatNeedNoConversionAreSkippedNotFailed) {
    TempDir dir;
    write_file(dir / "tree/photo.jpg", fixture("bloated.jpg"));
    write_file(dir / "tree/logo.png", fixture("bloated.png"));
    write_file(dir / "tree/icon.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
    // Two colours, black and white, as red, green and blue bytes. The frames below hold indexes
    // into this table, and the second frame swaps the two colours of the first, which makes the
    // file a real animation.
    const testing::GifBuilder::Bytes table = {0, 0, 0, 255, 255, 255};
    const auto frame = testing::GifBuilder::Bytes{0, 1, 1, 0};
    const auto gif = testing::GifBuilder()
                         .header(2, 2, table)
                         .loop(0)
                         .control(0, 10)
                         .image(0, 0, 2, 2, frame, 2)
                         .control(0, 10)
                         .image(0, 0, 2, 2, {1, 0, 0, 1}, 2)
                         .trailer()
                         .bytes();
    // Built from a range because the bytes include zeros, at which a C string would end.
    write_file(dir / "tree/anim.gif", std::string(gif.begin(), gif.end()));

    const RunResult r = run_in(dir, {"--json", "--convert-to", "png", "tree"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, nlohmann::json> by_path;
    for (const std::string& line : split_lines(r.out)) {
        const nlohmann::json object = nlohmann::json::parse(line);
        if (object["type"] == "file") by_path[object["path"].get<std::string>()] = object;
    }
    // A path absent from the report gives a null object here, so the comparison fails with a
    // message instead of throwing.
    EXPECT_EQ(by_path["tree/photo.jpg"]["status"], "converted");
    for (const auto& [path, reason] : {std::pair{"tree/logo.png", "already_target_format"},
                                       std::pair{"tree/icon.svg", "not_convertible"},
                                       std::pair{"tree/anim.gif", "animation_not_converted"}}) {
        EXPECT_EQ(by_path[path]["status"], "skipped") << path << ": " << by_path[path];
        EXPECT_EQ(by_path[path]["reason"], reason) << path;
    }
    // photo.png is the only new file; the conversion keeps the base name and adds no suffix.
    EXPECT_EQ(list_tree(dir / "tree"), (std::vector<std::string>{"anim.gif", "icon.svg", "logo.png",
                                                                 "photo.jpg", "photo.png"}));

    // Each file gets a run of its own, since one failure is enough to give a whole run status 1
    // and would hide a file that passed.
    for (const char* named : {"tree/icon.svg", "tree/anim.gif", "tree/logo.png"}) {
        const RunResult alone = run_in(dir, {"--convert-to", "png", named});
        EXPECT_EQ(alone.status, 1) << named << ": " << alone.out;
    }
}

} // namespace
} // namespace crunchwell::e2e
