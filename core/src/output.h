// Where results go, and the one way files are written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records.h"

namespace crunchwell {

using WriteResult = std::expected<void, std::string>;

std::expected<std::filesystem::path, std::string>
plan_output_path(const std::filesystem::path& source, const OutputMode& mode,
                 CollisionPolicy policy);

std::filesystem::path suffixed_name(const std::filesystem::path& source, const std::string& suffix);

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes through a uniquely named temporary file beside the destination and a
// replacing rename. `permissions` (mode & 0777) is given to the new file when
// present; otherwise it gets the default mode for new files.
WriteResult write_atomically(const std::filesystem::path& destination, ByteView bytes,
                             const std::optional<SourceTimes>& times,
                             std::optional<unsigned> permissions = std::nullopt);

// The permission bits (mode & 0777) of a file, following links; none when it
// cannot be queried.
std::optional<unsigned> file_permissions(const std::filesystem::path& path);

// Plans the destination and writes the result with the source's permission bits.
WriteResult write_output(const std::filesystem::path& source, ByteView bytes,
                         const OutputMode& mode, CollisionPolicy policy,
                         const std::optional<SourceTimes>& times);

// The last named component of a path; none for a root, "." or a path ending in "..".
// Trailing separators and "." components do not count.
std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path);

// SipHash with c compression and d finalisation rounds over a 128-bit key.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, ByteView message, int c_rounds,
                      int d_rounds);
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView message) {
    return siphash(k0, k1, message, 1, 3);
}

// A fresh temporary file name for a destination called `name`:
// ".crunchwell-{pid}-{seq}-{random}-{name}.tmp". Each call takes a new sequence
// number and hashes under a new key.
std::string temporary_file_name(std::string_view name);

} // namespace crunchwell
