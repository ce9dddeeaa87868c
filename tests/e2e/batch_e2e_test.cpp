// Whole batches through the built program: where results land, what is
// refused, what the report says and what is left on disk.
#include "e2e_util.h"

#include "report.h"

#include <chrono>
#include <regex>
#include <set>

#include <sys/stat.h>

namespace crunchwell::e2e {
namespace {

// The name's extension matters: the tests derive the expected names of the copies from it.
struct Sample {
    std::string name;
    std::string bytes;
};

// A file full of removable weight (comments, stored data, spaces).
std::vector<Sample> bloated_samples() {
    std::vector<Sample> samples;
    for (const char* name : {"bloated.png", "bloated.jpg", "bloated.tif"}) {
        samples.push_back({name, read_file(fs::path(CRUNCHWELL_FIXTURES) / "cli" / name)});
    }
    // The root element comes early: detection looks at the first kilobyte.
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\"   width=\"10\"   height=\"10\">\n";
    for (int i = 0; i < 20; ++i)
        svg += "    <!-- note -->\n    <rect x=\"0\" y=\"0\" width=\"10\" height=\"10\" "
               "fill=\"#ff0000\"  />\n";
    // The long comment comes after the shapes so that it does not push the root element back.
    svg += "<!--" + std::string(2000, ' ') + "-->\n</svg>\n";
    samples.push_back({"bloated.svg", svg});
    return samples;
}

// The first sample that the program actually shrinks; none while no pipeline
// for these kinds exists yet.
std::optional<Sample> shrinkable_sample() {
    // A static local, so the probe runs once per process and later callers get the same answer.
    // The samples are tried in the order listed, and the first success ends the search.
    static const std::optional<Sample> found = []() -> std::optional<Sample> {
        TempDir dir;
        for (const Sample& sample : bloated_samples()) {
            write_file(dir / sample.name, sample.bytes);
            // The result goes to a separate folder, so the probe does not depend on suffix or
            // collision handling.
            const RunResult r = run_in(dir, {"--out-dir", "probe", sample.name});
            if (r.status == 0 && r.out.starts_with("\u2713 ")) return sample;
        }
        return std::nullopt;
    }();
    return found;
}

// This declares the variable in the caller's scope, and GTEST_SKIP returns from the enclosing
// function. It therefore has to stand directly in a test body, before the variable is used.
#define REQUIRE_SHRINKABLE(var)                                                                    \
    const std::optional<Sample> var = shrinkable_sample();                                         \
    if (!var) GTEST_SKIP() << "no pipeline shrinks any of the bloated samples yet"

// Together with ext_of this splits a name so that a suffix fits between: "bloated.png" gives
// "bloated" and ".png", and the copy is "bloated-min.png". The extension keeps its dot.
std::string stem_of(const std::string& name) {
    return fs::path(name).stem().string();
}
std::string ext_of(const std::string& name) {
    return fs::path(name).extension().string();
}

// Both files that share a name are refused, not just the later one, while X.png differs in case
// and is let through. The files hold BMP content despite their .png names, which is why the report
// speaks of BMP.
TEST(Batch, OutDirRefusesRepeatedNames) {
    TempDir dir;
    write_file(dir / "a/x.png", inert_image(100));
    write_file(dir / "b/x.png", inert_image(200));
    write_file(dir / "c/X.png", inert_image(300));
    const RunResult r =
        run_in(dir, {"-j", "1", "--out-dir", "out", "a/x.png", "b/x.png", "c/X.png"});
    const std::string refused = "error: duplicate output filename in --out-dir; refusing to "
                                "overwrite (rename the inputs or use separate folders)\n";
    // Refused files still count in the totals with their full size on both sides: 100 + 200 + 300
    // = 600 B before and after.
    EXPECT_EQ(r.out, "\u2717 a/x.png  " + refused + "\u2717 b/x.png  " + refused +
                         "\u2022 c/X.png  300 B  (left as it is: BMP files are not recompressed)\n"
                         "\nTotal: 600 B \u2192 600 B  (0%) in 3 file(s): 0 compressed, 1 left as "
                         "they are, 2 failed\n");
    EXPECT_EQ(r.err, "error: 2 file(s) could not be processed\n");
    EXPECT_EQ(r.status, 1);
    // The output folder may be missing or empty; either shows that nothing was written.
    EXPECT_FALSE(fs::exists(dir / "out") && !fs::is_empty(dir / "out"));

    // Other modes do not compare names.
    const RunResult copies = run_in(dir, {"a/x.png", "b/x.png"});
    EXPECT_EQ(copies.status, 0) << copies.out;
}

// A budget far beyond the machine is honoured as far as it can be, not a crash.
TEST(Batch, HugeThreadBudget) {
    TempDir dir;
    write_file(dir / "a.bmp", inert_image(100));
    // The second budget is 2^64 - 1, the largest unsigned 64-bit number, where adding even one to
    // it would wrap to 0.
    for (const char* budget : {"100000", "18446744073709551615"}) {
        const RunResult r = run_in(dir, {"-j", budget, "a.bmp"});
        EXPECT_EQ(r.status, 0) << budget;
        EXPECT_TRUE(r.out.ends_with("in 1 file(s): 0 compressed, 1 left as they are, 0 failed\n"))
            << r.out;
        // The pool library must not complain on standard error about the size.
        EXPECT_EQ(r.err, "") << budget;
    }
}

TEST(Batch, SuffixedCopyKeepsTheSourceAndItsPermissions) {
    REQUIRE_SHRINKABLE(sample);
    TempDir dir;
    write_file(dir / sample->name, sample->bytes);
    // Set before the run, so that the copy has a mode to take over that differs from the usual
    // 0644.
    fs::permissions(dir / sample->name, fs::perms(0640));
    const RunResult r = run_in(dir, {sample->name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string copy = stem_of(sample->name) + "-min" + ext_of(sample->name);
    // The listing is sorted, and '-' comes before '.', so "bloated-min.png" precedes
    // "bloated.png".
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{copy, sample->name}));
    EXPECT_EQ(read_file(dir / sample->name), sample->bytes);
    const std::uint64_t written = fs::file_size(dir / copy);
    EXPECT_LT(written, sample->bytes.size());
    EXPECT_EQ(fs::status(dir / copy).permissions() & fs::perms::all, fs::perms(0640));
    // The sizes, the percentage and the method in brackets vary with the sample, so only their
    // form is fixed. The match covers the entire output, so an extra line fails it too.
    const std::regex line(
        "\u2713 " + sample->name + "  [0-9.]+ (B|KB) \u2192 [0-9.]+ (B|KB)  " +
        "\\(-[0-9]+%\\)  \\[[^\\]]+\\]\n\nTotal: .* in 1 file\\(s\\): 1 compressed, "
        "0 left as they are, 0 failed\n");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

TEST(Batch, KeepBothNumbersFurtherCopies) {
    REQUIRE_SHRINKABLE(sample);
    TempDir dir;
    write_file(dir / sample->name, sample->bytes);
    const std::string stem = stem_of(sample->name), ext = ext_of(sample->name);
    // The first run finds the name free and writes "-min"; the next two go on to "-min1" and
    // "-min2".
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run_in(dir, {"--on-collision", "keep-both", sample->name}).status, 0);
    }
    // Overwrite (the default) reuses the plain name.
    ASSERT_EQ(run_in(dir, {sample->name}).status, 0);
    // Three copies after four runs show that the last one added no "-min3".
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{stem + "-min" + ext, stem + "-min1" + ext,
                                        stem + "-min2" + ext, sample->name}));
}

