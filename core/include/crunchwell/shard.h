// Splitting one list of inputs between independent runs (array jobs).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace crunchwell {

// One part of a partition into `count` parts, 0 <= index < count.
struct Shard {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
    bool operator==(const Shard&) const = default;
};

// Reads "INDEX/COUNT" (plain decimal numbers, 0 <= INDEX < COUNT); the error
// is the message to print after "error: ".
std::expected<Shard, std::string> parse_shard(std::string_view text);

// The part a file belongs to. The key is the file's path relative to the
// folder argument it was found under (or the path as listed), taken byte for
// byte: the same key gives the same part on every machine, mount point and
// build, so the parts of one tree are disjoint and together cover it.
std::uint64_t shard_of(std::string_view key, std::uint64_t count);

inline bool in_shard(std::string_view key, const Shard& shard) {
    return shard_of(key, shard.count) == shard.index;
}

} // namespace crunchwell
