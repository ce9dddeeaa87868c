// Console output shared by every worker: whole lines, one write each.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "crunchwell/format.h" // is_valid_utf8

namespace crunchwell {

// Writes `text` to standard output in one piece, under the stream's lock, so
// that lines from concurrent workers never interleave.
void write_stdout(std::string_view text);
// Same for standard error.
void write_stderr(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// Text from outside (a file name, a path) as it may be printed: unchanged when
// it is well-formed UTF-8 without controls, bidirectional formatting or line
// separators; otherwise quoted the way a shell would read it back
// ('a'$'\n''b', 'x'$'\377''.png'), so that no name can move the cursor,
// retitle the terminal, reorder or forge a report line, and two different
// names never look alike.
std::string display_text(std::string_view text);
// The display text of a path: what every report, message and machine-readable
// line shows for it. The path itself, not this text, is what gets opened.
std::string path_text(const std::filesystem::path& path);

} // namespace crunchwell
