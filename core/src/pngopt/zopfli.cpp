#include "zopfli.h"

#include <cstdlib>
#include <vector>

#include <tbb/parallel_for.h>
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>

#include "../byte_order.h"

#include <libdeflate.h>

namespace crunchwell::pngopt {

namespace {

// A DEFLATE bit stream of one piece: bytes, and how many bits of the last byte are used.
struct Bits {
    Bytes bytes;
    unsigned tail = 0; // 0 means the last byte is full
    std::size_t count() const { return bytes.size() * 8 - (tail ? 8 - tail : 0); }
};

Bits deflate_piece(const ZopfliOptions& options, ByteView data, std::size_t start, std::size_t end,
                   bool final) {
    unsigned char bp = 0;
    unsigned char* out = nullptr;
    std::size_t size = 0;
    ZopfliDeflatePart(&options, 2, final ? 1 : 0, data.data(), start, end, &bp, &out, &size);
    Bits b;
    if (out) b.bytes.assign(out, out + size);
    std::free(out);
    b.tail = bp;
    return b;
}

// Appends a bit stream (least significant bit first, as DEFLATE packs them);
// used is the number of bits taken in the last byte of out, 0 when it is full.
void append_bits(Bytes& out, unsigned& used, const Bits& piece) {
    if (used == 0) {
        out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
        used = piece.tail;
        return;
    }
    const std::size_t n = piece.count();
    const std::size_t full = n / 8;
    const unsigned rest = static_cast<unsigned>(n % 8);
    out.reserve(out.size() + full + 1);
    for (std::size_t i = 0; i < full; ++i) {
        const unsigned v = piece.bytes[i];
        out.back() = static_cast<std::uint8_t>(out.back() | (v << used));
        out.push_back(static_cast<std::uint8_t>(v >> (8 - used)));
    }
    if (rest == 0) return;
    const unsigned v = piece.bytes[full] & ((1u << rest) - 1);
    out.back() = static_cast<std::uint8_t>(out.back() | (v << used));
    if (used + rest > 8) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 - used)));
        used = used + rest - 8;
    } else {
        used = (used + rest) % 8;
    }
}

} // namespace

Bytes zopfli_zlib(ByteView data, int iterations, std::size_t piece_size) {
    ZopfliOptions options;
    ZopfliInitOptions(&options);
    options.numiterations = iterations;
    options.blocksplitting = 1;
    options.blocksplittingmax = 15;
    const std::size_t pieces = data.empty() ? 1 : (data.size() + piece_size - 1) / piece_size;
    std::vector<Bits> parts(pieces);
    tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t i) {
        const std::size_t start = i * piece_size;
        const std::size_t end = std::min(data.size(), start + piece_size);
        parts[i] = deflate_piece(options, data, start, end, i + 1 == pieces);
    });
    Bytes out = {0x78, 0xDA};
    unsigned used = 0;
    for (const Bits& b : parts) append_bits(out, used, b);
    append_be32(out, libdeflate_adler32(1, data.data(), data.size()));
    return out;
}

} // namespace crunchwell::pngopt
