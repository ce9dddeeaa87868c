// An interrupted run, stopped by a real signal sent to the real program: no
// file half written, no temporary left, and what it finished is remembered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_util.h"

namespace crunchwell::e2e {
namespace {

// Starts the real program on a folder of images, interrupts it partway with SIGINT or SIGTERM, and
// checks what is left behind. run_and_signal collects the program's output while it runs and picks
// the moment to signal from that output. The test then counts finished files by their bytes on
// disk and holds the summary, the cache database and the history to that count. A status of -1
// means that the program did not start or did not exit by itself.
struct Interrupted {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in `dir` and sends it `signal` once it has reported
// `lines` files.
Interrupted run_and_signal(const TempDir& dir, const std::vector<std::string>& args, int signal,
                           std::size_t lines) {
    Interrupted result;
    int out_pipe[2], err_pipe[2];
    // The flag closes these descriptors in the child at exec. Only the duplicates made on 1 and 2
    // stay open there.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    const pid_t pid = spawn_with(CRUNCHWELL_BIN, args, &actions);
    // The parent's write ends are closed next, because a pipe reports end of file only once every
    // writer has closed it.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // A failed spawn comes back as a negated errno value, which the message below turns positive
    // again.
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ADD_FAILURE() << "spawn: " << std::strerror(-pid);
        return result;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    bool sent = false;
    while (test::drain_pipes_once(out_fd, err_fd, result.out, result.err)) {
        // Lines are counted over everything read so far, so a line split between two reads counts
        // once, when its line feed arrives.
        if (!sent && static_cast<std::size_t>(
                         std::count(result.out.begin(), result.out.end(), '\n')) >= lines) {
            ::kill(pid, signal);
            sent = true;
        }
    }
    int wstatus = 0;
    // A signal delivered to the test itself can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(sent) << "the run ended before it reported " << lines << " files";
    // Death by the signal would give -1, so a caller expecting 130 or 143 demands that the program
    // handles the signal and exits on its own.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

// Returns -1 when the database cannot be opened or queried, which can never equal a count of
// files.
std::int64_t rows_produced(const fs::path& database) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM outcomes WHERE kind = 1", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        // Finalizing a null statement does nothing, so this also holds after a failed prepare.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

TEST(Signals, AnInterruptedRunFinishesWhatItStartedAndRemembersIt) {
    const fs::path sample = fs::path(CRUNCHWELL_SOURCE_DIR) / "samples" / "sunset.png";
    // Each status is 128 plus the signal number: 128 + 2 for SIGINT and 128 + 15 for SIGTERM.
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        // What every file becomes: distinct inputs (trailing bytes) with one
        // result, so that each file must be either untouched or that result.
        write_file(dir / "reference/p.png", read_file(sample) + "x");
        ASSERT_EQ(run_in(dir, {"-q", "--in-place", "reference"}).status, 0);
        const std::string result = read_file(dir / "reference/p.png");
        std::map<std::string, std::string> originals;
        // Enough files that two workers still have many left when the signal arrives after the
        // third line.
        constexpr int files = 150;
        for (int i = 0; i < files; ++i) {
            const std::string name = fmt::format("p{}.png", i);
            originals[name] = read_file(sample) + std::to_string(i);
            write_file(dir / "tree" / name, originals[name]);
        }

        const Interrupted run = run_and_signal(dir,
                                               {"-j", "2", "--in-place", "--cache-file", "c.sqlite",
                                                "--record", "--history-file", "h.jsonl", "tree"},
                                               signal, 3);
        EXPECT_EQ(run.status, status) << run.err;
        EXPECT_NE(run.err.find(" file(s) not started\n"), std::string::npos) << run.err;

        std::size_t done = 0;
        for (const auto& entry : fs::directory_iterator(dir / "tree")) {
            const std::string name = entry.path().filename().string();
            // A temporary file has a name the test never wrote, so it is caught here.
            ASSERT_TRUE(originals.contains(name)) << "left behind: " << name;
            const std::string bytes = read_file(entry.path());
            if (bytes == result) {
                ++done;
            } else {
                EXPECT_EQ(bytes, originals[name]) << name << " is neither its source nor a result";
            }
        }
        // Output also holds the summary, so this line count is only an upper bound for the
        // finished files.
        const std::size_t reported =
            static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
        EXPECT_GE(done, 3u);
        EXPECT_LT(done, static_cast<std::size_t>(files));
        // Every file finished is in the report, the cache and the history.
        EXPECT_NE(run.out.find("in " + std::to_string(done) + " file(s): "), std::string::npos)
            << run.out;
        EXPECT_GE(reported, done);
        EXPECT_EQ(rows_produced(dir / "c.sqlite"), static_cast<std::int64_t>(done));
        const auto history = split_lines(read_file(dir / "h.jsonl"));
        // All inputs are PNG, and a batch adds one line per kind.
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(history[0]).at("n"), done);
    }
}

} // namespace
} // namespace crunchwell::e2e
