// GIF LZW coding of one frame's indices.
#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "gif.h"

namespace crunchwell::gif {

namespace {

constexpr std::size_t parallel_parse_pixels = 256 * 1024;

// LSB-first packing of variable-width codes.
class BitSink {
  public:
    explicit BitSink(Bytes& out) : out_(out) {}
    void put(unsigned code, unsigned bits) {
        acc_ |= std::uint64_t{code} << count_;
        count_ += bits;
        while (count_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_ & 0xFF));
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    void flush() {
        if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ & 0xFF));
        acc_ = 0;
        count_ = 0;
    }

  private:
    Bytes& out_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
};

// String table of the LZW coder: (prefix code, next index) -> code, open
// addressing over twice the largest number of codes.
class CodeTable {
  public:
    static constexpr std::size_t slots = 8192;
    CodeTable() : keys_(slots, 0), codes_(slots, 0) {}

    void clear() { std::fill(keys_.begin(), keys_.end(), 0); }

    // Code for the key, or -1 with slot set to where it would go.
    int find(std::uint32_t key, std::size_t& slot) const {
        const std::uint32_t stored = key + 1;
        slot = (key * 2654435761u >> 19) & (slots - 1);
        while (keys_[slot] != 0) {
            if (keys_[slot] == stored) return codes_[slot];
            slot = (slot + 1) & (slots - 1);
        }
        return -1;
    }
    void insert(std::size_t slot, std::uint32_t key, unsigned code) {
        keys_[slot] = key + 1;
        codes_[slot] = static_cast<std::uint16_t>(code);
    }

  private:
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint16_t> codes_;
};

// LZW code stream (clear code first, end code last, packed LSB first) of one
// parse of the indices. With alternatives 0 the parse is greedy. Otherwise, at
// each step whose longest match is at most max_weighed_match long, up to that
// many shorter matches are weighed too, and the one that reaches furthest
// together with the match after it is taken.
//
// With clear_window 0 the table is cleared as soon as it is full. Otherwise a
// full table is kept for as long as it serves: every clear_window pixels, the
// codes of that stretch are compared with those since the last clear, and the
// table is cleared once the stretch did worse.
Bytes lzw_code_stream(ByteView indices, unsigned min_bits, unsigned alternatives,
                      std::size_t max_weighed_match, std::size_t clear_window = 0) {
    const unsigned clear_code = 1u << min_bits;
    const unsigned end_code = clear_code + 1;
    constexpr unsigned last_code = 4095;
    const std::size_t n = indices.size();

    Bytes raw;
    raw.reserve(n / 2 + 16);
    BitSink sink(raw);
    unsigned bits = min_bits + 1;
    unsigned next_code = clear_code + 2;
    std::uint64_t segment_bits = 0, segment_pixels = 0; // since the last clear
    std::uint64_t window_bits = 0, window_start = 0;    // since the last check
    bool full = false;
    // Widens the codes once the next code to assign no longer fits.
    const auto emit = [&](unsigned code) {
        sink.put(code, bits);
        segment_bits += bits;
        window_bits += bits;
        if (next_code >= (1u << bits) && bits < 12) ++bits;
    };

    CodeTable table;
    std::size_t slot = 0;
    const auto match_length = [&](std::size_t at) {
        unsigned code = indices[at];
        std::size_t length = 1;
        while (at + length < n) {
            const int found = table.find((code << 8) | indices[at + length], slot);
            if (found < 0) break;
            code = static_cast<unsigned>(found);
            ++length;
        }
        return length;
    };

    emit(clear_code);
    std::vector<std::uint16_t> chain; // chain[k]: code of the match of length k + 1
    chain.reserve(last_code + 1);
    std::size_t pos = 0;
    while (pos < n) {
        chain.clear();
        unsigned code = indices[pos];
        chain.push_back(static_cast<std::uint16_t>(code));
        while (pos + chain.size() < n) {
            const int found = table.find((code << 8) | indices[pos + chain.size()], slot);
            if (found < 0) break;
            code = static_cast<unsigned>(found);
            chain.push_back(static_cast<std::uint16_t>(code));
        }
        const std::size_t longest = chain.size();
        std::size_t take = longest;
        // Long matches gain little from shortening and cost the most to weigh.
        if (alternatives > 0 && longest <= max_weighed_match && pos + longest < n) {
            std::size_t best_reach = longest + match_length(pos + longest);
            for (std::size_t length = longest - 1; length >= 1 && longest - length <= alternatives;
                 --length) {
                const std::size_t reach = length + match_length(pos + length);
                if (reach > best_reach) {
                    best_reach = reach;
                    take = length;
                }
            }
        }
        const unsigned emitted = chain[take - 1];
        emit(emitted);
        pos += take;
        segment_pixels += take;
        if (pos == n) break;
        if (clear_window > 0) {
            if (full && pos - window_start >= clear_window) {
                const std::uint64_t window_pixels = pos - window_start;
                // window_pixels / window_bits < segment_pixels / segment_bits
                const bool worse = window_pixels * segment_bits < segment_pixels * window_bits;
                window_start = pos;
                window_bits = 0;
                if (worse) {
                    emit(clear_code);
                    table.clear();
                    bits = min_bits + 1;
                    next_code = clear_code + 2;
                    full = false;
                    segment_bits = segment_pixels = 0;
                    continue;
                }
            }
            if (full) continue;
            if (next_code > last_code) {
                full = true;
                window_start = pos;
                window_bits = 0;
                continue;
            }
        } else if (next_code >= last_code) {
            emit(clear_code);
            table.clear();
            bits = min_bits + 1;
            next_code = clear_code + 2;
            continue;
        }
        // The reader adds an entry for every code it reads, so a code is used
        // up even when a shorter match leaves its string already in the table.
        const std::uint32_t key = (emitted << 8) | indices[pos];
        if (table.find(key, slot) < 0) table.insert(slot, key, next_code);
        ++next_code;
    }
    emit(end_code);
    sink.flush();
    return raw;
}

} // namespace

