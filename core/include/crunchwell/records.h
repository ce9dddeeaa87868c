// Records and values shared by the command line and the processing core.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crunchwell {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class ImageKind : std::uint8_t {
    Jpeg,
    Png,
    Gif,
    WebP,
    Avif,
    Heic,
    Jxl,
    Tiff,
    Bmp,
    Ico,
    Svg,
    Raw,
    Unknown,
};

// Short name used by the history and the tally ("other" for Unknown).
std::string_view kind_name(ImageKind kind);
// Variant name shown in messages ("WebP", "Unknown").
std::string_view kind_debug_name(ImageKind kind);

enum class CompressionMode : std::uint8_t { Lossless, Lossy };

enum class MetadataPolicy : std::uint8_t { StripAll, KeepColor, KeepCopyright, KeepAll };

enum class CollisionPolicy : std::uint8_t { Overwrite, KeepBoth };

// How long the lossless searches may take: Normal is the everyday setting,
// Max trades much more time for smaller files in every format, and Fast
// gives up a few bytes for far less time (very large trees, CI runs; JPEG XL
// a quicker, larger encoding). Its value comes last so that stored settings
// keep their meaning.
enum class Effort : std::uint8_t { Normal, Max, Fast };

// What is done to each file: made smaller in its own format, or converted.
struct Compress {
    bool operator==(const Compress&) const = default;
};
// A conversion has its own naming: the result goes beside its source with the
// target's extension (see converted_path), so the destination is not read.
struct ConvertTo {
    ConvertTo() = default;
    ConvertTo(ImageKind to, std::optional<std::uint8_t> at_quality = std::nullopt)
        : target(to), quality(at_quality) {}

    ImageKind target = ImageKind::Png;
    // Lossy conversion to JPEG, WebP or AVIF at this quality instead of the
    // fixed settings.
    std::optional<std::uint8_t> quality;
    // Set for a file found in a folder: one already in the target format, or
    // one that cannot be converted (a document, an animation), is left as it
    // is with the reason instead of failing.
    bool leave_unconvertible = false;
    bool operator==(const ConvertTo&) const = default;
};
using Operation = std::variant<Compress, ConvertTo>;

// Where a compressed file goes.
struct SuffixedCopy {
    std::string suffix = "-min";
    bool operator==(const SuffixedCopy&) const = default;
};
struct InPlace {
    bool operator==(const InPlace&) const = default;
};
struct OutDir {
    std::filesystem::path folder;
    // Each file lands at its path below the folder argument it was found in,
    // rather than flat by name.
    bool relative = false;
    // Files left as they are are copied too, so that the folder is complete.
    bool copy_unchanged = false;
    // The sub-folder of `folder` this file goes to (with `relative`); it is
    // made and entered without following links.
    std::filesystem::path below{};
    bool operator==(const OutDir&) const = default;
};
using Destination = std::variant<SuffixedCopy, InPlace, OutDir>;

// The least a result must save to be written: a number of bytes, or a share
// of the original in hundredths of a percent.
struct MinGain {
    std::uint64_t amount = 1;
    bool percent = false; // amount is in hundredths of a percent
    bool operator==(const MinGain&) const = default;
};

struct CompressSettings {
    CompressionMode mode = CompressionMode::Lossless;
    std::uint16_t png_max_colors = 256;
    float dither = 1.0f;
    bool png_lossy_alpha = false; // palettes for images with partial transparency too
    std::uint8_t jpeg_quality = 82;
    std::uint8_t webp_quality = 80;
    // --quality auto: each lossy result is the smallest found within this
    // Butteraugli distance of its source, instead of a fixed quality.
    std::optional<float> target_distance;
    MetadataPolicy metadata = MetadataPolicy::StripAll;
    Operation operation = Compress{};
    Destination output = SuffixedCopy{};
    CollisionPolicy collision = CollisionPolicy::Overwrite;
    bool preserve_dates = true;
    Effort effort = Effort::Normal;
    // Everything is worked out and reported, but nothing is written.
    bool dry_run = false;
    // A smaller result that saves less than this is not written.
    MinGain min_gain{};
};

// True when going from `before` to `after` bytes saves at least `gain`.
bool meets_min_gain(std::uint64_t before, std::uint64_t after, const MinGain& gain);

// What became of one file.
enum class OutcomeStatus : std::uint8_t {
    Compressed,     // a smaller encoding was written
    Converted,      // the file was written in another format
    AlreadyOptimal, // every encoding tried was at least as large as the file
    Skipped,        // left as it is without a search; `kept` says why
    Failed,         // `error` says why
};

// Why a file was left as it is. Each has a short text for the user.
enum class KeptReason : std::uint8_t {
    NoSmallerEncoding,
    LossyWebpNeedsLossy,
    AnimatedWebp,
    UnrecognisedWebp,
    AnimatedPng,
    SvgActiveContent,
    SvgNotUtf8,
    SvgNotSimplified,
    AvifNotRecompressed,
    JxlNotRecompressed,
    BmpNotRecompressed,
    MultiSizeIcon,
    MultiPageTiff,
    TiffSampleLayout,
    GifBackgroundIndex,
    UnchangedSinceLastRun, // answered by the outcome cache
    BelowMinimumGain,      // smaller, but by less than --min-gain
    // Found in a folder under --convert-to; a file named itself fails instead.
    AlreadyTargetFormat,
    NotConvertible,
    AnimationNotConverted,
};

