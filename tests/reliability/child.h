// Runs the built program in a forked child under resource limits or another
// user, and reports how it ended and how much memory it used at most.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pipes.h"

namespace crunchwell::reliability {

// Address-space limits cannot be combined with the sanitizers' shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

struct Limits {
    std::optional<rlim_t> address_space; // bytes
    std::optional<rlim_t> file_size;     // bytes; SIGXFSZ is ignored so writes fail instead
    std::optional<uid_t> user;           // run as this user (and its group below)
    std::optional<gid_t> group;
    std::filesystem::path cwd;
    std::filesystem::path program = CRUNCHWELL_BIN; // the binary to run
};

struct ChildResult {
    int status = -1; // exit status, -1 when killed by a signal
    int signal = 0;
    long max_rss_kb = 0;
    std::string out;
    std::string err;
};

// A started child whose output can be read while it runs.
class Child {
  public:
    Child(const std::vector<std::string>& args, const Limits& limits) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        // Everything the child needs is built before fork: after it only
        // async-signal-safe calls are made.
        std::vector<std::string> strings{limits.program.string()};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        const std::string cwd = limits.cwd.string();

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (limits.address_space) {
                rlimit r{*limits.address_space, *limits.address_space};
                if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(126);
            }
            if (limits.file_size) {
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit r{*limits.file_size, *limits.file_size};
                if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(126);
            }
            if (limits.group && ::setgid(*limits.group) != 0) ::_exit(126);
            if (limits.user && ::setuid(*limits.user) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }

    // Reads output until standard output holds `lines` line breaks or both
    // streams end; true when the lines arrived.
    bool read_until_lines(std::size_t lines) {
        while (count_lines() < lines) {
            if (!pump()) return false;
        }
        return true;
    }

    void kill(int signal) { ::kill(pid_, signal); }

    // True while the child has not ended (it is not reaped by asking).
    bool running() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        return info.si_pid == 0;
    }

    // Drains both streams and reaps the child.
    ChildResult wait() {
        while (pump()) {
        }
        int wstatus = 0;
        rusage usage{};
        while (::wait4(pid_, &wstatus, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        result_.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
        result_.max_rss_kb = usage.ru_maxrss;
        return result_;
    }

  private:
    std::size_t count_lines() const {
        return static_cast<std::size_t>(std::count(result_.out.begin(), result_.out.end(), '\n'));
    }

    // One round of reading; false once both streams have ended.
    bool pump() { return test::drain_pipes_once(out_fd_, err_fd_, result_.out, result_.err); }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    ChildResult result_;
};

inline ChildResult run_child(const std::vector<std::string>& args, const Limits& limits = {}) {
    Child child(args, limits);
    return child.wait();
}

} // namespace crunchwell::reliability
