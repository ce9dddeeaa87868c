// The report modes, dry runs, file lists and complete output folders, run
// through the built program.
#include <nlohmann/json.hpp>

#include <functional>

#include "e2e_util.h"
#include "support/pty.h"

namespace crunchwell::e2e {
namespace {

// Compares whole runs of the program with each other and with the files they leave behind: report
// styles, dry runs, JSON output, file lists, output folders, conversion quality and the progress
// line. Small helpers build input trees from stored sample images and made-up files, then turn
// output or folders into values that can be compared directly. Plain runs go through pipes, while
// the progress line needs a pseudo-terminal, because it is drawn only there. Runs that share a
// test folder write to separate output folders where one result could disturb the next.
std::string fixture(const std::string& name) {
    return read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli" / name);
}

// One file of each outcome: compressed, left as it is, failed.
void write_mixed_batch(const TempDir& dir) {
    // The sample has to be one the program can make smaller; the tests rely on it being reported
    // as compressed.
    write_file(dir / "in/bloated.png", fixture("bloated.png"));
    write_file(dir / "in/plain.bmp", inert_image(40));
    // The first three bytes are the JPEG signature, so the file looks like a JPEG and fails later,
    // when its content is processed. The space after the last escape also ends it; a hex digit
    // there would be read as part of the escape.
    write_file(dir / "in/broken.jpg", "\xFF\xD8\xFF not really a JPEG");
}

TEST(ReportModes, QuietKeepsFailuresAndTotalsVerboseAddsWhy) {
    TempDir dir;
    write_mixed_batch(dir);
    const RunResult normal = run_in(dir, {"-j", "1", "--out-dir", "out1", "in"});
    const RunResult quiet = run_in(dir, {"-j", "1", "--out-dir", "out2", "--quiet", "in"});
    const RunResult verbose = run_in(dir, {"-j", "1", "--out-dir", "out3", "-v", "in"});
    ASSERT_EQ(normal.status, 1) << normal.err;
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(verbose.status, 1);

    const std::vector<std::string> lines = split_lines(normal.out);
    ASSERT_EQ(lines.size(), 5u) << normal.out;
    const auto line_of = [&](std::string_view start) {
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.starts_with(start); });
        return it == lines.end() ? std::string() : *it;
    };
    const std::string failed = line_of("\u2717 in/broken.jpg");
    const std::string kept = line_of("\u2022 in/plain.bmp");
    const std::string totals = line_of("Total: ");
    ASSERT_FALSE(failed.empty() || kept.empty() || totals.empty()) << normal.out;

    // Only the failure, the blank line and the totals; no folder summary either.
    EXPECT_EQ(quiet.out, failed + "\n\n" + totals + "\n");
    EXPECT_EQ(quiet.err, "error: 1 file(s) could not be processed\n");

    // A file never tried says why in every mode; verbose adds nothing to it.
    EXPECT_TRUE(kept.ends_with("(left as it is: BMP files are not recompressed)")) << kept;
    EXPECT_EQ(split_lines(verbose.out), lines);
    EXPECT_EQ(verbose.err, normal.err);
}

// Every file in a tree with its bytes, links and folders included.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // Keys are relative paths and values are contents, so comparing two maps catches added,
        // removed and rewritten files alike. An empty file has an empty value, which keeps it
        // apart from a folder.
        tree[name] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    }
    return tree;
}

// One way of running the program; the arguments go between the worker count and the input folder.
struct DryRunCase {
    const char* name;
    std::vector<std::string> args;
};

// Makes GoogleTest print the case's name for a parameter in failure output.
void PrintTo(const DryRunCase& c, std::ostream* os) {
    *os << c.name;
}

class DryRun : public testing::TestWithParam<DryRunCase> {};

