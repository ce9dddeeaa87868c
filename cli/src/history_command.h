// The `crunchwell history` subcommand.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/history.h"
#include "options.h"

namespace crunchwell {

struct HistoryCli {
    std::string period = "month";
    bool clear = false;
    std::optional<std::string> history_file;
};

extern const std::string_view history_description;
// The history command's options, as its parser reads them.
std::vector<OptionDoc> history_option_docs();
// The history command's parser, bound to `cli`.
void build_history_parser(CLI::App& app, HistoryCli& cli);

enum class HistoryPeriod { Month, Year, All };

// "month"/"monthly", "year"/"yearly" or "all", after ASCII lower-casing.
std::optional<HistoryPeriod> parse_history_period(std::string_view text);

// Everything the command prints on standard output for these lines: the
// rows, "Total" and the note line, or the two no-history lines.
std::string history_report(const std::vector<Line>& lines, HistoryPeriod period,
                           std::string_view path);

// Runs the history command on the arguments after "history"; returns the exit status.
int run_history_command(const std::vector<std::string>& args);
int run_history_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace crunchwell
