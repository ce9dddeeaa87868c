/*
 * Keeps what earlier runs learned in a SQLite file that several threads and processes share. One
 * table maps a file's stamp to the hash of its bytes, a second maps that hash plus a settings
 * fingerprint to an outcome, and a third holds claims on bytes being worked on. Callers go from
 * stamp to hash to outcome, and on a miss take a claim, record the result and release the claim.
 * Remembered rows queue in memory until a flush, while claims and recorded results are committed
 * at once. One mutex guards the connection and the queues, and the first database error turns the
 * cache off for the rest of its life.
 */
#include "crunchwell/outcome_cache.h"

#include <sqlite3.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../unique_fd.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the meaning of a row changes; a file of another version is
// not used.
constexpr int schema_version = 1;
// Rows piled up before they are written without waiting for the end.
constexpr std::size_t flush_threshold = 1024;

} // namespace

// Uses the wall clock because its readings are compared with file times from stat and with claim
// times written by other processes. A monotonic clock would share no origin with either.
std::int64_t clock_now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

std::int64_t as_ns(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// SQLite integers are signed 64-bit, so device, inode and size keep their bit pattern instead of
// their value: 2^64-1 is stored as -1 and as_unsigned turns it back. Equality survives this, but
// ordering in SQL would not.
std::int64_t as_signed(std::uint64_t value) {
    return std::bit_cast<std::int64_t>(value);
}
std::uint64_t as_unsigned(std::int64_t value) {
    return std::bit_cast<std::uint64_t>(value);
}

// Method labels are short fixed texts such as "jpegtran:optimize" or
// "libwebp:lossy:q80". Anything else in a row was not written by this
// program, and printing it could forge report lines.
bool plausible_method(std::string_view method) {
    // A label of 64 characters still passes and one of 65 does not. Capitals, slashes and line
    // breaks fall outside the set below, so a new method name has to stay within it or its rows
    // will never be read back.
    if (method.empty() || method.size() > 64) return false;
    return std::all_of(method.begin(), method.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '+' ||
               c == '-' || c == '.' || c == '_' || c == ' ';
    });
}

// Tells whether a stamp was old enough when the file was observed to stand for its bytes. A write
// soon after the read could leave the same times, so the later of the two must lie more than the
// window before seen_ns; exactly the window is not enough.
bool trusted(const FileStamp& identity, std::int64_t seen_ns) {
    const std::int64_t last_change = std::max(identity.modified_ns, identity.changed_ns);
    return last_change < seen_ns - OutcomeCache::racy_window_ns;
}

} // namespace

// Reads the file as a stream, yet gives the same value as content_hash for the same bytes, so
// hashes from either can be compared. An empty file has a hash too; none means that opening or
// reading failed.
std::optional<ContentHash> hash_of_file(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging if the path has become a pipe with no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again with
            // the hash state untouched.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        XXH3_128bits_update(&state, buffer.data(), static_cast<std::size_t>(n));
    }
    // The canonical form has a fixed byte order, so the stored bytes do not depend on the
    // machine's endianness.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
    ContentHash out;
    std::memcpy(out.data(), canonical.digest, out.size());
    return out;
}

namespace {

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Copies the text, since SQLite may overwrite its own buffer on the next call. This is why callers
// take the message before they run ROLLBACK.
std::string db_message(sqlite3* db) {
    return sqlite3_errmsg(db);
}

} // namespace

// The connection with its prepared statements and transaction state. Nothing in here locks; the
// cache's methods hold the mutex while they use it.
struct OutcomeCache::Store {
    // Must stay declared ahead of the statements: members are destroyed in reverse order, and
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    std::unique_ptr<sqlite3, DbClose> db;
    // Lookups share one read transaction, ended every so often and before
    // each write: a transaction per statement would take and drop the
    // shared-memory locks of write-ahead mode every time, which costs more
    // than the lookup itself.
    bool reading = false;
    // Lookups counted since the current read transaction began.
    int reads = 0;
    Statement find_file;
    Statement find_outcome;
    Statement put_file;
    Statement put_outcome;
    Statement find_claim;
    Statement put_claim;
    Statement drop_claim;
    // Set by fail() and not cleared again. Each operation checks it first and then does nothing,
    // so a damaged database costs repeated work but does not stop the run.
    bool broken = false;

