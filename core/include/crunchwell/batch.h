// Runs one batch of files on a worker pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "crunchwell/outcome_cache.h"
#include "crunchwell/records.h"

namespace crunchwell {

struct BatchTotals {
    // Files worked on; those left unstarted after a stop are not counted.
    std::uint64_t files = 0;
    std::uint64_t original_bytes = 0;
    std::uint64_t final_bytes = 0;
    std::uint64_t not_started = 0;
    // The files worked on by what became of them.
    std::uint64_t compressed = 0;
    std::uint64_t converted = 0;
    std::uint64_t unchanged = 0; // already optimal or skipped
    std::uint64_t failed = 0;
};

// Observer of a batch, called from worker threads. file_started and
// file_completed come as files start and end, concurrently for different
// files; file_finished comes once per file started, one call at a time and in
// the order of the request's files, whatever order they were done in.
class BatchReporter {
  public:
    virtual ~BatchReporter() = default;
    virtual void file_started(const std::filesystem::path& path) = 0;
    virtual void file_completed(const FileOutcome& outcome) { (void)outcome; }
    virtual void file_finished(const FileOutcome& outcome) = 0;
    virtual void batch_finished(const BatchTotals& totals) = 0;

    // A reporter that shows results beside their sources says so; it is then
    // handed, on the worker and before file_finished, the bytes of each file
    // as read and of the result chosen for it (written, or in a dry run the
    // one that would be). A file answered by the cache is not read and is
    // not seen here.
    virtual bool wants_results() const { return false; }
    virtual void file_result(const std::filesystem::path& path, ByteView input, ByteView output) {
        (void)path;
        (void)input;
        (void)output;
    }
};

struct BatchRequest {
    std::vector<std::filesystem::path> files;
    CompressSettings settings;
    std::uint64_t threads = 0; // 0: the default pool
    // Answers known from earlier runs; results are the same with or without.
    OutcomeCache* cache = nullptr;
    ContentHash fingerprint{};
    // Bytes of estimated working memory the files in flight may hold
    // together; 0: no budget.
    std::uint64_t memory_limit = 0;
    // With --out-dir --relative: each file's path below the folder argument it
    // was found in (its file name when it was given itself). Empty: flat.
    std::vector<std::filesystem::path> out_names{};
    // Whether each file was named itself (given or listed) rather than found
    // in a folder; a conversion leaves a found file it cannot or need not
    // convert as it is. Empty: every file was named.
    std::vector<bool> named{};
    // Once this is set no further file is started; files under way finish,
    // so that nothing is left half written. Unset: the batch runs to the end.
    const std::atomic<bool>* stop = nullptr;
};

// Returns the totals it also hands to the reporter.
BatchTotals run_batch(const BatchRequest& request, BatchReporter& reporter);

} // namespace crunchwell
