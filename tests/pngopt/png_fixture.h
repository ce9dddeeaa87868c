// Small PNG files made in code: any colour type, bit depth and interlacing,
// written independently of the optimizer (filter 0 rows, one zlib stream).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "crunchwell/records.h"

namespace crunchwell::testpng {

// Appends v most significant byte first, the order PNG uses for its integers: 13 becomes 00 00 00
// 0D. The counter is signed so that it can reach -8 and end the loop.
inline void put32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Wraps data as a complete PNG chunk, 12 bytes longer than the payload: length, type and CRC take
// four each. The type must have exactly four characters, because readers step over chunks by that
// fixed overhead.
inline Bytes chunk(const std::string& type, const Bytes& data) {
    Bytes out;
    out.reserve(data.size() + 12);
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and payload but not the length field, hence the offset of 4, and it has
    // to be taken before its own bytes are appended.
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + 4, out.size() - 4);
    put32(out, crc);
    return out;
}

// Compresses into a buffer of the worst-case size, then shrinks it to the length libdeflate
// reports.
inline Bytes zlib(const Bytes& raw, int level = 1) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
        libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    Bytes out(libdeflate_zlib_compress_bound(c.get(), raw.size()));
    out.resize(libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), out.data(), out.size()));
    return out;
}

// The smallest ICC profile a reader takes: a 128-byte header (its own
// length, the colour space, the 'acsp' signature) and an empty tag table.
inline Bytes icc_profile(const char (&space)[5]) {
    Bytes p(132, 0);
    // The length is a four-byte big-endian field, and 132 (128 header bytes plus a four-byte tag
    // count of zero) fits in its last byte.
    p[3] = 132;
    std::copy(space, space + 4, p.begin() + 16);
    std::copy(std::begin("XYZ "), std::begin("XYZ ") + 4, p.begin() + 20);
    std::copy(std::begin("acsp"), std::begin("acsp") + 4, p.begin() + 36);
    return p;
}

// An iCCP payload: name, NUL, compression method 0, the zlib stream.
inline Bytes iccp_payload(const Bytes& profile) {
    Bytes out = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    const Bytes stream = zlib(profile, 6);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Describes one file for write(), which does not check that the fields agree, so a test can also
// describe an invalid image. A sample function must be set first: calling an empty std::function
// throws.
struct Recipe {
    std::uint32_t width = 13;
    std::uint32_t height = 11;
    std::uint8_t colour_type = 6;
    std::uint8_t depth = 8;
    bool interlaced = false;
    Bytes palette;             // RGB triples
    Bytes trns;                // tRNS payload as written
    std::vector<Bytes> before; // whole chunks placed before PLTE
    std::vector<Bytes> middle; // whole chunks between PLTE and IDAT
    std::vector<Bytes> after;  // whole chunks after IDAT
    // Upper limit on the number of IDAT chunks; it is used as a divisor, so it must not be 0.
    std::size_t idat_pieces = 1;
    // Sample value of channel c at (x, y), already within the bit depth.
    std::function<std::uint16_t(std::uint32_t x, std::uint32_t y, unsigned c)> sample;
};

inline unsigned channels(std::uint8_t ct) {
    return ct == 0 || ct == 3 ? 1 : ct == 4 ? 2 : ct == 2 ? 3 : 4;
}

// The filtered (filter 0) image data of the recipe, passes included.
inline Bytes raw_rows(const Recipe& s) {
    // The Adam7 passes as first column, first row, column step and row step. A plain image is
    // treated as one pass starting at 0, 0 with steps of 1, so both kinds share the loop below.
    static constexpr std::array<std::array<std::uint32_t, 4>, 7> passes = {{{0, 0, 8, 8},
                                                                            {4, 0, 8, 8},
                                                                            {0, 4, 4, 8},
                                                                            {2, 0, 4, 4},
                                                                            {0, 2, 2, 4},
                                                                            {1, 0, 2, 2},
                                                                            {0, 1, 1, 2}}};
    std::vector<std::array<std::uint32_t, 4>> list;
    if (s.interlaced)
        list.assign(passes.begin(), passes.end());
    else
        list.push_back({0, 0, 1, 1});
    const unsigned ch = channels(s.colour_type);
    Bytes raw;
    for (const auto& p : list) {
        // A pass without pixels contributes no bytes, not even filter bytes. The test also keeps
        // the unsigned subtractions below from wrapping; a 1x1 image gets past it in the first
        // pass alone.
        if (s.width <= p[0] || s.height <= p[1]) continue;
        // Rounds up the number of columns the pass touches: width 13 with start 4 and step 8 gives
        // (13 - 4 + 7) / 8 = 2, columns 4 and 12.
        const std::uint32_t pw = (s.width - p[0] + p[2] - 1) / p[2];
        const std::uint32_t ph = (s.height - p[1] + p[3] - 1) / p[3];
        const std::size_t row = (std::size_t{pw} * ch * s.depth + 7) / 8;
        for (std::uint32_t y = 0; y < ph; ++y) {
            raw.push_back(0);
            const std::size_t start = raw.size();
            // Zero filling matters because samples below 16 bits are merged with OR, and it leaves
            // the padding bits at the end of a row zero.
            raw.resize(start + row, 0);
            std::size_t bit = 0;
            for (std::uint32_t x = 0; x < pw; ++x)
                for (unsigned c = 0; c < ch; ++c) {
                    // The sample function gets coordinates in the full image, so a recipe shows
                    // the same picture interlaced or not.
                    const std::uint16_t v = s.sample(p[0] + x * p[2], p[1] + y * p[3], c);
                    if (s.depth == 16) {
                        raw[start + bit / 8] = static_cast<std::uint8_t>(v >> 8);
                        raw[start + bit / 8 + 1] = static_cast<std::uint8_t>(v);
                    } else {
                        // The leftmost sample takes the highest bits: at depth 2 the second sample
                        // has bit = 2 and shift 8 - 2 - 2 = 4. A value beyond the depth would
                        // spill into its neighbour.
                        const unsigned shift = 8 - s.depth - bit % 8;
                        raw[start + bit / 8] |= static_cast<std::uint8_t>(v << shift);
                    }
                    bit += s.depth;
                }
        }
    }
    return raw;
}

// Builds the chunk without judging the values, so it can also carry a zero width or an illegal
// depth. Its size is a constant 25 bytes, which lets one IHDR be copied over another in place.
inline Bytes ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t ct,
                  bool interlaced) {
    Bytes d;
    put32(d, w);
    put32(d, h);
    d.push_back(depth);
    d.push_back(ct);
    d.push_back(0);
    d.push_back(0);
    d.push_back(interlaced ? 1 : 0);
    return chunk("IHDR", d);
}

