// A fresh folder under the system's temporary folder, removed with its contents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records.h"

namespace crunchwell::testing {

// Owns one folder for the length of a scope: the constructor creates it and the destructor deletes
// it with whatever the test left inside.
class ScratchDir {
  public:
    ScratchDir() {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs a
        // writable string, and path_ is taken from it only after the call succeeds.
        std::string pattern = (std::filesystem::temp_directory_path() / "cw-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // Two copies would share one folder, and the first to be destroyed would delete it under the
    // other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        // Owner rights come back before the removal, since a test may have taken them from the
        // folder and its entries could then not be deleted. The error_code overloads keep
        // filesystem errors from throwing out of the destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // An absolute rest replaces path_ altogether, as with std::filesystem::path.
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return path_ / rest;
    }

    // Every entry name of a folder (default: this one), sorted.
    std::vector<std::string> names(const std::filesystem::path& folder = {}) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? path_ : folder)) {
            out.push_back(e.path().filename().string());
        }
        // Directory iteration has no specified order, so sorting lets tests compare against a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened gives empty Bytes, the same as an empty file.
inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace crunchwell::testing
