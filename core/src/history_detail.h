// Pieces the history's line codec, store and tally share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "crunchwell/history.h"

namespace crunchwell::history_detail {

inline std::uint64_t saturating_add(std::uint64_t x, std::uint64_t y) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(x, y, &sum)) return history_max_bytes;
    return std::min(sum, history_max_bytes);
}

// Sums stop at the largest value a line may hold instead of wrapping, so that
// every line written reads back; capping all three keeps after <= before and
// files <= bytes.
inline void accumulate(KindCounters& sums, std::uint64_t files, std::uint64_t before,
                       std::uint64_t after) {
    sums.files = saturating_add(sums.files, files);
    sums.before = saturating_add(sums.before, before);
    sums.after = saturating_add(sums.after, after);
}

inline bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

} // namespace crunchwell::history_detail
