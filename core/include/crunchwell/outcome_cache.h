// The outcome cache: what earlier runs learned about file contents, so that a
// run over an unchanged tree does almost no work.
//
// A row maps the content hash of an input plus a fingerprint of everything
// that changes the result (program version and the effective settings) to
// what became of it: already optimal, or the hash of the output it produced.
// Beside it, each file's identity (device, inode, size, modification and
// change time) is kept with its hash, so that an unchanged file need not even
// be read. The hash is XXH3-128: not cryptographic, but two different images
// meeting on one 128-bit value is astronomically unlikely (about 1 in 10^20
// for a billion files), far below the rate of undetected disk errors.
//
// The cache must never make a run fail or change what it writes: every
// SQLite error turns the cache off for the rest of the run and leaves one
// warning to be printed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/records.h"

namespace crunchwell {

using ContentHash = std::array<std::uint8_t, 16>;

ContentHash content_hash(ByteView bytes);

// What identifies one version of a file on disk without reading it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The identity of the file a path names, following links; none when it cannot
// be read or is not a regular file.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// The hash of a whole file read afresh; none when it cannot be read.
std::optional<ContentHash> hash_of_file(const std::filesystem::path& path);

// The real-time clock in nanoseconds, the clock file times are kept in.
std::int64_t clock_now_ns();

// Everything of the settings and the program that can change the bytes of a
// result, as one line per setting; where results go (and how dates are kept)
// is left out. The fingerprint is its hash.
std::string settings_key_text(const CompressSettings& settings, std::string_view version);
ContentHash settings_fingerprint(const CompressSettings& settings, std::string_view version);

struct CachedOutcome {
    enum class Kind : std::uint8_t {
        AlreadyOptimal = 0, // the input is left as it is
        ProducedOutput = 1, // the input produced the output named here
        IsOutput = 2,       // the input is itself an output of an earlier run
    };
    Kind kind = Kind::AlreadyOptimal;
    // What the file was detected as, and whether it was searched (already
    // optimal) or left without a search (skipped), so that an answer from
    // the cache reports what the run would have.
    ImageKind image = ImageKind::Unknown;
    bool skipped = false;
    ContentHash output{};
    std::uint64_t output_size = 0;
    std::string method;
    bool operator==(const CachedOutcome&) const = default;
};

// $XDG_CACHE_HOME/crunchwell/cache.sqlite, else ~/.cache/crunchwell/cache.sqlite.
std::optional<std::filesystem::path> default_cache_location();

class OutcomeCache {
  public:
    // Opens (creating it and its folder if needed) the cache file. The error
    // is the reason it cannot be used, for a warning.
    static std::expected<std::unique_ptr<OutcomeCache>, std::string>
    open(const std::filesystem::path& file);
    ~OutcomeCache();
    OutcomeCache(const OutcomeCache&) = delete;
    OutcomeCache& operator=(const OutcomeCache&) = delete;

    // The hash recorded for this identity, unless the file may have changed
    // since within the timestamps' granularity (then it must be read again).
    std::optional<ContentHash> known_hash(const FileStamp& identity);
    std::optional<CachedOutcome> lookup(const ContentHash& input, const ContentHash& fingerprint);

    // Buffered; written in one transaction by flush(), or when enough piled up.
    // The identity and hash are what was seen at observed_ns (taken before the
    // bytes were read, or after they were written).
    void remember_file(const std::filesystem::path& path, const FileStamp& identity,
                       const ContentHash& hash, std::int64_t observed_ns);
    void remember_outcome(const ContentHash& input, const ContentHash& fingerprint,
                          const CachedOutcome& outcome);
    void flush();

    // Before a file is worked on, it is claimed, so that other processes
    // sharing the cache wait for its result instead of encoding it too (a
    // lossy result encoded twice loses quality twice). Known: a result was
    // recorded meanwhile; Busy: another worker or process holds the claim,
    // ask again shortly; Claimed: this caller holds it until release(); Off:
    // the cache is not working.
    struct Claim {
        enum class State : std::uint8_t { Off, Known, Busy, Claimed };
        State state = State::Off;
        std::optional<CachedOutcome> known;
    };
    Claim claim(const ContentHash& input, const ContentHash& fingerprint);
    // Written at once in one transaction rather than buffered, for those
    // waiting on a claim.
    struct Row {
        ContentHash input;
        ContentHash fingerprint;
        CachedOutcome outcome;
    };
    void record_now(const std::vector<Row>& rows);
    // Drops the claim, recording `outcome` for it in the same transaction.
    void release(const ContentHash& input, const ContentHash& fingerprint,
                 const CachedOutcome* outcome = nullptr);
    // A claim older than this is taken over: its process must have stopped
    // without releasing it on another machine.
    static constexpr std::int64_t claim_lapse_ns = std::int64_t{10} * 60 * 1'000'000'000;

    // The first error since opening, once; the cache is off after it.
    std::optional<std::string> take_warning();

    // How much older than the moment it was seen a file's times must be for
    // its entry to be trusted: a file changed again within the same clock
    // tick would keep its whole identity. Two seconds covers the coarsest
    // timestamps in use (FAT). Files seen sooner after their last change are
    // read once more when the cache is flushed, if the window has passed by
    // then, and are otherwise hashed again by the next run.
    static constexpr std::int64_t racy_window_ns = 2'000'000'000;

  private:
    struct Store;
    using OutcomeRow = Row;
    explicit OutcomeCache(std::unique_ptr<Store> store);
    void fail(std::string message);
    void flush_locked(bool final);
    std::optional<CachedOutcome> find_outcome_locked(const ContentHash& input,
                                                     const ContentHash& fingerprint);
    bool put_outcome_locked(const OutcomeRow& row);
    bool claim_held_locked(const ContentHash& input, const ContentHash& fingerprint);

    struct FileRow {
        std::filesystem::path path;
        FileStamp identity;
        ContentHash hash;
        std::int64_t observed_ns = 0;
    };

    std::mutex mutex_;
    std::unique_ptr<Store> store_;
    std::optional<std::string> warning_;
    bool warned_ = false;
    std::vector<FileRow> pending_files_;
    std::vector<OutcomeRow> pending_outcomes_;
};

} // namespace crunchwell
