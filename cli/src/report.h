// The batch report: one console line per file and the totals line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "batch.h"
#include "history.h"
#include "records.h"

namespace crunchwell {

// A byte count in binary units: "512 B", "2 KB", "1.4 MB".
std::string format_size(std::uint64_t bytes);
// The change from `before` to `after` in whole percent: "-33%", "-0%", "0%".
std::string format_change(std::uint64_t before, std::uint64_t after);

// The report line of one outcome, line break included.
std::string outcome_line(const FileOutcome& outcome);
// The blank separator line and the totals line, line breaks included.
std::string totals_line(const BatchTotals& totals);

class ConsoleReporter final : public BatchReporter {
  public:
    // With a tally, every outcome is also counted for the savings history.
    explicit ConsoleReporter(KindTally* tally = nullptr) : tally_(tally) {}

    void file_started(const std::filesystem::path& path) override;
    void file_finished(const FileOutcome& outcome) override;
    void batch_finished(const BatchTotals& totals) override;

    std::uint64_t failures() const { return failures_.load(); }

  private:
    KindTally* tally_;
    std::atomic<std::uint64_t> failures_{0};
};

} // namespace crunchwell
