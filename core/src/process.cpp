/*
 * Takes one image file from disk to a finished outcome: read, identify, check memory, convert or
 * compress, then write the result or leave the source as it is. process_file is the entry point;
 * it keeps the source dates and the identity of what was read, and hands both on to the write.
 * Compression yields a list of candidates, which is cut down to the smallest one that beats the
 * original by the required gain. Failures come back as outcomes rather than exceptions, so a batch
 * can go on with its next file.
 */
#include "process.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "crunchwell/format.h"
#include "crunchwell/handlers.h"
#include "memory_estimate.h"
#include "metadata.h"
#include "output.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// Reads a regular file whole; `identity` receives what the file was as read.
std::expected<Bytes, std::string> read_whole_file(const fs::path& path, FileIdentity& identity) {
    // Non-blocking so that opening a FIFO does not hang the worker; it has no
    // effect on regular files.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
    // A device or pipe could block or never end.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // Taken from the open descriptor, not the path, so a rename in between cannot mix the details
    // of two files.
    identity = identity_from(st);
    // The size is only a hint: the file may change while it is read. One byte
    // more lets the final end-of-file read land without growing the buffer.
    constexpr std::size_t chunk = 1 << 16;
    // Some files, such as those under /proc, report size 0 and still have content, so 0 starts
    // with a full chunk instead of a one-byte buffer.
    const bool sized = st.st_size > 0;
    Bytes bytes(sized ? static_cast<std::size_t>(st.st_size) + 1 : chunk);
    std::size_t used = 0;
    for (;;) {
        // Grows by half, but at least by one chunk: 65536, 131072, 196608, then 294912. A stable
        // file of 100000 bytes never gets here: its buffer is 100001, and the read into the spare
        // byte returns 0.
        if (used == bytes.size()) bytes.resize(bytes.size() + std::max(chunk, bytes.size() / 2));
        const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    // What was read may be longer or shorter than the size seen first; only a
    // version whose size and date were stable is the one replaced later.
    if (auto id = identity_of(file.get())) {
        // If a file of 1000 bytes grows to 1200 during the read, used and the new size agree at
        // 1200, and only the times give the change away. Hence all three are compared.
        if (id->size != used || !(id->modified == identity.modified) ||
            !(id->changed == identity.changed)) {
            // No real file has this size, so the identity cannot equal that of a file on disk.
            id->size = ~std::uint64_t{0};
        }
        identity = *id;
    }
    return bytes;
}

FileOutcome failure(const fs::path& path, ImageKind kind, ErrorKind error, std::string detail,
                    std::uint64_t size) {
    return FileOutcome::failure(path, kind, FileError{error, std::move(detail)}, size);
}

ErrorKind write_error_kind(WriteFailure failure) {
    switch (failure) {
    case WriteFailure::SourceChanged:
        return ErrorKind::SourceChanged;
    case WriteFailure::SourceRemoved:
        return ErrorKind::SourceRemoved;
    case WriteFailure::Io:
        break;
    }
    return ErrorKind::Write;
}

// Camera raw files are often TIFF containers, so content alone cannot tell them apart and the
// extension decides. Other detected kinds ignore the extension.
ImageKind kind_of(const fs::path& path, ByteView bytes) {
    const ImageKind kind = detect_kind(bytes);
    if (kind == ImageKind::Tiff && has_raw_extension(path)) return ImageKind::Raw;
    return kind;
}

// Handles a file already in memory. The order matters: the memory checks come before any decoding,
// a conversion returns early, and the size and gain checks further down apply to compression
// alone. The source is written to only after a candidate has passed them.
FileOutcome process_read_file(const fs::path& path, const CompressSettings& settings,
                              const std::optional<SourceTimes>& times, const Bytes& bytes,
                              const FileIdentity& read_as, ImageKind kind,
                              const ProcessTrace* trace, MemoryBudget* budget) {
    const std::uint64_t n = bytes.size();
    if (kind == ImageKind::Raw) return failure(path, kind, ErrorKind::CameraRaw, "", n);
    // Every file works within the one table of limits, down to each decoder.
    const Limits& limits = default_limits;
    // Judged before anything is decoded, so that a small file declaring a
    // huge image cannot take the memory first.
    const std::uint64_t need = estimate_working_bytes(bytes, kind, settings, limits);
    if (need > limits.file_working_bytes) {
        return failure(path, kind, ErrorKind::MemoryLimit,
                       "needs about " + memory_text(need) + " of memory, more than the " +
                           memory_text(limits.file_working_bytes) +
                           " one file may take; the original was not modified",
                       n);
    }
    // Kept as a local until the function returns, so the reservation spans decoding, encoding and
    // writing, for conversions as well.
    const std::optional<MemoryBudget::Hold> hold =
        budget ? budget->take(need) : std::optional<MemoryBudget::Hold>{};
    // The hold is also empty when there is no budget, so an empty one means refusal only inside
    // this check.
    if (budget) {
        if (!hold) {
            return failure(path, kind, ErrorKind::MemoryLimit,
                           "needs about " + memory_text(need) + " of memory, more than " +
                               "--memory-limit " + memory_text(budget->limit()) +
                               " allows; the original was not modified",
                           n);
        }
    }
    if (const auto* convert = std::get_if<ConvertTo>(&settings.operation)) {
        std::function<void(ByteView)> seen;
        // Captures locals by reference, so the callback is valid only while convert_file is
        // running.
        if (trace && trace->chosen) seen = [&](ByteView output) { trace->chosen(bytes, output); };
        return convert_file(path, bytes, kind, convert->target, times, settings.collision, read_as,
                            ConvertOptions{convert->quality, settings.dry_run, settings.metadata,
                                           settings.effort, convert->leave_unconvertible},
                            limits, seen);
    }

    const FormatHandler* handler = handler_for(kind);
    if (!handler) {
        return failure(path, kind, ErrorKind::UnsupportedFormat, std::string(kind_debug_name(kind)),
                       n);
    }
    // A handler without a compress function must have not_recompressed set, because it is
    // dereferenced here to give the reason.
    PipelineResult result = handler->compress ? handler->compress(bytes, settings, limits)
                                              : left_as_is(*handler->not_recompressed);
    if (!result) return failure(path, kind, ErrorKind::Compress, std::move(result.error()), n);

    std::optional<KeptReason> kept = result->kept;
    std::string note = std::move(result->note);
    // This empties the candidate list, so from here on best owns the only encoding left.
    std::optional<Candidate> best = smaller_candidate(*result, n);
    // A candidate can be smaller than the original and still be turned down here. The reason then
    // replaces whatever the pipeline gave, since an encoding was found.
    if (best && !meets_min_gain(n, best->bytes.size(), settings.min_gain)) {
        best.reset();
        kept = KeptReason::BelowMinimumGain;
    }
    if (!best) {
        FileOutcome outcome =
            FileOutcome::left_as_is(path, kind, kept.value_or(KeptReason::NoSmallerEncoding), n);
        outcome.note = std::move(note);
        const auto* out_dir = std::get_if<OutDir>(&settings.output);
        // Without a request to copy unchanged files nothing is written, and output_path stays
        // unset.
        if (!out_dir || !out_dir->copy_unchanged) return outcome;
        // The folder is to be complete: the file goes there as it is.
        outcome.output_path = destination_preview(path, settings.output);
        if (settings.dry_run) return outcome;
        if (auto written = write_output_checked(path, bytes, settings.output, settings.collision,
                                                times, read_as);
            !written) {
            return failure(path, kind, write_error_kind(written.error().kind),
                           std::move(written.error().message), n);
        }
        return outcome;
    }
    std::optional<fs::path> destination =
        destination_preview(path, settings.output, settings.collision);
    // Called on dry runs too, whereas the writing and written callbacks below run only when a file
    // is really written.
    if (trace && trace->chosen) trace->chosen(bytes, best->bytes);
    if (settings.dry_run) {
        FileOutcome outcome = FileOutcome::written(path, kind, OutcomeStatus::Compressed,
                                                   std::move(best->method), n, best->bytes.size());
        outcome.output_path = std::move(destination);
        outcome.distance = best->distance;
        // The note is passed on only for a candidate without a distance; the real write below
        // follows the same rule, so both report alike.
        if (!best->distance) outcome.note = std::move(note);
        return outcome;
    }

    // Must come before the outcome is built, which moves the method out of best.
    if (trace && trace->writing) trace->writing(kind, best->method, best->bytes);
    fs::path written_to;
    if (auto written = write_output_checked(path, best->bytes, settings.output, settings.collision,
                                            times, read_as, &written_to);
        !written) {
        return failure(path, kind, write_error_kind(written.error().kind),
                       std::move(written.error().message), n);
    }
    // A kept-both name taken meanwhile moved the copy to the next free one.
    if (!written_to.empty()) destination = std::move(written_to);
    // A failed write has already returned, so this reports only output that was stored.
    if (trace && trace->written) trace->written(best->bytes);
    FileOutcome outcome = FileOutcome::written(path, kind, OutcomeStatus::Compressed,
                                               std::move(best->method), n, best->bytes.size());
    outcome.output_path = std::move(destination);
    outcome.distance = best->distance;
    if (!best->distance) outcome.note = std::move(note);
    return outcome;
}

} // namespace

