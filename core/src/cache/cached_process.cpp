#include "cached_process.h"

#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include "../output.h"
#include "../process.h"
#include "crunchwell/format.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// Where a result of this file always lands; none where the name depends on
// what else is there (keep-both) or the operation is not compression.
std::optional<fs::path> fixed_destination(const fs::path& path, const CompressSettings& settings) {
    if (std::holds_alternative<ConvertTo>(settings.operation)) return std::nullopt;
    if (std::holds_alternative<InPlace>(settings.output)) return path;
    if (settings.collision != CollisionPolicy::Overwrite) return std::nullopt;
    auto planned = plan_output_path(path, settings.output, CollisionPolicy::Overwrite);
    if (!planned) return std::nullopt;
    return *planned;
}

// A file the cache knows needs nothing: reported as the run that learned it
// did (already optimal, or skipped), with the cache as the reason.
FileOutcome left_as_it_is(const fs::path& path, const CachedOutcome& known, std::uint64_t size) {
    FileOutcome o = FileOutcome::left_as_is(path, known.image, KeptReason::NoSmallerEncoding, size);
    if (known.skipped) o.status = OutcomeStatus::Skipped;
    o.kept = KeptReason::UnchangedSinceLastRun;
    return o;
}

// Bytes nothing is known about yet are claimed, or waited for while another
// worker or process holds them: its result may answer this file too.
OutcomeCache::Claim claim_or_wait(OutcomeCache& cache, const ContentHash& input,
                                  const ContentHash& fingerprint) {
    for (;;) {
        OutcomeCache::Claim claim = cache.claim(input, fingerprint);
        if (claim.state != OutcomeCache::Claim::State::Busy) return claim;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

FileOutcome process_file_cached(const fs::path& path, const CompressSettings& settings,
                                OutcomeCache& cache, const ContentHash& fingerprint,
                                bool* from_cache, MemoryBudget* budget,
                                const ProcessTrace* observer) {
    if (from_cache) *from_cache = false;
    // Conversion always writes, and a RAW file is refused by its name whatever
    // its content says.
    if (std::holds_alternative<ConvertTo>(settings.operation) || has_raw_extension(path)) {
        return process_file(path, settings, observer, budget);
    }
    const std::int64_t seen = clock_now_ns();
    const std::optional<FileStamp> before = stamp_of(path);
    // Anything odd about the file is for the usual flow to report.
    if (!before) return process_file(path, settings, observer, budget);
    // Planning a destination resolves the path, which costs more than the rest
    // of a cache hit: only done where a destination is needed.
    std::optional<std::optional<fs::path>> planned;
    auto destination = [&]() -> const std::optional<fs::path>& {
        if (!planned) planned = fixed_destination(path, settings);
        return *planned;
    };

    // Whether the destination already holds exactly these bytes.
    auto destination_holds = [&](const ContentHash& expected, std::uint64_t size) {
        const std::optional<fs::path>& target = destination();
        if (!target) return false;
        const std::optional<FileStamp> there = stamp_of(*target);
        if (!there || there->size != size) return false;
        std::optional<ContentHash> held = cache.known_hash(*there);
        if (!held) {
            const std::int64_t read_at = clock_now_ns();
            held = hash_of_file(*target);
            if (held && stamp_of(*target) == there)
                cache.remember_file(*target, *there, *held, read_at);
        }
        return held == expected;
    };
    const auto* out_dir = std::get_if<OutDir>(&settings.output);
    const bool copies_unchanged = out_dir && out_dir->copy_unchanged;

    // The answer a row gives for these bytes, if it still holds.
    auto answer_with = [&](const CachedOutcome* hit, const ContentHash& input,
                           std::uint64_t size) -> std::optional<FileOutcome> {
        if (!hit) return std::nullopt;
        if (hit->kind != CachedOutcome::Kind::ProducedOutput) {
            if (!copies_unchanged) return left_as_it_is(path, *hit, size);
            // The complete folder needs its copy of the file as it is.
            if (!destination_holds(input, size)) return std::nullopt;
            FileOutcome outcome = left_as_it_is(path, *hit, size);
            outcome.output_path = destination();
            return outcome;
        }
        // Known to compress: only done already when its destination holds
        // exactly that result (a destination that is the file itself never
        // does, since the file's bytes are the input's). A result is always
        // smaller than its input; a row that says otherwise is no answer.
        if (hit->output_size >= size) return std::nullopt;
        if (!destination_holds(hit->output, hit->output_size)) return std::nullopt;
        FileOutcome outcome = FileOutcome::written(path, hit->image, OutcomeStatus::Compressed,
                                                   hit->method, size, hit->output_size);
        outcome.output_path = destination();
        return outcome;
    };
    auto answer = [&](const ContentHash& input, std::uint64_t size) -> std::optional<FileOutcome> {
        const std::optional<CachedOutcome> hit = cache.lookup(input, fingerprint);
        return answer_with(hit ? &*hit : nullptr, input, size);
    };

    const std::optional<ContentHash> known = cache.known_hash(*before);
    if (known) {
        if (auto done = answer(*known, before->size)) {
            if (from_cache) *from_cache = true;
            return *done;
        }
    }

    std::optional<ContentHash> input;
    bool identity_held = false;
    bool answered = false;
    bool claimed = false;
    std::optional<ContentHash> output;
    ProcessTrace trace;
    trace.read = [&](ByteView bytes) -> std::optional<FileOutcome> {
        input = content_hash(bytes);
        // The identity seen before reading names these bytes only if the
        // file did not change while it was read.
        identity_held = stamp_of(path) == before;
        if (!known || *known != *input) { // else asked already
            if (auto done = answer(*input, bytes.size())) {
                answered = true;
                return done;
            }
        }
        const OutcomeCache::Claim claim = claim_or_wait(cache, *input, fingerprint);
        if (claim.state == OutcomeCache::Claim::State::Known) {
            if (auto done = answer_with(&*claim.known, *input, bytes.size())) {
                answered = true;
                return done;
            }
        }
        claimed = claim.state == OutcomeCache::Claim::State::Claimed;
        return std::nullopt;
    };
    // The result is recorded before it reaches its destination, so that a
    // process reading it there meets it as a known output.
    trace.writing = [&](ImageKind kind, std::string_view method, ByteView bytes) {
        output = content_hash(bytes);
        CachedOutcome produced;
        produced.kind = CachedOutcome::Kind::ProducedOutput;
        produced.output = *output;
        produced.output_size = bytes.size();
        produced.method = std::string(method);
        produced.image = kind;
        CachedOutcome is_output;
        is_output.kind = CachedOutcome::Kind::IsOutput;
        is_output.image = kind;
        cache.record_now({{*input, fingerprint, produced}, {*output, fingerprint, is_output}});
    };
    if (observer) trace.chosen = observer->chosen;
    FileOutcome outcome = process_file(path, settings, &trace, budget);
    if (!input) return outcome;
    if (from_cache) *from_cache = answered;

    const bool replaced = output && std::holds_alternative<InPlace>(settings.output);
    if (identity_held && !replaced) cache.remember_file(path, *before, *input, seen);
    std::optional<CachedOutcome> left;
    if (!answered && outcome.unchanged()) {
        left.emplace();
        left->image = outcome.kind;
        left->skipped = outcome.status == OutcomeStatus::Skipped;
    }
    if (claimed) {
        cache.release(*input, fingerprint, left ? &*left : nullptr);
    } else if (left) {
        cache.remember_outcome(*input, fingerprint, *left);
    }
    if (answered || outcome.failed() || !output || outcome.unchanged()) return outcome;
    if (const std::optional<fs::path>& target = destination()) {
        const std::int64_t written_at = clock_now_ns();
        if (const auto there = stamp_of(*target); there && there->size == outcome.output_size)
            cache.remember_file(*target, *there, *output, written_at);
    }
    return outcome;
}

} // namespace crunchwell
