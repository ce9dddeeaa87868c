#include "crunchwell/shard.h"

#include <charconv>
#include <optional>

namespace crunchwell {

namespace {

std::optional<std::uint64_t> plain_decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::expected<Shard, std::string> parse_shard(std::string_view text) {
    const auto fail = [&](std::string_view why) {
        return std::unexpected("--shard must be INDEX/COUNT with 0 <= INDEX < COUNT, e.g. 0/4 (" +
                               std::string(why) + " in '" + std::string(text) + "')");
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail("no '/'");
    const auto index = plain_decimal(text.substr(0, slash));
    const auto count = plain_decimal(text.substr(slash + 1));
    if (!index || !count) return fail("not two whole decimal numbers");
    if (*count == 0) return fail("COUNT is 0");
    if (*index >= *count) return fail("INDEX is not below COUNT");
    return Shard{*index, *count};
}

std::uint64_t shard_of(std::string_view key, std::uint64_t count) {
    // FNV-1a over the bytes, then a 64-bit finaliser so that keys differing
    // only in their last characters (img-001 … img-999) still spread evenly
    // over any count. Both are fixed forever: changing them would move files
    // between the parts of a run already under way.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return count == 0 ? 0 : h % count;
}

} // namespace crunchwell
