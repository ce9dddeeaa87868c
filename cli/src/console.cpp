/*
 * Writes text to the two standard streams and turns outside text into something fit to print. Each
 * stream has its own mutex, held until write_all returns, so a text that needs several writes
 * still comes out whole. display_text makes its input well-formed with utf8_lossy first, then
 * looks for control characters and quotes the text when it finds one. path_text does the same for
 * the native bytes of a path.
 */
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

// C0 controls, DEL and the C1 controls (U+0080 to U+009F): a terminal may act
// on any of them.
std::size_t control_length(std::string_view text) {
    // Returns the size in bytes of the control character at the front, or 0; `text` must not be
    // empty.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x20 || c == 0x7F) return 1;
    // C1 controls are two bytes in UTF-8: U+0085 is C2 85. Testing for the lead byte keeps 80 to
    // 9F inside other characters from being taken for controls, even when the caller starts in
    // mid-character.
    if (c == 0xC2 && text.size() > 1) {
        const auto d = static_cast<unsigned char>(text[1]);
        if (d >= 0x80 && d <= 0x9F) return 2;
    }
    return 0;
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
    std::string lossy = utf8_lossy(text);
    bool has_control = false;
    for (std::size_t i = 0; i < lossy.size() && !has_control; ++i)
        has_control = control_length(std::string_view(lossy).substr(i)) != 0;
    if (!has_control) return lossy;
    // Shell quoting: printable runs in '...', controls in $'...', so the text
    // is one unambiguous word that a shell turns back into the name.
    std::string out;
    std::string_view rest = lossy;
    // The two kinds of run alternate, and each consumes at least one byte. The text it's, a tab
    // and x gives 'it'\''s'$'\t''x'.
    while (!rest.empty()) {
        if (const std::size_t n = control_length(rest); n != 0) {
            out += "$'";
            while (!rest.empty()) {
                const std::size_t m = control_length(rest);
                if (m == 0) break;
                for (std::size_t i = 0; i < m; ++i)
                    append_escaped_byte(out, static_cast<unsigned char>(rest[i]));
                rest.remove_prefix(m);
            }
            out += "'";
            continue;
        }
        out += "'";
        while (!rest.empty() && control_length(rest) == 0) {
            if (rest[0] == '\'') {
                // A single-quoted word cannot hold a quote: close it, add an escaped quote, open
                // it again.
                out += "'\\''";
            } else {
                out += rest[0];
            }
            rest.remove_prefix(1);
        }
        out += "'";
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return display_text(path.native());
}

} // namespace crunchwell
