// The outcome cache as a user meets it: results the same with a cold cache, a
// warm one and none; a cache that cannot be used is said once and the run
// goes on; the file lives where the README says.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "codecs/spng.h"
#include "e2e/e2e_util.h"

namespace crunchwell::e2e {
namespace {

const fs::path samples = fs::path(CRUNCHWELL_SOURCE_DIR) / "samples";

// Every file under a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
    return files;
}

void copy_samples(const fs::path& to) {
    fs::create_directories(to);
    fs::copy(samples, to, fs::copy_options::recursive);
}

TEST(Cache, ResultsAndReportsAreTheSameColdWarmAndWithout) {
    TempDir dir;
    const std::vector<std::vector<std::string>> option_sets = {
        {"--in-place"}, {"--out-dir", "out"}, {}, {"--in-place", "--lossy"}};
    for (const auto& options : option_sets) {
        SCOPED_TRACE(options.empty() ? "suffixed copies" : options.front());
        fs::remove_all(dir / "plain");
        fs::remove_all(dir / "cached");
        fs::remove_all(dir / "out");
        copy_samples(dir / "plain");
        copy_samples(dir / "cached");
        // One worker, so that the report lines come in a fixed order.
        auto args = [&](const std::string& tree, bool cache) {
            std::vector<std::string> a = options;
            a.insert(a.end(), {"-j", "1"});
            if (cache) a.insert(a.end(), {"--cache-file", (dir / "c.sqlite").string()});
            a.push_back(tree);
            return a;
        };
        const RunResult plain = run_in(dir, args("plain", false));
        const auto plain_out =
            fs::exists(dir / "out") ? snapshot(dir / "out") : std::map<std::string, std::string>{};
        fs::remove_all(dir / "out");
        const RunResult cold = run_in(dir, args("cached", true));
        ASSERT_EQ(cold.status, plain.status) << cold.err;
        // The report names the tree: compare it with the names swapped.
        auto renamed = [](std::string text) {
            for (std::size_t at = 0; (at = text.find("plain", at)) != std::string::npos;)
                text.replace(at, 5, "cached");
            return text;
        };
        EXPECT_EQ(cold.err, renamed(plain.err));
        EXPECT_EQ(cold.out, renamed(plain.out));
        EXPECT_EQ(snapshot(dir / "cached"), snapshot(dir / "plain"));
        if (!plain_out.empty()) {
            EXPECT_EQ(snapshot(dir / "out"), plain_out);
        }

        // A second run, warm, leaves the tree as it is: the first run's
        // results are final. Lossless results are final without the cache
        // too; a lossy one would be re-encoded once more by a run without it,
        // the generation loss the cache exists to stop.
        const auto before = snapshot(dir / "cached");
        const RunResult warm = run_in(dir, args("cached", true));
        EXPECT_EQ(warm.status, 0) << warm.err;
        EXPECT_EQ(snapshot(dir / "cached"), before);
        if (options == std::vector<std::string>{"--in-place", "--lossy"}) continue;
        const RunResult none = run_in(dir, args("cached", false));
        EXPECT_EQ(warm.out, none.out);
        EXPECT_EQ(warm.err, none.err);
        EXPECT_EQ(snapshot(dir / "cached"), before);
    }
}

TEST(Cache, AnUnusableCacheIsSaidOnceAndTheRunGoesOn) {
    TempDir dir;
    write_file(dir / "garbage.sqlite", std::string(8192, 'g'));
    write_file(dir / "truncated.sqlite", "SQLite format 3");
    fs::create_directories(dir / "a-folder.sqlite");
    // A device is refused before the database opens it, which would put its
    // journal beside it.
    for (const char* cache :
         {"garbage.sqlite", "truncated.sqlite", "a-folder.sqlite", "/dev/null"}) {
        SCOPED_TRACE(cache);
        fs::remove_all(dir / "tree");
        copy_samples(dir / "tree");
        const RunResult r = run_in(dir, {"--in-place", "--cache-file", cache, "tree"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = split_lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err; // the folder's note and one warning
        EXPECT_EQ(
            lines[1].rfind(std::string("warning: the cache ") + cache + " cannot be used (", 0), 0u)
            << r.err;
        EXPECT_NE(lines[1].find("); continuing without it"), std::string::npos);
        EXPECT_NE(r.out.find("Total:"), std::string::npos);
    }
    for (const char* beside : {"/dev/null-journal", "/dev/null-wal", "/dev/null-shm"})
        EXPECT_FALSE(fs::exists(beside)) << beside;
    // The damaged file is left for the user to look at.
    EXPECT_EQ(read_file(dir / "garbage.sqlite"), std::string(8192, 'g'));
}

TEST(Cache, LivesInTheUsersCacheFolderAndOnlyWhenAskedFor) {
    TempDir dir;
    copy_samples(dir / "tree");
    const std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CACHE_HOME", (dir / "xdg").string()}, {"HOME", (dir / "home").string()}};
    ASSERT_EQ(run_in(dir, {"--in-place", "tree"}, env).status, 0);
    EXPECT_FALSE(fs::exists(dir / "xdg"));
    EXPECT_FALSE(fs::exists(dir / "home"));
    ASSERT_EQ(run_in(dir, {"--in-place", "--cache", "tree"}, env).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "xdg" / "crunchwell" / "cache.sqlite"));
    // A home that does not exist is not created to hold a cache: the run goes
    // on without one and says so.
    const auto homeless =
        run_in(dir, {"--in-place", "--cache", "tree"},
               {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", (dir / "home").string()}});
    ASSERT_EQ(homeless.status, 0);
    EXPECT_NE(homeless.err.find("no cache location"), std::string::npos) << homeless.err;
    EXPECT_FALSE(fs::exists(dir / "home"));
    fs::create_directory(dir / "home");
    ASSERT_EQ(run_in(dir, {"--in-place", "--cache", "tree"},
                     {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", (dir / "home").string()}})
                  .status,
              0);
    EXPECT_TRUE(fs::is_regular_file(dir / "home" / ".cache" / "crunchwell" / "cache.sqlite"));
}

// Shards of one job share a cache file: both finish without a warning and
// the second pass of each is answered for all.
TEST(Cache, TwoProcessesShareOneCacheFile) {
    TempDir dir;
    for (const char* tree : {"a", "b"}) copy_samples(dir / tree);
    const std::string cache = (dir / "shared.sqlite").string();
    RunResult a, b;
    {
        // Started together through a shell so that they overlap.
        const RunResult both =
            run({"-c",
                 "\"$0\" --in-place --cache-file \"$1\" \"$2\" >\"$2.out\" 2>&1 & "
                 "\"$0\" --in-place --cache-file \"$1\" \"$3\" >\"$3.out\" 2>&1; s=$?; "
                 "wait $!; t=$?; exit $((s + t))",
                 CRUNCHWELL_BIN, cache, (dir / "a").string(), (dir / "b").string()},
                RunOptions{dir.path(), {}, "/bin/sh"});
        EXPECT_EQ(both.status, 0) << read_file(dir / "a.out") << read_file(dir / "b.out");
    }
    for (const char* tree : {"a", "b"}) {
        EXPECT_EQ(read_file(dir / (std::string(tree) + ".out")).find("warning"), std::string::npos);
    }
    EXPECT_EQ(snapshot(dir / "a"), snapshot(dir / "b"));
}

} // namespace
} // namespace crunchwell::e2e

namespace crunchwell::e2e {
namespace {

// --verbose says where an answer came from; --dry-run neither creates nor
// fills a cache.
TEST(Cache, VerboseNamesTheCacheAndDryRunLeavesItAlone) {
    TempDir dir;
    copy_samples(dir / "tree");
    const std::string cache = (dir / "c.sqlite").string();
    ASSERT_EQ(run_in(dir, {"--dry-run", "--cache-file", cache, "tree"}).status, 0);
    EXPECT_FALSE(fs::exists(cache));
    ASSERT_EQ(run_in(dir, {"--in-place", "--cache-file", cache, "tree"}).status, 0);
    const RunResult again = run_in(dir, {"-v", "--in-place", "--cache-file", cache, "tree"});
    ASSERT_EQ(again.status, 0) << again.err;
    const auto lines = split_lines(again.out);
    ASSERT_GE(lines.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NE(lines[i].find("(already optimal)  left as it is: unchanged since the last run"),
                  std::string::npos)
            << lines[i];
    }
}

// A complete output folder stays complete: a file the cache knows needs
// nothing is still copied when its copy is missing, and so is a known result.
TEST(Cache, ACompleteOutputFolderIsMadeWholeAgain) {
    TempDir dir;
    copy_samples(dir / "tree");
    const std::vector<std::string> args = {
        "--out-dir", "out", "--copy-unchanged", "--cache-file", "c.sqlite", "-j", "1", "tree"};
    ASSERT_EQ(run_in(dir, args).status, 0);
    const auto complete = snapshot(dir / "out");
    ASSERT_EQ(complete.size(), 5u);
    fs::remove(dir / "out" / "badge.gif");  // copied as it is
    fs::remove(dir / "out" / "sunset.png"); // a result
    const RunResult again = run_in(dir, args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(snapshot(dir / "out"), complete);
    const RunResult warm = run_in(dir, {"--json", "--out-dir", "out", "--copy-unchanged",
                                        "--cache-file", "c.sqlite", "-j", "1", "tree"});
    // Answers from the cache still name where the file's copy is.
    for (const char* name : {"badge.gif", "sunset.png"}) {
        EXPECT_NE(warm.out.find(std::string("\"output\":\"out/") + name + "\""), std::string::npos)
            << warm.out;
    }
}

} // namespace
} // namespace crunchwell::e2e

namespace crunchwell::e2e {
namespace {

// A noisy picture, half of it half transparent: --lossy leaves it lossless,
// --lossy --lossy-alpha gives it a palette.
std::string translucent_png() {
    RgbaImage image{96, 96, Bytes(96 * 96 * 4)};
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < 96 * 96; ++i) {
        noise = noise * 1103515245 + 12345;
        std::uint8_t* p = &image.pixels[i * 4];
        p[0] = static_cast<std::uint8_t>(i % 96 * 2 + (noise >> 28));
        p[1] = static_cast<std::uint8_t>(i / 96 * 2);
        p[2] = static_cast<std::uint8_t>(noise >> 24);
        p[3] = i % 96 < 48 ? 128 : 255;
    }
    const Bytes png = spng::encode_rgba8(image).value();
    return std::string(png.begin(), png.end());
}

// Each setting that changes a result is answered under its own key: an
// earlier plain --lossy run does not answer --lossy --lossy-alpha.
TEST(Cache, ASettingThatChangesTheResultIsNotAnsweredByAnotherOnesRow) {
    TempDir dir;
    write_file(dir / "plain/pic.png", translucent_png());
    write_file(dir / "cached/pic.png", translucent_png());
    const std::vector<std::string> alpha = {"--lossy", "--lossy-alpha"};
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    ASSERT_EQ(run_in(dir, with(alpha, {"plain"})).status, 0);
    ASSERT_EQ(run_in(dir, {"--lossy", "--cache-file", "c.sqlite", "cached"}).status, 0);
    const RunResult warm = run_in(dir, with(alpha, {"--cache-file", "c.sqlite", "cached"}));
    ASSERT_EQ(warm.status, 0) << warm.err;
    const std::string expected = read_file(dir / "plain/pic-min.png");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read_file(dir / "cached/pic-min.png").size(), expected.size()) << warm.out;
    EXPECT_EQ(read_file(dir / "cached/pic-min.png"), expected);
}

} // namespace
} // namespace crunchwell::e2e

namespace crunchwell::e2e {
namespace {

void execute(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A row edited into the cache is no answer: the file is worked on again and
// reported as it really is, and nothing of the row's text reaches the
// terminal.
TEST(Cache, AForgedRowIsAMiss) {
    const std::vector<std::pair<const char*, std::string>> forgeries = {
        {"escape in the method", "UPDATE outcomes SET method = char(27) || '[2Jforged'"},
        {"line break in the method",
         "UPDATE outcomes SET method = 'pngopt]' || char(10) || '\u2713 other.png'"},
        {"no method", "UPDATE outcomes SET method = NULL"},
        {"an endless method", "UPDATE outcomes SET method = printf('%.200c', 'a')"},
        {"a result larger than its input", "UPDATE outcomes SET output_size = 1 << 40"},
    };
    for (const auto& [what, sql] : forgeries) {
        SCOPED_TRACE(what);
        TempDir dir;
        copy_samples(dir / "tree");
        const std::vector<std::string> args = {"-j", "1", "--cache-file", "c.sqlite", "tree"};
        const RunResult first = run_in(dir, args);
        ASSERT_EQ(first.status, 0) << first.err;
        execute(dir / "c.sqlite", sql + " WHERE kind = 1");
        const RunResult again = run_in(dir, args);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(again.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(again.out.find("forged"), std::string::npos);
    }
}

} // namespace
} // namespace crunchwell::e2e

namespace crunchwell::e2e {
namespace {

// Runs over one tree at once, sharing a cache: each file is encoded once. A
// lossy result encoded again would lose quality again, so every file must
// end as the result of one encoding of its source.
TEST(Cache, OverlappingRunsEncodeEachFileOnce) {
    TempDir dir;
    const std::string photo = read_file(samples / "photo.jpg");
    write_file(dir / "reference/p.jpg", photo);
    ASSERT_EQ(run_in(dir, {"-q", "--in-place", "--lossy", "reference"}).status, 0);
    const std::string once = read_file(dir / "reference/p.jpg");
    ASSERT_NE(once, photo);
    constexpr int files = 60;
    // Distinct inputs (the bytes after the image differ) with one result.
    for (int i = 0; i < files; ++i)
        write_file(dir / "tree" / fmt::format("p{:02}.jpg", i), photo + std::to_string(i));

    constexpr int runs = 8;
    std::string script;
    for (int i = 0; i < runs; ++i)
        script += fmt::format("\"$0\" -j 2 --in-place --lossy --cache-file c.sqlite tree "
                              ">run{0}.out 2>&1 & pids=\"$pids $!\"; ",
                              i);
    script += "s=0; for p in $pids; do wait $p || s=1; done; exit $s";
    const RunResult all =
        run({"-c", script, CRUNCHWELL_BIN}, RunOptions{dir.path(), {}, "/bin/sh"});
    std::string reports;
    for (int i = 0; i < runs; ++i) reports += read_file(dir / fmt::format("run{}.out", i));
    // A run that meets a file another is working on waits for its result:
    // none of them sees a file change under it.
    EXPECT_EQ(all.status, 0) << reports;
    int twice = 0;
    for (int i = 0; i < files; ++i) {
        if (read_file(dir / "tree" / fmt::format("p{:02}.jpg", i)) != once) ++twice;
    }
    EXPECT_EQ(twice, 0) << reports;
}

} // namespace
} // namespace crunchwell::e2e
