// Conversion of an image to another format, written next to its source.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "crunchwell/handlers.h"
#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "output.h"

namespace crunchwell {

// With keep-both, an existing file of the converted name that is not the
// source stays, and the result takes a numbered name ("photo1.webp"). With a
// `read_as`, a source that is gone by the time of the write gets no result.
struct ConvertOptions {
    // Lossy encoding at this quality (JPEG, WebP and AVIF targets) instead of
    // the fixed settings.
    std::optional<std::uint8_t> quality;
    // Everything but the write; the outcome names the file that would be written.
    bool dry_run = false;
    // For the targets that carry metadata over or search (JPEG XL).
    MetadataPolicy metadata = MetadataPolicy::StripAll;
    Effort effort = Effort::Normal;
    // A file already in the target format, or one that cannot be converted
    // (no decoder, an animation), is left as it is instead of failing.
    bool leave_unconvertible = false;
};

// The conversion itself, bytes to bytes: the target's file and its label.
std::expected<Transcoded, FileError> convert_bytes(ByteView bytes, ImageKind source,
                                                   ImageKind target, const ConvertOptions& options,
                                                   const Limits& limits = default_limits);

FileOutcome convert_file(const std::filesystem::path& path, ByteView bytes, ImageKind source,
                         ImageKind target, const std::optional<SourceTimes>& times,
                         CollisionPolicy collision = CollisionPolicy::Overwrite,
                         const std::optional<FileIdentity>& read_as = std::nullopt,
                         const ConvertOptions& options = {}, const Limits& limits = default_limits,
                         const std::function<void(ByteView output)>& encoded = {});

// RGBA composited over white, rounded; a trailing partial pixel is dropped.
Bytes flatten_on_white(ByteView rgba);

// The extension written for a conversion target ("jpg" for Jpeg); none for a
// kind that cannot be a target.
std::optional<std::string_view> converted_extension(ImageKind target);

// Where a conversion of `source` to `target` is written: the source's path with
// its extension replaced, or appended when the name has none (a leading "."
// does not start an extension). The source itself for a kind that cannot be a
// target.
std::filesystem::path converted_path(const std::filesystem::path& source, ImageKind target);

} // namespace crunchwell
