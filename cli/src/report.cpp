#include "report.h"

#include <cstdio>

#include "console.h"

namespace crunchwell {

namespace {

// printf rounds to nearest with ties to even under the default rounding mode,
// which is the rounding the report promises.
std::string fixed(double value, int decimals) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return fixed(static_cast<double>(bytes) / 1024.0, 0) + " KB";
    return fixed(static_cast<double>(bytes) / 1048576.0, 1) + " MB";
}

std::string format_change(std::uint64_t before, std::uint64_t after) {
    if (before == 0) return "0%";
    const double b = static_cast<double>(before);
    const double p = (static_cast<double>(after) - b) / b * 100.0;
    return fixed(p, 0) + "%";
}

std::string outcome_line(const FileOutcome& outcome) {
    const std::string path = path_text(outcome.path);
    if (outcome.failed()) return "\u2717 " + path + "  error: " + outcome.error_message() + "\n";
    if (outcome.unchanged()) {
        return "\u2022 " + path + "  " + format_size(outcome.original_size) +
               "  (already optimal)\n";
    }
    return "\u2713 " + path + "  " + format_size(outcome.original_size) + " \u2192 " +
           format_size(outcome.output_size) + "  (" +
           format_change(outcome.original_size, outcome.output_size) + ")  [" + outcome.method +
           "]\n";
}

std::string totals_line(const BatchTotals& totals) {
    return "\nTotal: " + format_size(totals.original_bytes) + " \u2192 " +
           format_size(totals.final_bytes) + "  (" +
           format_change(totals.original_bytes, totals.final_bytes) + ") in " +
           std::to_string(totals.files) + " file(s)\n";
}

void ConsoleReporter::file_started(const std::filesystem::path&) {}

void ConsoleReporter::file_finished(const FileOutcome& outcome) {
    if (tally_) tally_outcome(*tally_, outcome);
    if (outcome.failed()) failures_.fetch_add(1);
    write_stdout(outcome_line(outcome));
}

void ConsoleReporter::batch_finished(const BatchTotals& totals) {
    write_stdout(totals_line(totals));
}

} // namespace crunchwell
