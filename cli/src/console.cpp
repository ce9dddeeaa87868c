#include "console.h"

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <unistd.h>

#include "crunchwell/format.h"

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
        // After a short write the unwritten tail remains, and the next pass carries on from there.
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
        // Progress depends on the length being at least 1, for an ill-formed sequence too.
        text.remove_prefix(sequence.length);
    }
    return out;
}

namespace {

std::uint32_t code_point(std::string_view text, std::size_t length) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
    };
    switch (length) {
    case 1:
        return byte(0);
    case 2:
        return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
        return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
        return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
               (byte(3) & 0x3F);
    }
}

// Characters that a terminal acts on or that reorder or break the line around
// them: C0 controls, DEL, the C1 controls, the bidirectional marks, embeddings,
// overrides and isolates, and the line and paragraph separators.
bool unsafe_character(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// How many bytes at the start of a non-empty text are printed escaped: an
// ill-formed piece, or one unsafe character; 0 for a character printed as is.
std::size_t escaped_length(std::string_view text) {
    const Utf8Sequence sequence = utf8_sequence(text);
    if (!sequence.valid) return sequence.length;
    return unsafe_character(code_point(text, sequence.length)) ? sequence.length : 0;
}

void append_escaped_byte(std::string& out, unsigned char c) {
    switch (c) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\v':
        out += "\\v";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        break;
    }
    // Three octal digits, zeros included: ESC (0x1B) becomes \033, and U+0085, passed in byte by
    // byte, becomes \302\205.
    const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7))};
    out.append(digits, sizeof digits);
}

} // namespace

std::string display_text(std::string_view text) {
    bool escapes = false;
    for (std::string_view rest = text; !rest.empty() && !escapes;) {
        escapes = escaped_length(rest) != 0;
        rest.remove_prefix(utf8_sequence(rest).length);
    }
    if (!escapes) return std::string(text);
    // Shell quoting: printable runs in '...', the rest byte by byte in $'...',
    // so the text is one unambiguous word that a shell turns back into the
    // exact name, and two names never print alike.
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        if (escaped_length(rest) != 0) {
            out += "$'";
            while (!rest.empty()) {
                const std::size_t m = escaped_length(rest);
                if (m == 0) break;
                for (std::size_t i = 0; i < m; ++i)
                    append_escaped_byte(out, static_cast<unsigned char>(rest[i]));
                rest.remove_prefix(m);
            }
            out += "'";
            continue;
        }
        out += "'";
        while (!rest.empty() && escaped_length(rest) == 0) {
            const std::size_t n = utf8_sequence(rest).length;
            if (rest[0] == '\'') {
                out += "'\\''";
            } else {
                out.append(rest.substr(0, n));
            }
            rest.remove_prefix(n);
        }
        out += "'";
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return display_text(path.native());
}

} // namespace crunchwell
