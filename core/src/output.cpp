#include "output.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crunchwell/format.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// The folder part of a path once its last named component is removed; the
// whole path when it has no named component (so a name gets appended).
fs::path folder_of(const fs::path& p) {
    if (!file_name_of(p)) return p;
    std::vector<fs::path> parts(p.begin(), p.end());
    // Steps back over trailing empty and "." components. For "a/b/." the parts are "a", "b", ".",
    // so name_at goes from 3 to 2 and the loop below joins only "a". A bare file name leaves the
    // folder empty.
    std::size_t name_at = parts.size();
    while (name_at > 0 && (parts[name_at - 1].empty() || parts[name_at - 1] == ".")) --name_at;
    fs::path folder;
    for (std::size_t i = 0; i + 1 < name_at; ++i) folder /= parts[i];
    return folder;
}

// Counts temporary names over the whole process. Relaxed order is enough: fetch_add hands each
// caller a different number, and no other data is published through it.
std::atomic<std::uint64_t> temporary_sequence{0};

struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Reads 16 random bytes as two little-endian words. getrandom may be interrupted or return fewer
// bytes than asked, hence the loop. After any other failure the bytes already drawn still count,
// because the clock, an address and the pid are mixed in by XOR.
HashKey initial_key() {
    HashKey key;
    std::uint8_t buf[16] = {};
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < 8; ++i) {
        key.k0 |= std::uint64_t{buf[i]} << (8 * i);
        key.k1 |= std::uint64_t{buf[8 + i]} << (8 * i);
    }
    if (got < sizeof buf) {
        // No random source: the names stay unique through {seq} and the
        // create-new open, the hash only makes them hard to guess.
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        key.k0 ^= static_cast<std::uint64_t>(ts.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(&key);
        key.k1 ^= static_cast<std::uint64_t>(ts.tv_sec) ^ static_cast<std::uint64_t>(::getpid());
    }
    return key;
}

// Each thread draws its key once and then counts k0 up, so successive names hash under different
// keys without another system call for random bytes. The unsigned counter wraps to 0 on overflow.
HashKey next_key() {
    thread_local HashKey key = initial_key();
    const HashKey current = key;
    ++key.k0;
    return current;
}

// Shifts fix the byte order whatever the host uses: 0x0102 is stored as 02, 01 and six zero bytes.
void put_le(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// n must be 0 to 8, since a ninth byte would shift by 64 bits, which is undefined. With n = 0 the
// result is 0, which siphash relies on when no bytes remain after the whole blocks.
std::uint64_t get_le(const std::uint8_t* in, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{in[i]} << (8 * i);
    return v;
}

// b must be 1 to 63: with 0 the right shift would be by 64 bits, which is undefined. The callers
// pass constants from 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// Hashes 24 bytes: the wall clock in nanoseconds as a 128-bit number, then seq. Because seq is
// part of the message, two calls that read the same clock value still hash different input.
std::uint64_t random_part(std::uint64_t seq) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    // A clock set before 1970 leaves the time at 0 instead of turning a negative count into a huge
    // unsigned one.
    if (ts.tv_sec >= 0) {
        // The product needs more than 64 bits for distant dates: 2^64 nanoseconds are about 584
        // years. __extension__ keeps pedantic builds from warning about the non-standard type.
        __extension__ using u128 = unsigned __int128;
        const u128 nanos =
            static_cast<u128>(ts.tv_sec) * 1'000'000'000u + static_cast<u128>(ts.tv_nsec);
        lo = static_cast<std::uint64_t>(nanos);
        hi = static_cast<std::uint64_t>(nanos >> 64);
    }
    std::uint8_t message[24];
    put_le(message, lo);
    put_le(message + 8, hi);
    put_le(message + 16, seq);
    const HashKey key = next_key();
    return siphash13(key.k0, key.k1, ByteView(message, sizeof message));
}

// write may take only part of the buffer: if 4 of 10 bytes go through, the next call starts at
// offset 4 with 6 left. EINTR is retried, and a return of 0 is an error because the loop would
// otherwise never end. Empty input succeeds without a call.
WriteResult write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

std::optional<fs::path> file_name_of(const fs::path& p) {
    std::optional<fs::path> last;
    for (const auto& e : p) {
        if (e.empty() || e == ".") continue;
        last = e;
    }
    // For "/" the last component is the root directory itself, which the loop does not skip, so it
    // is ruled out here. A path ending in ".." has no name either, since what it refers to depends
    // on the file system.
    if (!last || *last == ".." || (p.has_root_directory() && *last == p.root_directory()) ||
        (p.has_root_name() && *last == p.root_name())) {
        return std::nullopt;
    }
    return last;
}

