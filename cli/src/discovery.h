// Turning the path arguments into the ordered list of files of a batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crunchwell/handlers.h" // is_image_extension: the registry says which names a walk takes

namespace crunchwell {

// What a folder walk leaves out besides hidden names and links.
struct WalkFilter {
    // Canonical path of the --out-dir folder, when it existed at the start.
    std::optional<std::filesystem::path> out_dir;
    // The copy suffix in suffixed-copy mode, when not empty.
    std::optional<std::string> suffix;
    // The "N image(s) found" line of each folder argument (off with --quiet).
    bool summaries = true;
};

// What one folder argument's walk skipped, for its summary line.
struct WalkSkips {
    std::uint64_t suffix_skipped = 0;
    bool out_dir_met = false;
};

// True when `stem` ends with `suffix` followed by zero or more ASCII digits.
bool ends_with_suffix(std::string_view stem, std::string_view suffix);

// Appends the images under `folder` to `found`, depth first with every
// folder's entries in byte order of their names. Prints a warning for a
// folder that cannot be listed.
void walk_folder(const std::filesystem::path& folder, const WalkFilter& filter,
                 std::vector<std::filesystem::path>& found, WalkSkips& skips);

// File arguments as given, folder arguments walked; each file once, by its
// text and by device and inode, with the paths' real bytes. Prints one line
// per folder argument on standard error, and one for a file argument that
// names a file already listed. With `shard_keys`, also gives each file's
// name for sharding (see shard.h): its path relative to the folder argument it
// was found under, or the argument itself for a file.
std::vector<std::string> collect_inputs(const std::vector<std::string>& paths,
                                        const WalkFilter& filter,
                                        std::vector<std::string>* shard_keys = nullptr);

} // namespace crunchwell
