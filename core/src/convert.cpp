/*
 * Converts an image to another format and writes the result beside the source. convert_bytes first
 * asks the format handlers for a direct conversion and otherwise decodes to RGBA and encodes
 * again. convert_file wraps that for one file: it turns some failures into "left as is", derives
 * the output name, checks that the source is still there, and then writes or, in a dry run, only
 * reports. The handlers found through handler_for decide which pairs work. Name collisions are
 * settled last, once the converted bytes exist.
 */
#include "convert.h"

#include <string>
#include <utility>

#include "crunchwell/handlers.h"
#include "output.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// Numbered names tried for a kept-both conversion before giving up.
constexpr std::uint64_t max_numbered_names = 100000;

// The handler that can write this kind; none for a kind that cannot be a target.
const FormatHandler* target_handler(ImageKind kind) {
    const FormatHandler* handler = handler_for(kind);
    // A handler without an encoder counts as no handler, so callers may use encode without testing
    // it.
    return handler && handler->encode ? handler : nullptr;
}

// A direct conversion offered by the source's handler or the target's; none
// when neither has one for the pair.
std::optional<std::expected<Transcoded, FileError>> transcode(ByteView bytes, ImageKind source,
                                                              ImageKind target,
                                                              const ConvertOptions& convert,
                                                              const Limits& limits) {
    const TranscodeRequest request{convert.quality, convert.metadata, convert.effort};
    // The source's handler is asked first, and the first one to answer wins.
    for (const FormatHandler* handler : {handler_for(source), target_handler(target)}) {
        if (!handler || !handler->transcode) continue;
        // An empty optional means "not offered". A filled one is final even when it holds an
        // error: convert_bytes then does not fall back to pixels.
        if (auto done = handler->transcode(bytes, source, target, request, limits)) return done;
    }
    return std::nullopt;
}

// The source's first image decoded to RGBA and encoded by the target.
std::expected<Transcoded, FileError> through_pixels(ByteView bytes, ImageKind source,
                                                    ImageKind target, const ConvertOptions& convert,
                                                    const Limits& limits) {
    const FormatHandler* reader = handler_for(source);
    // The Decode kind matters: convert_file combines it with the missing decoder to recognise a
    // kind that cannot be converted.
    if (!reader || !reader->decode) {
        return std::unexpected(
            FileError{ErrorKind::Decode,
                      "conversion source not supported: " + std::string(kind_debug_name(source))});
    }
    auto image = reader->decode(bytes, limits);
    if (!image) return std::unexpected(std::move(image.error()));

    // Looked up only after decoding, so a damaged source is reported ahead of an unsupported
    // target.
    const FormatHandler* writer = target_handler(target);
    if (!writer) {
        return std::unexpected(
            FileError{ErrorKind::Encode,
                      "conversion target not supported: " + std::string(kind_debug_name(target))});
    }
    auto encoded = writer->encode(*image, convert.quality, limits);
    // Release the pixels before writing: only the encoded file is needed now.
    *image = RgbaImage{};
    if (!encoded) return std::unexpected(FileError{ErrorKind::Encode, std::move(encoded.error())});
    // The label becomes the outcome's method, for example the handler's name followed by "
    // (quality 80)".
    std::string label = "convert:" + std::string(writer->name);
    if (convert.quality) label += " (quality " + std::to_string(*convert.quality) + ")";
    return Transcoded{std::move(*encoded), std::move(label)};
}

} // namespace

