// The local savings history: a JSON Lines file of per-kind batch totals.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/records.h"

namespace crunchwell {

struct Line {
    std::uint8_t v = 1;
    std::int64_t t = 0;
    std::string f;
    std::uint64_t n = 0;
    std::uint64_t b = 0;
    std::uint64_t a = 0;
    bool m = false;
    bool operator==(const Line&) const = default;
};

struct KindCounters {
    std::uint64_t files = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// One per recording batch, shared by the reporting workers behind its mutex.
struct KindTally {
    std::mutex mutex;
    std::map<std::string, KindCounters> kinds;
};

// Files above this size are rewritten as merged month lines after an append.
inline constexpr std::uint64_t history_compaction_threshold = 262'144;
// Longer lines are skipped whole by the reader.
inline constexpr std::size_t history_max_line = 4'096;
// The largest byte count a line may carry: far beyond any batch, and the
// largest integer every JSON reader keeps exactly. Larger values can only come
// from damage, and would swamp every total.
inline constexpr std::uint64_t history_max_bytes = (std::uint64_t{1} << 53) - 1;
std::optional<std::filesystem::path> history_location();
// Counts a finished file under the kind processing detected; failures and
// empty files are not counted.
void tally_outcome(KindTally& tally, const FileOutcome& outcome);
std::vector<Line> batch_lines(KindTally& tally, std::int64_t t);
bool append_history(const std::filesystem::path& path, const std::vector<Line>& lines);

// What the reader found: the good lines in file order, and how many lines
// (blank ones aside) it skipped as unreadable or implausible.
struct HistoryContents {
    std::vector<Line> lines;
    std::uint64_t skipped = 0;
};

// A missing or unreadable file reads as empty. Anything but a regular file is
// refused with a message: a FIFO would block the reader, a device never end.
std::expected<HistoryContents, std::string> load_history(const std::filesystem::path& path);
// The good lines only; nothing for a file load_history refuses.
std::vector<Line> read_history(const std::filesystem::path& path);
std::expected<void, std::string> compact_history(const std::filesystem::path& path);
bool clear_history(const std::filesystem::path& path);

// Held by this process for every append, compaction and deletion; other
// processes are kept out by an advisory lock on history_lock_path().
std::mutex& history_mutex();
std::filesystem::path history_lock_path(const std::filesystem::path& history);

// The "f" value for a kind name: lower-case ASCII letters, digits, "+" and
// "-", at most 16 of them, "other" when nothing is left.
std::string safe_kind_name(std::string_view name);

// One record as written: compact JSON, fixed key order, "m" only when true,
// no line feed.
std::string line_json(const Line& line);

// One line of the file, or nothing when the reader must skip it: malformed, or
// values no batch produces (no files, after above before, more files than
// bytes, bytes above history_max_bytes). The caller has already removed the
// line feed; surrounding ASCII white space is allowed.
std::optional<Line> parse_history_line(std::string_view text);

struct CalendarMonth {
    std::int32_t year = 1970;
    unsigned month = 1; // 1..12
    auto operator<=>(const CalendarMonth&) const = default;
};

// The UTC calendar month of a Unix time, proleptic Gregorian; the year is
// clamped to the 32-bit range.
CalendarMonth calendar_month(std::int64_t t);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The Unix time of the 15th of the month at 12:00:00 UTC, the time merged lines carry.
std::int64_t mid_month_time(CalendarMonth month);

} // namespace crunchwell
