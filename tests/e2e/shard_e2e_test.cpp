// Splitting a batch between runs, and holding a batch to a memory budget.
#include <gtest/gtest.h>

#include <set>

#include "e2e_util.h"

namespace crunchwell::e2e {
namespace {

// The files the report lines are about ("✓ path  …", "• path  …"), relative
// to the tree ("tree/…" or "mount/…" as printed).
std::multiset<std::string> reported(const std::string& out) {
    // A multiset keeps duplicates, so a file reported by two runs still shows up when the runs are
    // added together.
    std::multiset<std::string> names;
    for (const std::string& line : split_lines(out)) {
        if (line.size() < 5 || line.starts_with("Total:")) continue;
        // The mark before the path is a multi-byte character, so the path is found by the first
        // space, not by a fixed offset. It ends at two spaces, which lets a name contain single
        // ones; without them the rest of the line is taken.
        const std::size_t start = line.find(' ') + 1;
        std::string path = line.substr(start, line.find("  ", start) - start);
        for (const char* root : {"tree/", "mount/"}) {
            if (const std::size_t at = path.find(root); at != std::string::npos) {
                // Everything up to and including the root goes, so "tree/sub/3.bmp" and an
                // absolute path ending in "mount/sub/3.bmp" both become "sub/3.bmp" and can be
                // compared.
                path = path.substr(at + std::strlen(root));
                break;
            }
        }
        names.insert(path);
    }
    return names;
}

TEST(Shard, PartsCoverTheTreeOnceWhateverTheFolderIsCalled) {
    TempDir dir;
    std::set<std::string> all;
    for (int i = 0; i < 40; ++i) {
        // Every third file, starting with 0, goes into a subfolder, so nested paths are split as
        // well.
        const std::string name = (i % 3 == 0 ? "sub/" : "") + std::to_string(i) + ".bmp";
        write_file(dir / "tree" / name, inert_image());
        all.insert(name);
    }
    // The same tree reached as "tree", as "./tree/" from its folder, and by
    // an absolute path through a link: the parts must not change.
    fs::create_directory_symlink(dir / "tree", dir / "mount");
    const std::vector<std::vector<std::string>> spellings = {
        {"tree"}, {"./tree/"}, {(dir / "mount").string() + "/"}};
    std::vector<std::multiset<std::string>> parts_of_first;
    for (std::size_t s = 0; s < spellings.size(); ++s) {
        std::multiset<std::string> everything;
        for (int index = 0; index < 3; ++index) {
            // The output folders sit beside the tree, not in it, so files written by one run are
            // not picked up as input by the next.
            std::vector<std::string> args = {"--out-dir", "out" + std::to_string(index), "--shard",
                                             std::to_string(index) + "/3"};
            args.insert(args.end(), spellings[s].begin(), spellings[s].end());
            const RunResult r = run_in(dir, args);
            // A failure here must end the test: the later spellings index parts_of_first, which
            // holds three parts only if every run of the first spelling got this far.
            ASSERT_EQ(r.status, 0) << r.err;
            const auto part = reported(r.out);
            EXPECT_NE(r.err.find("shard " + std::to_string(index) + "/3: "), std::string::npos);
            if (s == 0) {
                parts_of_first.push_back(part);
            } else {
                EXPECT_EQ(part, parts_of_first[index]) << "spelling " << s << " part " << index;
            }
            everything.insert(part.begin(), part.end());
        }
        // Comparing multisets catches both a file that no part took and one that two parts took.
        EXPECT_EQ(everything, std::multiset<std::string>(all.begin(), all.end())) << s;
    }
}

TEST(Shard, EmptyPartSucceedsAndBadValuesAreUsageErrors) {
    TempDir dir;
    write_file(dir / "only.bmp", inert_image());
    // One file over four parts leaves three with nothing to print. Which part gets the file is
    // deliberately left open.
    unsigned empty = 0;
    for (int index = 0; index < 4; ++index) {
        const RunResult r = run_in(dir, {"--shard", std::to_string(index) + "/4", "only.bmp"});
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.out.empty()) ++empty;
    }
    EXPECT_EQ(empty, 3u);
    // Parts count from 0, so 4/4 is one past the last. The other two lack a count and have a
    // negative index.
    for (const char* bad : {"4/4", "1", "-1/4"}) {
        const RunResult r = run_in(dir, {std::string("--shard=") + bad, "only.bmp"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--shard"), std::string::npos) << r.err;
    }
}

TEST(MemoryLimit, FileAloneOverTheLimitFailsAndOthersAreWritten) {
    TempDir dir;
    const fs::path fixtures = CRUNCHWELL_FIXTURES;
    fs::copy_file(fixtures / "cli" / "bloated.png", dir / "a.png");
    fs::copy_file(fixtures / "cli" / "bloated.jpg", dir / "b.jpg");
    // Read before either run, so the last comparison covers both of them.
    const std::string png = read_file(dir / "a.png");

    RunResult r = run_in(dir, {"--memory-limit", "64M", "-j", "4", "a.png", "b.jpg"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "a-min.png"));
    EXPECT_TRUE(fs::exists(dir / "b-min.jpg"));

    // 33 MiB leaves nothing once the program's own share is set aside.
    r = run_in(dir, {"--in-place", "--memory-limit=33M", "a.png"});
    // Status 1 means a file failed; 2, as below, is for a bad command line.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("of memory, more than --memory-limit 33 MiB allows"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "a.png"), png);

    for (const char* bad : {"0", "lots", "4X"}) {
        r = run_in(dir, {std::string("--memory-limit=") + bad, "a.png"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--memory-limit must be a size"), std::string::npos) << r.err;
    }
}

TEST(MemoryLimit, SmallFileDeclaringAHugeImageIsRefusedBeforeDecoding) {
    TempDir dir;
    // A 16000×16000 RGBA header over 1 MiB of data: plausible enough for the
    // decoder to start, far past what one file may take.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // 0x3e80 is 16000, given for width and height, then 8 bits per channel and colour type 6,
    // RGBA. The explicit lengths keep the zero bytes, at which a plain literal would end.
    png += std::string("\0\0\x3e\x80\0\0\x3e\x80\x08\x06\0\0\0", 13);
    png += std::string(4, '\0');
    png += std::string(1 << 20, 'x');
    write_file(dir / "huge.png", png);
    // No limit is given, so the built-in cap for one file applies. The pixels alone are 16000 ×
    // 16000 × 4 = 1,024,000,000 bytes, under 2 GiB, so the estimate has to count more than one
    // decoded copy.
    const RunResult r = run_in(dir, {"huge.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("of memory, more than the 2.0 GiB one file may take"), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir / "huge-min.png"));
}

} // namespace
} // namespace crunchwell::e2e
