// The local savings history: a JSON Lines file of per-kind batch totals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace crunchwell {

struct Line {
    std::uint8_t v = 1;
    std::int64_t t = 0;
    std::string f;
    std::uint64_t n = 0;
    std::uint64_t b = 0;
    std::uint64_t a = 0;
    bool m = false;
    bool operator==(const Line&) const = default;
};

struct KindCounters {
    std::uint64_t files = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// One per recording batch, shared by the reporting workers behind its mutex.
struct KindTally {
    std::mutex mutex;
    std::map<std::string, KindCounters> kinds;
};

std::optional<std::filesystem::path> history_location();
void tally_outcome(KindTally& tally, const FileOutcome& outcome);
std::vector<Line> batch_lines(KindTally& tally, std::int64_t t);
bool append_history(const std::filesystem::path& path, const std::vector<Line>& lines);
std::vector<Line> read_history(const std::filesystem::path& path);
std::expected<void, std::string> compact_history(const std::filesystem::path& path);
bool clear_history(const std::filesystem::path& path);

} // namespace crunchwell
