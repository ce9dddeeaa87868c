// The history file: reading it, appending under a lock shared by every
// process that records, compaction into month lines, and deletion.
#include "crunchwell/history.h"
#include "unique_fd.h"

#include <array>
#include <cerrno>
#include <map>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history_detail.h"
#include "output.h"

namespace crunchwell {

using history_detail::accumulate;
using history_detail::trim_ascii;

namespace {

constexpr std::size_t read_chunk = 8 * 1024;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// read() that retries interruptions; -1 on any other error.
ssize_t read_retrying(int fd, std::uint8_t* buffer, std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Advisory lock shared by every process recording into the same history.
// Taken after the process-wide mutex, so that threads of one process never
// contend on it. A lock file that cannot be opened (a read-only folder, a
// folder that does not exist) leaves only the process-wide protection.
class InterProcessLock {
  public:
    explicit InterProcessLock(const std::filesystem::path& history)
        : fd_(open_retrying(history_lock_path(history).c_str(), O_RDWR | O_CREAT, 0644)) {
        if (!fd_.valid()) return;
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                (void)fd_.close();
                return;
            }
        }
    }
    InterProcessLock(const InterProcessLock&) = delete;
    InterProcessLock& operator=(const InterProcessLock&) = delete;
    // Closing the descriptor releases the lock.
    ~InterProcessLock() = default;

  private:
    UniqueFd fd_;
};

std::string history_text(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) {
        text += line_json(line);
        text += '\n';
    }
    return text;
}

std::expected<void, std::string> compact_locked(const std::filesystem::path& path) {
    using Key = std::tuple<std::int32_t, unsigned, std::string>;
    std::map<Key, KindCounters> months;
    for (const Line& line : read_history(path)) {
        const CalendarMonth month = calendar_month(line.t);
        accumulate(months[Key{month.year, month.month, line.f}], line.n, line.b, line.a);
    }
    std::vector<Line> merged;
    merged.reserve(months.size());
    for (const auto& [key, sums] : months) {
        const auto& [year, month, kind] = key;
        merged.push_back(Line{.v = 1,
                              .t = mid_month_time(CalendarMonth{year, month}),
                              .f = kind,
                              .n = sums.files,
                              .b = sums.before,
                              .a = sums.after,
                              .m = true});
    }
    const std::string text = history_text(merged);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return write_atomically(path, ByteView(data, text.size()), std::nullopt);
}

} // namespace

std::mutex& history_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path history_lock_path(const std::filesystem::path& history) {
    std::filesystem::path lock = history;
    lock += ".lock";
    return lock;
}

std::expected<HistoryContents, std::string> load_history(const std::filesystem::path& path) {
    HistoryContents contents;
    std::vector<Line>& lines = contents.lines;
    // Non-blocking, so that opening a FIFO returns at once; no effect on regular files.
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return contents;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return contents;
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("is not a regular file"));

    std::string current;
    bool overlong = false;
    auto finish_line = [&] {
        if (overlong) {
            ++contents.skipped;
        } else if (auto line = parse_history_line(current)) {
            lines.push_back(std::move(*line));
        } else if (!trim_ascii(current).empty()) {
            ++contents.skipped;
        }
        current.clear();
        overlong = false;
    };

    std::array<std::uint8_t, read_chunk> chunk{};
    for (;;) {
        const ssize_t got = read_retrying(fd.get(), chunk.data(), chunk.size());
        if (got <= 0) break;
        std::string_view rest(reinterpret_cast<const char*>(chunk.data()),
                              static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const std::size_t feed = rest.find('\n');
            const std::string_view piece = rest.substr(0, feed);
            // An overlong line is dropped as it streams in, never buffered whole.
            if (!overlong) {
                if (current.size() + piece.size() > history_max_line) {
                    overlong = true;
                    current.clear();
                } else {
                    current.append(piece);
                }
            }
            if (feed == std::string_view::npos) break;
            finish_line();
            rest.remove_prefix(feed + 1);
        }
    }
    if (!current.empty() || overlong) finish_line();
    return contents;
}

std::vector<Line> read_history(const std::filesystem::path& path) {
    auto contents = load_history(path);
    if (!contents) return {};
    return std::move(contents->lines);
}

bool append_history(const std::filesystem::path& path, const std::vector<Line>& lines) {
    if (lines.empty()) return true;
    // "" or "folder/" name no file; refusing them early also keeps a stray
    // lock file out of that folder.
    if (!path.has_filename()) return false;
    // A pipe or a device would swallow the lines, and a lock file would be
    // left beside it.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;

    std::lock_guard guard(history_mutex());
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return false;
    }
    InterProcessLock lock(path);

    // Opened only once the lock is held: a compaction by another process
    // replaces the file, and this must append to the new one.
    UniqueFd fd(open_retrying(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0644));
    if (!fd.valid()) return false;

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return false;
    std::string text;
    if (info.st_size > 0) {
        char last = '\n';
        ssize_t got = 0;
        do {
            got = ::pread(fd.get(), &last, 1, info.st_size - 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) return false;
        if (last != '\n') text += '\n';
    }
    text += history_text(lines);
    if (!write_all(fd.get(), text)) return false;

    if (::fstat(fd.get(), &info) != 0) return false;
    if (fd.close() != 0) return false;
    if (static_cast<std::uint64_t>(info.st_size) > history_compaction_threshold)
        return compact_locked(path).has_value();
    return true;
}

std::expected<void, std::string> compact_history(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::unexpected("the history path names no file");
    std::lock_guard guard(history_mutex());
    InterProcessLock lock(path);
    return compact_locked(path);
}

bool clear_history(const std::filesystem::path& path) {
    if (!path.has_filename()) return false;
    std::lock_guard guard(history_mutex());
    InterProcessLock lock(path);
    // unlink rather than filesystem::remove, which would also delete an
    // empty folder given by mistake.
    if (::unlink(path.c_str()) == 0) return true;
    return errno == ENOENT;
}

} // namespace crunchwell
