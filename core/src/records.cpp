/*
 * Gives enum values their fixed names and messages, and builds the outcomes that report on a file.
 * Names come from arrays indexed by the enum's numeric value, so those arrays must follow the
 * enum's declaration order, while kept reasons are looked up by searching a table.
 * FileError::message words an error for people, and the FileOutcome factories fill in the fields
 * each kind of result needs.
 */
#include "crunchwell/records.h"

#include <array>
#include <ostream>
#include <utility>

namespace crunchwell {

namespace {
// Indexed by ImageKind, as is debug_names: WebP is the fourth enumerator, value 3, and finds
// "webp" at index 3. A new kind needs an entry at the same position in both arrays and a larger
// size in both. With the size raised but an entry forgotten, the code would still compile and the
// last kind would get an empty name.
constexpr std::array<std::string_view, 13> short_names = {
    "jpeg", "png", "gif", "webp", "avif", "heic",  "jxl",
    "tiff", "bmp", "ico", "svg",  "raw",  "other",
};
constexpr std::array<std::string_view, 13> debug_names = {
    "Jpeg", "Png", "Gif", "WebP", "Avif", "Heic",    "Jxl",
    "Tiff", "Bmp", "Ico", "Svg",  "Raw",  "Unknown",
};

struct ReasonTexts {
    KeptReason reason;
    std::string_view name;
    std::string_view text;
};

// Searched by reason, so the rows may stand in any order except the first, which doubles as the
// fallback of texts_of.
constexpr ReasonTexts reason_texts[] = {
    {KeptReason::NoSmallerEncoding, "no_smaller_encoding", "no smaller encoding found"},
    {KeptReason::LossyWebpNeedsLossy, "lossy_webp", "lossy WebP is only re-encoded with --lossy"},
    {KeptReason::AnimatedWebp, "animated_webp", "animated WebP is left as it is"},
    {KeptReason::UnrecognisedWebp, "unrecognised_webp",
     "WebP layout not recognised; left as it is"},
    {KeptReason::AnimatedPng, "animated_png", "animated PNG is left as it is"},
    {KeptReason::SvgActiveContent, "svg_active_content",
     "SVG uses animation, scripts or media queries; left as it is"},
    {KeptReason::SvgNotUtf8, "svg_not_utf8", "SVG is not valid UTF-8; left as it is"},
    {KeptReason::SvgNotSimplified, "svg_not_simplified",
     "SVG could not be simplified safely; left as it is"},
    {KeptReason::AvifNotRecompressed, "avif_not_recompressed", "AVIF files are not recompressed"},
    {KeptReason::JxlNotRecompressed, "jxl_not_recompressed", "JPEG XL files are not recompressed"},
    {KeptReason::BmpNotRecompressed, "bmp_not_recompressed", "BMP files are not recompressed"},
    {KeptReason::MultiSizeIcon, "multi_size_icon",
     "multi-size icon is only re-packed with --effort max"},
    {KeptReason::MultiPageTiff, "multi_page_tiff", "multi-page TIFF is left as it is"},
    {KeptReason::TiffSampleLayout, "tiff_sample_layout",
     "TIFF with grey+alpha or floating-point samples is left as it is"},
    {KeptReason::GifBackgroundIndex, "gif_background_index",
     "GIF restores a background colour other than index 0; left as it is"},
    {KeptReason::UnchangedSinceLastRun, "unchanged_since_last_run", "unchanged since the last run"},
    {KeptReason::BelowMinimumGain, "below_min_gain", "saves less than --min-gain"},
    {KeptReason::AlreadyTargetFormat, "already_target_format", "already in the target format"},
    {KeptReason::NotConvertible, "not_convertible", "this format cannot be converted"},
    {KeptReason::AnimationNotConverted, "animation_not_converted",
     "animation; converting it would drop frames"},
};

const ReasonTexts& texts_of(KeptReason reason) {
    for (const ReasonTexts& t : reason_texts)
        if (t.reason == reason) return t;
    // A reason without a row reads as "no smaller encoding found", so a new KeptReason needs its
    // row here to be reported properly.
    return reason_texts[0];
}

// Indexed by ErrorKind.
constexpr std::array<std::string_view, 17> error_kind_names = {
    "read",
    "write",
    "out_of_memory",
    "camera_raw",
    "unsupported_format",
    "compress",
    "decode",
    "encode",
    "animated_conversion",
    "overwrites_source",
    "duplicate_output",
    "duplicate_converted",
    "source_changed",
    "source_removed",
    "hard_links",
    "memory_limit",
    "internal",
};

// Indexed by OutcomeStatus.
constexpr std::array<std::string_view, 5> status_names = {
    "compressed", "converted", "already_optimal", "skipped", "failed",
};
} // namespace

// The cast is not range-checked here or in the three lookups below, so the value must be a
// declared enumerator.
std::string_view kind_name(ImageKind kind) {
    return short_names[static_cast<std::size_t>(kind)];
}

std::string_view kind_debug_name(ImageKind kind) {
    return debug_names[static_cast<std::size_t>(kind)];
}

std::string_view status_name(OutcomeStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}

std::string_view error_kind_name(ErrorKind kind) {
    return error_kind_names[static_cast<std::size_t>(kind)];
}

std::string_view kept_reason_name(KeptReason reason) {
    return texts_of(reason).name;
}

std::string_view kept_reason_text(KeptReason reason) {
    return texts_of(reason).text;
}

// A percentage gain is held in hundredths of a percent. With amount 250 (2.5%) and 1000 bytes
// before, 975 after saves 25 and passes, since 25 * 10000 = 250 * 1000; 976 after saves 24 and
// does not.
bool meets_min_gain(std::uint64_t before, std::uint64_t after, const MinGain& gain) {
    // Ruling out equal and larger results first keeps the subtraction from wrapping, and means
    // that even a minimum of 0 needs at least one byte saved.
    if (after >= before) return false;
    const std::uint64_t saved = before - after;
    // Without the percent flag the amount is a plain number of bytes.
    if (!gain.percent) return saved >= gain.amount;
    // saved / before >= amount / 10000, without overflow for any file size.
    return static_cast<unsigned __int128>(saved) * 10000 >=
           static_cast<unsigned __int128>(gain.amount) * before;
}

// What detail must hold depends on the kind: a cause to follow a prefix, a format name for
// AnimatedConversion, a count for HardLinks, or a whole message for the kinds that break out of
// the switch. The remaining kinds ignore it.
std::string FileError::message() const {
    switch (kind) {
    case ErrorKind::Read:
        return "could not read: " + detail;
    case ErrorKind::Write:
        return "could not write: " + detail;
    case ErrorKind::OutOfMemory:
        return "out of memory";
    case ErrorKind::CameraRaw:
        return "camera RAW files are not supported by the compression engine; the original was "
               "not modified";
    case ErrorKind::UnsupportedFormat:
        return "format not supported yet: " + detail;
    case ErrorKind::AnimatedConversion:
        return "animated " + detail + " conversion is not supported yet (would drop frames)";
    case ErrorKind::OverwritesSource:
        // --out-dir cannot go with --convert-to, so the one way out is another target.
        return "conversion would overwrite the source file; choose a different target format";
    case ErrorKind::DuplicateOutput:
        return duplicate_out_dir_message;
    case ErrorKind::DuplicateConverted:
        return duplicate_converted_message;
    case ErrorKind::SourceChanged:
        return source_changed_message;
    case ErrorKind::SourceRemoved:
        return source_removed_message;
    case ErrorKind::HardLinks:
        return "has " + detail + " hard links; left as it is (compress a copy with --out-dir)";
    // Listed by name rather than under a default label, so a compiler that checks enum switches
    // can point out a kind that was not handled.
    case ErrorKind::MemoryLimit:
    case ErrorKind::Compress:
    case ErrorKind::Decode:
    case ErrorKind::Encode:
    case ErrorKind::Internal:
        break;
    }
    // The detail is already complete here, such as "no decoder for Svg" from decode_first_image.
    return detail;
}

std::ostream& operator<<(std::ostream& out, const FileError& error) {
    return out << error.message();
}

// Both sizes are set to the same value, so a failed file counts as neither saving nor growth when
// sizes are added up.
FileOutcome FileOutcome::failure(std::filesystem::path path, ImageKind kind, FileError error,
                                 std::uint64_t size) {
    FileOutcome o;
    o.path = std::move(path);
    o.status = OutcomeStatus::Failed;
    o.kind = kind;
    o.error = std::move(error);
    o.original_size = size;
    o.output_size = size;
    return o;
}

// The reason alone decides the status: NoSmallerEncoding means the file was tried and is already
// optimal, and any other reason means it was skipped. The sizes are equal, as for a failure.
FileOutcome FileOutcome::left_as_is(std::filesystem::path path, ImageKind kind, KeptReason reason,
                                    std::uint64_t size) {
    FileOutcome o;
    o.path = std::move(path);
    o.status = reason == KeptReason::NoSmallerEncoding ? OutcomeStatus::AlreadyOptimal
                                                       : OutcomeStatus::Skipped;
    o.kind = kind;
    o.kept = reason;
    o.original_size = size;
    o.output_size = size;
    return o;
}

// The caller supplies the status, since a written result may be a compression or a conversion, and
// the two sizes are stored as given without comparing them.
FileOutcome FileOutcome::written(std::filesystem::path path, ImageKind kind, OutcomeStatus status,
                                 std::string method, std::uint64_t original_size,
                                 std::uint64_t output_size) {
    FileOutcome o;
    o.path = std::move(path);
    o.status = status;
    o.kind = kind;
    o.method = std::move(method);
    o.original_size = original_size;
    o.output_size = output_size;
    return o;
}

} // namespace crunchwell
