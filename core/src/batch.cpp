#include "crunchwell/batch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <malloc.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cached_process.h"
#include "convert.h"
#include "crunchwell/format.h"
#include "output.h"
#include "process.h"

namespace crunchwell {

namespace {

// The name a file takes in the --out-dir folder.
std::optional<std::string> out_dir_name(const BatchRequest& request, std::size_t i) {
    if (!request.out_names.empty()) return request.out_names[i].lexically_normal().native();
    if (auto name = file_name_of(request.files[i])) return name->native();
    return std::nullopt;
}

// Names that occur more than once among the inputs, compared byte for byte.
std::set<std::string> repeated_names(const BatchRequest& request) {
    std::map<std::string, std::size_t> counts;
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        if (auto name = out_dir_name(request, i)) ++counts[*name];
    }
    std::set<std::string> refused;
    for (const auto& [name, count] : counts) {
        if (count > 1) refused.insert(name);
    }
    return refused;
}

// A path that compares equal for every spelling of one location.
std::filesystem::path comparable(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return resolved;
    resolved = std::filesystem::absolute(path, ec);
    return ec ? path.lexically_normal() : resolved.lexically_normal();
}

// Inputs whose conversions land on one path (photo.png and photo.gif to webp):
// each would silently replace the other's result, or an input itself.
std::set<std::size_t> colliding_conversions(const std::vector<std::filesystem::path>& files,
                                            ImageKind target) {
    std::vector<std::filesystem::path> outputs;
    outputs.reserve(files.size());
    std::map<std::filesystem::path, std::set<std::filesystem::path>> sources;
    for (const auto& file : files) {
        outputs.push_back(comparable(converted_path(file, target)));
        sources[outputs.back()].insert(comparable(file));
    }
    std::set<std::size_t> refused;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (sources[outputs[i]].size() > 1) refused.insert(i);
    }
    return refused;
}

// Under a budget the process must shrink when a file's memory is freed, or
// the budget counts memory the heap still holds. glibc keeps freed blocks in
// a heap per thread, and raises its threshold for mapping blocks of their
// own as it sees large ones freed, so that a batch of large files ends up
// holding their buffers in every worker's heap at once. A fixed threshold
// maps every block of 1 MiB or more by itself and unmaps it when freed;
// what smaller blocks leave free is given back after each file.
constexpr int own_mapping_from = 1 << 20;

void keep_heap_within_budget() {
    ::mallopt(M_MMAP_THRESHOLD, own_mapping_from);
}

void return_free_memory() {
    ::malloc_trim(0);
}

// A refused input is still reported with its kind and size, so that a script
// reading the report sees what the file was. Only its start is read.
FileOutcome refused_input(const std::filesystem::path& path, ErrorKind error) {
    ImageKind kind = ImageKind::Unknown;
    std::uint64_t size = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size = static_cast<std::uint64_t>(st.st_size);
            Bytes head(4096);
            const ssize_t n = ::read(fd, head.data(), head.size());
            if (n > 0) {
                head.resize(static_cast<std::size_t>(n));
                kind = detect_kind(head);
                if (kind == ImageKind::Tiff && has_raw_extension(path)) kind = ImageKind::Raw;
            }
        }
        ::close(fd);
    }
    return FileOutcome::failure(path, kind, FileError{error, {}}, size);
}

} // namespace

