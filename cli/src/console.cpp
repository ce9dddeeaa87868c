#include "console.h"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <unistd.h>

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

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if ill-formed.
std::size_t sequence_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return len;
}

// Length of the maximal prefix of an ill-formed sequence, so that the
// replacement follows the usual "one U+FFFD per maximal subpart" practice.
std::size_t ill_formed_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i < len && i < s.size(); ++i) {
        const unsigned char b = byte(i);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return i;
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
        std::size_t n = sequence_length(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = ill_formed_length(text);
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

} // namespace crunchwell
