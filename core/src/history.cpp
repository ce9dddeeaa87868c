#include "history.h"
#include "unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "format.h"
#include "output.h"

namespace crunchwell {

namespace {

constexpr std::size_t read_chunk = 8 * 1024;
constexpr std::size_t max_kind_length = 16;

std::uint64_t saturating_add(std::uint64_t x, std::uint64_t y) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(x, y, &sum)) return history_max_bytes;
    return std::min(sum, history_max_bytes);
}

// Sums stop at the largest value a line may hold instead of wrapping, so that
// every line written reads back; capping all three keeps after <= before and
// files <= bytes.
void accumulate(KindCounters& sums, std::uint64_t files, std::uint64_t before,
                std::uint64_t after) {
    sums.files = saturating_add(sums.files, files);
    sums.before = saturating_add(sums.before, before);
    sums.after = saturating_add(sums.after, after);
}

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

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> user_data_folder() {
#ifdef __APPLE__
    const auto home = env_value("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / "Library" / "Application Support";
#else
    // Relative values are invalid by the XDG rules and are ignored.
    if (const auto xdg = env_value("XDG_DATA_HOME")) {
        std::filesystem::path folder(*xdg);
        if (folder.is_absolute()) return folder;
    }
    const auto home = env_value("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / ".local" / "share";
#endif
}

enum class Field : unsigned { V, T, F, N, B, A, M, Other };

Field field_of(std::string_view key) {
    static constexpr std::array<std::string_view, 7> keys = {"v", "t", "f", "n", "b", "a", "m"};
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<Field>(i);
    return Field::Other;
}

constexpr unsigned bit(Field field) {
    return 1u << static_cast<unsigned>(field);
}

constexpr unsigned required_fields =
    bit(Field::V) | bit(Field::T) | bit(Field::F) | bit(Field::N) | bit(Field::B) | bit(Field::A);

// Event-level reader, so that a repeated key is seen instead of silently
// replacing the first value. Any callback returning false ends the parse and
// the line is skipped.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    Line line;
    unsigned seen = 0;

    bool null() override { return scalar(); }
    bool boolean(bool value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        if (current_ != Field::M) return false;
        line.m = value;
        return true;
    }
    bool number_integer(number_integer_t value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        if (current_ == Field::T) {
            line.t = value;
            return true;
        }
        // Only "-0" reaches here as a non-negative value.
        if (value < 0) return false;
        return number_unsigned(static_cast<number_unsigned_t>(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        switch (current_) {
        case Field::V:
            if (value > std::numeric_limits<std::uint8_t>::max()) return false;
            line.v = static_cast<std::uint8_t>(value);
            return true;
        case Field::T:
            if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            line.t = static_cast<std::int64_t>(value);
            return true;
        case Field::N:
            line.n = value;
            return true;
        case Field::B:
            line.b = value;
            return true;
        case Field::A:
            line.a = value;
            return true;
        default:
            return false;
        }
    }
    bool number_float(number_float_t, const string_t&) override {
        if (!scalar()) return false;
        return !at_field();
    }
    bool string(string_t& value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        if (current_ != Field::F) return false;
        line.f = value;
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;
        return open();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& value) override {
        if (depth_ != 1) return true;
        current_ = field_of(value);
        if (current_ == Field::Other) return true;
        if ((seen & bit(current_)) != 0) return false;
        seen |= bit(current_);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    int depth_ = 0;
    Field current_ = Field::Other;

    // A scalar outside any object means the line is not an object.
    bool scalar() const { return depth_ > 0; }
    // True when the scalar is the value of a top-level key we interpret.
    bool at_field() const { return depth_ == 1 && current_ != Field::Other; }
    bool open() {
        // A nested value under one of our keys has the wrong type.
        if (at_field()) return false;
        ++depth_;
        return true;
    }
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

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

std::optional<std::filesystem::path> history_location() {
    if (const auto explicit_path = env_value("CRUNCHWELL_HISTORY_PATH"))
        return std::filesystem::path(*explicit_path);
    const auto folder = user_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "Crunchwell" / "history.jsonl";
}

std::string safe_kind_name(std::string_view name) {
    // Keeping only ASCII letters, digits, "+" and "-" drops all white space,
    // so trimming needs no separate step.
    std::string safe;
    for (char c : name) {
        if (safe.size() == max_kind_length) break;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-')
            safe.push_back(c);
    }
    return safe.empty() ? std::string("other") : safe;
}

void tally_outcome(KindTally& tally, const FileOutcome& outcome) {
    if (outcome.failed() || outcome.original_size == 0) return;
    const std::string name(kind_name(outcome.kind));
    std::lock_guard guard(tally.mutex);
    accumulate(tally.kinds[name], 1, outcome.original_size, outcome.output_size);
}

std::vector<Line> batch_lines(KindTally& tally, std::int64_t t) {
    // Two tally names can reduce to the same safe name; they share one line
    // so that every kind appears once per batch, in ascending order of "f".
    std::map<std::string, KindCounters> by_name;
    {
        std::lock_guard guard(tally.mutex);
        for (const auto& [name, counters] : tally.kinds) {
            if (counters.files == 0) continue;
            accumulate(by_name[safe_kind_name(name)], counters.files, counters.before,
                       counters.after);
        }
    }
    std::vector<Line> lines;
    lines.reserve(by_name.size());
    for (const auto& [name, sums] : by_name) {
        lines.push_back(Line{.v = 1,
                             .t = t,
                             .f = name,
                             .n = sums.files,
                             .b = sums.before,
                             .a = std::min(sums.before, sums.after),
                             .m = false});
    }
    return lines;
}

std::string line_json(const Line& line) {
    // nlohmann's dump gives the standard escapes for the kind text.
    std::string json =
        "{\"v\":" + std::to_string(line.v) + ",\"t\":" + std::to_string(line.t) + ",\"f\":" +
        nlohmann::json(line.f).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        ",\"n\":" + std::to_string(line.n) + ",\"b\":" + std::to_string(line.b) +
        ",\"a\":" + std::to_string(line.a);
    if (line.m) json += ",\"m\":true";
    json += '}';
    return json;
}

std::optional<Line> parse_history_line(std::string_view text) {
    text = trim_ascii(text);
    if (text.empty()) return std::nullopt;
    LineReader reader;
    bool parsed = false;
    try {
        // Strict: nothing but white space may follow the object.
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                           nlohmann::json::input_format_t::json, true);
    } catch (...) {
        parsed = false;
    }
    if (!parsed || (reader.seen & required_fields) != required_fields) return std::nullopt;
    Line line = std::move(reader.line);
    if (line.v != 1 || line.n == 0) return std::nullopt;
    // Every counted file has at least one byte and never grows.
    if (line.b > history_max_bytes || line.a > line.b || line.n > line.b) return std::nullopt;
    return line;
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

CalendarMonth calendar_month(std::int64_t t) {
    constexpr std::int64_t seconds_per_day = 86'400;
    std::int64_t days = t / seconds_per_day;
    if (t % seconds_per_day < 0) --days;

    // Era-of-400-years method with years starting on 1 March.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t day_of_era = z - era * 146'097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto month =
        static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    std::int64_t year = year_of_era + era * 400;
    if (month <= 2) ++year;
    year = std::clamp<std::int64_t>(year, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
    return CalendarMonth{static_cast<std::int32_t>(year), month};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
    const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

std::int64_t mid_month_time(CalendarMonth month) {
    return days_from_civil(month.year, month.month, 15) * 86'400 + 12 * 3'600;
}

} // namespace crunchwell
