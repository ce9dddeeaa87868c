// Which files a batch picks up from its arguments, and in what order.
#include "e2e_util.h"

#include <sys/stat.h>

namespace crunchwell::e2e {
namespace {

// The paths of the report lines in the order printed. With one worker that
// is the order discovery produced.
std::vector<std::string> reported_paths(const std::string& out) {
    std::vector<std::string> paths;
    for (const std::string& line : split_lines(out)) {
        // The marks for a file left as it is, one processed and one failed. Lines with none of
        // them, such as the blank line and the totals, are passed over.
        for (std::string_view mark : {"\u2022 ", "\u2713 ", "\u2717 "}) {
            if (line.starts_with(mark)) {
                const std::string rest = line.substr(mark.size());
                // The path ends at the first double space: "a.png  2 KB  (left as it is" gives
                // "a.png". A path holding two spaces itself would be cut short; the test with such
                // a name further down matches whole lines instead.
                paths.push_back(rest.substr(0, rest.find("  ")));
            }
        }
    }
    return paths;
}

// One worker, so that report lines come in input order.
RunResult run_one_worker(const TempDir& dir, std::vector<std::string> args) {
    // Put in front so that the caller's arguments keep their order, which is what many of the
    // tests are about. The vector is taken by value, so a table row passed in stays unchanged.
    args.insert(args.begin(), {"-j", "1"});
    return run_in(dir, args);
}

struct WalkCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> files; // a trailing "/" makes an empty folder
    std::vector<std::string> args;
    // In the order of the report, not just as a set.
    std::vector<std::string> found;
    // The whole of standard error when files are found, but only its beginning when none are.
    std::string err;
};

// GoogleTest finds this by argument lookup and prints the case by name in its messages in place of
// a dump of the object's bytes.
void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, FindsAndSkips) {
    const WalkCase& c = GetParam();
    TempDir dir;
    for (const std::string& file : c.files) {
        // fs::create_directories makes the folder itself; write_file would create only its parents
        // and then try to open the folder as a file.
        if (file.ends_with('/')) {
            fs::create_directories(dir / file);
        } else {
            // The content is BMP under each name, so a file called e.svg or d.jxl is reported as
            // left alone. The cases can then expect status 0 and depend on names alone.
            write_file(dir / file, inert_image());
        }
    }
    const RunResult r = run_one_worker(dir, c.args);
    EXPECT_EQ(reported_paths(r.out), c.found);
    // Finding nothing is an error of the whole run, with status 1, even though the folder named
    // exists.
    if (c.found.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// The first three names count as copies: the suffix at the end, alone or followed by a number
// (-min1, -min12). The others do not: the match heeds case, and neither "-1" nor "i" after the
// suffix is a bare number.
const std::vector<std::string> suffix_files = {"p/photo-min.jpg",   "p/photo-min1.jpg",
                                               "p/photo-min12.png", "p/photo-MIN.jpg",
                                               "p/photo-min-1.jpg", "p/photo-mini.jpg"};
// The same six names in the byte order a walk gives: 'M' sorts below 'm', and after "-min" come
// '-', '.', '1' and 'i' in that order.
const std::vector<std::string> all_suffix_files = {"p/photo-MIN.jpg",   "p/photo-min-1.jpg",
                                                   "p/photo-min.jpg",   "p/photo-min1.jpg",
                                                   "p/photo-min12.png", "p/photo-mini.jpg"};

// Entries are sorted by byte and a folder is entered at its own place, so B.png precedes a.png,
// and all of b/ comes between a.png and c.png. Hidden names and suffixed copies are passed over
// only in a walk; naming one as an argument takes it. With -ver2 as the suffix, a-ver23 is read as
// that suffix plus the number 3. The --out-dir folder is recognised by where it leads, not by its
// spelling. A repeated argument is dropped silently when the text is equal, but with a note when
// another spelling leads to the same file.
INSTANTIATE_TEST_SUITE_P(
    Discovery, Walk,
    testing::Values(
        WalkCase{"depth_first_in_byte_order",
                 {"p/a.png", "p/b/x.png", "p/c.png", "p/B.png", "p/b/A/y.gif"},
                 {"p"},
                 {"p/B.png", "p/a.png", "p/b/A/y.gif", "p/b/x.png", "p/c.png"},
                 "p: 5 image(s) found\n"},
        WalkCase{"extensions_ignore_case",
                 {"p/PHOTO.JPG", "p/photo.Jpe", "p/photo.jpg.bak", "p/photo.JPEG2", "p/png",
                  "p/a.tiff", "p/b.TIF", "p/c.avif", "p/d.jxl", "p/e.svg", "p/f.webp", "p/g.gif",
                  "p/h.ico", "p/i.bmp", "p/j.jpeg", "p/k.txt", "p/l.", "p/.png"},
                 {"p"},
                 {"p/PHOTO.JPG", "p/a.tiff", "p/b.TIF", "p/c.avif", "p/d.jxl", "p/e.svg",
                  "p/f.webp", "p/g.gif", "p/h.ico", "p/i.bmp", "p/j.jpeg", "p/photo.Jpe"},
                 "p: 12 image(s) found\n"},
        WalkCase{"hidden_names",
                 {"p/.git/a.png", "p/.cache/x.png", "p/.hidden.png", "p/ok.png"},
                 {"p", "p/.hidden.png"},
                 {"p/ok.png", "p/.hidden.png"},
                 "p: 1 image(s) found\n"},
        WalkCase{"suffixed_copies_skipped",
                 suffix_files,
                 {"p"},
                 {"p/photo-MIN.jpg", "p/photo-min-1.jpg", "p/photo-mini.jpg"},
                 "p: 3 image(s) found (3 already ending in -min skipped)\n"},
        WalkCase{"suffix_kept_in_place",
                 suffix_files,
                 {"--in-place", "p"},
                 all_suffix_files,
                 "p: 6 image(s) found\n"},
        WalkCase{"suffix_kept_with_out_dir",
                 suffix_files,
                 {"--out-dir", "elsewhere", "p"},
                 all_suffix_files,
                 "p: 6 image(s) found\n"},
        WalkCase{"empty_suffix_skips_nothing",
                 suffix_files,
                 {"--suffix=", "p"},
                 all_suffix_files,
                 "p: 6 image(s) found\n"},
        WalkCase{"suffix_ending_in_digits",
                 {"p/a-ver2.png", "p/a-ver23.png", "p/a-ver.png"},
                 {"--suffix=-ver2", "p"},
                 {"p/a-ver.png"},
                 "p: 1 image(s) found (2 already ending in -ver2 skipped)\n"},
        WalkCase{"suffix_rule_spares_file_arguments",
                 {"p/a-min.png"},
                 {"p/a-min.png"},
                 {"p/a-min.png"},
                 ""},
        WalkCase{"out_dir_inside_the_walk",
                 {"photos/a.png", "photos/out/b.png"},
                 {"--out-dir", "photos/out", "photos"},
                 {"photos/a.png"},
                 "photos: 1 image(s) found (the --out-dir folder skipped)\n"},
        WalkCase{"out_dir_met_through_another_spelling",
                 {"photos/a.png", "photos/out/b.png"},
                 {"--out-dir", "./photos/../photos/out/", "photos"},
                 {"photos/a.png"},
                 "photos: 1 image(s) found (the --out-dir folder skipped)\n"},
        WalkCase{"out_dir_not_there_yet",
                 {"photos/a.png", "photos/b/c.png"},
                 {"--out-dir", "photos/out", "photos"},
                 {"photos/a.png", "photos/b/c.png"},
                 "photos: 2 image(s) found\n"},
        WalkCase{"out_dir_given_as_argument",
                 {"photos/a.png", "photos/out/b.png"},
                 {"--out-dir", "photos/out", "photos/out"},
                 {"photos/out/b.png"},
                 "photos/out: 1 image(s) found\n"},
        WalkCase{"empty_folder_still_reported",
                 {"empty/"},
                 {"empty"},
                 {},
                 "empty: 0 image(s) found\nerror: no images to process"},
        WalkCase{"same_text_once",
                 {"d/a.png", "d/b.png"},
                 {"d/a.png", "d", "d/a.png"},
                 {"d/a.png", "d/b.png"},
                 "d: 2 image(s) found\n"},
        WalkCase{"same_file_by_another_spelling",
                 {"d/a.png", "d/b.png"},
                 {"d/a.png", "d", "./d/a.png"},
                 {"d/a.png", "d/b.png"},
                 "d: 2 image(s) found\n./d/a.png: already listed as d/a.png; skipped\n"},
        WalkCase{"overlapping_folders",
                 {"d/a.png", "d/sub/b.png", "d/sub/c.png"},
                 {"d", "./d/sub", "./d/sub/../a.png"},
                 {"d/a.png", "d/sub/b.png", "d/sub/c.png"},
                 "d: 3 image(s) found\n./d/sub: 2 image(s) found (2 already listed "
                 "skipped)\n./d/sub/../a.png: already listed as d/a.png; skipped\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, LinksFollowedOnlyWhenGiven) {
    TempDir dir;
    write_file(dir / "real/a.png", inert_image());
    write_file(dir / "other/b.png", inert_image());
    // These two links lie inside the walked folder and must be passed over, though one leads to a
    // folder with an image and the other is named like one.
    fs::create_directory_symlink(dir / "other", dir / "real/linked-folder");
    fs::create_symlink(dir / "other/b.png", dir / "real/linked-file.png");
    fs::create_directory_symlink(dir / "real", dir / "via-link");

    // The folder link is followed because it is an argument, and its files are reported under the
    // link's name, not under real/. The file link is skipped by the walk but taken as the second
    // argument.
    const RunResult r = run_one_worker(dir, {"via-link", "real/linked-file.png"});
    EXPECT_EQ(reported_paths(r.out),
              (std::vector<std::string>{"via-link/a.png", "real/linked-file.png"}));
    // The links passed over leave no note, unlike suffixed copies or files already listed.
    EXPECT_EQ(r.err, "via-link: 1 image(s) found\n");
    EXPECT_EQ(r.status, 0);
}

// Only regular files are taken from a walk: reading a pipe named like an
// image would wait forever.
TEST(Discovery, SpecialFilesSkipped) {
    TempDir dir;
    write_file(dir / "p/a.png", inert_image());
    // Opening a pipe for reading blocks until something opens it for writing, and nothing here
    // does. Since run waits for the program to end, a walk that took the pipe would show as a hang
    // rather than a failed check.
    ASSERT_EQ(::mkfifo((dir / "p/pipe.png").c_str(), 0600), 0);
    const RunResult r = run_one_worker(dir, {"p"});
    EXPECT_EQ(reported_paths(r.out), (std::vector<std::string>{"p/a.png"}));
    EXPECT_EQ(r.err, "p: 1 image(s) found\n");
}

// A name that is not UTF-8 is a name like any other: its copy is named from
// its own bytes (two such files never share one, and no file of some made-up
// name is replaced), a command-line argument is opened the same way, and the
// report prints each one differently, escaped as a shell would read it back.
TEST(Discovery, NamesThatAreNotUtf8KeepTheirOwnBytes) {
    TempDir dir;
    // A PNG that really shrinks is needed here, because no copy is written for a file left as it
    // is.
    const std::string png = read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli/bloated.png");
    write_file(dir / "p/a\xff.png", png);
    write_file(dir / "p/a\xfe.png", png);
    // Ends in the default suffix, so the walk skips it as a source; its text must still be there
    // after the run.
    write_file(dir / "p/salida-min.png", "someone else's file");
    write_file(dir / "q/b\xe9.png", png);
    const RunResult r = run_one_worker(dir, {"p", "q/b\xe9.png"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Bytes are shown in octal: 0xfe is 376, 0xff is 377 and 0xe9 is 351. The quoted pieces stand
    // side by side, so a shell joins them into one word.
    EXPECT_EQ(reported_paths(r.out),
              (std::vector<std::string>{"'p/a'$'\\376''.png'", "'p/a'$'\\377''.png'",
                                        "'q/b'$'\\351''.png'"}));
    for (const char* copy : {"p/a\xfe-min.png", "p/a\xff-min.png", "q/b\xe9-min.png"})
        EXPECT_LT(read_file(dir / copy).size(), png.size()) << copy;
    EXPECT_EQ(read_file(dir / "p/salida-min.png"), "someone else's file");
    // Two sources, their two copies and salida-min.png make five; a sixth entry would be a copy
    // under some altered name.
    EXPECT_EQ(list_tree(dir / "p").size(), 5u) << testing::PrintToString(list_tree(dir / "p"));

    // The copies are known for what they are when the folder is walked again.
    const RunResult again = run_one_worker(dir, {"p"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    // The three skipped are the two copies from the first run and salida-min.png, which is judged
    // by its name alone.
    EXPECT_EQ(again.err, "p: 2 image(s) found (3 already ending in -min skipped)\n");
}

// One file under several names (a link, a hard link) is processed once, by
// whichever name comes first; in place that is what keeps two workers from
// replacing one file at the same time.
TEST(Discovery, SameFileUnderSeveralNamesProcessedOnce) {
    TempDir dir;
    write_file(dir / "p/b.png", read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli/bloated.png"));
    // The target is relative to the folder of the link, so it leads to p/b.png.
    fs::create_symlink("b.png", dir / "p/link.png");
    fs::create_directories(dir / "q");
    // A hard link is a regular file with no target to resolve, so comparing resolved paths would
    // not reveal it; the identity of the file itself has to be compared.
    fs::create_hard_link(dir / "p/b.png", dir / "q/hard.png");
    const RunResult r =
        run_one_worker(dir, {"--out-dir", "out", "p/b.png", "./p/b.png", "p/link.png", "q"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(reported_paths(r.out), std::vector<std::string>{"p/b.png"});
    // Files already listed are included in the count found, so the folder says 1 found and 1
    // skipped. Suffixed copies are left out of that count: six files with three copies give "3
    // image(s) found".
    EXPECT_EQ(r.err, "./p/b.png: already listed as p/b.png; skipped\n"
                     "p/link.png: already listed as p/b.png; skipped\n"
                     "q: 1 image(s) found (1 already listed skipped)\n");
    EXPECT_NE(r.out.find("in 1 file(s)"), std::string::npos) << r.out;
}

// Names are opened by their real bytes, whatever they hold; the report shows
// them quoted, one line per file.
TEST(Discovery, HostileNamesOpenedByTheirBytesAndPrintedQuoted) {
    struct Case {
        // The raw name as created on disk; the other field is its whole path as the report must
        // print it.
        std::string name;
        std::string shown;
    };
    // The two Unicode cases are valid UTF-8 but are escaped all the same, since they change the
    // direction or the line of the text: U+202E is the bytes 342 200 256 in octal. Control
    // characters with a short escape use it (\a, \n), while 0x1b becomes \033. The last name holds
    // a line break and then text shaped like a report line; its check mark and arrow are printable
    // and stay as they are.
    const std::vector<Case> cases = {
        {"bad\xff.png", "'p/bad'$'\\377''.png'"},
        {"rtl\u202Egnp.exe.png", "'p/rtl'$'\\342\\200\\256''gnp.exe.png'"},
        {"para\u2029graph.png", "'p/para'$'\\342\\200\\251''graph.png'"},
        {"t\x1b]0;owned\a.png", "'p/t'$'\\033'']0;owned'$'\\a''.png'"},
        {"n.png\n\u2713 fake.jpg  9 MB \u2192 1 KB.png",
         "'p/n.png'$'\\n''\u2713 fake.jpg  9 MB \u2192 1 KB.png'"},
    };
    TempDir dir;
    const std::string png = read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli/bloated.png");
    for (const auto& c : cases) write_file(dir / "p" / c.name, png);
    // With an output folder the results keep the names of their sources, so each can be read back
    // below under its raw name.
    const RunResult r = run_one_worker(dir, {"--out-dir", "out", "p"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = split_lines(r.out);
    // 5 + 2 = 7 lines. A line break printed raw from the last name would add an eighth.
    ASSERT_EQ(lines.size(), cases.size() + 2) << r.out; // a line each, a blank, the totals
    for (const auto& c : cases) {
        // Exactly one line must begin with the quoted path and the two spaces that end it, so a
        // name that is cut off or printed twice fails.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with("\u2713 " + c.shown + "  ");
                                }),
                  1)
            << c.shown << "\n"
            << r.out;
        EXPECT_LT(read_file(dir / "out" / c.name).size(), png.size()) << c.shown;
    }
    // Checked over the entire output, so the raw bytes may not slip out in any other line either.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\a'), std::string::npos);
}

// A missing file argument is still taken and then fails on reading, without
// stopping the others.
TEST(Discovery, MissingFileArgumentFailsAlone) {
    TempDir dir;
    // 2048 bytes, so that the report shows an even 2 KB.
    write_file(dir / "a.png", inert_image(2048));
    // The missing file comes first, so the report line of a.png proves that the run went on after
    // the failure.
    const RunResult r = run_one_worker(dir, {"gone.png", "a.png"});
    EXPECT_EQ(r.status, 1);
    // The failed file counts among the 2 files (0 + 1 + 1) but adds nothing to the sizes: both
    // totals are the 2 KB of a.png.
    EXPECT_EQ(r.out, "\u2717 gone.png  error: could not read: No such file or directory\n"
                     "\u2022 a.png  2 KB  (left as it is: BMP files are not recompressed)\n"
                     "\nTotal: 2 KB \u2192 2 KB  (0%) in 2 file(s): 0 compressed, 1 left as they "
                     "are, 1 failed\n");
    // The complete text: no folder was walked, so there is no line saying how many images were
    // found.
    EXPECT_EQ(r.err, "error: 1 file(s) could not be processed\n");
}

} // namespace
} // namespace crunchwell::e2e
