/*
 * Takes one image held in memory through compression or conversion and returns an outcome record
 * together with the resulting bytes. compress_bytes is the outer boundary: it calls work and turns
 * exceptions into failure records. work detects the kind, refuses the input if its estimated
 * memory is above the limit, and then either converts it or runs the handler for its kind and
 * weighs the smallest candidate against the original. When no candidate is good enough, the input
 * comes back unchanged with a reason.
 */
#include "crunchwell/memory.h"

#include <exception>
#include <new>
#include <string>

#include "convert.h"
#include "crunchwell/format.h"
#include "crunchwell/handlers.h"
#include "memory_estimate.h"
#include "process.h"

namespace crunchwell {

namespace {

// A failure carries no bytes; size is the input's length.
MemoryResult failed(const std::filesystem::path& name, ImageKind kind, FileError error,
                    std::uint64_t size) {
    return {FileOutcome::failure(name, kind, std::move(error), size), {}};
}

// Copies the input, because ByteView does not own its bytes and the result must outlive the
// caller's buffer.
MemoryResult kept(const std::filesystem::path& name, ImageKind kind, KeptReason reason,
                  ByteView input) {
    return {FileOutcome::left_as_is(name, kind, reason, input.size()),
            Bytes(input.begin(), input.end())};
}

MemoryResult work(ByteView input, const CompressSettings& settings,
                  const std::filesystem::path& name) {
    const std::uint64_t n = input.size();
    const ImageKind kind = detect_kind(input);
    const Limits& limits = default_limits;
    const std::uint64_t need = estimate_working_bytes(input, kind, settings, limits);
    // An estimate exactly equal to the limit still passes.
    if (need > limits.file_working_bytes) {
        return failed(name, kind,
                      FileError{ErrorKind::MemoryLimit,
                                "needs about " + memory_text(need) + " of memory, more than the " +
                                    memory_text(limits.file_working_bytes) + " one file may take"},
                      n);
    }
    if (const auto* convert = std::get_if<ConvertTo>(&settings.operation)) {
        // Without leave_unconvertible, an input already in the target format still goes through
        // convert_bytes.
        if (convert->leave_unconvertible && kind == convert->target) {
            return kept(name, kind, KeptReason::AlreadyTargetFormat, input);
        }
        ConvertOptions options{convert->quality, false, settings.metadata, settings.effort};
        auto encoded = convert_bytes(input, kind, convert->target, options, limits);
        if (!encoded) return failed(name, kind, std::move(encoded.error()), n);
        // Braced initialisers run left to right, so the size is read before the next element moves
        // the bytes away.
        MemoryResult result{FileOutcome::written(name, kind, OutcomeStatus::Converted,
                                                 std::move(encoded->method), n,
                                                 encoded->bytes.size()),
                            std::move(encoded->bytes)};
        return result;
    }
    const FormatHandler* handler = handler_for(kind);
    if (!handler) {
        return failed(name, kind,
                      FileError{ErrorKind::UnsupportedFormat, std::string(kind_debug_name(kind))},
                      n);
    }
    // A handler with no compress function must carry a not_recompressed reason, since it is
    // dereferenced here.
    PipelineResult candidates = handler->compress ? handler->compress(input, settings, limits)
                                                  : left_as_is(*handler->not_recompressed);
    if (!candidates) {
        return failed(name, kind, FileError{ErrorKind::Compress, std::move(candidates.error())}, n);
    }
    std::optional<KeptReason> reason = candidates->kept;
    std::string note = std::move(candidates->note);
    std::optional<Candidate> best = smaller_candidate(*candidates, n);
    // A candidate can be smaller and still lose here; the reason then replaces one the handler
    // gave.
    if (best && !meets_min_gain(n, best->bytes.size(), settings.min_gain)) {
        best.reset();
        reason = KeptReason::BelowMinimumGain;
    }
    if (!best) {
        MemoryResult left = kept(name, kind, reason.value_or(KeptReason::NoSmallerEncoding), input);
        left.outcome.note = std::move(note);
        return left;
    }
    const std::uint64_t size = best->bytes.size();
    MemoryResult result{FileOutcome::written(name, kind, OutcomeStatus::Compressed,
                                             std::move(best->method), n, size),
                        std::move(best->bytes)};
    result.outcome.distance = best->distance;
    // A winner that has a distance drops the handler's note.
    if (!best->distance) result.outcome.note = std::move(note);
    return result;
}

} // namespace

// bad_alloc is caught first because it derives from std::exception. The kind is reported as
// Unknown since the one work detected is gone once the stack unwinds.
MemoryResult compress_bytes(ByteView input, const CompressSettings& settings,
                            const std::filesystem::path& name) {
    try {
        return work(input, settings, name);
    } catch (const std::bad_alloc&) {
        return failed(name, ImageKind::Unknown, FileError{ErrorKind::OutOfMemory, {}},
                      input.size());
    } catch (const std::exception& e) {
        return failed(name, ImageKind::Unknown, FileError{ErrorKind::Internal, e.what()},
                      input.size());
    }
}

} // namespace crunchwell