inline Bytes write(const Recipe& s) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    add(ihdr(s.width, s.height, s.depth, s.colour_type, s.interlaced));
    for (const Bytes& c : s.before) add(c);
    // Chunk order follows the PNG rules: PLTE precedes tRNS, and both precede IDAT. An empty
    // palette writes no PLTE, even for colour type 3.
    if (!s.palette.empty()) add(chunk("PLTE", s.palette));
    if (!s.trns.empty()) add(chunk("tRNS", s.trns));
    for (const Bytes& c : s.middle) add(c);
    const Bytes z = zlib(raw_rows(s));
    // Rounds up so that no more than idat_pieces chunks result: 10 bytes in 3 pieces give 4, 4 and
    // 2, while 4 bytes give just two chunks of 2.
    const std::size_t piece =
        std::max<std::size_t>(1, (z.size() + s.idat_pieces - 1) / s.idat_pieces);
    for (std::size_t at = 0; at < z.size(); at += piece)
        add(chunk("IDAT",
                  Bytes(z.begin() + static_cast<std::ptrdiff_t>(at),
                        z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), at + piece)))));
    for (const Bytes& c : s.after) add(c);
    add(chunk("IEND", {}));
    return out;
}

// A deterministic pseudo-random value for pixel patterns.
inline std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    // Unsigned arithmetic wraps by definition, so the values are the same on every platform. The
    // shifts below fold high bits into the low ones, which callers pick out with a mask or a
    // remainder.
    std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 1) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Chunk types in file order.
inline std::vector<std::string> chunk_types(ByteView png) {
    std::vector<std::string> out;
    // Walking starts after the eight signature bytes and needs 12 more bytes for even an empty
    // chunk, so a shorter tail is ignored. CRCs are not checked.
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t len = (std::uint32_t{png[at]} << 24) |
                                  (std::uint32_t{png[at + 1]} << 16) |
                                  (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
        out.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        // Widening the length before the addition keeps a value near the 32-bit limit from
        // wrapping where size_t is 64 bits.
        at += std::size_t{len} + 12;
    }
    return out;
}

// Payload of the first chunk of a type, empty when absent.
inline Bytes chunk_data(ByteView png, const std::string& type) {
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t len = (std::uint32_t{png[at]} << 24) |
                                  (std::uint32_t{png[at + 1]} << 16) |
                                  (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
        // The first match wins, and an empty payload looks the same to the caller as a missing
        // chunk.
        if (std::string(reinterpret_cast<const char*>(png.data() + at + 4), 4) == type)
            return Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
        at += std::size_t{len} + 12;
    }
    return {};
}

} // namespace crunchwell::testpng