// The key seeds four state words, the message is absorbed in 8-byte little-endian blocks, and the
// words are folded into one after the final rounds. The result depends on the exact order of
// operations in each round.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, ByteView message, int c_rounds,
                      int d_rounds) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    // The word enters v3 before the rounds and v0 after them; both steps must use the same m.
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) round();
        v0 ^= m;
    };
    // A 13-byte message has whole = 8, so one block is absorbed here and 5 bytes are left for the
    // last one. The 24 bytes from random_part make three blocks and leave none.
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) absorb(get_le(message.data() + at, 8));
    // This block is absorbed even when no bytes remain. At most 7 are left, so they never reach
    // the top byte, which holds the length modulo 256; three zero bytes and four zero bytes
    // therefore give different blocks.
    absorb((static_cast<std::uint64_t>(message.size()) << 56) |
           get_le(message.data() + whole, message.size() - whole));
    // Marks the end of absorbing, so the final rounds start from a state that differs from one
    // more plain block.
    v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string temporary_file_name(std::string_view name) {
    const std::uint64_t seq = temporary_sequence.fetch_add(1, std::memory_order_relaxed);
    char random[17];
    std::snprintf(random, sizeof random, "%016llx",
                  static_cast<unsigned long long>(random_part(seq)));
    std::string out = ".crunchwell-";
    out += std::to_string(::getpid());
    out += '-';
    out += std::to_string(seq);
    out += '-';
    out += random;
    out += '-';
    // A long name is cut so that the temporary one stays within the 255 bytes
    // a folder entry may have; uniqueness comes from the part before it.
    constexpr std::size_t name_max = 255;
    constexpr std::string_view ending = ".tmp";
    const std::size_t room = name_max - std::min(name_max, out.size() + ending.size());
    out += name.substr(0, room);
    out += ending;
    return out;
}

std::optional<fs::path> suffixed_name(const fs::path& source, const std::string& suffix) {
    // The name's own bytes, whatever they are: a made-up name for one that is
    // not UTF-8 would be shared by every such file and replace another's.
    const std::optional<fs::path> name = file_name_of(source);
    if (!name) return std::nullopt;
    const std::string& f = name->native();
    const auto dot = f.rfind('.');
    std::string new_name;
    if (dot == std::string::npos || dot == 0) {
        new_name = f + suffix;
    } else {
        new_name = f.substr(0, dot) + suffix + f.substr(dot);
    }
    const fs::path folder = folder_of(source);
    return folder.empty() ? fs::path(new_name) : folder / new_name;
}

// canonical resolves links and ".." but needs an existing file, so a destination not yet written
// is compared as a plain path. Two hard links to one file compare as different; a rename replaces
// only the one name.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ea;
    std::error_code eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    return a == b;
}

namespace {

constexpr std::string_view same_as_source_message =
    "output path equals the source file; refusing to overwrite the original";
constexpr std::string_view no_file_name_message = "the path names no file";
constexpr std::string_view link_in_out_dir_message =
    "a folder inside the output folder is a symbolic link; results are never written through "
    "one";

// Numbered names tried for a kept-both copy before giving up.
constexpr std::uint64_t max_numbered_names = 100000;

// Null means no hook. Atomic, so that one thread may set it while others are writing.
std::atomic<BeforeWriteHook> before_write_hook{nullptr};

WriteError io_error(std::string message) {
    return WriteError{WriteFailure::Io, std::move(message)};
}

// A folder held open by a descriptor that only names it: writing into a folder
// takes no read permission on it.
UniqueFd open_folder_path(int at, const char* name, bool follow_links) {
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(at, name, flags));
    // O_PATH with O_NOFOLLOW may hand back the link itself rather than fail.
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        errno = ENOTDIR;
        return UniqueFd(-1);
    }
    return fd;
}

// Flushes a folder's entries; file systems that cannot sync a folder say so
// with an error that changes nothing about the rename already made.
void sync_folder(int folder) {
    UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
}

// Moves the temporary file to a name that must not exist yet.
int rename_no_replace(int folder, const char* from, const char* to) {
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link fails on an existing name.
    if (::linkat(folder, from, folder, to, 0) != 0) return errno;
    ::unlinkat(folder, from, 0);
    return 0;
}