    std::expected<Statement, std::string> prepare(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            return std::unexpected(db_message(db.get()));
        }
        return Statement(stmt);
    }
    bool exec(const char* sql) {
        return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // A plain BEGIN takes no snapshot until the first SELECT. From then on the lookups see the
    // database as it was at that moment, without rows committed later by other processes.
    bool begin_read() {
        if (reading) return true;
        reading = exec("BEGIN");
        reads = 0;
        return reading;
    }
    void end_read(bool now) {
        // With now unset this counts one lookup and commits on the 1024th, which lets the next one
        // see fresh rows. With now set it commits at once. Statements must be reset beforehand, as
        // one still stepping would keep its read open.
        if (!reading || (!now && ++reads < 1024)) return;
        exec("COMMIT");
        reading = false;
    }
};

// The one-shot counterpart of hash_of_file, for bytes already in memory. Both must keep the same
// algorithm and byte order, because outcomes found through one are checked against hashes from the
// other.
ContentHash content_hash(ByteView bytes) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    ContentHash out;
    std::memcpy(out.data(), canonical.digest, out.size());
    return out;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link gets the stamp of its target. Folders, devices and
    // pipes give none, just like a missing file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_ns = as_ns(st.st_mtim);
    // The change time catches edits whose modification time was set back afterwards, since
    // programs can set the latter but not the former.
    id.changed_ns = as_ns(st.st_ctim);
    return id;
}

std::optional<fs::path> default_cache_location() {
    // A relative or empty value is ignored and HOME is tried instead. The folder need not exist
    // yet, as open() creates the missing parents.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        return fs::path(xdg) / "crunchwell" / "cache.sqlite";
    }
    // A home that is not there is no place to create one in (as root, a
    // missing HOME would otherwise become /nonexistent/.cache/...).
    std::error_code ec;
    if (const char* home = std::getenv("HOME");
        home && *home == '/' && fs::is_directory(home, ec)) {
        return fs::path(home) / ".cache" / "crunchwell" / "cache.sqlite";
    }
    return std::nullopt;
}

