// The format registry: one handler per image kind, the single place that says
// what each format is called, which file names discovery takes, how a file of
// it is compressed, how it is decoded as a conversion source and encoded as a
// conversion target, and under which names. Processing, conversion, discovery
// and the option parser all read it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// What a direct conversion needs to know of the run's settings.
struct TranscodeRequest {
    std::optional<std::uint8_t> quality;
    MetadataPolicy metadata = MetadataPolicy::StripAll;
    Effort effort = Effort::Normal;
};

// A file converted without the usual decode to RGBA, and its method label.
struct Transcoded {
    Bytes bytes;
    std::string method;
};

struct FormatHandler {
    ImageKind kind = ImageKind::Unknown;
    // The short name of the history and the tally ("jpeg").
    std::string_view name;
    // Extensions discovery accepts, lower case, without the dot. The first
    // `listed_extensions` appear in messages; the rest are accepted quietly.
    std::span<const std::string_view> extensions;
    std::size_t listed_extensions = 0;
    // Candidates for one file, within the limits; null for a kind that is
    // recognised but left as it is, for the reason in `not_recompressed`.
    PipelineResult (*compress)(ByteView bytes, const CompressSettings& settings,
                               const Limits& limits) = nullptr;
    std::optional<KeptReason> not_recompressed;
    // As a conversion source: the first image as RGBA, or why not (an
    // animation is refused, a damaged file fails to decode). Null: not a source.
    std::expected<RgbaImage, FileError> (*decode)(ByteView bytes, const Limits& limits) = nullptr;
    // As a conversion target: the file for these pixels, or the full message.
    // A lossy target encodes at `quality` when one is given. Null: not a target.
    std::expected<Bytes, std::string> (*encode)(const RgbaImage& image,
                                                std::optional<std::uint8_t> quality,
                                                const Limits& limits) = nullptr;
    // The values --convert-to takes for this kind (set exactly for a target),
    // the place of the first among all targets in the option's message, and
    // the extension its conversions are written with.
    std::span<const std::string_view> target_names;
    int target_order = 0;
    std::string_view converted_extension;
    // True for a lossy target whose encoder takes --convert-quality.
    bool takes_quality = false;
    // A conversion from `source` to `target` made bytes to bytes, for a pair
    // where going through 8-bit RGBA would lose something (a JPEG's exact
    // coefficients, 16-bit samples, frames). Asked of the source's handler,
    // then of the target's; none when it has no such path for the pair, and
    // the conversion decodes and encodes as usual.
    std::optional<std::expected<Transcoded, FileError>> (*transcode)(
        ByteView bytes, ImageKind source, ImageKind target, const TranscodeRequest& request,
        const Limits& limits) = nullptr;
};

// Every handler, in the order messages list them.
std::span<const FormatHandler> format_handlers();
// The handler of a kind; none for a kind nothing can be done with (Unknown,
// Heic, Raw).
const FormatHandler* handler_for(ImageKind kind);

// Case-insensitive: true when discovery takes a file with this extension.
bool is_image_extension(std::string_view extension);
// "jpg, jpeg, png, …, bmp and ico": the extensions messages list.
std::string listed_extensions_text();

// The kind a --convert-to value names, case-insensitive.
std::optional<ImageKind> target_kind(std::string_view value);
// "png, jpeg, jpg, …, ico or jxl": the values --convert-to takes.
std::string target_names_text();
// "jpeg, webp, avif or jxl": the first name of each target that takes a quality.
std::string quality_target_names_text();

} // namespace crunchwell