// The file system's generation number tells a new file from an old one that
// had the same inode number; not every file system keeps one.
std::optional<std::uint32_t> generation_of(int fd) {
    long value = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// What stands at `name` in `folder` now, a link itself rather than its target.
std::optional<FileIdentity> identity_at(int folder, const char* name) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    FileIdentity id = identity_from(st);
    if (S_ISREG(st.st_mode)) {
        UniqueFd fd(
            ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat again {};
        if (fd.valid() && ::fstat(fd.get(), &again) == 0) {
            id = identity_from(again);
            id.generation = generation_of(fd.get());
        }
    }
    return id;
}

// The --out-dir folder a result goes into, opened. The folder as the user
// named it is taken as it is (made when missing, links and all); below it each
// folder is opened, or made, without following a link, so that a link placed
// in the tree cannot send a result outside it.
std::expected<UniqueFd, std::string> open_out_folder(const OutDir& out) {
    const fs::path top = out.folder.empty() ? fs::path(".") : out.folder;
    std::error_code ec;
    fs::create_directories(top, ec);
    if (ec) return std::unexpected(ec.message());
    UniqueFd folder = open_folder_path(AT_FDCWD, top.c_str(), true);
    if (!folder.valid()) return std::unexpected(os_error(errno));
    for (const fs::path& part : out.below) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        if (text == ".." || part.has_root_directory())
            return std::unexpected(std::string("the place below the output folder leaves it"));
        UniqueFd next = open_folder_path(folder.get(), text.c_str(), false);
        if (!next.valid() && errno == ENOENT) {
            if (::mkdirat(folder.get(), text.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(os_error(errno));
            next = open_folder_path(folder.get(), text.c_str(), false);
        }
        if (!next.valid()) {
            const int err = errno;
            struct stat st {};
            if (::fstatat(folder.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                return std::unexpected(std::string(link_in_out_dir_message));
            }
            return std::unexpected(os_error(err));
        }
        folder = std::move(next);
    }
    return folder;
}

struct OutDirTarget {
    UniqueFd folder;
    std::string name;
    fs::path path;
};

std::expected<OutDirTarget, std::string> out_dir_target(const fs::path& source, const OutDir& out) {
    const std::optional<fs::path> name = file_name_of(source);
    if (!name) return std::unexpected(std::string(no_file_name_message));
    auto folder = open_out_folder(out);
    if (!folder) return std::unexpected(std::move(folder.error()));
    fs::path path = out.folder / out.below / *name;
    if (same_file(source, path)) return std::unexpected(std::string(same_as_source_message));
    return OutDirTarget{std::move(*folder), name->native(), std::move(path)};
}

CheckedWriteResult write_in_folder(int folder, const std::string& name, ByteView bytes,
                                   const WriteOptions& options) {
    const std::optional<unsigned>& permissions = options.permissions;
    // The temporary file never has wider permissions than the result will.
    const mode_t create_mode = permissions ? static_cast<mode_t>(*permissions & 0777) : 0666;

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_file_name(name);
        fd = ::openat(folder, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(os_error(errno)));
    }
    if (fd < 0) return std::unexpected(io_error("could not create a unique temporary file"));
    UniqueFd file(fd);

    auto discard = [&](WriteError error) -> CheckedWriteResult {
        ::unlinkat(folder, temporary.c_str(), 0);
        return std::unexpected(std::move(error));
    };

    if (auto written = write_all(file.get(), bytes); !written) {
        file.close();
        return discard(io_error(written.error()));
    }
    if (options.owner) {
        // Only a privileged process may give a file away; otherwise the file
        // is the caller's already, and keeping the group is all that may work.
        const auto [uid, gid] = *options.owner;
        if (::fchown(file.get(), uid, gid) != 0 && errno == EPERM)
            ::fchown(file.get(), static_cast<uid_t>(-1), gid);
    }
    // The umask may have narrowed the creation mode; the result carries the
    // source's bits exactly. A failure keeps the narrower mode.
    if (permissions) ::fchmod(file.get(), static_cast<mode_t>(*permissions & 0777));
    if (options.times) {
        const auto& times = *options.times;
        const timespec stamps[2] = {
            {static_cast<time_t>(times.accessed.sec), static_cast<long>(times.accessed.nsec)},
            {static_cast<time_t>(times.modified.sec), static_cast<long>(times.modified.nsec)},
        };
        ::futimens(file.get(), stamps);
    }
    // A rename over an existing file must not reach the disk before the data
    // does, or a power loss can leave an empty file where the old one was.
    struct stat existing {};
    const bool replacing =
        !options.no_replace &&
        (options.replaces || ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0);
    if (replacing && ::fsync(file.get()) != 0 && errno != EINVAL) {
        const int err = errno;
        file.close();
        return discard(io_error(os_error(err)));
    }
    // A failed close can mean lost data; never rename such a file over the target.
    if (const int err = file.close(); err != 0) return discard(io_error(os_error(err)));

    if (options.replaces) {
        // As late as possible: what stands at the name now is what gets replaced.
        const std::optional<FileIdentity> now = identity_at(folder, name.c_str());
        if (!now) return discard(WriteError{WriteFailure::SourceRemoved, source_removed_message});
        if (!same_version(*now, *options.replaces))
            return discard(WriteError{WriteFailure::SourceChanged, source_changed_message});
    }
    if (options.no_replace) {
        if (const int err = rename_no_replace(folder, temporary.c_str(), name.c_str()); err != 0)
            return discard(io_error(os_error(err)));
        return {};
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        return discard(io_error(os_error(errno)));
    if (replacing) sync_folder(folder);
    return {};
}

} // namespace

std::expected<fs::path, std::string>
plan_output_path(const fs::path& source, const Destination& mode, CollisionPolicy policy) {
    if (std::holds_alternative<InPlace>(mode)) return source;
    if (const auto* out = std::get_if<OutDir>(&mode)) {
        auto target = out_dir_target(source, *out);
        if (!target) return std::unexpected(std::move(target.error()));
        return std::move(target->path);
    }
    const auto& copy = std::get<SuffixedCopy>(mode);
    std::optional<fs::path> destination = suffixed_name(source, copy.suffix);
    if (!destination) return std::unexpected(std::string(no_file_name_message));
    if (policy == CollisionPolicy::KeepBoth) {
        for (std::uint64_t n = 1; identity_of(*destination, false); ++n) {
            if (n > max_numbered_names)
                return std::unexpected(std::string("no free numbered name for the copy"));
            destination = suffixed_name(source, copy.suffix + std::to_string(n));
        }
    }
    if (same_file(source, *destination))
        return std::unexpected(std::string(same_as_source_message));
    return std::move(*destination);
}

FileIdentity identity_from(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    id.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    id.links = static_cast<std::uint64_t>(st.st_nlink);
    id.owner = st.st_uid;
    id.group = st.st_gid;
    return id;
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    FileIdentity id = identity_from(st);
    if (S_ISREG(st.st_mode)) id.generation = generation_of(fd);
    return id;
}

// Without following, a path that has been turned into a link yields the link's own inode, so it no
// longer matches the file that was read.
std::optional<FileIdentity> identity_of(const fs::path& path, bool follow_links) {
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return std::nullopt;
    return identity_from(st);
}

bool same_version(const FileIdentity& a, const FileIdentity& b) {
    // A rewrite of the same size whose modification time was put back still
    // moves the change time, which no caller can set.
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified && a.changed == b.changed &&
           (!a.generation || !b.generation || *a.generation == *b.generation);
}

void set_before_write_hook(BeforeWriteHook hook) {
    before_write_hook.store(hook);
}

BeforeWriteHook current_before_write_hook() {
    return before_write_hook.load();
}

CheckedWriteResult write_file_safely(const fs::path& destination, ByteView bytes,
                                     const WriteOptions& options) {
    const std::optional<fs::path> name = file_name_of(destination);
    if (!name) return std::unexpected(io_error(std::string(no_file_name_message)));
    fs::path folder_path = folder_of(destination);
    if (folder_path.empty()) folder_path = ".";
    const UniqueFd folder = open_folder_path(AT_FDCWD, folder_path.c_str(), true);
    if (!folder.valid()) return std::unexpected(io_error(os_error(errno)));
    return write_in_folder(folder.get(), name->native(), bytes, options);
}

std::optional<fs::path> destination_preview(const fs::path& source, const Destination& mode,
                                            CollisionPolicy policy) {
    if (const auto* out = std::get_if<OutDir>(&mode)) {
        // Found without creating the folder, so a dry run leaves no trace.
        const std::optional<fs::path> name = file_name_of(source);
        if (!name) return std::nullopt;
        fs::path destination = out->folder / out->below / *name;
        if (same_file(source, destination)) return std::nullopt;
        return destination;
    }
    auto planned = plan_output_path(source, mode, policy);
    if (!planned) return std::nullopt;
    return std::move(*planned);
}

// Sets neither `replaces` nor `no_replace`, so whatever file stands at the destination is replaced
// without a version check. Of an error only the message survives, not its kind.
WriteResult write_atomically(const fs::path& destination, ByteView bytes,
                             const std::optional<SourceTimes>& times,
                             std::optional<unsigned> permissions) {
    WriteOptions options;
    options.times = times;
    options.permissions = permissions;
    auto written = write_file_safely(destination, bytes, options);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

// The mask drops the file type and the set-id and sticky bits: 0100644 becomes 0644.
std::optional<unsigned> file_permissions(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 0777);
}

namespace {

// A kept-both copy takes the first free numbered name, and never replaces a
// file that takes that name meanwhile.
CheckedWriteResult write_kept_both(const fs::path& source, const std::string& suffix,
                                   ByteView bytes, WriteOptions options, fs::path* written_to) {
    options.no_replace = true;
    for (std::uint64_t n = 0; n <= max_numbered_names; ++n) {
        const std::optional<fs::path> candidate =
            suffixed_name(source, n == 0 ? suffix : suffix + std::to_string(n));
        if (!candidate) return std::unexpected(io_error(std::string(no_file_name_message)));
        if (identity_of(*candidate, false)) continue;
        auto written = write_file_safely(*candidate, bytes, options);
        if (written && written_to) *written_to = *candidate;
        if (written || !identity_of(*candidate, false)) return written;
    }
    return std::unexpected(io_error("no free numbered name for the copy"));
}

// Plans and writes one result. With `read_as`, the source is checked again:
// gone means nothing is written; in place, another version means it stays.
CheckedWriteResult write_result(const fs::path& source, ByteView bytes, const Destination& mode,
                                CollisionPolicy policy, const std::optional<SourceTimes>& times,
                                const FileIdentity* read_as, fs::path* written_to) {
    if (read_as) {
        if (const BeforeWriteHook hook = current_before_write_hook()) hook(source);
    }
    WriteOptions options;
    options.times = times;
    if (!std::holds_alternative<InPlace>(mode)) {
        // The result of a file that is gone would be reported as its compression.
        if (read_as && !identity_of(source, true))
            return std::unexpected(WriteError{WriteFailure::SourceRemoved, source_removed_message});
        options.permissions = file_permissions(source);
        if (const auto* out = std::get_if<OutDir>(&mode)) {
            auto target = out_dir_target(source, *out);
            if (!target) return std::unexpected(io_error(std::move(target.error())));
            return write_in_folder(target->folder.get(), target->name, bytes, options);
        }
        if (policy == CollisionPolicy::KeepBoth) {
            return write_kept_both(source, std::get<SuffixedCopy>(mode).suffix, bytes, options,
                                   written_to);
        }
        auto destination = plan_output_path(source, mode, policy);
        if (!destination) return std::unexpected(io_error(destination.error()));
        return write_file_safely(*destination, bytes, options);
    }
    // A link given in place of its target stays a link: the target is replaced,
    // in its own folder.
    fs::path destination = source;
    if (struct stat st{}; ::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        destination = fs::canonical(source, ec);
        if (ec)
            return std::unexpected(WriteError{WriteFailure::SourceRemoved, source_removed_message});
    }
    options.permissions = file_permissions(destination);
    if (read_as) {
        options.owner = std::pair{read_as->owner, read_as->group};
        options.replaces = *read_as;
    }
    return write_file_safely(destination, bytes, options);
}

} // namespace

WriteResult write_output(const fs::path& source, ByteView bytes, const Destination& mode,
                         CollisionPolicy policy, const std::optional<SourceTimes>& times) {
    auto written = write_result(source, bytes, mode, policy, times, nullptr, nullptr);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

CheckedWriteResult write_output_checked(const fs::path& source, ByteView bytes,
                                        const Destination& mode, CollisionPolicy policy,
                                        const std::optional<SourceTimes>& times,
                                        const FileIdentity& read_as, fs::path* written_to) {
    return write_result(source, bytes, mode, policy, times, &read_as, written_to);
}

} // namespace crunchwell
