// The batch report: one console line per file and the totals line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "crunchwell/batch.h"
#include "crunchwell/history.h"
#include "crunchwell/records.h"

namespace crunchwell {

// A byte count in binary units: "512 B", "2 KB", "1.4 MB".
std::string format_size(std::uint64_t bytes);
// The change from `before` to `after` in whole percent: "-33%", "-0%", "0%".
std::string format_change(std::uint64_t before, std::uint64_t after);

// The report line of one outcome, line break included.
std::string outcome_line(const FileOutcome& outcome);
// The blank separator line and the totals line, line breaks included: the
// bytes before and after and how many files were compressed, left as they
// are and failed. A dry run's line says that nothing was written.
std::string totals_line(const BatchTotals& totals, bool dry_run = false);

// The status line drawn on a terminal's standard error while a batch runs:
// files done of the total, bytes saved, time taken and time left, and the
// files being worked on. A thread of its own redraws it at most ten times a
// second, so workers only count.
class ProgressLine {
  public:
    explicit ProgressLine(std::uint64_t total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void started(const std::filesystem::path& path);
    void count(const FileOutcome& outcome);
    // Writes a report line to standard output with the status line cleared
    // first, so that the two never share a line.
    void write_line(std::string_view line);
    // Clears the line for good and stops redrawing it.
    void stop();

    // The status text for these counts, at most `width` bytes.
    // `working` names the oldest file in flight and `in_flight` counts them all.
    static std::string text(std::uint64_t done, std::uint64_t total, std::uint64_t saved,
                            std::chrono::milliseconds elapsed, std::size_t width,
                            std::size_t in_flight = 0, std::string_view working = {});

  private:
    void run();
    void clear_locked();

    const std::uint64_t total_;
    const std::chrono::steady_clock::time_point start_;
    std::size_t width_ = 80;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> saved_{0};
    std::mutex mutex_; // the terminal: drawing, clearing and report lines
    std::condition_variable wake_;
    std::mutex flight_mutex_; // in_flight_
    std::list<std::filesystem::path> in_flight_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

// True when standard error is a terminal, where the status line is drawn.
bool stderr_is_terminal();

// How the human report is written.
enum class ReportDetail : std::uint8_t { Normal, Quiet, Verbose };

class ConsoleReporter final : public BatchReporter {
  public:
    // With a tally, every outcome is also counted for the savings history.
    explicit ConsoleReporter(KindTally* tally = nullptr, ReportDetail detail = ReportDetail::Normal,
                             ProgressLine* progress = nullptr)
        : tally_(tally), detail_(detail), progress_(progress) {}

    void file_started(const std::filesystem::path& path) override;
    void file_completed(const FileOutcome& outcome) override;
    void file_finished(const FileOutcome& outcome) override;
    void batch_finished(const BatchTotals& totals) override;

    std::uint64_t failures() const { return failures_.load(); }
    void set_dry_run(bool dry_run) { dry_run_ = dry_run; }

  private:
    void write(std::string_view line);

    KindTally* tally_;
    ReportDetail detail_;
    ProgressLine* progress_;
    bool dry_run_ = false;
    std::atomic<std::uint64_t> failures_{0};
};

// The JSON object of one outcome, without a line break. `path` is the path as
// given, byte for byte where it is UTF-8; otherwise it is the text with
// U+FFFD for each ill-formed sequence and `path_bytes` holds the bytes in
// base64. `display` is the text the human report shows.
std::string outcome_json(const FileOutcome& outcome);
// The closing totals object, without a line break.
std::string totals_json(const BatchTotals& totals, std::uint64_t compressed,
                        std::uint64_t unchanged, std::uint64_t failed, bool dry_run);

// One JSON object a line on standard output: a "file" object per outcome and a
// closing "totals" object.
class JsonReporter final : public BatchReporter {
  public:
    JsonReporter(KindTally* tally, bool dry_run, ProgressLine* progress)
        : tally_(tally), dry_run_(dry_run), progress_(progress) {}

    void file_started(const std::filesystem::path& path) override;
    void file_completed(const FileOutcome& outcome) override;
    void file_finished(const FileOutcome& outcome) override;
    void batch_finished(const BatchTotals& totals) override;

    std::uint64_t failures() const { return failed_.load(); }

  private:
    KindTally* tally_;
    bool dry_run_;
    ProgressLine* progress_;
    std::atomic<std::uint64_t> compressed_{0};
    std::atomic<std::uint64_t> unchanged_{0};
    std::atomic<std::uint64_t> failed_{0};
};

} // namespace crunchwell
