// Detection of a file's kind from its content.
#pragma once

#include <filesystem>
#include <string_view>

#include "crunchwell/records.h"

namespace crunchwell {

// Pure, never reads outside the buffer, allocates nothing.
ImageKind detect_kind(ByteView bytes);

// True when the path's last component ends in a camera-RAW extension.
bool has_raw_extension(const std::filesystem::path& path);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The sequence at the start of a non-empty text: its length when well formed,
// else the length of its maximal ill-formed part (at least 1), the unit that
// one U+FFFD replaces.
struct Utf8Sequence {
    std::size_t length = 0;
    bool valid = false;
};
Utf8Sequence utf8_sequence(std::string_view text);

} // namespace crunchwell
