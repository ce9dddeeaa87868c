// The format registry: one handler per image kind, the single place that says
// what each format is called, which file names discovery takes, how a file of
// it is compressed and under which names it can be a conversion target.
// Processing, conversion, discovery and the option parser all read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records.h"
#include "resource_limits.h"

namespace crunchwell {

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
    // The values --convert-to takes for this kind (none: not a target), and
    // the place of the first among all targets in the option's message.
    std::span<const std::string_view> target_names;
    int target_order = 0;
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
// "png, jpeg, jpg, …, bmp or ico": the values --convert-to takes.
std::string target_names_text();

} // namespace crunchwell
