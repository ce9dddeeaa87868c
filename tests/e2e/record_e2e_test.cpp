// Recording a batch in the savings history, seen from the command line.
#include "e2e_util.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace crunchwell::e2e {
namespace {

// No explicit path and no per-user data folder to fall back on.
const std::map<std::string, std::optional<std::string>> no_location = {
    {"CRUNCHWELL_HISTORY_PATH", std::nullopt},
    {"HOME", std::nullopt},
    {"XDG_DATA_HOME", std::nullopt},
};

TEST(Record, MissingLocationStopsBeforeAnyFile) {
    TempDir dir;
    write_file(dir / "p/a.png", "not an image");
    const RunResult r = run_in(dir, {"--record", "p"}, no_location);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "p: 1 image(s) found\nerror: no history file location; pass --history-file\n");

    // A home that is not a folder is no location either: nothing is made there.
    write_file(dir / "a-file", "");
    for (const std::string& home :
         {std::string(), (dir / "nonexistent").string(), (dir / "a-file").string()}) {
        auto env = no_location;
        env["HOME"] = home;
        const RunResult missing = run_in(dir, {"--record", "p"}, env);
        EXPECT_EQ(missing.status, 2) << home;
        EXPECT_EQ(missing.err, r.err) << home;
    }
    EXPECT_FALSE(fs::exists(dir / "nonexistent"));

    // Nothing to process is found out first.
    fs::create_directory(dir / "empty");
    const RunResult empty = run_in(dir, {"--record", "empty"}, no_location);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err.find("history"), std::string::npos) << empty.err;

    // Without --record no location is needed.
    EXPECT_EQ(run_in(dir, {"--history-file", "h.jsonl", "p"}, no_location).status, 1);
    EXPECT_FALSE(fs::exists(dir / "h.jsonl"));
}

TEST(Record, UnwritableHistoryIsOnlyAWarning) {
    TempDir dir;
    write_file(dir / "a.png", inert_image(100));
    write_file(dir / "blocker", "a file where a folder should be");
    const RunResult r = run_in(dir, {"--record", "--history-file", "blocker/h.jsonl", "a.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: could not update the history at blocker/h.jsonl\n");
    EXPECT_EQ(r.out, "\u2022 a.png  100 B  (left as it is: BMP files are not recompressed)\n"
                     "\nTotal: 100 B \u2192 100 B  (0%) in 1 file(s): 0 compressed, 1 left as they "
                     "are, 0 failed\n");
}

// A pipe or device as the history would swallow the lines: refused before
// any file is touched, and no lock file is left beside it.
TEST(Record, HistoryThatIsNotARegularFileIsRefused) {
    TempDir dir;
    write_file(dir / "a.png", inert_image(100));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const RunResult r = run_in(dir, {"--record", "--history-file", "fifo", "a.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: the history file fifo is not a regular file; pass --history-file "
                     "with a file's path\n");
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a.png", "fifo"}));
    // A dry run records nothing, so it needs no history file.
    EXPECT_EQ(run_in(dir, {"-n", "--record", "--history-file", "fifo", "a.png"}).status, 0);
}

// Failed files are reported but not counted; successful ones are counted by
// their detected kind, whatever their name.
TEST(Record, CountsOnlyFilesThatWereRead) {
    TempDir dir;
    write_file(dir / "a.png", inert_image(100));
    write_file(dir / "b.bmp", inert_image(300));
    write_file(dir / "c.png", "not an image");
    const RunResult r =
        run_in(dir, {"--record", "--history-file", "h/history.jsonl", "a.png", "b.bmp", "c.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\u2717 c.png  error: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "error: 1 file(s) could not be processed\n");

    const std::vector<std::string> lines = split_lines(read_file(dir / "h/history.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    const auto line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["f"], "bmp");
    EXPECT_EQ(line["n"], 2);
    EXPECT_EQ(line["b"], 400);
    EXPECT_EQ(line["a"], 400);
    EXPECT_GT(line["t"].get<std::int64_t>(), 1600000000);

    // The first argument "history" reads it back.
    const RunResult report = run_in(dir, {"history", "--history-file", "h/history.jsonl"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out.find("Total: "), std::string::npos) << "not a compress run";
    EXPECT_NE(report.out, "");
}

// A batch where nothing was counted leaves the history as it was, quietly.
TEST(Record, NothingCountedTouchesNothing) {
    TempDir dir;
    write_file(dir / "c.png", "not an image");
    const RunResult r = run_in(dir, {"--record", "--history-file", "history.jsonl", "c.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: 1 file(s) could not be processed\n");
    EXPECT_FALSE(fs::exists(dir / "history.jsonl"));
}

} // namespace
} // namespace crunchwell::e2e
