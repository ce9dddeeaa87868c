// Where the history lives, the tally of one batch and the calendar of its lines.
#include "crunchwell/history.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <sys/stat.h>

#include "history_detail.h"

namespace crunchwell {

using history_detail::accumulate;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so an empty HOME gives no location
    // instead of a path relative to the working directory.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A home that is not there is no place for the history: making it would make
// up a home folder (as root, anywhere).
std::optional<std::string> existing_home() {
    auto home = env_value("HOME");
    struct stat st {};
    if (!home || ::stat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return home;
}

std::optional<std::filesystem::path> user_data_folder() {
#ifdef __APPLE__
    const auto home = existing_home();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / "Library" / "Application Support";
#else
    // Relative values are invalid by the XDG rules and are ignored.
    if (const auto xdg = env_value("XDG_DATA_HOME")) {
        std::filesystem::path folder(*xdg);
        if (folder.is_absolute()) return folder;
    }
    const auto home = existing_home();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / ".local" / "share";
#endif
}

} // namespace

std::optional<std::filesystem::path> history_location() {
    // The override wins over the platform folder and is used exactly as given, even when relative.
    if (const auto explicit_path = env_value("CRUNCHWELL_HISTORY_PATH"))
        return std::filesystem::path(*explicit_path);
    const auto folder = user_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "Crunchwell" / "history.jsonl";
}

void tally_outcome(KindTally& tally, const FileOutcome& outcome) {
    // An empty file would add to the file count but not to the bytes, and parse_history_line
    // rejects a line with more files than bytes.
    if (outcome.failed() || outcome.original_size == 0) return;
    const std::string name(kind_name(outcome.kind));
    std::lock_guard guard(tally.mutex);
    accumulate(tally.kinds[name], 1, outcome.original_size, outcome.output_size);
}

// The tally is read but not reset, so a second call returns the same totals again.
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
        // An output may be larger than its source; `a` is capped at `b` because the reader drops
        // lines where it is greater.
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

CalendarMonth calendar_month(std::int64_t t) {
    constexpr std::int64_t seconds_per_day = 86'400;
    std::int64_t days = t / seconds_per_day;
    // Division truncates toward zero, so times before 1970 need a floor: t = -1 gives day 0 with
    // remainder -1, corrected to day -1.
    if (t % seconds_per_day < 0) --days;

    // Era-of-400-years method with years starting on 1 March.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t day_of_era = z - era * 146'097;
    // The corrections take out leap days before dividing by 365: day 1460, the 29 February ending
    // the first four years, gives 1459 / 365 = 3, not 4.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months from March repeat in runs of 153 days per five: day 30 gives 152 / 153 = 0 (March),
    // day 31 gives 157 / 153 = 1 (April).
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto month =
        static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    std::int64_t year = year_of_era + era * 400;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    if (month <= 2) ++year;
    year = std::clamp<std::int64_t>(year, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
    return CalendarMonth{static_cast<std::int32_t>(year), month};
}

// Inverse of the arithmetic in calendar_month: 1 January 1970 becomes year 1969, day 306 from
// March, and returns 0.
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

// Noon on the 15th maps back to the same month in calendar_month, so compacting again keeps a
// merged line in its month.
std::int64_t mid_month_time(CalendarMonth month) {
    return days_from_civil(month.year, month.month, 15) * 86'400 + 12 * 3'600;
}

} // namespace crunchwell
