// Console output shared by every worker: whole lines, one write each.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "format.h" // is_valid_utf8

namespace crunchwell {

// Writes `text` to standard output in one piece, under the stream's lock, so
// that lines from concurrent workers never interleave.
void write_stdout(std::string_view text);
// Same for standard error.
void write_stderr(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// A path as display text, unrepresentable bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace crunchwell
