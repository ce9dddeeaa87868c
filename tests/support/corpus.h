// Where the benchmark corpus of real images lives, for tests that also run on
// it when it has been built: $CRUNCHWELL_CORPUS, else bench-corpus/corpus
// beside the source tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace crunchwell::test {

inline std::filesystem::path corpus_dir(std::string_view kind) {
    if (const char* set = std::getenv("CRUNCHWELL_CORPUS"); set && *set)
        return std::filesystem::path(set) / kind;
    return std::filesystem::path(CRUNCHWELL_SOURCE_DIR).parent_path() / "bench-corpus" / "corpus" /
           kind;
}

} // namespace crunchwell::test