// What kind of problem ended a file. The user-facing message is made from the
// kind and its detail by FileError::message, and only there.
enum class ErrorKind : std::uint8_t {
    Read,               // detail: the system's reason
    Write,              // detail: the system's reason
    OutOfMemory,        // no detail
    CameraRaw,          // no detail
    UnsupportedFormat,  // detail: the kind's name
    Compress,           // detail: the format code's full message
    Decode,             // detail: the full message (conversion source)
    Encode,             // detail: the full message (conversion target)
    AnimatedConversion, // detail: the kind's name
    OverwritesSource,   // no detail
    DuplicateOutput,    // no detail: two inputs share a name in the output folder
    DuplicateConverted, // no detail: two inputs convert to the same name
    SourceChanged,      // no detail: in place, the source changed after it was read
    SourceRemoved,      // no detail: the source vanished after it was read
    HardLinks,          // detail: the number of links (in place only)
    MemoryLimit,        // detail: the full message (the estimate and the limit)
    Internal,           // detail: an unexpected exception's text
};

inline constexpr const char* duplicate_out_dir_message =
    "duplicate output filename in --out-dir; refusing to overwrite (rename the inputs or use "
    "separate folders)";

inline constexpr const char* duplicate_converted_message =
    "duplicate output filename in --convert-to; refusing to overwrite (another input converts "
    "to the same name)";

// The messages of a source that changed or vanished between read and write.
inline constexpr const char* source_changed_message =
    "changed while it was being compressed; left as it is";
inline constexpr const char* source_removed_message =
    "removed while it was being compressed; nothing written";

struct FileError {
    ErrorKind kind = ErrorKind::Internal;
    std::string detail;

    std::string message() const;
    bool operator==(const FileError&) const = default;
};

// Prints the message, so test failures read like the report.
std::ostream& operator<<(std::ostream& out, const FileError& error);

// Stable lower-case names for machine-readable reports ("already_optimal",
// "out_of_memory", "animated_png").
std::string_view status_name(OutcomeStatus status);
std::string_view error_kind_name(ErrorKind kind);
std::string_view kept_reason_name(KeptReason reason);
// One short sentence for the user ("animated PNG is left as it is").
std::string_view kept_reason_text(KeptReason reason);

struct FileOutcome {
    std::filesystem::path path;
    OutcomeStatus status = OutcomeStatus::Failed;
    // The kind the file was detected as; Unknown when it was never read.
    ImageKind kind = ImageKind::Unknown;
    // The label of the encoding written; empty unless something was written.
    std::string method;
    std::optional<FileError> error;
    std::optional<KeptReason> kept;
    std::uint64_t original_size = 0;
    std::uint64_t output_size = 0;
    // Where the result went (in a dry run: would go); none when nothing was written.
    std::optional<std::filesystem::path> output_path{};
    // --quality auto: the Butteraugli distance of the written lossy result from
    // its source, and why no lossy result was found when none was.
    std::optional<double> distance{};
    std::string note{};

    static FileOutcome failure(std::filesystem::path path, ImageKind kind, FileError error,
                               std::uint64_t size);
    static FileOutcome left_as_is(std::filesystem::path path, ImageKind kind, KeptReason reason,
                                  std::uint64_t size);
    static FileOutcome written(std::filesystem::path path, ImageKind kind, OutcomeStatus status,
                               std::string method, std::uint64_t original_size,
                               std::uint64_t output_size);

    bool failed() const { return status == OutcomeStatus::Failed; }
    bool already_optimal() const { return status == OutcomeStatus::AlreadyOptimal; }
    // Nothing was written and nothing went wrong.
    bool unchanged() const {
        return status == OutcomeStatus::AlreadyOptimal || status == OutcomeStatus::Skipped;
    }
    // The error's message; empty when the file did not fail.
    std::string error_message() const { return error ? error->message() : std::string(); }
};

enum class ChromaSubsampling : std::uint8_t { S444, S422, S420, Gray };

// Lossy parameters handed to the JPEG, PNG and WebP pipelines; each kind only
// fills its own fields, the rest keep these defaults.
struct LossyOptions {
    float dither = 1.0f;
    std::uint16_t png_max_colors = 256;
    bool png_alpha = false; // quantise RGBA, so partially transparent images get a palette too
    std::uint8_t jpeg_quality = 82;
    ChromaSubsampling jpeg_subsampling = ChromaSubsampling::S420;
    std::uint8_t webp_quality = 80;
    std::uint8_t webp_method = 6;
    std::uint8_t webp_alpha_quality = 100;
    // Search each kind's quality knob for the smallest result within this
    // distance (the fixed qualities above are then not used).
    std::optional<float> target_distance;
};

// One encoding made by a pipeline: a fixed method label and a complete file.
struct Candidate {
    std::string method;
    Bytes bytes;
    // For a result searched within a perceptual target: the distance its
    // pixels measured from the source's.
    std::optional<double> distance{};
};

// A pipeline's ordered candidates. An empty list may say why the file is best
// left as it is.
struct Candidates : std::vector<Candidate> {
    using std::vector<Candidate>::vector;
    std::optional<KeptReason> kept;
    // Said under -v: why a search found no lossy result (--quality auto).
    std::string note{};
};

// No candidates, and the reason.
inline Candidates left_as_is(KeptReason reason) {
    Candidates none;
    none.kept = reason;
    return none;
}

// A pipeline returns its candidates or one message.
using PipelineResult = std::expected<Candidates, std::string>;

// A source file's dates, captured before it is read.
struct SourceTimes {
    struct timespec_value {
        std::int64_t sec = 0;
        std::int64_t nsec = 0;
        bool operator==(const timespec_value&) const = default;
    };
    timespec_value accessed;
    timespec_value modified;
    std::optional<timespec_value> created;
};

} // namespace crunchwell
