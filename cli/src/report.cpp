/*
 * Turns each file's outcome and the batch totals into report text, as lines for a reader or as one
 * JSON object a line for scripts, and keeps a live progress line on standard error. Both reporters
 * follow the same path: a start or completion only updates the progress line, a finished file is
 * counted and printed, and the end of the batch stops the progress line before the totals go out.
 * While a progress line exists, file lines pass through it, so that erasing and printing happen
 * under one lock. A background thread redraws it from counters and a list of files in flight that
 * the reporters update.
 */
#include "report.h"

#include <algorithm>
#include <fmt/format.h>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console.h"

namespace crunchwell {

namespace {

// printf rounds to nearest with ties to even under the default rounding mode,
// which is the rounding the report promises.
std::string fixed(double value, int decimals) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    // snprintf returns the length it wanted, not what fitted, so values must stay under 64
    // characters; the callers here need about two dozen at most.
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace

// The unit is chosen before rounding, so 1048575 bytes read "1024 KB" rather than "1.0 MB". Ties
// go to even: 1536 bytes (1.5) and 2560 bytes (2.5) both give "2 KB".
std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return fixed(static_cast<double>(bytes) / 1024.0, 0) + " KB";
    return fixed(static_cast<double>(bytes) / 1048576.0, 1) + " MB";
}

// Negative means smaller: 100 to 40 bytes gives "-60%", and growth to 150 gives "50%" without a
// plus sign. An empty original has no ratio, so it returns before the division.
std::string format_change(std::uint64_t before, std::uint64_t after) {
    if (before == 0) return "0%";
    const double b = static_cast<double>(before);
    const double p = (static_cast<double>(after) - b) / b * 100.0;
    return fixed(p, 0) + "%";
}

namespace {

// The reason of a file left as it is, without the words the line already says.
std::string reason_text(const FileOutcome& outcome) {
    // An outcome without a recorded reason is described as having no smaller encoding;
    // outcome_json uses the same fallback.
    std::string_view text = kept_reason_text(outcome.kept.value_or(KeptReason::NoSmallerEncoding));
    for (std::string_view tail : {"; left as it is", " is left as it is"}) {
        if (text.ends_with(tail)) text.remove_suffix(tail.size());
    }
    return std::string(text);
}

std::string count_text(std::uint64_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what);
}

} // namespace

// The text always ends in a newline, and ConsoleReporter::file_finished relies on that when it
// inserts verbose details before the last character. Failure is tested first, so a failed file
// shows its error whatever its sizes are.
std::string outcome_line(const FileOutcome& outcome) {
    const std::string path = path_text(outcome.path);
    if (outcome.failed()) return "\u2717 " + path + "  error: " + outcome.error_message() + "\n";
    if (outcome.status == OutcomeStatus::Skipped) {
        // Never tried, so "optimal" would claim a search that did not happen.
        return "\u2022 " + path + "  " + format_size(outcome.original_size) +
               "  (left as it is: " + reason_text(outcome) + ")\n";
    }
    if (outcome.unchanged()) {
        return "\u2022 " + path + "  " + format_size(outcome.original_size) +
               "  (already optimal)\n";
    }
    return "\u2713 " + path + "  " + format_size(outcome.original_size) + " \u2192 " +
           format_size(outcome.output_size) + "  (" +
           format_change(outcome.original_size, outcome.output_size) + ")  [" + outcome.method +
           "]\n";
}

std::string totals_line(const BatchTotals& totals, bool dry_run) {
    std::string counts;
    // The compressed count is dropped only when it is zero and something was converted. So counts
    // is never empty when the rest is appended with a leading comma: "2 converted, 1 left as they
    // are, 0 failed", or "0 compressed, ..." when both are zero.
    if (totals.compressed != 0 || totals.converted == 0) {
        counts = count_text(totals.compressed, "compressed");
    }
    if (totals.converted != 0) {
        counts += (counts.empty() ? "" : ", ") + count_text(totals.converted, "converted");
    }
    counts += ", " + count_text(totals.unchanged, "left as they are") + ", " +
              count_text(totals.failed, "failed");
    return std::string("\n") + (dry_run ? "Total (dry run, nothing written): " : "Total: ") +
           format_size(totals.original_bytes) + " \u2192 " + format_size(totals.final_bytes) +
           "  (" + format_change(totals.original_bytes, totals.final_bytes) + ") in " +
           std::to_string(totals.files) + " file(s): " + counts + "\n";
}

void ConsoleReporter::file_started(const std::filesystem::path& path) {
    if (progress_) progress_->started(path);
}

void ConsoleReporter::write(std::string_view line) {
    if (progress_) {
        progress_->write_line(line);
    } else {
        write_stdout(line);
    }
}

void ConsoleReporter::file_completed(const FileOutcome& outcome) {
    if (progress_) progress_->count(outcome);
}

