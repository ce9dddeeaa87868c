// Records and values shared by the command line and the processing core.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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
// Max trades much more time for smaller files in every format.
enum class Effort : std::uint8_t { Normal, Max };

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
    bool operator==(const OutDir&) const = default;
};
struct ConvertTo {
    ImageKind target = ImageKind::Png;
    bool operator==(const ConvertTo&) const = default;
};
using OutputMode = std::variant<SuffixedCopy, InPlace, OutDir, ConvertTo>;

struct CompressSettings {
    CompressionMode mode = CompressionMode::Lossless;
    std::uint16_t png_max_colors = 256;
    float dither = 1.0f;
    std::uint8_t jpeg_quality = 82;
    std::uint8_t webp_quality = 80;
    MetadataPolicy metadata = MetadataPolicy::StripAll;
    OutputMode output = SuffixedCopy{};
    CollisionPolicy collision = CollisionPolicy::Overwrite;
    bool preserve_dates = true;
    Effort effort = Effort::Normal;
    // Everything is worked out and reported, but nothing is written.
    bool dry_run = false;
    // Lossy conversion to JPEG, WebP or AVIF at this quality instead of the
    // fixed settings.
    std::optional<std::uint8_t> convert_quality;
};

struct FileOutcome {
    std::filesystem::path path;
    std::string method;
    std::optional<std::string> error;
    std::uint64_t original_size = 0;
    std::uint64_t output_size = 0;

    bool failed() const { return error.has_value(); }
    bool already_optimal() const { return !error && method == "original"; }
};

enum class ChromaSubsampling : std::uint8_t { S444, S422, S420, Gray };

// Lossy parameters handed to the JPEG, PNG and WebP pipelines; each kind only
// fills its own fields, the rest keep these defaults.
struct LossyOptions {
    float dither = 1.0f;
    std::uint16_t png_max_colors = 256;
    std::uint8_t jpeg_quality = 82;
    ChromaSubsampling jpeg_subsampling = ChromaSubsampling::S420;
    std::uint8_t webp_quality = 80;
    std::uint8_t webp_method = 6;
    std::uint8_t webp_alpha_quality = 100;
};

// One encoding made by a pipeline: a fixed method label and a complete file.
struct Candidate {
    std::string method;
    Bytes bytes;
};

using Candidates = std::vector<Candidate>;
// A pipeline returns its ordered candidates (maybe none) or one message.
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
