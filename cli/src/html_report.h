// The HTML report: one self-contained page with the totals, a chart, the
// table of files and a before/after view of every file that was written.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crunchwell/batch.h"
#include "crunchwell/records.h"

namespace crunchwell {

// How images get into the page. A file that stays on disk is embedded as a
// data: URI when it is at most `inline_bytes`, else linked by its path
// relative to the report. An image that exists nowhere after the run (the
// source of an in-place run, the result of a dry run) is embedded when it is
// at most `kept_bytes`. Embedding stops once `budget_bytes` of images are in
// the page: later files are linked, or said to be not kept.
struct HtmlImagePolicy {
    std::uint64_t inline_bytes = 16 * 1024;
    std::uint64_t kept_bytes = 2 * 1024 * 1024;
    std::uint64_t budget_bytes = 24 * 1024 * 1024;
};

// One side of a before/after view.
struct ReportImage {
    std::string url;      // a data: URI or a relative URL; empty when not shown
    std::string note;     // why there is no image, when url is empty
    bool preview = false; // a PNG made from a kind the browser cannot show
};

// One file as the report shows it.
struct ReportRow {
    std::string name; // display text of the path
    OutcomeStatus status = OutcomeStatus::Failed;
    ImageKind kind = ImageKind::Unknown;
    ImageKind result_kind = ImageKind::Unknown;
    std::string method;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::string detail; // the error message or the reason it was left as it is
    std::optional<double> psnr;
    std::optional<double> butteraugli; // lossy results only
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool animated = false;
    bool has_view = false;
    ReportImage source;
    ReportImage result;
};

// What the run was, for the page's heading.
struct ReportRun {
    bool dry_run = false;
    bool in_place = false;
    bool lossy = false;
    std::string operation; // "compress" or "convert to webp"
    std::string generated; // UTC time, ISO 8601
};

struct ReportTotals {
    std::uint64_t files = 0;
    std::uint64_t compressed = 0; // compressed or converted
    std::uint64_t unchanged = 0;
    std::uint64_t failed = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// The whole page. `nonce` is the only value scripts run under.
std::string render_html_report(const ReportRun& run, const std::vector<ReportRow>& rows,
                               const ReportTotals& totals, const std::string& nonce);

// Text made safe for HTML content and quoted attribute values.
std::string html_escape(std::string_view text);
// A relative path as a URL: each byte outside the unreserved set is
// percent-encoded, the separators stay.
std::string relative_url(const std::filesystem::path& path);
// The bytes of a file as a data: URI of its kind's media type.
std::string data_uri(ByteView bytes);
// The media type the browser shows a kind as; empty for kinds it cannot show.
std::string_view media_type(ImageKind kind);

// Passes every event on to the reporter it wraps and gathers the page, which
// write() puts in place once the batch is done.
class HtmlReporter final : public BatchReporter {
  public:
    HtmlReporter(BatchReporter& inner, std::filesystem::path report,
                 const CompressSettings& settings, HtmlImagePolicy policy = {});

    void file_started(const std::filesystem::path& path) override;
    void file_completed(const FileOutcome& outcome) override { inner_.file_completed(outcome); }
    void file_finished(const FileOutcome& outcome) override;
    void batch_finished(const BatchTotals& totals) override;
    bool wants_results() const override { return true; }
    void file_result(const std::filesystem::path& path, ByteView input, ByteView output) override;

    // Writes the page atomically (a temporary file renamed over the target);
    // the error is the message to print.
    std::expected<void, std::string> write() const;

  private:
    struct Seen {
        std::optional<double> psnr;
        std::optional<double> butteraugli;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool animated = false;
        ImageKind result_kind = ImageKind::Unknown;
        std::optional<std::string> source_uri;
        std::optional<std::string> result_uri;
        bool source_preview = false;
        bool result_preview = false;
        std::uint64_t source_size = 0;
        std::uint64_t result_size = 0;
    };
    std::optional<std::string> embed(ByteView bytes, std::uint64_t limit);
    ReportImage source_image(const FileOutcome& outcome, const Seen* seen);
    ReportImage result_image(const FileOutcome& outcome, const Seen* seen);
    std::string link(const std::filesystem::path& file) const;

    BatchReporter& inner_;
    std::filesystem::path report_;
    std::filesystem::path report_dir_; // absolute, where relative links start
    CompressSettings settings_;
    HtmlImagePolicy policy_;
    std::atomic<std::uint64_t> embedded_{0};
    std::mutex mutex_; // seen_ and rows_
    std::map<std::filesystem::path, Seen> seen_;
    std::vector<ReportRow> rows_;
    ReportTotals totals_;
};

} // namespace crunchwell
