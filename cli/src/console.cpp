#include "console.h"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <unistd.h>

#include "format.h"

namespace crunchwell {

namespace {

std::mutex stdout_mutex;
std::mutex stderr_mutex;

void write_all(int fd, std::string_view text) {
    // A pipe may accept less than asked for; finish the line before releasing
    // the lock. A closed stream (EPIPE) drops the rest silently.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void write_stdout(std::string_view text) {
    std::lock_guard lock(stdout_mutex);
    write_all(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_mutex);
    write_all(STDERR_FILENO, text);
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence sequence = utf8_sequence(text);
        if (sequence.valid) {
            out.append(text.substr(0, sequence.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        text.remove_prefix(sequence.length);
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

} // namespace crunchwell