TEST(Batch, EmptySuffixNeverOverwritesTheSource) {
    REQUIRE_SHRINKABLE(sample);
    TempDir dir;
    write_file(dir / sample->name, sample->bytes);
    const RunResult refused = run_in(dir, {"--suffix=", sample->name});
    EXPECT_EQ(refused.status, 1);
    // Compares the first line with its line break. If there were none, npos + 1 would wrap to 0
    // and the empty string would fail the comparison.
    EXPECT_EQ(refused.out.substr(0, refused.out.find('\n') + 1),
              "\u2717 " + sample->name +
                  "  error: could not write: output path equals the source file; refusing to "
                  "overwrite the original\n");
    EXPECT_EQ(read_file(dir / sample->name), sample->bytes);
    EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{sample->name});

    // With keep-both the source counts as a name already taken, so the result moves on to a
    // number: "bloated1.png" beside "bloated.png".
    const RunResult numbered = run_in(dir, {"--suffix=", "--on-collision=keep-both", sample->name});
    EXPECT_EQ(numbered.status, 0);
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{sample->name,
                                        stem_of(sample->name) + "1" + ext_of(sample->name)}));
}

TEST(Batch, InPlaceReplacesTheSource) {
    REQUIRE_SHRINKABLE(sample);
    TempDir dir;
    write_file(dir / sample->name, sample->bytes);
    const RunResult r = run_in(dir, {"--in-place", sample->name});
    ASSERT_EQ(r.status, 0) << r.out;
    // A single entry also shows that no temporary file or suffixed copy stays behind.
    EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{sample->name});
    EXPECT_LT(fs::file_size(dir / sample->name), sample->bytes.size());
}