void ConsoleReporter::file_finished(const FileOutcome& outcome) {
    // The tally and the failure count come before the quiet return, so hiding lines does not
    // change them.
    if (tally_) tally_outcome(*tally_, outcome);
    if (outcome.failed()) failures_.fetch_add(1);
    if (detail_ == ReportDetail::Quiet && !outcome.failed()) return;
    std::string line = outcome_line(outcome);
    if (detail_ == ReportDetail::Verbose && outcome.already_optimal()) {
        // Each verbose detail goes in just before the final newline, so they appear in the order
        // of these tests: reason, distance, note.
        line.insert(line.size() - 1, "  left as it is: " + reason_text(outcome));
    }
    if (detail_ == ReportDetail::Verbose && outcome.distance) {
        line.insert(line.size() - 1, fmt::format("  distance {:.2f}", *outcome.distance));
    }
    if (detail_ == ReportDetail::Verbose && !outcome.note.empty()) {
        line.insert(line.size() - 1, "  " + outcome.note);
    }
    write(line);
}

void ConsoleReporter::batch_finished(const BatchTotals& totals) {
    // Stopping erases the progress line and joins its thread, so no redraw can land on the totals,
    // which are written directly.
    if (progress_) progress_->stop();
    write_stdout(totals_line(totals, dry_run_));
}

