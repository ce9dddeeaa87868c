// Conversion of an image to another format, written next to its source.
#pragma once

#include <filesystem>
#include <optional>

#include "image.h"
#include "records.h"

namespace crunchwell {

FileOutcome convert_file(const std::filesystem::path& path, ByteView bytes, ImageKind source,
                         ImageKind target, const std::optional<SourceTimes>& times);

} // namespace crunchwell
