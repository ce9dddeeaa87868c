// `--record` and `crunchwell history` through the built program.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the built program against a savings history and checks exit status, printed text and the
// history file itself. The fixture gives each test its own folder holding two BMP images and one
// file of unknown content. Its run() method forks, executes the program inside that folder with
// both output streams sent to files, waits for it, and reads those files back. State lives on
// disk, so the runs within one test build on each other: what one records, the next can report,
// extend or clear.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Environment changes for one run: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class HistoryE2e : public testing::Test {
  protected:
    void SetUp() override {
        // The folder h is not created here, so the first recorded batch also shows that the
        // program makes missing parent folders.
        history_ = dir_ / "h" / "history.jsonl";
        // Images no pipeline changes: a BMP is always reported as already optimal.
        spit(dir_ / "a.bmp", "BM" + std::string(98, 'a'));
        // Two bytes of signature plus 1998 make 2000 bytes; with the 100 of a.bmp, a batch of both
        // totals 2100.
        spit(dir_ / "b.bmp", "BM" + std::string(1998, 'b'));
        // Unknown content fails.
        spit(dir_ / "broken.png", "not an image");
    }

    RunResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
        // The same two capture files serve each run in a test. They are truncated when opened, so
        // a result holds the text of its own run alone.
        const fs::path out = dir_ / ".out", err = dir_ / ".err";
        const pid_t pid = ::fork();
        if (pid == 0) {
            // These changes are made in the forked child, so the environment of the test process,
            // and of later runs, stays as it was.
            for (const auto& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            // Setup trouble ends the child with 127, which differs from the 0, 1 and 2 the tests
            // expect, so it can't pass for an answer of the program.
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || ::chdir(dir_.path().c_str()) != 0) ::_exit(127);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            std::vector<char*> argv;
            std::string program = CRUNCHWELL_BIN;
            argv.push_back(program.data());
            // execv takes pointers to mutable characters, while args is const, hence the copies.
            // argv points into them and into program, so both must stay alive and unchanged until
            // the call, and the list must end in a null pointer.
            std::vector<std::string> copies = args;
            for (std::string& arg : copies) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        RunResult result;
        int status = 0;
        // Waiting comes before reading the captures, because the child may still be writing until
        // it exits. A failed fork, or a child ended by a signal, leaves status at -1.
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        result.out = slurp(out);
        result.err = slurp(err);
        return result;
    }

    crunchwell::test::TempDir dir_;
    fs::path history_;
};

TEST_F(HistoryE2e, RecordReportAndClear) {
    const std::string h = history_.string();
    // One worker: the batch's parallelism is not what this test is about, and
    // the thread pool's own start-up trips ThreadSanitizer runs of the binary.
    RunResult r = run({"-j", "1", "--record", "--history-file", h, "a.bmp", "b.bmp"});
    // Stops the test here on failure, since the later steps compare against the history this run
    // writes.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(history_);
    // One line for the kind, both files counted with their unchanged sizes.
    EXPECT_NE(text.find(R"("f":"bmp","n":2,"b":2100,"a":2100})"), std::string::npos) << text;
    // Two files of one kind in one batch make a single line, not one line per file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    // A failed file is not counted, and a batch with nothing counted adds nothing.
    r = run({"--record", "--history-file", h, "broken.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(history_), text);
    // A failure in the batch sets the exit status to 1 but doesn't keep a.bmp from being counted.
    r = run({"-j", "1", "--record", "--history-file", h, "broken.png", "a.bmp"});
    EXPECT_EQ(r.status, 1);

    // The total of 3 is two files from the first batch plus a.bmp from the mixed one. The period
    // is given in upper case to show that case doesn't matter.
    r = run({"history", "--history-file", h, "--period", "ALL"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "All time        3 file(s)        0 B saved  (0%)\n(months in UTC; " + h + ")\n");

    r = run({"history", "--clear", "--history-file", h});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "History cleared (" + h + ")\n");
    EXPECT_FALSE(fs::exists(history_));

    r = run({"history", "--history-file", h});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No history yet (" + h + ").\nCompress with --record to add batches.\n");
}

TEST_F(HistoryE2e, LocationFromTheEnvironment) {
    const fs::path xdg = dir_ / "data";
    const fs::path default_file = xdg / "Crunchwell" / "history.jsonl";
    // The first variable is set but empty, which has to count as not set: the history then lands
    // under the data folder.
    const EnvChanges env = {{"CRUNCHWELL_HISTORY_PATH", ""}, {"XDG_DATA_HOME", xdg.string()}};
    ASSERT_EQ(run({"--record", "a.bmp"}, env).status, 0);
    ASSERT_TRUE(fs::exists(default_file));
    RunResult r = run({"history"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("(months in UTC; " + default_file.string() + ")\n"), std::string::npos)
        << r.out;

    // The variable names the file itself, and wins over the data folder.
    const EnvChanges named = {{"CRUNCHWELL_HISTORY_PATH", "named.jsonl"},
                              {"XDG_DATA_HOME", xdg.string()}};
    ASSERT_EQ(run({"--record", "b.bmp"}, named).status, 0);
    // A count of 1 shows that the two files are separate: a.bmp went to the default file earlier,
    // and only b.bmp is in the named one. The relative name resolves against the folder run()
    // changes into.
    r = run({"history", "--period", "year"}, named);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Total           1 file(s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(months in UTC; named.jsonl)\n"), std::string::npos) << r.out;
}

TEST_F(HistoryE2e, NoLocation) {
    // HOME has to go as well as the data folder variable, so that no per-user default can be built
    // from it.
    const EnvChanges none = {
        {"CRUNCHWELL_HISTORY_PATH", ""}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
    const std::string message = "error: no history file location; pass --history-file\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"history"}, {"history", "--clear"}, {"--record", "a.bmp"}}) {
        const RunResult r = run(args, none);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    // Without --record no location is needed.
    EXPECT_EQ(run({"a.bmp"}, none).status, 0);
}

TEST_F(HistoryE2e, UnwritableHistoryOnlyWarns) {
    // A path below a regular file can't be created whatever the user's rights, so this also holds
    // when the tests run as root.
    const fs::path blocked = dir_ / "a.bmp" / "history.jsonl";
    const RunResult r = run({"--record", "--history-file", blocked.string(), "b.bmp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning: could not update the history at " + blocked.string() + "\n"),
              std::string::npos)
        << r.err;
}

TEST_F(HistoryE2e, UsageErrors) {
    const std::string h = history_.string();
    RunResult r = run({"history", "--period", "Weekly", "--history-file", h});
    EXPECT_EQ(r.status, 2);
    // The message shows the value in lower case, so Weekly comes back as weekly.
    EXPECT_EQ(r.err, "error: --period must be month, year or all (got 'weekly')\n");
    EXPECT_EQ(run({"history", "--bogus", "--history-file", h}).status, 2);
    r = run({"history", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("crunchwell history"), std::string::npos) << r.out;
}

} // namespace
