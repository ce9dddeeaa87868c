// The per-file flow: read, detect, run the kind's pipeline, keep the smallest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "crunchwell/records.h"
#include "memory_budget.h"

namespace crunchwell {

// Lets a caller that keeps a record of results (the outcome cache) see the
// bytes as read, and end the work there with an outcome of its own, and see
// the bytes of a compressed result just before it is written and once it is.
struct ProcessTrace {
    std::function<std::optional<FileOutcome>(ByteView input)> read;
    std::function<void(ImageKind kind, std::string_view method, ByteView output)> writing;
    std::function<void(ByteView output)> written;
    // The file as read and the result chosen for it, just before it is
    // written (in a dry run, the result that would be written).
    std::function<void(ByteView input, ByteView output)> chosen;
};

// Never fails: every problem of the file ends in the outcome. A file whose
// estimated working memory passes the per-file bound is refused; with a
// budget, the file also waits (after detection, before decoding) until its
// estimate fits the batch's allowance.
FileOutcome process_file(const std::filesystem::path& path, const CompressSettings& settings,
                         const ProcessTrace* trace = nullptr, MemoryBudget* budget = nullptr);

// Captures the dates of a file (following links); none when they cannot be read.
std::optional<SourceTimes> capture_source_times(const std::filesystem::path& path);

// The lossy parameters a kind's pipeline receives: only in lossy mode and only
// for JPEG, PNG and WebP, each filled from its own settings.
std::optional<LossyOptions> lossy_options_for(ImageKind kind, const CompressSettings& settings);

// Picks the first non-empty candidate that no later one beats by being strictly
// shorter. Losers are released as soon as they lose; the list is left empty.
std::optional<Candidate> choose_best(Candidates& candidates);

// The best candidate when it is strictly shorter than the file as read;
// none means the file is already optimal.
std::optional<Candidate> smaller_candidate(Candidates& candidates, std::uint64_t original_size);

} // namespace crunchwell
