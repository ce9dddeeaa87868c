// The per-file flow with the outcome cache in front of it.
#pragma once

#include <filesystem>

#include "../memory_budget.h"
#include "../process.h"
#include "crunchwell/outcome_cache.h"
#include "crunchwell/records.h"

namespace crunchwell {

// What process_file would give, answered from the cache where an earlier run
// with the same fingerprint already knows it: a file known as already optimal
// (or as one of crunchwell's own outputs) is not even read when its identity
// is unchanged, and a file whose known result already sits at its
// destination is not processed again. Everything else is processed as usual
// and recorded. `from_cache` is set when the cache gave the answer. The
// `chosen` step of `observer` sees each result the file's processing chooses.
FileOutcome process_file_cached(const std::filesystem::path& path, const CompressSettings& settings,
                                OutcomeCache& cache, const ContentHash& fingerprint,
                                bool* from_cache = nullptr, MemoryBudget* budget = nullptr,
                                const ProcessTrace* observer = nullptr);

} // namespace crunchwell
