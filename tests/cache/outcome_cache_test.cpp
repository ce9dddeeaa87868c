#include "crunchwell/outcome_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

ContentHash hash_of(const std::string& text) {
    return content_hash(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::unique_ptr<OutcomeCache> open_cache(const fs::path& file) {
    auto cache = OutcomeCache::open(file);
    EXPECT_TRUE(cache) << (cache ? "" : cache.error());
    return cache ? std::move(*cache) : nullptr;
}

CachedOutcome produced(const std::string& output, std::string method) {
    CachedOutcome outcome;
    outcome.kind = CachedOutcome::Kind::ProducedOutput;
    outcome.output = hash_of(output);
    outcome.output_size = output.size();
    outcome.method = std::move(method);
    return outcome;
}

TEST(OutcomeCache, OutcomesSurviveReopeningUnderTheirFingerprintOnly) {
    TempDir dir;
    const fs::path file = dir / "nested" / "cache.sqlite";
    const ContentHash fp = settings_fingerprint(CompressSettings{}, "1.0");
    CompressSettings lossy;
    lossy.mode = CompressionMode::Lossy;
    const ContentHash other = settings_fingerprint(lossy, "1.0");
    {
        auto cache = open_cache(file);
        ASSERT_TRUE(cache);
        cache->remember_outcome(hash_of("a"), fp, produced("small", "pngopt"));
        cache->remember_outcome(hash_of("b"), fp, CachedOutcome{});
    }
    auto cache = open_cache(file);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->lookup(hash_of("a"), fp), produced("small", "pngopt"));
    EXPECT_EQ(cache->lookup(hash_of("b"), fp), CachedOutcome{});
    EXPECT_FALSE(cache->lookup(hash_of("a"), other));
    EXPECT_FALSE(cache->lookup(hash_of("c"), fp));
    EXPECT_FALSE(cache->take_warning());
}

// Each setting that can change a result's bytes, and the program version,
// give a fingerprint of its own; where results go does not.
TEST(OutcomeCache, FingerprintCoversWhatChangesTheBytes) {
    const CompressSettings base;
    const ContentHash reference = settings_fingerprint(base, "1.0");
    struct Change {
        const char* name;
        void (*apply)(CompressSettings&);
    };
    const std::vector<Change> changes = {
        {"lossy", [](CompressSettings& s) { s.mode = CompressionMode::Lossy; }},
        {"colors", [](CompressSettings& s) { s.png_max_colors = 64; }},
        {"dither", [](CompressSettings& s) { s.dither = 0.5f; }},
        {"jpeg quality", [](CompressSettings& s) { s.jpeg_quality = 70; }},
        {"webp quality", [](CompressSettings& s) { s.webp_quality = 70; }},
        {"metadata", [](CompressSettings& s) { s.metadata = MetadataPolicy::KeepAll; }},
        {"effort", [](CompressSettings& s) { s.effort = Effort::Max; }},
    };
    for (const Change& change : changes) {
        CompressSettings s = base;
        change.apply(s);
        EXPECT_NE(settings_fingerprint(s, "1.0"), reference) << change.name;
    }
    EXPECT_NE(settings_fingerprint(base, "1.1"), reference);
    CompressSettings lossy = base;
    lossy.mode = CompressionMode::Lossy;
    CompressSettings alpha = lossy;
    alpha.png_lossy_alpha = true;
    EXPECT_NE(settings_fingerprint(alpha, "1.0"), settings_fingerprint(lossy, "1.0"));
    CompressSettings png = base;
    png.operation = ConvertTo(ImageKind::Png);
    CompressSettings jpeg = base;
    jpeg.operation = ConvertTo(ImageKind::Jpeg);
    CompressSettings jpeg_50 = base;
    jpeg_50.operation = ConvertTo(ImageKind::Jpeg, 50);
    EXPECT_EQ((std::set<ContentHash>{reference, settings_fingerprint(png, "1.0"),
                                     settings_fingerprint(jpeg, "1.0"),
                                     settings_fingerprint(jpeg_50, "1.0")})
                  .size(),
              4u);
    CompressSettings elsewhere = base;
    elsewhere.output = InPlace{};
    elsewhere.preserve_dates = false;
    elsewhere.collision = CollisionPolicy::KeepBoth;
    EXPECT_EQ(settings_fingerprint(elsewhere, "1.0"), reference);
}

// Rows written by earlier builds of the same version keep answering: the key
// is made from this text, whatever shape the settings take inside. Lossy rows
// of those builds are not trusted: their key did not tell --lossy-alpha apart.
TEST(OutcomeCache, FingerprintOfTheDefaultsIsStable) {
    const std::string text = "crunchwell outcome v1\nversion=1.0\nmode=0\ncolors=256\n"
                             "dither=1065353216\njpeg-quality=82\nwebp-quality=80\nmetadata=0\n"
                             "effort=0\n";
    EXPECT_EQ(
        settings_fingerprint(CompressSettings{}, "1.0"),
        content_hash(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    CompressSettings lossy;
    lossy.mode = CompressionMode::Lossy;
    EXPECT_EQ(settings_key_text(lossy, "1.0"),
              "crunchwell outcome v1\nversion=1.0\nmode=1\ncolors=256\ndither=1065353216\n"
              "jpeg-quality=82\nwebp-quality=80\nmetadata=0\neffort=0\nlossy-alpha=0\n");
}

// A file's hash is trusted from its identity only when the file's last change
// lies well before the moment it was seen; any change to the identity, or a
// change too close to the sighting, means reading it again.
TEST(OutcomeCache, KnownHashFollowsTheIdentityAndTheRacyRule) {
    TempDir dir;
    const fs::path file = dir / "cache.sqlite";
    const fs::path image = dir / "a.png";
    std::ofstream(image) << "pixels";
    const FileStamp id{1, 2, 6, 10'000'000'000, 10'000'000'000};
    const std::int64_t later = 20'000'000'000;
    FileStamp fresh = id;
    fresh.inode = 3;
    {
        auto cache = open_cache(file);
        ASSERT_TRUE(cache);
        cache->remember_file(image, id, hash_of("pixels"), later);
        // Seen within the window of its change, and not the file on disk: a
        // final re-read cannot confirm it, so it is not kept.
        cache->remember_file(image, fresh, hash_of("pixels"), fresh.changed_ns + 1);
    }
    auto cache = open_cache(file);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->known_hash(id), hash_of("pixels"));
    EXPECT_FALSE(cache->known_hash(fresh));
    struct Case {
        const char* name;
        void (*apply)(FileStamp&);
    };
    for (const Case& c : std::vector<Case>{
             {"size", [](FileStamp& i) { i.size = 7; }},
             {"mtime", [](FileStamp& i) { i.modified_ns += 1; }},
             {"ctime only (times restored after a rewrite)",
              [](FileStamp& i) { i.changed_ns += 1; }},
             {"device", [](FileStamp& i) { i.device = 9; }},
         }) {
        FileStamp changed = id;
        c.apply(changed);
        EXPECT_FALSE(cache->known_hash(changed)) << c.name;
    }
}

// A file written moments ago is read once more at the end of the run, after
// the window has passed, and only kept when it still holds what was seen.
TEST(OutcomeCache, FreshFilesAreConfirmedByReadingThemAgain) {
    TempDir dir;
    const fs::path file = dir / "cache.sqlite";
    const fs::path kept = dir / "kept.png";
    const fs::path changed = dir / "changed.png";
    std::ofstream(kept) << "same";
    std::ofstream(changed) << "before";
    auto id_kept = stamp_of(kept);
    auto id_changed = stamp_of(changed);
    ASSERT_TRUE(id_kept && id_changed);
    // Pretend both were last changed well in the past but seen at the moment
    // of that change, so that only a fresh read can confirm them.
    auto cache = open_cache(file);
    ASSERT_TRUE(cache);
    cache->remember_file(kept, *id_kept, hash_of("same"), id_kept->changed_ns);
    cache->remember_file(changed, *id_changed, hash_of("other"), id_changed->changed_ns);
    const auto wait_until = std::max(id_kept->changed_ns, id_changed->changed_ns) +
                            OutcomeCache::racy_window_ns + 50'000'000;
    while (true) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        if (ts.tv_sec * 1'000'000'000LL + ts.tv_nsec > wait_until) break;
        ::usleep(50'000);
    }
    cache->flush();
    EXPECT_EQ(cache->known_hash(*id_kept), hash_of("same"));
    EXPECT_FALSE(cache->known_hash(*id_changed));
}

// Whatever the file holds, opening either works or says why; it never throws
// or crashes, and a broken cache gives no answers.
TEST(OutcomeCache, DamagedFilesAreRefusedWithAReason) {
    TempDir dir;
    const fs::path good = dir / "good.sqlite";
    {
        auto cache = open_cache(good);
        ASSERT_TRUE(cache);
        for (int i = 0; i < 200; ++i)
            cache->remember_outcome(hash_of(std::to_string(i)), hash_of("fp"), CachedOutcome{});
    }
    const auto size = fs::file_size(good);
    ASSERT_GT(size, 4096u);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage", std::string(5000, 'x')},
        {"truncated header", "SQLite format 3"},
    };
    for (const auto& [name, content] : cases) {
        const fs::path file = dir / (name + ".sqlite");
        std::ofstream(file, std::ios::binary) << content;
        auto cache = OutcomeCache::open(file);
        EXPECT_FALSE(cache) << name;
        if (!cache) {
            EXPECT_FALSE(cache.error().empty()) << name;
        }
    }
    // A real cache cut in half: it may open, but then every answer is either
    // right or absent, and the damage is reported once.
    const fs::path cut = dir / "cut.sqlite";
    fs::copy_file(good, cut);
    fs::resize_file(cut, size / 2);
    if (auto cache = OutcomeCache::open(cut)) {
        for (int i = 0; i < 200; ++i) {
            auto found = (*cache)->lookup(hash_of(std::to_string(i)), hash_of("fp"));
            if (found) {
                EXPECT_EQ(*found, CachedOutcome{});
            }
        }
        (*cache)->remember_outcome(hash_of("new"), hash_of("fp"), CachedOutcome{});
        (*cache)->flush();
        (void)(*cache)->take_warning();
        EXPECT_FALSE((*cache)->take_warning()) << "a warning is given once";
    }
}

// Several processes (shards of one job) writing into one cache at once lose
// nothing.
TEST(OutcomeCache, ConcurrentProcessesKeepEveryRow) {
    TempDir dir;
    const fs::path file = dir / "cache.sqlite";
    ASSERT_TRUE(open_cache(file));
    constexpr int processes = 4;
    constexpr int rows = 3000; // several automatic flushes each
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto cache = OutcomeCache::open(file);
            if (!cache) ::_exit(2);
            for (int i = 0; i < rows; ++i) {
                (*cache)->remember_outcome(hash_of(std::to_string(p) + "/" + std::to_string(i)),
                                           hash_of("fp"), produced("out", "m"));
            }
            (*cache)->flush();
            ::_exit((*cache)->take_warning() ? 3 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto cache = open_cache(file);
    ASSERT_TRUE(cache);
    int found = 0;
    for (int p = 0; p < processes; ++p) {
        for (int i = 0; i < rows; ++i) {
            if (cache->lookup(hash_of(std::to_string(p) + "/" + std::to_string(i)), hash_of("fp")))
                ++found;
        }
    }
    EXPECT_EQ(found, processes * rows);
}

// A claim holds while its process lives (and for at most the lapse time);
// one left by a process that is gone is taken over, so that a crashed run
// never makes the next one wait. A result recorded for a claim is an answer
// once the claim is released.
TEST(OutcomeCache, ClaimsHoldWhileTheirProcessLives) {
    TempDir dir;
    const fs::path file = dir / "cache.sqlite";
    auto cache = open_cache(file);
    ASSERT_TRUE(cache);
    const ContentHash fp = hash_of("fp");
    using State = OutcomeCache::Claim::State;

    EXPECT_EQ(cache->claim(hash_of("a"), fp).state, State::Claimed);
    // Another worker of this process, or another process, waits.
    EXPECT_EQ(cache->claim(hash_of("a"), fp).state, State::Busy);
    auto other = open_cache(file);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->claim(hash_of("a"), fp).state, State::Busy);
    cache->record_now({{hash_of("a"), fp, produced("small", "pngopt")}});
    EXPECT_EQ(other->claim(hash_of("a"), fp).state, State::Busy);
    cache->release(hash_of("a"), fp);
    const OutcomeCache::Claim after = other->claim(hash_of("a"), fp);
    EXPECT_EQ(after.state, State::Known);
    EXPECT_EQ(after.known, produced("small", "pngopt"));
    // Released with what became of it, in one step.
    ASSERT_EQ(cache->claim(hash_of("b"), fp).state, State::Claimed);
    const CachedOutcome optimal;
    cache->release(hash_of("b"), fp, &optimal);
    EXPECT_EQ(other->claim(hash_of("b"), fp).state, State::Known);

    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::int64_t now = clock_now_ns();
    struct Case {
        const char* what;
        std::string host;
        std::int64_t pid;
        std::int64_t since;
        State expected;
    };
    const std::vector<Case> cases = {
        {"a live process here", host, ::getppid(), now, State::Busy},
        {"a process here that is gone", host, gone, now, State::Claimed},
        {"another machine's process", "elsewhere", gone, now, State::Busy},
        {"another machine's, past the lapse", "elsewhere", 1,
         now - OutcomeCache::claim_lapse_ns - 1, State::Claimed},
    };
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* put = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO claims(input, fingerprint, host, pid, since) "
                                     "VALUES(?1, ?2, ?3, ?4, ?5)",
                                     -1, &put, nullptr),
                  SQLITE_OK);
        for (const Case& c : cases) {
            const ContentHash input = hash_of(c.what);
            sqlite3_reset(put);
            sqlite3_bind_blob(put, 1, input.data(), static_cast<int>(input.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_blob(put, 2, fp.data(), static_cast<int>(fp.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 3, c.host.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(put, 4, c.pid);
            sqlite3_bind_int64(put, 5, c.since);
            EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
        }
        sqlite3_finalize(put);
        sqlite3_close(db);
    }
    for (const Case& c : cases) {
        EXPECT_EQ(cache->claim(hash_of(c.what), fp).state, c.expected) << c.what;
    }
    EXPECT_FALSE(cache->take_warning());
}

TEST(OutcomeCache, DefaultLocationFollowsTheUsersCacheFolder) {
    const char* old_xdg = std::getenv("XDG_CACHE_HOME");
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("XDG_CACHE_HOME", "/var/tmp/xdg", 1);
    EXPECT_EQ(default_cache_location(), fs::path("/var/tmp/xdg/crunchwell/cache.sqlite"));
    // A relative value is not a location to rely on.
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(default_cache_location(), fs::path(home) / ".cache/crunchwell/cache.sqlite");
    }
    if (old_xdg) {
        ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

} // namespace
} // namespace crunchwell
