// Where results go, and the one way files are written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crunchwell/records.h"

struct stat;

namespace crunchwell {

using WriteResult = std::expected<void, std::string>;

// A file as it was when it was read. Before a result replaces it, the path must
// still name this version, so that one saved meanwhile is never overwritten.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    SourceTimes::timespec_value modified;
    SourceTimes::timespec_value changed;
    // The file system's generation number, where it keeps one.
    std::optional<std::uint32_t> generation;
    std::uint64_t links = 1;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// The identity of an open file; none when it cannot be queried.
std::optional<FileIdentity> identity_of(int fd);
// The identity that a stat result describes.
FileIdentity identity_from(const struct stat& st);
// The identity of what a path names (a link itself when not following).
std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_links);

// Same file (device, inode and generation, where known) with the same size,
// modification time and change time.
bool same_version(const FileIdentity& a, const FileIdentity& b);

enum class WriteFailure : std::uint8_t {
    Io,            // the write itself failed; nothing was replaced
    SourceChanged, // the source is another version now; it was left as it is
    SourceRemoved, // the source is gone; nothing was written
};

struct WriteError {
    WriteFailure kind = WriteFailure::Io;
    std::string message;
};

using CheckedWriteResult = std::expected<void, WriteError>;

struct WriteOptions {
    std::optional<SourceTimes> times;
    // Given to the new file (mode & 0777); otherwise the default for new files.
    std::optional<unsigned> permissions;
    // Owner and group for the new file, where the process may set them.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;
    // The destination must still be this version just before it is replaced.
    std::optional<FileIdentity> replaces;
    // An existing destination is never replaced: the write fails with EEXIST.
    bool no_replace = false;
};

// Writes through a uniquely named temporary file beside the destination and a
// rename. When the rename replaces an existing file, the temporary file is
// flushed to the disk before it and the folder after it, so that a power loss
// leaves either the old or the new file, never an empty one.
CheckedWriteResult write_file_safely(const std::filesystem::path& destination, ByteView bytes,
                                     const WriteOptions& options);

std::expected<std::filesystem::path, std::string>
plan_output_path(const std::filesystem::path& source, const Destination& mode,
                 CollisionPolicy policy);

// Where a result would be written, found without creating anything (not even
// the --out-dir folder); none for a destination that would be refused.
std::optional<std::filesystem::path>
destination_preview(const std::filesystem::path& source, const Destination& mode,
                    CollisionPolicy policy = CollisionPolicy::Overwrite);

// The copy's name: `suffix` inserted before the extension of the source's own
// name, byte for byte; none for a path that names no file.
std::optional<std::filesystem::path> suffixed_name(const std::filesystem::path& source,
                                                   const std::string& suffix);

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
// In place, a link is written through: its target is replaced, the link stays.
WriteResult write_output(const std::filesystem::path& source, ByteView bytes,
                         const Destination& mode, CollisionPolicy policy,
                         const std::optional<SourceTimes>& times);

// write_output for a source read as `read_as`: a source that is gone gets no
// result; in place, a source that changed since is left as it is, and the
// result keeps the source's owner and group. A kept-both copy's name, found
// only as it is written, goes to `written_to`.
CheckedWriteResult write_output_checked(const std::filesystem::path& source, ByteView bytes,
                                        const Destination& mode, CollisionPolicy policy,
                                        const std::optional<SourceTimes>& times,
                                        const FileIdentity& read_as,
                                        std::filesystem::path* written_to = nullptr);

// For tests: called with the source path once its result is ready and before the
// source is checked again, so a test can change the source at exactly that point.
using BeforeWriteHook = void (*)(const std::filesystem::path& source);
void set_before_write_hook(BeforeWriteHook hook);
BeforeWriteHook current_before_write_hook();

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
