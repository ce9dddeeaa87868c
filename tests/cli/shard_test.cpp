/*
 * Checks the command line's two small parsers and the function that assigns a path to a shard.
 * parse_shard and parse_memory_size return either a value or an error text that must name the
 * option at fault. shard_of is held to fixed results and to a roughly even spread, since separate
 * runs must agree on which part owns a path.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crunchwell/shard.h"
#include "options.h"

namespace crunchwell {
namespace {

TEST(Shard, ParsesIndexOverCount) {
    EXPECT_EQ(parse_shard("0/1"), (Shard{0, 1}));
    EXPECT_EQ(parse_shard("3/4"), (Shard{3, 4}));
    EXPECT_EQ(parse_shard("007/10"), (Shard{7, 10}));
    // The index must be below the count, which also rules out a count of zero. Signs, spaces,
    // hexadecimal, fractions and numbers too large for 64 bits are refused.
    for (const char* bad : {"", "4/4", "5/4", "0/0", "1", "/4", "1/", "-1/4", "1/-4", "a/4",
                            "1/4/5", " 1/4", "1.0/4", "0x1/4", "99999999999999999999/4"}) {
        const auto parsed = parse_shard(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_NE(parsed.error().find("--shard must be INDEX/COUNT"), std::string::npos) << bad;
    }
}

// The parts of a run under way must not move when the program is rebuilt:
// these values are fixed for good.
TEST(Shard, PartsAreFixed) {
    EXPECT_EQ(shard_of("a.jpg", 4), 3u);
    EXPECT_EQ(shard_of("photos/2024/img-0001.png", 16), 14u);
    EXPECT_EQ(shard_of("", 7), 1u);
    EXPECT_EQ(shard_of("anything", 1), 0u);
}

TEST(Shard, NumberedNamesSpreadEvenly) {
    for (const std::uint64_t count : {2u, 3u, 4u, 16u}) {
        std::map<std::uint64_t, unsigned> sizes;
        constexpr unsigned files = 4000;
        for (unsigned i = 0; i < files; ++i) {
            ++sizes[shard_of("img-" + std::to_string(i) + ".jpg", count)];
        }
        // The map gains an entry when a part receives its first file, so an empty part would
        // escape the loop below; this check catches it.
        ASSERT_EQ(sizes.size(), count);
        for (const auto& [part, size] : sizes) {
            // The limits are 20% either side of an even share. For 16 parts the share is 250, so
            // each part must hold 201 to 299 files.
            EXPECT_GT(size, files / count * 8 / 10) << part << " of " << count;
            EXPECT_LT(size, files / count * 12 / 10) << part << " of " << count;
        }
    }
}

TEST(MemorySize, Units) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    const std::vector<Case> good = {
        {"4G", 4ull << 30},     {"4g", 4ull << 30},   {"4GiB", 4ull << 30}, {"4GB", 4ull << 30},
        {"512M", 512ull << 20}, {"1.5G", 3ull << 29}, {"100", 100},         {"100B", 100},
        {"2T", 2ull << 40},     {"64k", 64ull << 10}, {"0.5K", 512},
    };
    for (const Case& c : good) {
        EXPECT_EQ(parse_memory_size(c.text), c.bytes) << c.text;
    }
    // Zero is refused, as are sizes that overflow 64 bits once multiplied by the unit.
    // 1.0000000001G fails because it is not a whole number of bytes.
    for (const char* bad : {"", "0", "0G", "G", "-1G", "4X", "4 G", "4Gi", "1e9", ".", "4GBB",
                            "9999999999999999999T", "1.0000000001G"}) {
        const auto parsed = parse_memory_size(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_NE(parsed.error().find("--memory-limit"), std::string::npos) << bad;
    }
}

} // namespace
} // namespace crunchwell