BatchTotals run_batch(const BatchRequest& request, BatchReporter& reporter) {
    const auto& files = request.files;
    const bool out_dir = std::holds_alternative<OutDir>(request.settings.output);
    const std::set<std::string> refused =
        out_dir ? repeated_names(request) : std::set<std::string>{};
    const auto* convert = std::get_if<ConvertTo>(&request.settings.operation);
    const std::set<std::size_t> colliding =
        convert ? colliding_conversions(files, convert->target) : std::set<std::size_t>{};
    std::vector<FileOutcome> outcomes(files.size());
    std::vector<char> started(files.size(), 0);
    std::atomic<std::size_t> finished{0};
    // Outcomes reach the reporter in input order: a file done early waits in
    // `outcomes` until every file before it is done, and whichever worker
    // completes the gap passes the run on. No worker ever waits for another.
    std::mutex order_mutex;
    std::vector<char> settled(files.size(), 0);
    std::size_t next_report = 0;
    auto settle = [&](std::size_t i) {
        std::lock_guard lock(order_mutex);
        settled[i] = 1;
        for (; next_report < files.size() && settled[next_report]; ++next_report) {
            if (started[next_report]) reporter.file_finished(outcomes[next_report]);
        }
    };
    std::optional<MemoryBudget> budget;
    // What the program takes before any file: code, libraries, the pool.
    constexpr std::uint64_t process_base = std::uint64_t{32} << 20;
    if (request.memory_limit != 0) {
        budget.emplace(request.memory_limit, process_base);
        keep_heap_within_budget();
    }

    auto task = [&](std::size_t i) {
        if (request.stop && request.stop->load(std::memory_order_relaxed)) {
            settle(i);
            return;
        }
        started[i] = 1;
        const auto& path = files[i];
        reporter.file_started(path);
        FileOutcome outcome;
        const auto name = out_dir ? out_dir_name(request, i) : std::nullopt;
        if (name && refused.contains(*name)) {
            outcome = refused_input(path, ErrorKind::DuplicateOutput);
        } else if (colliding.contains(i)) {
            outcome = refused_input(path, ErrorKind::DuplicateConverted);
        } else {
            // A worker waiting on a pipeline's nested loops must not start
            // another file meanwhile: that would hold two files in memory.
            // With --relative the file lands in its own sub-folder of --out-dir.
            std::optional<CompressSettings> own;
            if (!request.out_names.empty() && request.out_names[i].has_parent_path()) {
                own = request.settings;
                std::get<OutDir>(own->output).below = request.out_names[i].parent_path();
            }
            if (convert && !request.named.empty() && !request.named[i]) {
                if (!own) own = request.settings;
                std::get<ConvertTo>(own->operation).leave_unconvertible = true;
            }
            const CompressSettings& settings = own ? *own : request.settings;
            ProcessTrace observer;
            if (reporter.wants_results()) {
                observer.chosen = [&](ByteView input, ByteView output) {
                    reporter.file_result(path, input, output);
                };
            }
            const ProcessTrace* seen = observer.chosen ? &observer : nullptr;
            tbb::this_task_arena::isolate([&] {
                MemoryBudget* files_budget = budget ? &*budget : nullptr;
                outcome = request.cache ? process_file_cached(path, settings, *request.cache,
                                                              request.fingerprint, nullptr,
                                                              files_budget, seen)
                                        : process_file(path, settings, seen, files_budget);
            });
            if (budget) return_free_memory();
        }
        reporter.file_completed(outcome);
        outcomes[i] = std::move(outcome);
        settle(i);
        // Publishes the outcome to the thread that sums the totals, in a way the
        // race checker sees (the pool's own joins are invisible to it).
        finished.fetch_add(1, std::memory_order_release);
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

    (void)finished.load(std::memory_order_acquire);
    BatchTotals totals;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!started[i]) {
            ++totals.not_started;
            continue;
        }
        ++totals.files;
        totals.original_bytes += outcomes[i].original_size;
        totals.final_bytes += outcomes[i].output_size;
        switch (outcomes[i].status) {
        case OutcomeStatus::Compressed:
            ++totals.compressed;
            break;
        case OutcomeStatus::Converted:
            ++totals.converted;
            break;
        case OutcomeStatus::AlreadyOptimal:
        case OutcomeStatus::Skipped:
            ++totals.unchanged;
            break;
        case OutcomeStatus::Failed:
            ++totals.failed;
            break;
        }
    }
    reporter.batch_finished(totals);
    return totals;
}

} // namespace crunchwell
