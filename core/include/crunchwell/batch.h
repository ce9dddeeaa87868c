// Runs one batch of files on a worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "crunchwell/outcome_cache.h"
#include "crunchwell/records.h"

namespace crunchwell {

struct BatchTotals {
    std::uint64_t files = 0;
    std::uint64_t original_bytes = 0;
    std::uint64_t final_bytes = 0;
};

// Observer of a batch; file_started and file_finished are called from worker
// threads, concurrently for different files.
class BatchReporter {
  public:
    virtual ~BatchReporter() = default;
    virtual void file_started(const std::filesystem::path& path) = 0;
    virtual void file_finished(const FileOutcome& outcome) = 0;
    virtual void batch_finished(const BatchTotals& totals) = 0;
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
};

void run_batch(const BatchRequest& request, BatchReporter& reporter);

} // namespace crunchwell