// Prefers statx because plain stat on Linux has no creation time. Gives nullopt when the times
// cannot be read at all.
std::optional<SourceTimes> capture_source_times(const fs::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT,
                STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) == 0) {
        // The kernel sets a mask bit for each field it filled in. If either time is missing,
        // control falls through to stat below.
        if ((sx.stx_mask & (STATX_ATIME | STATX_MTIME)) == (STATX_ATIME | STATX_MTIME)) {
            SourceTimes times;
            times.accessed = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
            times.modified = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
            // Not every file system records a creation time; created then stays unset.
            if (sx.stx_mask & STATX_BTIME) {
                times.created =
                    SourceTimes::timespec_value{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
            }
            return times;
        }
    } else if (errno != ENOSYS && errno != EPERM) {
        // Errors such as ENOENT concern the path itself, so stat would fail in the same way.
        return std::nullopt;
    }
    // Kernels or sandboxes without statx.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    SourceTimes times;
    times.accessed = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
    times.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return times;
}

// Gives nullopt both in lossless mode and for kinds without lossy settings here, so callers cannot
// tell the two apart. Fields that a case does not set keep their defaults.
std::optional<LossyOptions> lossy_options_for(ImageKind kind, const CompressSettings& settings) {
    if (settings.mode != CompressionMode::Lossy) return std::nullopt;
    LossyOptions options;
    options.target_distance = settings.target_distance;
    switch (kind) {
    case ImageKind::Jpeg:
        options.jpeg_quality = settings.jpeg_quality;
        // Fixed here, not taken from the settings; the same goes for the WebP method and alpha
        // quality below.
        options.jpeg_subsampling = ChromaSubsampling::S420;
        return options;
    case ImageKind::Png:
        options.dither = settings.dither;
        options.png_max_colors = settings.png_max_colors;
        options.png_alpha = settings.png_lossy_alpha;
        return options;
    case ImageKind::WebP:
        options.webp_quality = settings.webp_quality;
        options.webp_method = 6;
        options.webp_alpha_quality = 100;
        return options;
    default:
        return std::nullopt;
    }
}

