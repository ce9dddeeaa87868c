// Where the benchmark corpus of real images lives, for tests that also run on
// it: $CRUNCHWELL_CORPUS, else bench-corpus/corpus beside the source tree.
// Where CRUNCHWELL_CORPUS is set (as CI does) the corpus is required: a
// missing or empty folder fails the test instead of letting it pass on
// nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace crunchwell::test {

inline std::filesystem::path corpus_dir(std::string_view kind) {
    if (const char* set = std::getenv("CRUNCHWELL_CORPUS"); set && *set)
        return std::filesystem::path(set) / kind;
    return std::filesystem::path(CRUNCHWELL_SOURCE_DIR).parent_path() / "bench-corpus" / "corpus" /
           kind;
}

inline bool corpus_required() {
    const char* set = std::getenv("CRUNCHWELL_CORPUS");
    return set && *set;
}

// The corpus files of one kind with the given extension, sorted. Empty when
// there are none: the caller skips, and the test has already failed if the
// corpus was required.
inline std::vector<std::filesystem::path> corpus_files(std::string_view kind,
                                                       std::string_view extension) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir = corpus_dir(kind);
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file() && entry.path().extension() == extension)
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty() && corpus_required())
        ADD_FAILURE() << "CRUNCHWELL_CORPUS is set but " << dir << " holds no " << extension
                      << " files";
    return files;
}

} // namespace crunchwell::test