// A dry run reports what the real run then does, line for line, and leaves
// the tree exactly as it was: no results, folders, history or cache.
TEST_P(DryRun, ReportsTheRealRunAndLeavesTheTreeAlone) {
    TempDir dir;
    write_mixed_batch(dir);
    write_file(dir / "in/sub/photo.jpg", fixture("bloated.jpg"));
    write_file(dir / "in/sub/scan.tif", fixture("bloated.tif"));
    std::vector<std::string> args = {"-j", "1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back("in");

    const auto before = snapshot(dir.path());
    std::vector<std::string> dry_args = args;
    dry_args.insert(dry_args.begin(), "--dry-run");
    const RunResult dry = run_in(dir, dry_args);
    EXPECT_EQ(snapshot(dir.path()), before) << "a dry run changed the tree";

    const RunResult real = run_in(dir, args);
    EXPECT_EQ(dry.status, real.status);
    // The same lines in the same order; only the totals line says it was a dry run.
    std::string dry_out = dry.out;
    const std::string dry_total = "\nTotal (dry run, nothing written): ";
    ASSERT_NE(dry_out.find(dry_total), std::string::npos) << dry_out;
    dry_out.replace(dry_out.find(dry_total), dry_total.size(), "\nTotal: ");
    EXPECT_EQ(dry_out, real.out);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_NE(snapshot(dir.path()), before) << "the real run should have written something";
}

// The cases differ in where a real run writes: beside the inputs, over them, into a nested folder
// that doesn't exist yet, into a mirrored tree, under a new extension, or to a history and a cache
// in folders of their own. The last case would catch a dry run that creates either of those two
// files.
INSTANTIATE_TEST_SUITE_P(
    Cli, DryRun,
    testing::Values(DryRunCase{"suffixed_copy", {}}, DryRunCase{"in_place", {"--in-place"}},
                    DryRunCase{"out_dir", {"--out-dir", "out/deep"}},
                    DryRunCase{"complete_relative_out_dir",
                               {"--out-dir", "out", "--relative", "--copy-unchanged"}},
                    DryRunCase{"convert", {"--convert-to", "webp"}},
                    DryRunCase{"lossy_convert",
                               {"--convert-to", "jpeg", "--convert-quality", "40"}},
                    DryRunCase{"record_and_cache",
                               {"--record", "--history-file", "h/history.txt", "--cache-file",
                                "c/cache.sqlite"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Expects one complete JSON value on each line. A blank line also throws, so the empty line that
// precedes the totals in the plain report must not appear here.
std::vector<nlohmann::json> parse_lines(const std::string& text) {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : split_lines(text)) {
        objects.push_back(nlohmann::json::parse(line)); // throws on anything invalid
    }
    return objects;
}

TEST(JsonReport, OneObjectPerFileWithExactBytesAndATotalsObject) {
    TempDir dir;
    write_mixed_batch(dir);
    // A name a terminal or a naive writer would choke on.
    const std::string odd = "in/quote\"back\\slash\ttab.png";
    write_file(dir / odd, fixture("bloated.png"));
    const RunResult r = run_in(dir, {"--json", "--out-dir", "out", "in"});
    EXPECT_EQ(r.status, 1);
    const std::vector<nlohmann::json> objects = parse_lines(r.out);
    ASSERT_EQ(objects.size(), 5u) << r.out;

    std::map<std::string, nlohmann::json> by_path;
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
        EXPECT_EQ(objects[i]["type"], "file");
        by_path[objects[i]["path"].get<std::string>()] = objects[i];
    }
    const nlohmann::json& compressed = by_path["in/bloated.png"];
    EXPECT_EQ(compressed["status"], "compressed");
    EXPECT_EQ(compressed["kind"], "png");
    EXPECT_EQ(compressed["bytes_before"], fixture("bloated.png").size());
    ASSERT_TRUE(compressed.contains("output")) << compressed;
    EXPECT_EQ(compressed["output"], "out/bloated.png");
    EXPECT_EQ(compressed["bytes_after"], read_file(dir / "out/bloated.png").size());
    EXPECT_LT(compressed["bytes_after"], compressed["bytes_before"]);
    EXPECT_FALSE(compressed.contains("error"));

    const nlohmann::json& kept = by_path["in/plain.bmp"];
    EXPECT_EQ(kept["status"], "skipped");
    EXPECT_EQ(kept["bytes_before"], 40);
    EXPECT_EQ(kept["bytes_after"], 40);
    EXPECT_FALSE(kept.contains("output"));
    EXPECT_EQ(kept["reason"], "bmp_not_recompressed");
    EXPECT_EQ(kept["reason_text"], "BMP files are not recompressed");

    const nlohmann::json& failed = by_path["in/broken.jpg"];
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_TRUE(failed["method"].is_null());
    EXPECT_NE(failed["error"].get<std::string>(), "");
    EXPECT_EQ(failed["error_kind"], "compress");

    // The odd name is shown as every report shows it, and still reads back.
    ASSERT_EQ(by_path.size(), 4u) << r.out;
    const auto odd_entry = std::find_if(by_path.begin(), by_path.end(), [](const auto& e) {
        return e.first.find("quote\"back\\slash") != std::string::npos;
    });
    ASSERT_NE(odd_entry, by_path.end());
    EXPECT_EQ(odd_entry->second["status"], "compressed");
    // `path` is the name exactly, for a script to open; `display` is the report's text.
    EXPECT_EQ(odd_entry->first, odd);
    EXPECT_NE(odd_entry->second["display"], odd);
    EXPECT_NE(odd_entry->second["display"].get<std::string>().find("$'\\t'"), std::string::npos)
        << odd_entry->second;
    EXPECT_FALSE(odd_entry->second.contains("path_bytes"));
    EXPECT_EQ(compressed["display"], "in/bloated.png");

    const nlohmann::json& totals = objects.back();
    EXPECT_EQ(totals["type"], "totals");
    EXPECT_EQ(totals["files"], 4);
    EXPECT_EQ(totals["compressed"], 2);
    EXPECT_EQ(totals["unchanged"], 1);
    EXPECT_EQ(totals["failed"], 1);
    std::uint64_t before = 0, after = 0;
    for (const auto& [path, object] : by_path) {
        before += object["bytes_before"].get<std::uint64_t>();
        after += object["bytes_after"].get<std::uint64_t>();
    }
    EXPECT_EQ(totals["bytes_before"], before);
    EXPECT_EQ(totals["bytes_after"], after);
    EXPECT_EQ(totals["dry_run"], false);
    // Only the program's own messages stay on standard error.
    EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;
}

// A name that is not UTF-8 cannot go into JSON text as it is: its bytes go
// beside it. Inputs refused as duplicates still say what they are.
TEST(JsonReport, NamesThatAreNotUtf8KeepTheirBytesAndRefusedFilesTheirKind) {
    TempDir dir;
    const std::string latin1 = std::string("in/caf\xE9.png");
    write_file(dir / latin1, fixture("bloated.png"));
    write_file(dir / "in/p.bmp", inert_image(40));
    write_file(dir / "in/p.ico", inert_image(60));
    const RunResult r = run_in(dir, {"--json", "--dry-run", "--convert-to", "webp", "in"});
    std::map<std::string, nlohmann::json> by_path;
    for (const nlohmann::json& object : parse_lines(r.out)) {
        if (object["type"] == "file") by_path[object["path"].get<std::string>()] = object;
    }
    const nlohmann::json& odd = by_path["in/caf\uFFFD.png"];
    ASSERT_TRUE(odd.is_object()) << r.out;
    EXPECT_EQ(odd["path_bytes"], "aW4vY2Fm6S5wbmc=") << "base64 of the name's bytes";
    EXPECT_EQ(odd["display"], "'in/caf'$'\\351''.png'");
    EXPECT_EQ(odd["status"], "converted");

    for (const auto& [name, size] : {std::pair{"in/p.bmp", 40}, std::pair{"in/p.ico", 60}}) {
        const nlohmann::json& refused = by_path[name];
        EXPECT_EQ(refused["error_kind"], "duplicate_converted") << r.out;
        EXPECT_EQ(refused["kind"], "bmp") << "inert images are BMP inside";
        EXPECT_EQ(refused["bytes_before"], size);
        EXPECT_EQ(refused["bytes_after"], size);
    }
}

// For cases that need a pipeline. run() connects standard input to /dev/null, so the shell has to
// feed the program. The program's path travels in an environment variable, which the script can
// quote, so spaces in it do no harm. The status is that of the last command in the pipeline.
RunResult run_shell(const TempDir& dir, const std::string& script) {
    RunOptions options;
    options.cwd = dir.path();
    options.program = "/bin/sh";
    options.env = {{"CRUNCHWELL", CRUNCHWELL_BIN}};
    return run({"-c", script}, options);
}

TEST(FileLists, PathsFromAFileOrStandardInputOneALineOrNulSeparated) {
    TempDir dir;
    write_file(dir / "a/one.bmp", inert_image());
    // The line break in this name means a list with one path a line can't hold it; the
    // NUL-separated list below can.
    write_file(dir / "b/two\nlines.bmp", inert_image());
    write_file(dir / "c/three.bmp", inert_image());
    // Covers three things at once: a file, a blank line to be skipped, and a folder to be
    // searched. That gives 2 images, one.bmp and three.bmp, with nothing taken from b.
    write_file(dir / "list.txt", "a/one.bmp\n\nc\n");

    const RunResult lines = run_in(dir, {"-j", "1", "--files-from", "list.txt"});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_NE(lines.out.find("\u2022 a/one.bmp  16 B"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("\u2022 c/three.bmp  16 B"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("in 2 file(s)"), std::string::npos) << lines.out;

    // find -print0 on standard input, with a name that holds a line break;
    // the command-line path comes along too.
    const RunResult nul = run_shell(
        dir, "find b a -type f -print0 | \"$CRUNCHWELL\" --json -0 --files-from - c/three.bmp");
    EXPECT_EQ(nul.status, 0) << nul.err;
    const std::vector<nlohmann::json> objects = parse_lines(nul.out);
    // Two paths come from find and one from the command line, which makes 3 file objects plus the
    // totals. Splitting the name at its line break would change the count.
    ASSERT_EQ(objects.size(), 4u) << nul.out;
    EXPECT_EQ(objects.back()["files"], 3);

    const RunResult missing = run_in(dir, {"--files-from", "absent.txt"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "error: could not read the file list absent.txt: No such file or directory\n");
    // A list that can't be read stops the run before any report, without even a totals line.
    EXPECT_EQ(missing.out, "");
}

// A list that cannot be read stops the run with its reason; it is never
// taken for an empty list, nor for a shorter one.
TEST(FileLists, UnreadableListsAreErrors) {
    TempDir dir;
    write_file(dir / "good.bmp", inert_image());
    fs::create_directory(dir / "folder");
    write_file(dir / "nul.txt", std::string("good.bmp\nc/th\0ree.bmp\n", 23));
    struct Case {
        const char* name;
        std::string script; // run by the shell in the test's folder
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a folder", "\"$CRUNCHWELL\" --files-from folder good.bmp",
         "error: could not read the file list folder: Is a directory\n"},
        {"a file that fails when read", "\"$CRUNCHWELL\" --files-from /proc/self/mem good.bmp",
         "error: could not read the file list /proc/self/mem: Input/output error\n"},
        {"standard input from a folder", "\"$CRUNCHWELL\" --files-from - good.bmp < folder",
         "error: could not read standard input: Is a directory\n"},
        {"standard input closed", "\"$CRUNCHWELL\" --files-from - good.bmp <&-",
         "error: could not read standard input: Bad file descriptor\n"},
        {"a NUL in a list of lines", "\"$CRUNCHWELL\" --files-from nul.txt",
         "error: the file list nul.txt holds a NUL byte (line 2); a NUL-separated list needs "
         "--null\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_shell(dir, c.script);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
    // An empty list that was read is no error; -v says what it held.
    write_file(dir / "empty.txt", "");
    const RunResult quiet = run_in(dir, {"--files-from", "empty.txt", "good.bmp"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const RunResult verbose = run_in(dir, {"-v", "--files-from", "empty.txt", "good.bmp"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.err, "the file list empty.txt is empty\n");
}

TEST(OutDirFolders, RelativeKeepsTheTreeAndCopyUnchangedCompletesIt) {
    TempDir dir;
    // The two logos share a file name, so they collide in a flat output folder and stay apart only
    // when their folders are kept.
    write_file(dir / "site/img/a/logo.png", fixture("bloated.png"));
    write_file(dir / "site/img/b/logo.png", fixture("bloated.png"));
    write_file(dir / "site/plain.bmp", inert_image(30));
    write_file(dir / "extra.bmp", inert_image(20));

    // As before: flat, the twin names refused, unchanged files not copied.
    const RunResult flat = run_in(dir, {"--out-dir", "flat", "site", "extra.bmp"});
    EXPECT_EQ(flat.status, 1);
    // With the twins refused and the BMP files unchanged, nothing is left to write, and so the
    // output folder isn't created either.
    EXPECT_FALSE(fs::exists(dir / "flat"));

    const RunResult full =
        run_in(dir, {"--out-dir", "out", "--relative", "--copy-unchanged", "site", "extra.bmp"});
    EXPECT_EQ(full.status, 0) << full.out << full.err;
    // Paths are kept relative to the argument they were found under: site/img/a/logo.png becomes
    // img/a/logo.png, without site. A file named directly lands at the top.
    EXPECT_EQ(list_tree(dir / "out"),
              (std::vector<std::string>{"extra.bmp", "img", "img/a", "img/a/logo.png", "img/b",
                                        "img/b/logo.png", "plain.bmp"}));
    // Being smaller shows that the logo was compressed, not merely copied over by
    // --copy-unchanged.
    EXPECT_LT(read_file(dir / "out/img/a/logo.png").size(), fixture("bloated.png").size());
    EXPECT_EQ(read_file(dir / "out/plain.bmp"), inert_image(30));
    EXPECT_EQ(read_file(dir / "out/extra.bmp"), inert_image(20));

    // --relative alone: the tree, but only the files that got smaller.
    const RunResult relative = run_in(dir, {"--out-dir", "rel", "--relative", "site"});
    EXPECT_EQ(relative.status, 0);
    EXPECT_EQ(list_tree(dir / "rel"), (std::vector<std::string>{"img", "img/a", "img/a/logo.png",
                                                                "img/b", "img/b/logo.png"}));
}

// A link inside the output folder, to a folder or to a file's place, never
// takes a result elsewhere: the file it would serve fails, the rest go on.
TEST(OutDirFolders, LinksInsideTheOutputFolderAreNotFollowed) {
    TempDir dir;
    write_file(dir / "site/sub/a.png", fixture("bloated.png"));
    write_file(dir / "site/deep/er/c.png", fixture("bloated.png"));
    write_file(dir / "site/b.png", fixture("bloated.png"));
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "out/deep");
    fs::create_directory_symlink("../outside", dir / "out/sub");
    fs::create_directory_symlink("../../outside", dir / "out/deep/er");

    const RunResult r = run_in(dir, {"-j", "1", "--out-dir", "out", "--relative", "site"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string refused = "  error: could not write: a folder inside the output folder is a "
                                "symbolic link; results are never written through one\n";
    EXPECT_NE(r.out.find("\u2717 site/sub/a.png" + refused), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u2717 site/deep/er/c.png" + refused), std::string::npos) << r.out;
    EXPECT_TRUE(list_tree(dir / "outside").empty());
    EXPECT_LT(read_file(dir / "out/b.png").size(), fixture("bloated.png").size());
    EXPECT_TRUE(fs::is_symlink(dir / "out/sub"));
}

TEST(ConvertQuality, LossyTargetsFollowTheQuality) {
    TempDir dir;
    write_file(dir / "photo.png", fixture("bloated.png"));
    // The format name and the file extension are separate because they can differ: converting to
    // jpeg writes photo.jpg.
    struct Target {
        std::string name;
        std::string extension;
        std::function<bool(const std::string&)> looks_right;
    };
    // The checks look at bytes in the file, not at its name. In a WebP file the four bytes at
    // offset 12 name the first chunk, and "VP8 " with a trailing space means lossy data. An AVIF
    // file has its type box name at offset 4, followed by the brand.
    const Target targets[] = {
        {"jpeg", "jpg", [](const std::string& b) { return b.starts_with("\xFF\xD8\xFF"); }},
        {"webp", "webp",
         [](const std::string& b) { return b.starts_with("RIFF") && b.substr(12, 4) == "VP8 "; }},
        {"avif", "avif", [](const std::string& b) { return b.substr(4, 8) == "ftypavif"; }},
    };
    for (const Target& t : targets) {
        std::map<int, std::size_t> sizes;
        for (const int quality : {10, 95}) {
            const RunResult r = run_in(dir, {"--convert-to", t.name, "--convert-quality",
                                             std::to_string(quality), "photo.png"});
            ASSERT_EQ(r.status, 0) << t.name << r.out << r.err;
            EXPECT_NE(r.out.find("(quality " + std::to_string(quality) + ")"), std::string::npos)
                << r.out;
            // Both qualities write to the same path, so each result is read and measured before
            // the next run replaces it.
            const std::string bytes = read_file(dir / ("photo." + t.extension));
            EXPECT_TRUE(t.looks_right(bytes)) << t.name;
            sizes[quality] = bytes.size();
        }
        // Quality 10 must give a smaller file than 95; equal sizes would mean the option had no
        // effect.
        EXPECT_LT(sizes[10], sizes[95]) << t.name << ": the quality was not used";
    }
    // Without the option a WebP conversion stays lossless.
    ASSERT_EQ(run_in(dir, {"--convert-to", "webp", "photo.png"}).status, 0);
    // The loop left a lossy photo.webp here, so a stale file would show "VP8 " and fail; "VP8L"
    // marks lossless data.
    EXPECT_EQ(read_file(dir / "photo.webp").substr(12, 4), "VP8L");
}

// Draws the status line on a terminal; `columns` sets its width.
test::PtyProcess run_on_terminal(const TempDir& dir, const std::vector<std::string>& args) {
    // The program's path goes first, since the list is the child's complete argument vector.
    std::vector<std::string> argv = {CRUNCHWELL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    test::PtyOptions options;
    options.cwd = dir.path();
    return test::PtyProcess(argv, options);
}

TEST(ProgressLine, DrawnOnATerminalClearedBeforeReportLinesAbsentWhenPiped) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
        write_file(dir / ("in/f" + std::to_string(i) + ".png"), fixture("bloated.png"));
    }
    {
        test::PtyProcess terminal = run_on_terminal(dir, {"-j", "1", "--out-dir", "out", "in"});
        ASSERT_TRUE(terminal.started());
        EXPECT_EQ(terminal.finish(), 0);
        const std::string& drawn = terminal.drawn();
        // The terminal turns each "\n" into "\r\n".
        EXPECT_NE(drawn.find("\r\x1b[K0/40 files"), std::string::npos) << drawn;
        // Every report line starts on a line of its own: after a line break
        // or right after the status line was erased.
        const auto starts_alone = [&](std::string_view text) {
            std::size_t count = 0;
            for (std::size_t at = drawn.find(text); at != std::string::npos;
                 at = drawn.find(text, at + 1)) {
                ++count;
                const std::string before = drawn.substr(0, at);
                EXPECT_TRUE(before.ends_with("\n") || before.ends_with("\x1b[K"))
                    << "report line joined to the status line: "
                    << drawn.substr(at > 40 ? at - 40 : 0, 80);
            }
            return count;
        };
        EXPECT_EQ(starts_alone("\u2713 "), 40u);
        EXPECT_EQ(starts_alone("Total: "), 1u);
        // The totals line is the last thing drawn: the status line is gone.
        EXPECT_TRUE(
            drawn.ends_with("in 40 file(s): 40 compressed, 0 left as they are, 0 failed\r\n"))
            << drawn.substr(drawn.size() - 80);
        // While a file is worked on, the status line names it.
        EXPECT_NE(drawn.find("working on f"), std::string::npos) << drawn;
    }
    {
        test::PtyProcess quiet = run_on_terminal(dir, {"-q", "--out-dir", "out2", "in"});
        EXPECT_EQ(quiet.finish(), 0);
        EXPECT_EQ(quiet.drawn().find(" files "), std::string::npos) << quiet.drawn();
    }
    const RunResult piped = run_in(dir, {"--out-dir", "out3", "in"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "in: 40 image(s) found\n");
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
}

} // namespace
} // namespace crunchwell::e2e
