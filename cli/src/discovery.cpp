#include "discovery.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "console.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

// The walk builds every path as root / name / …, so the part after the
// root's own text is the path relative to it, whatever the root looks like
// ("photos", "photos/", "/mnt/a/photos").
std::string_view relative_name(const fs::path& path, const fs::path& root) {
    std::string_view rest(path.native());
    rest.remove_prefix(std::min(rest.size(), root.native().size()));
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return rest;
}

} // namespace

bool ends_with_suffix(std::string_view stem, std::string_view suffix) {
    // Try every split of the trailing digits, so that a suffix which itself
    // ends in digits ("-ver2") still matches "a-ver2" and "a-ver23".
    std::size_t end = stem.size();
    while (true) {
        if (stem.substr(0, end).ends_with(suffix)) return true;
        if (end == 0 || stem[end - 1] < '0' || stem[end - 1] > '9') return false;
        --end;
    }
}

void walk_folder(const fs::path& folder, const WalkFilter& filter, std::vector<fs::path>& found,
                 WalkSkips& skips) {
    struct Entry {
        std::string name;
        fs::file_type type;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        write_stderr("warning: could not read the folder " + path_text(folder) + "\n");
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // The entry itself, not its target: links are recognised and skipped.
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        entries.push_back({it->path().filename().native(), status.type()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    for (const Entry& entry : entries) {
        if (entry.name.starts_with('.')) continue;
        if (entry.type == fs::file_type::symlink) continue;
        const fs::path full = folder / entry.name;
        if (entry.type == fs::file_type::directory) {
            if (filter.out_dir) {
                std::error_code canon_ec;
                const fs::path canonical = fs::canonical(full, canon_ec);
                if (!canon_ec && canonical == *filter.out_dir) {
                    skips.out_dir_met = true;
                    continue;
                }
            }
            walk_folder(full, filter, found, skips);
            continue;
        }
        // Only regular files: a pipe or device named like an image would make
        // the batch wait forever or read without end.
        if (entry.type != fs::file_type::regular) continue;

        const std::string_view name = entry.name;
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        const std::string_view extension = name.substr(dot + 1);
        if (!is_valid_utf8(extension) || !is_image_extension(extension)) continue;
        if (filter.suffix) {
            const std::string_view stem = name.substr(0, dot);
            // Byte-wise, as copies are named: a copy of a name that is not
            // UTF-8 is a copy too.
            if (ends_with_suffix(stem, *filter.suffix)) {
                ++skips.suffix_skipped;
                continue;
            }
        }
        found.push_back(full);
    }
}

std::vector<std::string> collect_inputs(const std::vector<std::string>& paths,
                                        const WalkFilter& filter,
                                        std::vector<std::string>* shard_keys) {
    // A file is known by its text and, where it can be looked up, by device and
    // inode: "b.png" and "./b.png", a link and its target, overlapping folders
    // and hard links are one file, processed once.
    std::unordered_set<std::string> taken;
    std::map<std::pair<dev_t, ino_t>, std::string> taken_files;
    std::vector<std::string> result;
    // Returns the text the file was taken under before, when it was.
    const auto take = [&](std::string text, std::string_view key) -> std::optional<std::string> {
        if (taken.contains(text)) return std::nullopt; // the same text again: silently once
        struct stat st {};
        if (::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const auto [at, fresh] = taken_files.try_emplace({st.st_dev, st.st_ino}, text);
            if (!fresh) return at->second;
        }
        taken.insert(text);
        result.push_back(std::move(text));
        if (shard_keys) shard_keys->emplace_back(key);
        return std::nullopt;
    };
    for (const std::string& argument : paths) {
        std::error_code ec;
        const fs::file_status status = fs::status(argument, ec);
        if (ec || !fs::is_directory(status)) {
            if (const auto first = take(argument, argument)) {
                write_stderr(path_text(argument) + ": already listed as " + path_text(*first) +
                             "; skipped\n");
            }
            continue;
        }
        std::vector<fs::path> found;
        WalkSkips skips;
        walk_folder(argument, filter, found, skips);
        std::uint64_t listed_skipped = 0;
        const fs::path root(argument);
        // Opened later by their real bytes; only the printed text is made lossy.
        for (const fs::path& path : found) {
            if (take(path.native(), relative_name(path, root))) ++listed_skipped;
        }

        std::string line =
            path_text(argument) + ": " + std::to_string(found.size()) + " image(s) found";
        std::vector<std::string> notes;
        if (skips.suffix_skipped != 0) {
            notes.push_back(std::to_string(skips.suffix_skipped) + " already ending in " +
                            path_text(*filter.suffix) + " skipped");
        }
        if (skips.out_dir_met) notes.emplace_back("the --out-dir folder skipped");
        if (listed_skipped != 0)
            notes.push_back(std::to_string(listed_skipped) + " already listed skipped");
        if (!notes.empty()) {
            line += " (";
            for (std::size_t i = 0; i < notes.size(); ++i) {
                if (i > 0) line += "; ";
                line += notes[i];
            }
            line += ")";
        }
        if (filter.summaries) write_stderr(line + "\n");
    }
    return result;
}

} // namespace crunchwell