// Opens or creates the database in a fixed order: reject non-regular files, check the version,
// switch to write-ahead mode, create the tables, prepare the statements. Each failure returns a
// message, and what was opened so far is closed by the owning pointers.
std::expected<std::unique_ptr<OutcomeCache>, std::string> OutcomeCache::open(const fs::path& file) {
    // The database would put its journal beside a device or pipe
    // ("/dev/null-journal"), and could never keep anything in it.
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(
            std::string(S_ISDIR(st.st_mode) ? "a folder" : "not a regular file"));
    // The error is not looked at: if the folder could not be made, opening the database fails next
    // and reports it.
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    auto store = std::make_unique<Store>();
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Taken over before the result is checked, because SQLite usually hands back a handle even
    // when opening fails, and that handle has to be closed too. It is null only when there was no
    // memory for one.
    store->db.reset(raw);
    if (opened != SQLITE_OK) {
        return std::unexpected(raw ? db_message(raw) : std::string("out of memory"));
    }
    sqlite3* db = store->db.get();
    // Other crunchwell processes (shards of one job, say) may hold the file.
    sqlite3_busy_timeout(db, 10'000);
    // Reading the version is the first access: a file that is not a database
    // fails here.
    int version = 0;
    {
        // The enclosing block finalizes this statement before the journal mode changes, which
        // SQLite does not allow in the middle of a transaction. A new, empty database reports
        // version 0.
        sqlite3_stmt* raw_stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw_stmt, nullptr) != SQLITE_OK)
            return std::unexpected(db_message(db));
        Statement stmt(raw_stmt);
        const int step = sqlite3_step(stmt.get());
        if (step != SQLITE_ROW) return std::unexpected(db_message(db));
        version = sqlite3_column_int(stmt.get(), 0);
    }
    if (version != 0 && version != schema_version) {
        return std::unexpected("made by another version of crunchwell (format " +
                               std::to_string(version) + ")");
    }
    // Several processes read and write at once in write-ahead mode; losing the
    // last rows to a power cut only costs work again.
    // Switching a new file to that mode needs it alone for a moment, and the
    // busy handler does not cover it: processes that start together on a
    // new file take turns here.
    for (int attempt = 0;; ++attempt) {
        const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        // The low byte is the primary code, so extended forms of busy match as well: 261 & 0xff is
        // 5, SQLITE_BUSY. Attempt 500 gives up, after 500 sleeps of 20 ms, or ten seconds of
        // sleeping.
        if ((rc & 0xff) != SQLITE_BUSY || attempt == 500) return std::unexpected(db_message(db));
        ::usleep(20'000);
    }
    // This setting belongs to the connection and is not stored in the file, so it is made on each
    // open.
    if (!store->exec("PRAGMA synchronous=NORMAL")) return std::unexpected(db_message(db));
    if (version == 0) {
        // Two processes may both have read version 0. BEGIN IMMEDIATE lets one through at a time,
        // and IF NOT EXISTS makes the second pass harmless. The version is set in the same
        // transaction, so it never appears without its tables. The 1 written here has to change
        // together with schema_version.
        const char* schema = "BEGIN IMMEDIATE;"
                             "CREATE TABLE IF NOT EXISTS outcomes("
                             " input BLOB NOT NULL, fingerprint BLOB NOT NULL,"
                             " kind INTEGER NOT NULL, image INTEGER NOT NULL,"
                             " skipped INTEGER NOT NULL,"
                             " output BLOB, output_size INTEGER,"
                             " method TEXT, PRIMARY KEY(input, fingerprint)) WITHOUT ROWID;"
                             "CREATE TABLE IF NOT EXISTS files("
                             " device INTEGER NOT NULL, inode INTEGER NOT NULL,"
                             " size INTEGER NOT NULL, modified INTEGER NOT NULL,"
                             " changed INTEGER NOT NULL, seen INTEGER NOT NULL,"
                             " hash BLOB NOT NULL, PRIMARY KEY(device, inode)) WITHOUT ROWID;"
                             "PRAGMA user_version=1;"
                             "COMMIT;";
        if (!store->exec(schema)) {
            const std::string message = db_message(db);
            store->exec("ROLLBACK");
            return std::unexpected(message);
        }
    }
    // Files being worked on by some process right now. Files made by builds
    // before this table get it too; those builds never look at it.
    if (!store->exec("CREATE TABLE IF NOT EXISTS claims("
                     " input BLOB NOT NULL, fingerprint BLOB NOT NULL,"
                     " host TEXT NOT NULL, pid INTEGER NOT NULL, since INTEGER NOT NULL,"
                     " PRIMARY KEY(input, fingerprint)) WITHOUT ROWID")) {
        return std::unexpected(db_message(db));
    }
    struct Wanted {
        Statement* slot;
        const char* sql;
    };
    // Runs after the tables exist, since preparing a statement resolves their names. The parameter
    // numbers and the order of selected columns are relied on by the bind and column calls further
    // down, so a change here needs the matching change there.
    for (const Wanted& w : {
             Wanted{&store->find_file, "SELECT size, modified, changed, seen, hash FROM files "
                                       "WHERE device = ?1 AND inode = ?2"},
             Wanted{&store->find_outcome,
                    "SELECT kind, output, output_size, method, image, skipped "
                    "FROM outcomes WHERE input = ?1 AND fingerprint = ?2"},
             Wanted{&store->put_file,
                    "INSERT OR REPLACE INTO files(device, inode, size, modified, changed, seen, "
                    "hash) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
             Wanted{&store->find_claim, "SELECT host, pid, since FROM claims "
                                        "WHERE input = ?1 AND fingerprint = ?2"},
             Wanted{&store->put_claim,
                    "INSERT OR REPLACE INTO claims(input, fingerprint, host, pid, since) "
                    "VALUES(?1, ?2, ?3, ?4, ?5)"},
             Wanted{&store->drop_claim, "DELETE FROM claims WHERE input = ?1 AND fingerprint = ?2"},
             Wanted{&store->put_outcome,
                    "INSERT OR REPLACE INTO outcomes(input, fingerprint, kind, output, "
                    "output_size, method, image, skipped) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
         }) {
        auto stmt = store->prepare(w.sql);
        if (!stmt) return std::unexpected(stmt.error());
        *w.slot = std::move(*stmt);
    }
    return std::unique_ptr<OutcomeCache>(new OutcomeCache(std::move(store)));
}

OutcomeCache::OutcomeCache(std::unique_ptr<Store> store) : store_(std::move(store)) {}

OutcomeCache::~OutcomeCache() {
    std::lock_guard lock(mutex_);
    // The last chance to write queued rows, while the store is still alive. A failure here can no
    // longer be fetched as a warning; call flush() first where that matters.
    flush_locked(true);
}

// Expects the mutex to be held and does not roll back; callers inside a transaction do that
// themselves. Only the first message is kept, as later errors tend to follow from it, and the
// queues are dropped because they can no longer be written.
void OutcomeCache::fail(std::string message) {
    if (!store_->broken && !warning_) warning_ = std::move(message);
    store_->broken = true;
    pending_files_.clear();
    pending_outcomes_.clear();
}

// Hands the message out once, so that several callers asking do not report the same failure twice.
std::optional<std::string> OutcomeCache::take_warning() {
    std::lock_guard lock(mutex_);
    if (warned_ || !warning_) return std::nullopt;
    warned_ = true;
    return warning_;
}

// Finds the hash recorded for a stamp. Rows still queued by remember_file are not seen here, so a
// file remembered moments ago can still miss.
std::optional<ContentHash> OutcomeCache::known_hash(const FileStamp& identity) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return std::nullopt;
    if (!store_->begin_read()) {
        fail(db_message(store_->db.get()));
        return std::nullopt;
    }
    sqlite3_stmt* q = store_->find_file.get();
    sqlite3_reset(q);
    sqlite3_bind_int64(q, 1, as_signed(identity.device));
    sqlite3_bind_int64(q, 2, as_signed(identity.inode));
    const int step = sqlite3_step(q);
    std::optional<ContentHash> found;
    if (step == SQLITE_ROW) {
        // Device and inode are copied from the request because the query already matched them. The
        // comparison below therefore decides on size and the two times.
        const FileStamp stored{identity.device, identity.inode,
                               as_unsigned(sqlite3_column_int64(q, 0)), sqlite3_column_int64(q, 1),
                               sqlite3_column_int64(q, 2)};
        const std::int64_t seen = sqlite3_column_int64(q, 3);
        const void* blob = sqlite3_column_blob(q, 4);
        // The age rule is applied again to the stored observation time, so a row is checked when
        // read as well as when written. The length check keeps the copy below inside the blob.
        if (stored == identity && trusted(identity, seen) && blob &&
            sqlite3_column_bytes(q, 4) == static_cast<int>(ContentHash{}.size())) {
            ContentHash hash;
            std::memcpy(hash.data(), blob, hash.size());
            found = hash;
        }
    } else if (step != SQLITE_DONE) {
        fail(db_message(store_->db.get()));
    }
    // Resetting comes before end_read, so that a COMMIT there really ends the read.
    sqlite3_reset(q);
    store_->end_read(false);
    return found;
}

// Looks at outcomes only, not at claims, and through a snapshot that may lag behind other
// processes. A miss is therefore not final: claim() asks again inside a write transaction.
std::optional<CachedOutcome> OutcomeCache::lookup(const ContentHash& input,
                                                  const ContentHash& fingerprint) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return std::nullopt;
    if (!store_->begin_read()) {
        fail(db_message(store_->db.get()));
        return std::nullopt;
    }
    std::optional<CachedOutcome> found = find_outcome_locked(input, fingerprint);
    store_->end_read(false);
    return found;
}