// Bytes after the last whole group of four are dropped.
Bytes flatten_on_white(ByteView rgba) {
    const std::size_t pixels = rgba.size() / 4;
    Bytes rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned a = rgba[i * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Blends with white, where adding 127 rounds to the nearest value: colour 100 at alpha
            // 128 gives (12800 + 32385 + 127) / 255 = 177. Alpha 255 returns the colour unchanged,
            // and alpha 0 gives 255.
            rgb[i * 3 + c] =
                static_cast<std::uint8_t>((rgba[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    return rgb;
}

std::optional<std::string_view> converted_extension(ImageKind target) {
    const FormatHandler* handler = target_handler(target);
    if (!handler) return std::nullopt;
    return handler->converted_extension;
}

namespace {

// The converted name with `number` after the stem ("photo1.webp"); no number
// when it is zero.
fs::path numbered_converted_path(const fs::path& source, ImageKind target, std::uint64_t number) {
    const auto extension = converted_extension(target);
    // With no extension to use, the source path itself comes back; convert_file compares the two
    // paths before it writes.
    if (!extension) return source;
    const std::string name = source.filename().native();
    const std::size_t dot = name.rfind('.');
    // Only the last extension is cut: "a.tar.png" keeps "a.tar". A name whose only dot comes
    // first, such as ".hidden", is kept whole and gets the new extension added.
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (number != 0) stem += std::to_string(number);
    fs::path out = source;
    out.replace_filename(stem + "." + std::string(*extension));
    return out;
}

} // namespace

fs::path converted_path(const fs::path& source, ImageKind target) {
    return numbered_converted_path(source, target, 0);
}

std::expected<Transcoded, FileError> convert_bytes(ByteView bytes, ImageKind source,
                                                   ImageKind target, const ConvertOptions& convert,
                                                   const Limits& limits) {
    if (auto direct = transcode(bytes, source, target, convert, limits)) return std::move(*direct);
    return through_pixels(bytes, source, target, convert, limits);
}

FileOutcome convert_file(const fs::path& path, ByteView bytes, ImageKind source, ImageKind target,
                         const std::optional<SourceTimes>& times, CollisionPolicy collision,
                         const std::optional<FileIdentity>& read_as, const ConvertOptions& convert,
                         const Limits& limits, const std::function<void(ByteView output)>& seen) {
    const std::uint64_t n = bytes.size();
    const auto fail = [&](ErrorKind kind, std::string detail = {}) {
        return FileOutcome::failure(path, source, FileError{kind, std::move(detail)}, n);
    };

    const auto left = [&](KeptReason reason) {
        return FileOutcome::left_as_is(path, source, reason, n);
    };
    // Without leave_unconvertible, a file already in the target format is converted again.
    if (convert.leave_unconvertible && source == target) {
        return left(KeptReason::AlreadyTargetFormat);
    }
    std::expected<Transcoded, FileError> encoded =
        convert_bytes(bytes, source, target, convert, limits);
    if (!encoded) {
        if (convert.leave_unconvertible) {
            if (encoded.error().kind == ErrorKind::AnimatedConversion) {
                return left(KeptReason::AnimationNotConverted);
            }
            const FormatHandler* reader = handler_for(source);
            // Separates a kind that has no decoder at all from a damaged file of a kind that has
            // one; the damaged file still ends as a failure.
            if (reader && !reader->decode && encoded.error().kind == ErrorKind::Decode) {
                return left(KeptReason::NotConvertible);
            }
        }
        return FileOutcome::failure(path, source, std::move(encoded.error()), n);
    }

    const fs::path output = converted_path(path, target);
    // Comes before the dry-run branch, so a dry run reports this refusal too.
    if (same_file(path, output)) return fail(ErrorKind::OverwritesSource);
    // Only the presence of read_as counts here; its value is not compared. The hook runs before
    // the existence check, so a source removed during the hook is noticed.
    if (read_as) {
        if (const BeforeWriteHook hook = current_before_write_hook()) hook(path);
        // The result of a file that is gone would be reported as its conversion.
        if (!identity_of(path, true)) return fail(ErrorKind::SourceRemoved);
    }
    // Called for dry runs as well, and before a write that may still fail.
    if (seen) seen(encoded->bytes);
    std::string label = std::move(encoded->method);
    fs::path written_to = output;
    if (convert.dry_run) {
        // The name a kept-both result would take, found the same way.
        for (std::uint64_t number = 1;
             collision == CollisionPolicy::KeepBoth && number <= max_numbered_names &&
             identity_of(written_to, false);
             ++number) {
            written_to = numbered_converted_path(path, target, number);
        }
        FileOutcome outcome = FileOutcome::written(path, source, OutcomeStatus::Converted,
                                                   std::move(label), n, encoded->bytes.size());
        outcome.output_path = std::move(written_to);
        return outcome;
    }
    WriteOptions options;
    options.times = times;
    // The permissions are taken from the source file, so it must still exist at this point.
    options.permissions = file_permissions(path);
    if (collision == CollisionPolicy::KeepBoth) {
        // An existing file of that name is someone else's: the result takes the
        // first free numbered name, and never replaces one taken meanwhile.
        options.no_replace = true;
        // Number 0 is the plain name. The loop has no condition of its own: it ends with a
        // successful write, or with the return below.
        for (std::uint64_t number = 0;; ++number) {
            const fs::path candidate = numbered_converted_path(path, target, number);
            auto written = write_file_safely(candidate, encoded->bytes, options);
            if (written) {
                written_to = candidate;
                break;
            }
            // A failed write moves on to the next number only if the candidate now exists, meaning
            // the name was taken. Any other failure, such as a full disk with the name still free,
            // is returned at once.
            if (number < max_numbered_names && identity_of(candidate, false)) continue;
            return fail(ErrorKind::Write, std::move(written.error().message));
        }
    } else if (auto written = write_file_safely(output, encoded->bytes, options); !written) {
        return fail(ErrorKind::Write, std::move(written.error().message));
    }
    FileOutcome outcome = FileOutcome::written(path, source, OutcomeStatus::Converted,
                                               std::move(label), n, encoded->bytes.size());
    // Recorded separately because a kept-both result may carry a number that converted_path would
    // not give.
    outcome.output_path = std::move(written_to);
    return outcome;
}

} // namespace crunchwell