TEST(Batch, DatesKeptUnlessAskedOtherwise) {
    REQUIRE_SHRINKABLE(sample);
    TempDir dir;
    const fs::path source = dir / sample->name;
    write_file(source, sample->bytes);
    // 2001-09-09: far from today, with a fraction to show nanoseconds survive.
    const timespec old[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
    // utimensat takes the access time first and the modification time second. It has to follow
    // write_file, which would set the modification time to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);

    ASSERT_EQ(run_in(dir, {"--out-dir", "kept", sample->name}).status, 0);
    struct stat kept {};
    ASSERT_EQ(::stat((dir / "kept" / sample->name).c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mtim.tv_sec, 1000000000);
    // The two fractions differ, so a copy that received the access time as its modification time
    // would fail here.
    EXPECT_EQ(kept.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(kept.st_atim.tv_sec, 1000000000);

    ASSERT_EQ(run_in(dir, {"--no-preserve-dates", "--out-dir", "fresh", sample->name}).status, 0);
    struct stat fresh {};
    ASSERT_EQ(::stat((dir / "fresh" / sample->name).c_str(), &fresh), 0);
    // The limit lies in September 2020: a file dated by this run passes, and one that kept the
    // source's 2001 date does not.
    EXPECT_GT(fresh.st_mtim.tv_sec, 1600000000);
}

// A failed write cleans up its temporary file and leaves the place it aimed
// at as it was.
TEST(Batch, FailedWriteLeavesNoTemporaryFile) {
    REQUIRE_SHRINKABLE(sample);
    TempDir dir;
    write_file(dir / sample->name, sample->bytes);
    const std::string copy = stem_of(sample->name) + "-min" + ext_of(sample->name);
    // Puts a folder with a file in it where the copy should go. A file cannot be renamed over a
    // folder, so the write fails even though overwriting is the default.
    write_file(dir / copy / "keep.txt", "in the way");
    const RunResult r = run_in(dir, {sample->name});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("\u2717 " + sample->name + "  error: could not write: "))
        << r.out;
    EXPECT_EQ(r.err, "error: 1 file(s) could not be processed\n");
    // The blocking folder, its file and the source are the complete listing, so a leftover
    // temporary file would show up as an extra entry.
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{copy, copy + "/keep.txt", sample->name}));
    EXPECT_EQ(read_file(dir / sample->name), sample->bytes);
}