// Shared by lookup() and claim(), which hold the mutex and an open transaction. An empty result
// means no usable row or a database error; callers tell them apart by the broken flag.
std::optional<CachedOutcome> OutcomeCache::find_outcome_locked(const ContentHash& input,
                                                               const ContentHash& fingerprint) {
    sqlite3_stmt* q = store_->find_outcome.get();
    sqlite3_reset(q);
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the hash has to outlive
    // the step. That holds here, as the caller owns it and each use binds it anew.
    sqlite3_bind_blob(q, 1, input.data(), static_cast<int>(input.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q, 2, fingerprint.data(), static_cast<int>(fingerprint.size()),
                      SQLITE_STATIC);
    const int step = sqlite3_step(q);
    std::optional<CachedOutcome> found;
    if (step == SQLITE_ROW) {
        const std::int64_t kind = sqlite3_column_int64(q, 0);
        CachedOutcome outcome;
        const std::int64_t image = sqlite3_column_int64(q, 4);
        // Both numbers are checked before they are cast to their enums. A kind added to the enum
        // needs the upper bound of 2 raised, or its rows will be ignored.
        bool valid = kind >= 0 && kind <= 2 && image >= 0 &&
                     image <= static_cast<std::int64_t>(ImageKind::Unknown);
        if (valid) {
            outcome.kind = static_cast<CachedOutcome::Kind>(kind);
            outcome.image = static_cast<ImageKind>(image);
            outcome.skipped = sqlite3_column_int64(q, 5) != 0;
        }
        // Only this kind carries an output hash, size and method; for the others these columns are
        // written as null and are not read.
        if (valid && outcome.kind == CachedOutcome::Kind::ProducedOutput) {
            const void* blob = sqlite3_column_blob(q, 1);
            const std::int64_t size = sqlite3_column_int64(q, 2);
            const auto* method = sqlite3_column_text(q, 3);
            const std::string_view label =
                method ? std::string_view(reinterpret_cast<const char*>(method),
                                          static_cast<std::size_t>(sqlite3_column_bytes(q, 3)))
                       : std::string_view();
            // A size of zero or below is refused, which also keeps the later cast from turning -1
            // into 2^64-1.
            valid = blob && sqlite3_column_bytes(q, 1) == static_cast<int>(outcome.output.size()) &&
                    size > 0 && plausible_method(label);
            if (valid) {
                std::memcpy(outcome.output.data(), blob, outcome.output.size());
                outcome.output_size = static_cast<std::uint64_t>(size);
                // Copied, because the column's text is gone once the statement is reset.
                outcome.method = std::string(label);
            }
        }
        // A row this program did not write is no answer.
        if (valid) found = std::move(outcome);
    } else if (step != SQLITE_DONE) {
        fail(db_message(store_->db.get()));
    }
    sqlite3_reset(q);
    return found;
}

namespace {

std::string host_name() {
    char name[256] = {};
    // One byte is held back so the zeroed array still ends the string if a long name is cut off
    // without a terminator.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace

// Tells whether somebody is still at work on these bytes. A claim by another thread of this
// process counts too, since its pid is alive. A database error returns false with the broken flag
// set, so callers must check that flag before believing the answer.
bool OutcomeCache::claim_held_locked(const ContentHash& input, const ContentHash& fingerprint) {
    static const std::string host = host_name();
    sqlite3_stmt* q = store_->find_claim.get();
    sqlite3_reset(q);
    sqlite3_bind_blob(q, 1, input.data(), static_cast<int>(input.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q, 2, fingerprint.data(), static_cast<int>(fingerprint.size()),
                      SQLITE_STATIC);
    const int step = sqlite3_step(q);
    bool held = false;
    if (step == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(q, 0);
        const std::string by_host = text ? reinterpret_cast<const char*>(text) : "";
        // The range is checked before kill() because 0 and negative numbers address process
        // groups. Signal 0 only tests for existence, and only ESRCH means gone: a process of
        // another user gives EPERM and still counts as alive.
        const std::int64_t pid = sqlite3_column_int64(q, 1);
        const std::int64_t since = sqlite3_column_int64(q, 2);
        // A claim lapses when its process is gone, which only this host can
        // tell, or when it is older than any one file takes.
        const bool gone = by_host == host && pid > 0 && pid <= INT32_MAX &&
                          ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        held = !gone && clock_now_ns() - since < claim_lapse_ns;
    } else if (step != SQLITE_DONE) {
        fail(db_message(store_->db.get()));
    }
    sqlite3_reset(q);
    return held;
}

// Decides in one transaction whether the bytes are being worked on, already have an outcome, or
// now belong to the caller. Only Claimed stores a claim, so only then does the caller have
// something to release.
OutcomeCache::Claim OutcomeCache::claim(const ContentHash& input, const ContentHash& fingerprint) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return {};
    sqlite3* db = store_->db.get();
    // A write transaction sees every row committed so far, which a long read
    // transaction would not.
    store_->end_read(true);
    // Takes the write lock before anything is read. With a plain BEGIN two processes could both
    // find no claim and both go on to insert one.
    if (!store_->exec("BEGIN IMMEDIATE")) {
        fail(db_message(db));
        return {};
    }
    // Leaves no transaction open after an error. If a helper has already reported the failure, its
    // message stands.
    auto abandon = [&] {
        const std::string message = db_message(db);
        store_->exec("ROLLBACK");
        if (!store_->broken) fail(message);
        return Claim{};
    };
    Claim result;
    // While the claim is held, a recorded result may not have reached its
    // destination yet.
    const bool held = claim_held_locked(input, fingerprint);
    if (store_->broken) return abandon();
    if (held) {
        result.state = Claim::State::Busy;
    } else if (auto known = find_outcome_locked(input, fingerprint)) {
        result.state = Claim::State::Known;
        result.known = std::move(known);
    } else if (store_->broken) {
        return abandon();
    } else {
        static const std::string host = host_name();
        // The statement replaces an existing row, which is how a lapsed claim is taken over: its
        // key is still in the table, and a plain insert would fail on it.
        sqlite3_stmt* put = store_->put_claim.get();
        sqlite3_reset(put);
        sqlite3_bind_blob(put, 1, input.data(), static_cast<int>(input.size()), SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, fingerprint.data(), static_cast<int>(fingerprint.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(put, 3, host.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(put, 4, static_cast<std::int64_t>(::getpid()));
        sqlite3_bind_int64(put, 5, clock_now_ns());
        const int step = sqlite3_step(put);
        sqlite3_reset(put);
        if (step != SQLITE_DONE) return abandon();
        result.state = Claim::State::Claimed;
    }
    // Busy and Known wrote nothing but still need this, since it also gives up the write lock that
    // others are waiting for.
    if (!store_->exec("COMMIT")) return abandon();
    return result;
}

// Commits all rows or none, past the queue. process_file_cached passes the input's result and the
// output's own row together, so no process sees one without the other. The claim stays in place
// until release().
void OutcomeCache::record_now(const std::vector<Row>& rows) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return;
    sqlite3* db = store_->db.get();
    // SQLite does not nest transactions, so the shared read has to end before BEGIN.
    store_->end_read(true);
    if (!store_->exec("BEGIN IMMEDIATE")) return fail(db_message(db));
    for (const Row& row : rows) {
        if (!put_outcome_locked(row)) {
            const std::string message = db_message(db);
            store_->exec("ROLLBACK");
            return fail(message);
        }
    }
    if (!store_->exec("COMMIT")) {
        const std::string message = db_message(db);
        store_->exec("ROLLBACK");
        return fail(message);
    }
}

// Stores the outcome, if there is one, and drops the claim in the same commit: a waiting process
// that finds the claim gone also finds the result. With a null outcome only the claim goes, and
// the next one to ask may claim the bytes.
void OutcomeCache::release(const ContentHash& input, const ContentHash& fingerprint,
                           const CachedOutcome* outcome) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return;
    sqlite3* db = store_->db.get();
    store_->end_read(true);
    if (!store_->exec("BEGIN IMMEDIATE")) return fail(db_message(db));
    bool ok = !outcome || put_outcome_locked(Row{input, fingerprint, *outcome});
    if (ok) {
        sqlite3_stmt* q = store_->drop_claim.get();
        sqlite3_reset(q);
        sqlite3_bind_blob(q, 1, input.data(), static_cast<int>(input.size()), SQLITE_STATIC);
        sqlite3_bind_blob(q, 2, fingerprint.data(), static_cast<int>(fingerprint.size()),
                          SQLITE_STATIC);
        ok = sqlite3_step(q) == SQLITE_DONE;
        sqlite3_reset(q);
    }
    if (!ok || !store_->exec("COMMIT")) {
        const std::string message = db_message(db);
        store_->exec("ROLLBACK");
        return fail(message);
    }
}

// observed_ns must be a clock reading from before the file was read. A later one would make a
// change during the read look older than it was, and the age rule could then accept the row.
void OutcomeCache::remember_file(const fs::path& path, const FileStamp& identity,
                                 const ContentHash& hash, std::int64_t observed_ns) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return;
    pending_files_.push_back(FileRow{path, identity, hash, observed_ns});
    // The two queues count together, so 1000 files and 24 outcomes reach the threshold of 1024.
    if (pending_files_.size() + pending_outcomes_.size() >= flush_threshold) flush_locked(false);
}

// The queued way to store an outcome, for results no other worker is waiting on. lookup() finds it
// only after a flush.
void OutcomeCache::remember_outcome(const ContentHash& input, const ContentHash& fingerprint,
                                    const CachedOutcome& outcome) {
    std::lock_guard lock(mutex_);
    if (store_->broken) return;
    pending_outcomes_.push_back(OutcomeRow{input, fingerprint, outcome});
    if (pending_files_.size() + pending_outcomes_.size() >= flush_threshold) flush_locked(false);
}

// Runs inside the caller's write transaction and leaves the rollback to it. The row must live
// until this returns, because its bytes are bound without a copy.
bool OutcomeCache::put_outcome_locked(const OutcomeRow& row) {
    sqlite3_stmt* q = store_->put_outcome.get();
    sqlite3_reset(q);
    sqlite3_bind_blob(q, 1, row.input.data(), static_cast<int>(row.input.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q, 2, row.fingerprint.data(), static_cast<int>(row.fingerprint.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(q, 3, static_cast<int>(row.outcome.kind));
    sqlite3_bind_int64(q, 7, static_cast<int>(row.outcome.image));
    sqlite3_bind_int64(q, 8, row.outcome.skipped ? 1 : 0);
    if (row.outcome.kind == CachedOutcome::Kind::ProducedOutput) {
        sqlite3_bind_blob(q, 4, row.outcome.output.data(),
                          static_cast<int>(row.outcome.output.size()), SQLITE_STATIC);
        sqlite3_bind_int64(q, 5, as_signed(row.outcome.output_size));
        sqlite3_bind_text(q, 6, row.outcome.method.c_str(), -1, SQLITE_STATIC);
    } else {
        // Bindings survive a reset, so without these nulls the row would inherit the output, size
        // and method of the one written before it.
        sqlite3_bind_null(q, 4);
        sqlite3_bind_null(q, 5);
        sqlite3_bind_null(q, 6);
    }
    const int step = sqlite3_step(q);
    sqlite3_reset(q);
    return step == SQLITE_DONE;
}

void OutcomeCache::flush() {
    std::lock_guard lock(mutex_);
    flush_locked(true);
}

void OutcomeCache::flush_locked(bool final) {
    // Ends the shared read even when nothing is queued, so an idle cache does not hold an old
    // snapshot open.
    if (final && !store_->broken) store_->end_read(true);
    if (store_->broken || (pending_files_.empty() && pending_outcomes_.empty())) return;
    // Files seen too soon after their last change are only trusted once they
    // have been read again after the window: until the end of the run they
    // wait, and at the end those still too fresh are left to the next run.
    std::vector<FileRow> files;
    std::vector<FileRow> waiting;
    for (FileRow& row : pending_files_) {
        // Each queued file goes one of three ways: old enough when observed, it is written now;
        // too fresh in mid-run, it stays queued; too fresh at the end, it is read again or
        // dropped.
        if (trusted(row.identity, row.observed_ns)) {
            files.push_back(std::move(row));
        } else if (!final) {
            waiting.push_back(std::move(row));
        } else {
            const std::int64_t seen = clock_now_ns();
            if (!trusted(row.identity, seen)) continue;
            // A file that has vanished or cannot be read yields no value, which differs from the
            // stored one, so its row is dropped as well.
            if (stamp_of(row.path) != row.identity || hash_of_file(row.path) != row.hash) continue;
            // Read whole and unchanged after the window: a later change
            // would show in its times.
            if (stamp_of(row.path) != row.identity) continue;
            // The row now carries the time of the second look. With the old time known_hash would
            // reject it on every later run.
            row.observed_ns = seen;
            files.push_back(std::move(row));
        }
    }
    pending_files_ = std::move(waiting);

    sqlite3* db = store_->db.get();
    store_->end_read(true);
    if (!store_->exec("BEGIN IMMEDIATE")) return fail(db_message(db));
    // Rows go in queue order and replace on the same device and inode, so the last one remembered
    // for a file wins.
    for (const FileRow& row : files) {
        sqlite3_stmt* q = store_->put_file.get();
        sqlite3_reset(q);
        sqlite3_bind_int64(q, 1, as_signed(row.identity.device));
        sqlite3_bind_int64(q, 2, as_signed(row.identity.inode));
        sqlite3_bind_int64(q, 3, as_signed(row.identity.size));
        sqlite3_bind_int64(q, 4, row.identity.modified_ns);
        sqlite3_bind_int64(q, 5, row.identity.changed_ns);
        sqlite3_bind_int64(q, 6, row.observed_ns);
        sqlite3_bind_blob(q, 7, row.hash.data(), static_cast<int>(row.hash.size()), SQLITE_STATIC);
        if (sqlite3_step(q) != SQLITE_DONE) {
            const std::string message = db_message(db);
            store_->exec("ROLLBACK");
            return fail(message);
        }
    }
    for (const OutcomeRow& row : pending_outcomes_) {
        if (!put_outcome_locked(row)) {
            const std::string message = db_message(db);
            store_->exec("ROLLBACK");
            return fail(message);
        }
    }
    // Cleared before the commit is known to have worked; nothing would be retried anyway, since a
    // failed commit turns the cache off and empties both queues.
    pending_outcomes_.clear();
    if (!store_->exec("COMMIT")) {
        const std::string message = db_message(db);
        store_->exec("ROLLBACK");
        return fail(message);
    }
}

} // namespace crunchwell
