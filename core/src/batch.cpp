#include "batch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "output.h"
#include "process.h"

namespace crunchwell {

namespace {

// Names that occur more than once among the inputs, compared byte for byte.
std::set<std::string> repeated_names(const std::vector<std::filesystem::path>& files) {
    std::map<std::string, std::size_t> counts;
    for (const auto& file : files) {
        if (auto name = file_name_of(file)) ++counts[name->native()];
    }
    std::set<std::string> refused;
    for (const auto& [name, count] : counts) {
        if (count > 1) refused.insert(name);
    }
    return refused;
}

} // namespace

void run_batch(const BatchRequest& request, BatchReporter& reporter) {
    const auto& files = request.files;
    const bool out_dir = std::holds_alternative<OutDir>(request.settings.output);
    const std::set<std::string> refused = out_dir ? repeated_names(files) : std::set<std::string>{};
    std::vector<FileOutcome> outcomes(files.size());

    auto task = [&](std::size_t i) {
        const auto& path = files[i];
        reporter.file_started(path);
        FileOutcome outcome;
        const auto name = out_dir ? file_name_of(path) : std::nullopt;
        if (name && refused.contains(name->native())) {
            outcome = FileOutcome{path, "", std::string(duplicate_out_dir_message), 0, 0};
        } else {
            // A worker waiting on a pipeline's nested loops must not start
            // another file meanwhile: that would hold two files in memory.
            tbb::this_task_arena::isolate([&] { outcome = process_file(path, request.settings); });
        }
        reporter.file_finished(outcome);
        outcomes[i] = std::move(outcome);
    };
    // Grain 1 without auto-partitioning: on a single worker the files then run
    // one at a time in input order.
    auto run_all = [&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, files.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) task(i);
            },
            tbb::simple_partitioner());
    };

    std::unique_ptr<tbb::task_arena> arena;
    // The pool library caps its workers at the number of processors unless told
    // otherwise, and says so on standard error; a budget above that is the
    // user's choice, so raise the cap for this batch.
    std::optional<tbb::global_control> parallelism;
    if (request.threads != 0) {
        // The arena allocates a slot per worker up front; beyond this no
        // machine gains anything.
        constexpr std::uint64_t limit = 4096;
        const int workers = static_cast<int>(std::min(request.threads, limit));
        try {
            if (workers > tbb::info::default_concurrency()) {
                parallelism.emplace(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(workers));
            }
            arena = std::make_unique<tbb::task_arena>(workers);
            arena->initialize();
        } catch (...) {
            arena.reset(); // the default pool serves instead
        }
    }
    if (arena) {
        arena->execute(run_all);
    } else {
        run_all();
    }

    BatchTotals totals;
    totals.files = files.size();
    for (const auto& outcome : outcomes) {
        totals.original_bytes += outcome.original_size;
        totals.final_bytes += outcome.output_size;
    }
    reporter.batch_finished(totals);
}

} // namespace crunchwell
