// Helpers for tests that run the built program: files, and a runner that
// captures both output streams and the exit status.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pipes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace crunchwell::e2e {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    fs::path cwd;                                          // empty: the test's own
    std::map<std::string, std::optional<std::string>> env; // set, or unset with nullopt
    std::string program = CRUNCHWELL_BIN;
};

// Starts `program` with `args` under the given file actions (the caller's
// streams and folder): its pid, or the spawn error as a negative number.
inline pid_t spawn_with(const std::string& program, const std::vector<std::string>& args,
                        posix_spawn_file_actions_t* actions, char* const* envp = environ) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp);
    return spawned == 0 ? pid : -spawned;
}

// Runs `options.program` with `args`, standard input closed.
inline RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        if (!options.env.contains(name)) env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const pid_t pid = spawn_with(options.program, args, &actions, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ADD_FAILURE() << "spawn " << options.program << ": " << std::strerror(-pid);
        return result;
    }

    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (test::drain_pipes_once(out_fd, err_fd, result.out, result.err)) {
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

using test::TempDir;

// Writes `bytes` to `path`, creating the missing folders above it.
inline void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "could not write " << path;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry under `root` (files, folders and links), as sorted relative paths.
inline std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The text split at line breaks, without them; a final unterminated piece is kept.
inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A file that no pipeline rewrites: detected as BMP, so always reported as
// already optimal, whatever its name.
inline std::string inert_image(std::size_t size = 16) {
    std::string bytes = "BM";
    bytes.resize(std::max<std::size_t>(size, 2), '\0');
    return bytes;
}

// Runs the program inside `dir`, with `env` set or unset as in RunOptions.
inline RunResult run_in(const TempDir& dir, const std::vector<std::string>& args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    return run(args, options);
}

} // namespace crunchwell::e2e
