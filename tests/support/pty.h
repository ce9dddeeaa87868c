// Running a program on a pseudo-terminal and reading what it draws there.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace crunchwell::test {

struct PtyOptions {
    std::filesystem::path cwd;                             // empty: the test's own
    std::map<std::string, std::optional<std::string>> env; // set, or unset with nullopt
    std::optional<std::filesystem::path> stdout_file;      // standard output there instead
    unsigned short columns = 100;
};

class PtyProcess {
  public:
    // `argv[0]` is looked up on PATH.
    PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options = {}) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = options.columns;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // Only async-signal-safe work would be strictly proper here; the
            // test process is single-threaded at this point in practice.
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
            for (const auto& [name, value] : options.env) {
                if (value) {
                    ::setenv(name.c_str(), value->c_str(), 1);
                } else {
                    ::unsetenv(name.c_str());
                }
            }
            if (options.stdout_file) {
                const int fd = ::open(options.stdout_file->c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
            }
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    ~PtyProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0 && master_ >= 0; }

    void type(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(master_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until `text` has appeared among the bytes drawn since `from`, the
    // terminal closes or the time is up; true when it appeared.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (drawn_.find(text, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) break;
        }
        return drawn_.find(text, from) != std::string::npos;
    }

    // Reads until the program closes the terminal, then its exit status (-1
    // when it did not exit normally or did not end in time).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            int wstatus = 0;
            if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                // What it wrote just before it ended may still be unread.
                while (read_some(0)) {
                }
                status_ = wstatus;
                return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            }
            read_some(std::min<int>(50, static_cast<int>(left.count())));
        }
    }

    // Everything drawn on the terminal so far.
    const std::string& drawn() const { return drawn_; }

  private:
    // False once the terminal has closed (or reading fails) or nothing came in time.
    bool read_some(int timeout_ms) {
        pollfd fd{master_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeout_ms);
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            drawn_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        // EIO: every descriptor of the other side is closed.
        return n < 0 && errno == EINTR;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::optional<int> status_;
    std::string drawn_;
};

} // namespace crunchwell::test
