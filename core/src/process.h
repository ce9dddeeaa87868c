// The per-file flow: read, detect, run the kind's pipeline, keep the smallest.
#pragma once

#include <filesystem>

#include "records.h"

namespace crunchwell {

// Never fails: every problem of the file ends in the outcome.
FileOutcome process_file(const std::filesystem::path& path, const CompressSettings& settings);

// Captures the dates of a file (following links); none when they cannot be read.
std::optional<SourceTimes> capture_source_times(const std::filesystem::path& path);

} // namespace crunchwell