namespace {

struct Parse {
    unsigned alternatives;
    std::size_t max_weighed_match;
    std::size_t clear_window;
};

// The shortest of the parses, as LZW data with its code size and sub-blocks.
template <std::size_t N>
Bytes shortest_parse(ByteView indices, const std::array<Parse, N>& parses) {
    unsigned max_index = 0;
    for (std::uint8_t v : indices) max_index |= v;
    unsigned min_bits = 2;
    while ((1u << min_bits) <= max_index) ++min_bits;

    Bytes raw;
    std::array<Bytes, N> streams;
    const auto code = [&](std::size_t i) {
        streams[i] = lzw_code_stream(indices, min_bits, parses[i].alternatives,
                                     parses[i].max_weighed_match, parses[i].clear_window);
    };
    // Large frames code their parses side by side, sharing the batch's workers.
    if (indices.size() >= parallel_parse_pixels) {
        tbb::parallel_for(std::size_t{0}, N, code);
    } else {
        for (std::size_t i = 0; i < N; ++i) code(i);
    }
    for (Bytes& stream : streams) {
        if (raw.empty() || stream.size() < raw.size()) raw = std::move(stream);
    }

    Bytes out;
    out.reserve(raw.size() + raw.size() / 255 + 3);
    out.push_back(static_cast<std::uint8_t>(min_bits));
    for (std::size_t pos = 0; pos < raw.size(); pos += 255) {
        const std::size_t n = std::min<std::size_t>(255, raw.size() - pos);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                   raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
    out.push_back(0);
    return out;
}

} // namespace

Bytes lzw_compress(ByteView indices) {
    // No one parse wins everywhere: greedy suits some pictures, looking past a
    // shorter match others. Keep the shortest stream.
    static constexpr std::array<Parse, 4> parses{{{0, 0, 0}, {2, 8, 0}, {4, 10, 0}, {16, 32, 0}}};
    return shortest_parse(indices, parses);
}

Bytes lzw_compress_deep(ByteView indices) {
    // Also keeps a full table for as long as it serves, checked over two
    // stretch lengths.
    static constexpr std::array<Parse, 12> parses{{{0, 0, 0},
                                                   {2, 8, 0},
                                                   {4, 10, 0},
                                                   {16, 32, 0},
                                                   {0, 0, 1024},
                                                   {2, 8, 1024},
                                                   {4, 10, 1024},
                                                   {16, 32, 1024},
                                                   {0, 0, 8192},
                                                   {2, 8, 8192},
                                                   {4, 10, 8192},
                                                   {16, 32, 8192}}};
    return shortest_parse(indices, parses);
}

Bytes lzw_choose(ByteView first, ByteView second) {
    const std::size_t n = first.size();
    unsigned max_index = 0;
    for (std::size_t i = 0; i < n; ++i) max_index |= first[i] | second[i];
    unsigned min_bits = 2;
    while ((1u << min_bits) <= max_index) ++min_bits;
    const unsigned clear_code = 1u << min_bits;
    constexpr unsigned last_code = 4095;

    Bytes chosen(n);
    CodeTable table;
    std::size_t slot = 0;
    unsigned next_code = clear_code + 2;
    // Follows the table from a start index, taking at each pixel whichever
    // index continues a known string; writes the choices when asked.
    const auto walk = [&](std::size_t at, std::uint8_t start, bool write) {
        unsigned code = start;
        if (write) chosen[at] = start;
        std::size_t length = 1;
        while (at + length < n) {
            const std::size_t i = at + length;
            int found = table.find((code << 8) | first[i], slot);
            std::uint8_t value = first[i];
            if (found < 0 && second[i] != first[i]) {
                found = table.find((code << 8) | second[i], slot);
                value = second[i];
            }
            if (found < 0) break;
            if (write) chosen[i] = value;
            code = static_cast<unsigned>(found);
            ++length;
        }
        return std::pair{length, code};
    };

    std::optional<unsigned> pending; // the last match, waiting for the index after it
    std::size_t pos = 0;
    while (pos < n) {
        std::uint8_t start = first[pos];
        if (second[pos] != first[pos] &&
            walk(pos, second[pos], false).first > walk(pos, first[pos], false).first) {
            start = second[pos];
        }
        if (pending) {
            const std::uint32_t key = (*pending << 8) | start;
            if (table.find(key, slot) < 0) table.insert(slot, key, next_code);
            ++next_code;
        }
        const auto [length, code] = walk(pos, start, true);
        pos += length;
        pending = code;
        if (next_code >= last_code) {
            table.clear();
            next_code = clear_code + 2;
            pending.reset();
        }
    }
    return chosen;
}

std::expected<void, LzwError> lzw_decompress(unsigned min_code_size, ByteView data,
                                             std::span<std::uint8_t> out) {
    constexpr unsigned table_size = 4096;
    const unsigned clear_code = 1u << min_code_size;
    const unsigned end_code = clear_code + 1;
    // prefix[c], last[c]: the string of code c is the string of prefix[c]
    // followed by last[c]; first[c] and length[c] speed up the copy.
    std::array<std::uint16_t, table_size> prefix{};
    std::array<std::uint8_t, table_size> last{};
    std::array<std::uint8_t, table_size> first{};
    std::array<std::uint16_t, table_size> length{};
    for (unsigned c = 0; c < clear_code; ++c) {
        last[c] = first[c] = static_cast<std::uint8_t>(c);
        length[c] = 1;
    }

    unsigned bits = min_code_size + 1;
    unsigned next_code = clear_code + 2;
    int previous = -1;
    std::size_t written = 0;
    std::size_t byte_pos = 0;
    std::uint32_t acc = 0;
    unsigned acc_bits = 0;
    for (;;) {
        while (acc_bits < bits && byte_pos < data.size()) {
            acc |= std::uint32_t{data[byte_pos++]} << acc_bits;
            acc_bits += 8;
        }
        if (acc_bits < bits) break;
        const unsigned code = acc & ((1u << bits) - 1);
        acc >>= bits;
        acc_bits -= bits;

        if (code == clear_code) {
            bits = min_code_size + 1;
            next_code = clear_code + 2;
            previous = -1;
            continue;
        }
        if (code == end_code) break;
        if (code > next_code || (code == next_code && (previous < 0 || next_code >= table_size))) {
            return std::unexpected(LzwError{fmt::format(
                "LZW code {} out of range after {} of {} pixels", code, written, out.size())});
        }
        if (previous >= 0 && next_code < table_size) {
            // The new entry: the previous string and the first index of this
            // one (of the previous one when the code is the entry being made).
            const auto p = static_cast<unsigned>(previous);
            prefix[next_code] = static_cast<std::uint16_t>(p);
            last[next_code] = code == next_code ? first[p] : first[code];
            first[next_code] = first[p];
            length[next_code] = static_cast<std::uint16_t>(length[p] + 1);
            ++next_code;
        }
        // Codes widen once the next entry no longer fits, counted from the
        // first code after a clear as the writer counts them.
        if (next_code >= (1u << bits) && bits < 12) ++bits;
        const std::size_t n = length[code];
        if (n > out.size() - written) {
            return std::unexpected(
                LzwError{fmt::format("more LZW data than the {} pixels of the frame", out.size())});
        }
        unsigned c = code;
        for (std::size_t i = n; i-- > 0;) {
            out[written + i] = last[c];
            c = prefix[c];
        }
        written += n;
        previous = static_cast<int>(code);
    }
    if (written < out.size()) {
        return std::unexpected(
            LzwError{fmt::format("LZW data ended after {} of {} pixels", written, out.size())});
    }
    return {};
}

} // namespace crunchwell::gif
