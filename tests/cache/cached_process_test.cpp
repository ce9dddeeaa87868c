#include "cache/cached_process.h"
#include "process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path samples = fs::path(CRUNCHWELL_SOURCE_DIR) / "samples";

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets a file's modification time back to what it was.
void set_mtime(const fs::path& path, const struct timespec& when) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

class CachedProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = OutcomeCache::open(dir / "cache.sqlite");
        ASSERT_TRUE(opened) << opened.error();
        cache = std::move(*opened);
        settings.output = InPlace{};
        settings.preserve_dates = true;
    }
    // One file as one batch: the cache writes what it learned at the end.
    FileOutcome run(const fs::path& path, bool* from_cache) {
        FileOutcome outcome = process_file_cached(
            path, settings, *cache, settings_fingerprint(settings, "test"), from_cache);
        cache->flush();
        return outcome;
    }
    TempDir dir;
    std::unique_ptr<OutcomeCache> cache;
    CompressSettings settings;
};

// The second run over a file answers from the cache; each way a file can
// change without its name changing sends it through the pipeline again.
TEST_F(CachedProcess, AnswersOnlyWhatItKnowsForTheseBytesAndSettings) {
    const std::string png = contents(samples / "sunset.png");
    const std::string other = contents(samples / "tile.webp");
    const fs::path image = dir / "a.png";
    put(image, png);
    bool cached = true;
    const FileOutcome first = run(image, &cached);
    ASSERT_FALSE(first.failed()) << *first.error;
    EXPECT_FALSE(cached);
    ASSERT_LT(first.output_size, first.original_size) << "the sample must compress";
    const std::string optimised = contents(image);

    const FileOutcome second = run(image, &cached);
    EXPECT_TRUE(cached) << "its own output";
    EXPECT_TRUE(second.already_optimal());
    EXPECT_EQ(second.kind, ImageKind::Png);
    EXPECT_EQ(second.kept, KeptReason::UnchangedSinceLastRun);
    EXPECT_EQ(contents(image), optimised);

    struct Case {
        const char* name;
        void (*change)(const fs::path& image, const std::string& png, const std::string& other,
                       CompressSettings& settings);
        bool expect_cached;
    };
    const std::vector<Case> cases = {
        {"the original bytes back, same mtime",
         [](const fs::path& image, const std::string& png, const std::string&, CompressSettings&) {
             const auto when = mtime_of(image);
             put(image, png);
             set_mtime(image, when);
         },
         false},
        {"replaced by another file with the same mtime",
         [](const fs::path& image, const std::string&, const std::string& other,
            CompressSettings&) {
             const auto when = mtime_of(image);
             const fs::path fresh = image.parent_path() / "fresh";
             put(fresh, other);
             set_mtime(fresh, when);
             fs::rename(fresh, image);
         },
         false},
        {"settings changed",
         [](const fs::path&, const std::string&, const std::string&, CompressSettings& s) {
             s.mode = CompressionMode::Lossy;
         },
         false},
        {"nothing changed",
         [](const fs::path&, const std::string&, const std::string&, CompressSettings&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(image, optimised);
        settings = CompressSettings{};
        settings.output = InPlace{};
        ASSERT_FALSE(run(image, &cached).failed()); // known as an output again
        c.change(image, png, other, settings);
        const std::string before = contents(image);
        const FileOutcome outcome = run(image, &cached);
        EXPECT_EQ(cached, c.expect_cached);
        // Whatever the cache said, the result is what a run without it gives.
        TempDir plain;
        put(plain / "a.png", before);
        const FileOutcome reference = process_file(plain / "a.png", settings);
        EXPECT_EQ(outcome.method, reference.method);
        EXPECT_EQ(outcome.output_size, reference.output_size);
        EXPECT_EQ(contents(image), contents(plain / "a.png"));
    }
}

// A copy beside the source (or in an output folder) that already holds the
// known result is not written again, and the report is the one a full run
// gives; a missing or altered copy is made again.
TEST_F(CachedProcess, AKnownResultAtItsDestinationIsNotMadeAgain) {
    settings.output = SuffixedCopy{"-min"};
    const fs::path image = dir / "a.png";
    const fs::path copy = dir / "a-min.png";
    put(image, contents(samples / "sunset.png"));
    bool cached = true;
    const FileOutcome first = run(image, &cached);
    ASSERT_FALSE(first.failed());
    EXPECT_FALSE(cached);
    const std::string result = contents(copy);
    ASSERT_FALSE(result.empty());

    const FileOutcome second = run(image, &cached);
    EXPECT_TRUE(cached);
    EXPECT_EQ(second.method, first.method);
    EXPECT_EQ(second.output_size, first.output_size);

    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "copy removed" : "copy altered");
        if (remove) {
            fs::remove(copy);
        } else {
            put(copy, result.substr(0, result.size() - 1) + "x");
        }
        const FileOutcome again = run(image, &cached);
        EXPECT_FALSE(cached);
        EXPECT_EQ(again.method, first.method);
        EXPECT_EQ(contents(copy), result);
    }
}

// A file left without a search (a kind that is never recompressed) is
// answered as skipped, with its kind, as the run that learned it said.
TEST_F(CachedProcess, AnswersKeepTheStatusAndKind) {
    const fs::path image = dir / "a.bmp";
    put(image, std::string("BM") + std::string(62, '\0'));
    bool cached = true;
    const FileOutcome first = run(image, &cached);
    EXPECT_FALSE(cached);
    const FileOutcome second = run(image, &cached);
    EXPECT_TRUE(cached);
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.status, OutcomeStatus::Skipped);
    EXPECT_EQ(second.kind, ImageKind::Bmp);
    EXPECT_EQ(second.original_size, first.original_size);
}

// Failures are not remembered: a file that could not be read is tried again.
TEST_F(CachedProcess, FailuresAreNotRemembered) {
    const fs::path image = dir / "broken.png";
    put(image, std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
    bool cached = true;
    EXPECT_TRUE(run(image, &cached).failed());
    EXPECT_FALSE(cached);
    EXPECT_TRUE(run(image, &cached).failed());
    EXPECT_FALSE(cached);
}

} // namespace
} // namespace crunchwell
