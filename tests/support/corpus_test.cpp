/*
 * Tests corpus_files against temporary folders by pointing CRUNCHWELL_CORPUS at them.
 * CorpusSetting changes the variable for the whole process, so each test keeps it in a local scope
 * and the old value returns before the next test runs.
 */
#include "support/corpus.h"

#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace crunchwell {
namespace {

// Sets CRUNCHWELL_CORPUS for one scope and puts the old value back.
class CorpusSetting {
  public:
    explicit CorpusSetting(const std::string& value) {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("CRUNCHWELL_CORPUS")) old_ = old;
        ::setenv("CRUNCHWELL_CORPUS", value.c_str(), 1);
    }
    ~CorpusSetting() {
        if (old_) {
            ::setenv("CRUNCHWELL_CORPUS", old_->c_str(), 1);
        } else {
            ::unsetenv("CRUNCHWELL_CORPUS");
        }
    }

  private:
    // Empty when the variable was not set at all, which the destructor restores by unsetting it.
    std::optional<std::string> old_;
};

// A corpus test must not pass on nothing once the corpus is asked for.
TEST(CorpusSetting, ARequiredCorpusThatIsMissingOrEmptyFails) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "png");
    std::ofstream(dir / "png" / "notes.txt") << "not an image";
    // The first root does not exist; the second has a png folder holding only a .txt file.
    for (const std::string& root : {(dir / "absent").string(), dir.path().string()}) {
        SCOPED_TRACE(root);
        CorpusSetting setting(root);
        // Catches the expected failure, so this test passes only if corpus_files reports it.
        EXPECT_NONFATAL_FAILURE(test::corpus_files("png", ".png"), "holds no .png files");
    }
}

TEST(CorpusSetting, ARequiredCorpusListsItsFilesInOrder) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "gif");
    // Created out of order and with one foreign extension, to show both sorting and filtering.
    for (const char* name : {"b.gif", "a.gif", "c.png"}) std::ofstream(dir / "gif" / name) << "x";
    CorpusSetting setting(dir.path().string());
    const auto files = test::corpus_files("gif", ".gif");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "a.gif");
    EXPECT_EQ(files[1].filename(), "b.gif");
}

} // namespace
} // namespace crunchwell
