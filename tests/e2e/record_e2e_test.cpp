// Recording a batch in the savings history, seen from the command line.
#include "e2e_util.h"

namespace crunchwell::e2e {
namespace {

// No explicit path and no per-user data folder to fall back on.
const std::map<std::string, std::optional<std::string>> no_location = {
    {"CRUNCHWELL_HISTORY_PATH", std::nullopt},
    {"HOME", std::nullopt},
    {"XDG_DATA_HOME", std::nullopt},
};

RunResult run_in(const TempDir& dir, const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    return run(args, options);
}

TEST(Record, MissingLocationStopsBeforeAnyFile) {
    TempDir dir;
    write_file(dir / "p/a.png", "not an image");
    const RunResult r = run_in(dir, {"--record", "p"}, no_location);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "p: 1 image(s) found\nerror: no history file location; pass --history-file\n");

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
    EXPECT_EQ(r.out, "\u2022 a.png  100 B  (already optimal)\n"
                     "\nTotal: 100 B \u2192 100 B  (0%) in 1 file(s)\n");
}

} // namespace
} // namespace crunchwell::e2e