namespace {

std::string dump(const nlohmann::ordered_json& value) {
    // Texts are display texts, so valid UTF-8; anything else is replaced.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

namespace {

// Three bytes become four digits of six bits each, and a short last group is padded with "=":
// "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to unsigned char matters where char is signed: a byte from 0x80 up would
        // otherwise extend its sign bits over the neighbouring bytes.
        const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += rest == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A path for a script: the exact text, and its bytes beside it when the text
// had to be made lossy.
void put_path(nlohmann::ordered_json& object, const char* key, const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (is_valid_utf8(bytes)) {
        object[key] = bytes;
    } else {
        object[key] = utf8_lossy(bytes);
        // The extra key, such as "path_bytes", exists only when the text is lossy, so its presence
        // tells a script to decode the bytes instead.
        object[std::string(key) + "_bytes"] = base64(bytes);
    }
}

} // namespace

std::string outcome_json(const FileOutcome& outcome) {
    nlohmann::ordered_json object;
    object["type"] = "file";
    put_path(object, "path", outcome.path);
    object["display"] = path_text(outcome.path);
    object["kind"] = kind_name(outcome.kind);
    object["status"] = status_name(outcome.status);
    // An empty method is written as null, so the key is present in every file object.
    object["method"] =
        outcome.method.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(outcome.method);
    object["bytes_before"] = outcome.original_size;
    object["bytes_after"] = outcome.output_size;
    if (outcome.error) {
        object["error_kind"] = error_kind_name(outcome.error->kind);
        object["error"] = outcome.error_message();
    }
    if (outcome.unchanged()) {
        const KeptReason kept = outcome.kept.value_or(KeptReason::NoSmallerEncoding);
        object["reason"] = kept_reason_name(kept);
        object["reason_text"] = kept_reason_text(kept);
    }
    if (outcome.output_path) put_path(object, "output", *outcome.output_path);
    return dump(object);
}

// The three counts come from the caller, while the file count and byte sums come from the batch
// totals.
std::string totals_json(const BatchTotals& totals, std::uint64_t compressed,
                        std::uint64_t unchanged, std::uint64_t failed, bool dry_run) {
    nlohmann::ordered_json object;
    object["type"] = "totals";
    object["files"] = totals.files;
    object["compressed"] = compressed;
    object["unchanged"] = unchanged;
    object["failed"] = failed;
    object["bytes_before"] = totals.original_bytes;
    object["bytes_after"] = totals.final_bytes;
    object["dry_run"] = dry_run;
    return dump(object);
}

void JsonReporter::file_started(const std::filesystem::path& path) {
    if (progress_) progress_->started(path);
}

void JsonReporter::file_completed(const FileOutcome& outcome) {
    if (progress_) progress_->count(outcome);
}

void JsonReporter::file_finished(const FileOutcome& outcome) {
    if (tally_) tally_outcome(*tally_, outcome);
    if (outcome.failed()) {
        failed_.fetch_add(1);
    } else if (outcome.unchanged()) {
        unchanged_.fetch_add(1);
    } else {
        // Whatever neither failed nor stayed unchanged counts as compressed; this output has no
        // separate count for conversions.
        compressed_.fetch_add(1);
    }
    const std::string line = outcome_json(outcome) + "\n";
    if (progress_) {
        progress_->write_line(line);
    } else {
        write_stdout(line);
    }
}

void JsonReporter::batch_finished(const BatchTotals& totals) {
    if (progress_) progress_->stop();
    write_stdout(
        totals_json(totals, compressed_.load(), unchanged_.load(), failed_.load(), dry_run_) +
        "\n");
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

namespace {

// Part seconds are dropped, and hours appear only from 3600 seconds on: 65999 ms gives "1:05" and
// 3725000 ms gives "1:02:05".
std::string clock_text(std::chrono::milliseconds time) {
    const auto seconds = time.count() / 1000;
    char buffer[32];
    if (seconds >= 3600) {
        std::snprintf(
            buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return buffer;
}

// Erases the terminal line the cursor is on and returns to its start.
constexpr std::string_view erase_line = "\r\x1b[K";

} // namespace

ProgressLine::ProgressLine(std::uint64_t total)
    : total_(total), start_(std::chrono::steady_clock::now()) {
    winsize size{};
    // The width is read once, here. If the query fails or reports one column or less, width_ keeps
    // its initial value.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) width_ = size.ws_col;
    // Started last, because run() reads the width and the other members straight away.
    thread_ = std::thread([this] { run(); });
}

ProgressLine::~ProgressLine() {
    // The thread must be joined before its std::thread member is destroyed, or the program would
    // terminate.
    stop();
}

std::string ProgressLine::text(std::uint64_t done, std::uint64_t total, std::uint64_t saved,
                               std::chrono::milliseconds elapsed, std::size_t width,
                               std::size_t in_flight, std::string_view working) {
    std::string out = std::to_string(done) + "/" + std::to_string(total) + " files  " +
                      format_size(saved) + " saved  " + clock_text(elapsed);
    // The estimate assumes the remaining files take the average time so far: 3 of 12 done in 30 s
    // gives 30 * 9 / 3 = 90 s, shown as "~1:30 left". The bounds avoid dividing by zero and keep
    // the unsigned subtraction from wrapping.
    if (done > 0 && done < total) {
        const double left = static_cast<double>(elapsed.count()) *
                            static_cast<double>(total - done) / static_cast<double>(done);
        out += "  ~" + clock_text(std::chrono::milliseconds(static_cast<std::int64_t>(left))) +
               " left";
    }
    if (in_flight > 0) {
        out += "  working on " + std::string(working);
        if (in_flight > 1) out += " +" + std::to_string(in_flight - 1);
    }
    // One column short of the width, so that the terminal never wraps it.
    if (width > 1 && out.size() > width - 1) {
        std::size_t cut = width - 1;
        // Not inside a character of the file name.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

void ProgressLine::started(const std::filesystem::path& path) {
    std::lock_guard lock(flight_mutex_);
    // New files go to the back, so the front, which run() names, is the one that has been in
    // flight longest.
    in_flight_.push_back(path);
}

void ProgressLine::count(const FileOutcome& outcome) {
    // Only shrinkage is added; a file that grew takes nothing off the saving, and the test keeps
    // the unsigned difference from wrapping.
    if (!outcome.failed() && outcome.output_size < outcome.original_size) {
        saved_.fetch_add(outcome.original_size - outcome.output_size, std::memory_order_relaxed);
    }
    {
        std::lock_guard lock(flight_mutex_);
        // Removes one entry only, so a path started twice stays listed until it is counted twice.
        if (auto it = std::find(in_flight_.begin(), in_flight_.end(), outcome.path);
            it != in_flight_.end()) {
            in_flight_.erase(it);
        }
    }
    done_.fetch_add(1, std::memory_order_relaxed);
}

// The caller must hold mutex_, which guards drawn_ and the terminal line.
void ProgressLine::clear_locked() {
    if (!drawn_) return;
    write_stderr(erase_line);
    drawn_ = false;
}

// Erasing and printing share one lock, so the thread cannot redraw between them; its next pass
// brings the progress line back. The text should end in a newline, or on a shared terminal that
// redraw would erase it.
void ProgressLine::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    clear_locked();
    write_stdout(line);
}

// Holds mutex_ except while waiting, and so draws only when stopping_ was seen false under the
// lock.
void ProgressLine::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_);
        std::size_t in_flight = 0;
        std::string working;
        {
            // Taken inside mutex_ and never the other way round, which rules out a deadlock
            // between the two. It is released before the terminal write, so started() and count()
            // do not wait for output.
            std::lock_guard flight(flight_mutex_);
            in_flight = in_flight_.size();
            if (in_flight != 0) working = path_text(in_flight_.front().filename());
        }
        write_stderr(std::string(erase_line) + text(done_.load(std::memory_order_relaxed), total_,
                                                    saved_.load(std::memory_order_relaxed), elapsed,
                                                    width_, in_flight, working));
        drawn_ = true;
        // Redraws about ten times a second. The predicate is checked before sleeping, so a stop
        // requested earlier is not missed.
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
    }
}

void ProgressLine::stop() {
    {
        // The lock must be released before the join, since run() needs mutex_ again to leave its
        // wait. A repeated call, such as the destructor's after batch_finished, returns at
        // stopping_.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        clear_locked();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

} // namespace crunchwell