// Returns the smallest non-empty candidate and leaves the list empty. With sizes 900, 0, 700, 700
// and 800, the 0 is skipped, the first 700 replaces 900, and the second 700 loses because a tie
// keeps the earlier one.
std::optional<Candidate> choose_best(Candidates& candidates) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        Bytes& bytes = candidates[i].bytes;
        if (bytes.empty()) continue;
        if (!best) {
            best = i;
        } else if (bytes.size() < candidates[*best].bytes.size()) {
            // Swapping with a temporary frees the buffer at once, while clear() would keep its
            // capacity. The loser is dropped before best moves on.
            Bytes().swap(candidates[*best].bytes);
            best = i;
        } else {
            Bytes().swap(bytes);
        }
    }
    std::optional<Candidate> chosen;
    // Has to be moved out before the list is cleared, which destroys its elements.
    if (best) chosen = std::move(candidates[*best]);
    candidates.clear();
    return chosen;
}

std::optional<Candidate> smaller_candidate(Candidates& candidates, std::uint64_t original_size) {
    std::optional<Candidate> best = choose_best(candidates);
    // An equal size is no gain: for an original of 1000 bytes, 1000 is dropped and 999 is kept.
    if (best && best->bytes.size() >= original_size) best.reset();
    return best;
}

FileOutcome process_file(const fs::path& path, const CompressSettings& settings,
                         const ProcessTrace* trace, MemoryBudget* budget) {
    // Declared outside the try block so that the handlers can report how far the file got.
    std::uint64_t read_size = 0;
    ImageKind kind = ImageKind::Unknown;
    try {
        std::optional<SourceTimes> times;
        // Captured before the read, since reading may itself update the access time.
        if (settings.preserve_dates) times = capture_source_times(path);
        FileIdentity read_as;
        auto bytes = read_whole_file(path, read_as);
        if (!bytes) return failure(path, ImageKind::Unknown, ErrorKind::Read, bytes.error(), 0);
        read_size = bytes->size();
        kind = kind_of(path, *bytes);
        if (std::holds_alternative<InPlace>(settings.output) && read_as.links > 1) {
            // A new file under one name would part it from its other names,
            // which would keep the old picture.
            return failure(path, kind, ErrorKind::HardLinks, std::to_string(read_as.links),
                           read_size);
        }
        if (trace && trace->read) {
            // An outcome returned by the callback ends the work here, before any memory estimate
            // or decoding; only its kind is replaced by the one just detected.
            if (auto known = trace->read(*bytes)) {
                known->kind = kind;
                return std::move(*known);
            }
        }
        return process_read_file(path, settings, times, *bytes, read_as, kind, trace, budget);
    } catch (const std::bad_alloc&) {
        // One huge file must not end the batch.
        if (read_size == 0) {
            // The size is still 0 if the buffer for the file itself could not be allocated, so
            // this counts as a read error.
            return failure(path, ImageKind::Unknown, ErrorKind::Read, "out of memory", 0);
        }
        return failure(path, kind, ErrorKind::OutOfMemory, "", read_size);
    } catch (const std::exception& e) {
        // std::bad_alloc derives from std::exception, so its handler has to stand before this one
        // to be reached.
        return failure(path, kind, ErrorKind::Internal, e.what(), read_size);
    }
}

} // namespace crunchwell