// Many files at once: each line whole, every file once, totals and the
// failure count exact, nothing left behind.
TEST(Batch, ManyWorkersKeepLinesWhole) {
    TempDir dir;
    const std::optional<Sample> shrinkable = shrinkable_sample();
    // With a shrinkable sample the 3000 files split into 600 that fail, 60 that are written and
    // 2340 that are left as they are. Without one, those 60 join the last group and the test still
    // runs.
    constexpr int count = 3000;
    std::set<std::string> expected_optimal, expected_failed, expected_written;
    std::uint64_t before = 0;
    for (int i = 0; i < count; ++i) {
        std::string sub = "f";
        sub += std::to_string(i % 7);
        sub += '/';
        if (i % 5 == 0) {
            // Unrecognised content: fails without stopping the others.
            const std::string name = sub + "bad" + std::to_string(i) + ".png";
            write_file(dir / "in" / name, "not an image");
            expected_failed.insert("in/" + name);
            // The length of "not an image"; the same 12 is added to the total after the run, as a
            // failed file keeps its size.
            before += 12;
        } else if (shrinkable && i % 50 == 1) {
            const std::string name = sub + "w" + std::to_string(i) + ext_of(shrinkable->name);
            write_file(dir / "in" / name, shrinkable->bytes);
            expected_written.insert("in/" + name);
            before += shrinkable->bytes.size();
        } else {
            // Sizes run from 16 to 112 bytes, so a file counted twice or missed is likely to show
            // in the totals as well.
            const std::size_t size = 16 + static_cast<std::size_t>(i % 97);
            const std::string name = sub + "ok" + std::to_string(i) + ".bmp";
            write_file(dir / "in" / name, inert_image(size));
            expected_optimal.insert("in/" + name);
            before += size;
        }
    }
    // Taken before the run, so it holds the inputs and their folders but no copies. Both the order
    // check and the final listing build on it.
    const std::vector<std::string> inputs = list_tree(dir / "in");

    const RunResult r = run_in(dir, {"-j", "15", "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "in: " + std::to_string(count) +
                         " image(s) found\nerror: " + std::to_string(expected_failed.size()) +
                         " file(s) could not be processed\n");

    const std::vector<std::string> lines = split_lines(r.out);
    // One line for each file, then an empty line and the total: 3002 lines.
    ASSERT_EQ(lines.size(), count + 2u);
    const std::regex optimal("\u2022 (in/f[0-6]/ok[0-9]+\\.bmp)  [0-9]+ B  \\(left as it is: BMP "
                             "files are not recompressed\\)");
    const std::regex failed("\u2717 (in/f[0-6]/bad[0-9]+\\.png)  error: .+");
    const std::regex written("\u2713 (in/f[0-6]/w[0-9]+\\.[a-z]+)  [0-9.]+ (B|KB) \u2192 [0-9.]+ "
                             "(B|KB)  \\(-[0-9]+%\\)  \\[[^\\]]+\\]");
    std::set<std::string> seen_optimal, seen_failed, seen_written;
    std::vector<std::string> order;
    std::uint64_t after = 0;
    for (int i = 0; i < count; ++i) {
        std::smatch m;
        const std::string& line = lines[static_cast<std::size_t>(i)];
        // Takes the path from a line of any outcome, so that the order can be checked over all
        // three kinds together.
        if (std::regex_search(line, m, std::regex("^[^ ]+ (in/[^ ]+)  "))) order.push_back(m[1]);
        if (std::regex_match(line, m, optimal)) {
            // insert reports false for a path already in the set, which catches a file reported
            // twice; the set comparisons after the loop catch missing or misplaced ones.
            EXPECT_TRUE(seen_optimal.insert(m[1]).second) << "twice: " << line;
            after += fs::file_size(dir / m[1].str());
        } else if (std::regex_match(line, m, failed)) {
            EXPECT_TRUE(seen_failed.insert(m[1]).second) << "twice: " << line;
            after += 12;
        } else if (std::regex_match(line, m, written)) {
            EXPECT_TRUE(seen_written.insert(m[1]).second) << "twice: " << line;
            // Rebuilds the name of the copy from the reported source: in/f3/w101.png gives
            // in/f3/w101-min.png. The total after the run counts this copy, not the source that
            // stays beside it.
            const fs::path copy = dir / (fs::path(m[1].str()).parent_path() /
                                         (fs::path(m[1].str()).stem().string() + "-min" +
                                          fs::path(m[1].str()).extension().string()));
            after += fs::file_size(copy);
        } else {
            ADD_FAILURE() << "broken line: " << line;
        }
    }
    EXPECT_EQ(seen_optimal, expected_optimal);
    EXPECT_EQ(seen_failed, expected_failed);
    EXPECT_EQ(seen_written, expected_written);
    // Fifteen workers, and still the lines of the sorted walk in its order.
    std::vector<std::string> walk;
    // The listing also names the folders f0 to f6, which get no report line, so only regular files
    // are kept. The prefix is added because the report shows paths from the folder the program ran
    // in.
    for (const std::string& input : inputs) {
        if (fs::is_regular_file(dir / "in" / input)) walk.push_back("in/" + input);
    }
    EXPECT_EQ(order, walk);
    EXPECT_EQ(lines[count], "");
    EXPECT_EQ(lines[count + 1],
              "Total: " + format_size(before) + " \u2192 " + format_size(after) + "  (" +
                  format_change(before, after) + ") in " + std::to_string(count) +
                  " file(s): " + std::to_string(expected_written.size()) + " compressed, " +
                  std::to_string(expected_optimal.size()) + " left as they are, " +
                  std::to_string(expected_failed.size()) + " failed");

    // Only the inputs and the written copies are there.
    std::vector<std::string> left = list_tree(dir / "in");
    std::vector<std::string> expected = inputs;
    for (const std::string& w : expected_written) {
        // The written names start with "in/" while the listing is relative to that folder, so the
        // prefix is removed before the suffix goes in.
        const fs::path p = fs::path(w).lexically_relative("in");
        expected.push_back(
            (p.parent_path() / (p.stem().string() + "-min" + p.extension().string())).string());
    }
    // The copies were appended at the end, but list_tree returns sorted names.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

} // namespace
} // namespace crunchwell::e2e
