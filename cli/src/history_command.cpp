/*
 * Reads the savings history and prints it as totals by month, by year or for all time, or deletes
 * it. The arguments go through normalise_value_args and a CLI11 parser built from the
 * history_options table, which also supplies the option docs. run_history_command then finds the
 * file, and either clears it or loads its lines and passes them to history_report, which turns
 * them into text without touching a file or stream. Output and error streams are parameters of the
 * longer overload; the shorter one passes the standard streams.
 */
#include "history_command.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "console.h"
#include "crunchwell/format.h"
#include "options.h"
#include "report.h"

namespace crunchwell {

namespace {

constexpr std::string_view no_location_message =
    "error: no history file location; pass --history-file\n";

// Stops at the largest value instead of wrapping round, so that a sum too big for 64 bits shows as
// huge and not as small.
std::uint64_t saturating_add(std::uint64_t x, std::uint64_t y) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(x, y, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// Option values are read as in the compress command.
const OptionSpec<HistoryCli> history_options[] = {
    {{"--period", "PERIOD", "Group totals by \"month\" (default), \"year\" or \"all\"",
      ValueHint::Choice, "month year all"},
     [](CLI::App& app, HistoryCli& cli, const OptionDoc& doc) {
         // An empty string from the validator means the value is accepted. Which words are valid
         // is decided later by parse_history_period; the check here keeps broken text out of the
         // message that quotes the value.
         return app.add_option(std::string(doc.names), cli.period, std::string(doc.help))
             ->type_name(std::string(doc.value_name))
             ->capture_default_str()
             ->check(CLI::Validator(
                 [](std::string& value) {
                     return is_valid_utf8(value) ? std::string()
                                                 : std::string("value is not valid UTF-8");
                 },
                 ""));
     }},
    {{"--clear", "", "Delete the history"},
     [](CLI::App& app, HistoryCli& cli, const OptionDoc& doc) {
         return app.add_flag(std::string(doc.names), cli.clear, std::string(doc.help));
     }},
    // The file is used exactly as named, whatever its bytes.
    {{"--history-file", "FILE",
      "History file (default: the user data folder, or $CRUNCHWELL_HISTORY_PATH)", ValueHint::File},
     [](CLI::App& app, HistoryCli& cli, const OptionDoc& doc) {
         // A callback is used because the field is optional: it stays empty unless the option is
         // given. It holds a reference to cli, so cli must live until parsing is done.
         return app
             .add_option_function<std::string>(
                 std::string(doc.names),
                 [&cli](const std::string& value) { cli.history_file = value; },
                 std::string(doc.help))
             ->type_name(std::string(doc.value_name));
     }},
};

struct RowSums {
    std::uint64_t files = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t saved = 0;

    // Savings are summed line by line: 100 bytes before and 70 after add 30. The min keeps the
    // unsigned subtraction from wrapping should a line ever have a above b; such a line adds 0.
    void add(const Line& line) {
        files = saturating_add(files, line.n);
        before = saturating_add(before, line.b);
        after = saturating_add(after, line.a);
        // The reader guarantees a <= b.
        saved = saturating_add(saved, line.b - std::min(line.a, line.b));
    }
};

std::string report_row(std::string_view label, const RowSums& sums) {
    // The fixed widths keep the columns of successive rows in line; a longer value widens its own
    // row and is not cut.
    return fmt::format("{:<9} {:>7} file(s)  {:>9} saved  ({})\n", label, sums.files,
                       format_size(sums.saved), format_change(sums.before, sums.after));
}

} // namespace

const std::string_view history_description =
    "Show the local savings history (files processed and bytes saved)";

std::vector<OptionDoc> history_option_docs() {
    return docs_of(std::span<const OptionSpec<HistoryCli>>(history_options));
}

// The parser keeps references to the fields of cli, so cli has to outlive the parse call.
void build_history_parser(CLI::App& app, HistoryCli& cli) {
    app.description(std::string(history_description));
    for (const OptionSpec<HistoryCli>& spec : history_options) spec.add(app, cli, spec.doc);
}

std::optional<HistoryPeriod> parse_history_period(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "month" || lower == "monthly") return HistoryPeriod::Month;
    if (lower == "year" || lower == "yearly") return HistoryPeriod::Year;
    if (lower == "all") return HistoryPeriod::All;
    return std::nullopt;
}

std::string history_report(const std::vector<Line>& lines, HistoryPeriod period,
                           std::string_view path) {
    // The map keeps its keys in order, so rows come out from the oldest period to the newest
    // whatever the order of the lines.
    RowSums totals;
    std::map<CalendarMonth, RowSums> rows;
    for (const Line& line : lines) {
        totals.add(line);
        if (period == HistoryPeriod::All) continue;
        CalendarMonth key = calendar_month(line.t);
        // Giving every key of a year the same month merges them into one row: 2024-03 and 2024-11
        // both become 2024-01. The label for a year leaves the month out.
        if (period == HistoryPeriod::Year) key.month = 1;
        rows[key].add(line);
    }
    // The test is on the number of files, so lines that all count 0 files also give the no-history
    // text.
    if (totals.files == 0)
        return fmt::format("No history yet ({}).\nCompress with --record to add batches.\n", path);

    std::string text;
    if (period == HistoryPeriod::All) {
        text += report_row("All time", totals);
    } else {
        for (const auto& [key, sums] : rows) {
            const std::string label = period == HistoryPeriod::Month
                                          ? fmt::format("{:04}-{:02}", key.year, key.month)
                                          : fmt::format("{:04}", key.year);
            text += report_row(label, sums);
        }
        text += report_row("Total", totals);
    }
    text += fmt::format("(months in UTC; {})\n", path);
    return text;
}

int run_history_command(const std::vector<std::string>& args) {
    return run_history_command(args, std::cout, std::cerr);
}

int run_history_command(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
    HistoryCli cli;
    CLI::App app("", "crunchwell history");
    build_history_parser(app, cli);

    // Normalising is inside the try block because it throws CLI::ValidationError, a kind of
    // ParseError, for a value that begins with "-".
    try {
        // CLI11 consumes the vector from the back.
        const std::vector<std::string> normalised =
            normalise_value_args(args, value_option_names(history_option_docs()));
        std::vector<std::string> reversed(normalised.rbegin(), normalised.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Help also arrives as an exception, with status 0. The parser's various error codes are
        // all turned into 2, the status for invalid options.
        const int status = app.exit(e, out, err);
        return status == 0 ? 0 : 2;
    }
    std::filesystem::path path;
    // A file given by option comes first; history_location is asked only without one.
    if (cli.history_file) {
        path = *cli.history_file;
    } else if (auto location = history_location()) {
        path = std::move(*location);
    } else {
        err << no_location_message << std::flush;
        return 2;
    }
    // The file is used exactly as named; only the messages use display text.
    const std::string shown = path_text(path);

    // Clearing returns before the period is looked at or the file is loaded, so a history that
    // cannot be read does not stand in its way.
    if (cli.clear) {
        if (!clear_history(path)) {
            err << "error: could not delete " << shown << '\n' << std::flush;
            return 1;
        }
        out << "History cleared (" << shown << ")\n" << std::flush;
        return 0;
    }

    const auto period = parse_history_period(cli.period);
    if (!period) {
        err << "error: --period must be month, year or all (got '" << ascii_lower(cli.period)
            << "')\n"
            << std::flush;
        return 2;
    }
    const auto contents = load_history(path);
    if (!contents) {
        err << "error: the history " << shown << ' ' << contents.error() << '\n' << std::flush;
        return 1;
    }
    // Skipped lines are a warning on the error stream; the report is still made from the rest and
    // the status stays 0.
    if (contents->skipped > 0) {
        err << "warning: skipped " << contents->skipped << " unreadable line(s) in " << shown
            << '\n'
            << std::flush;
    }
    out << history_report(contents->lines, *period, shown) << std::flush;
    return 0;
}

} // namespace crunchwell
