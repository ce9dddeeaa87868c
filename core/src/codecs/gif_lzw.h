// LZW coding of GIF image data.
#pragma once

#include <expected>
#include <string>

#include "crunchwell/records.h"

namespace crunchwell::gif {

// GIF LZW data of one frame: the minimum code size byte, the data sub-blocks and
// the block terminator. The code size is the smallest that holds every index;
// of a few ways to parse the indices into codes, the shortest is kept.
Bytes lzw_compress(ByteView indices);

// Like lzw_compress, with more parses: also ones that keep a full string table
// instead of clearing it at once. Slower; for the deepest search.
Bytes lzw_compress_deep(ByteView indices);

// For pixels that may take either of two indices (first[i] or second[i];
// equal where a pixel is fixed), the indices a greedy LZW parse chooses to make
// its matches long, preferring first where both serve alike.
Bytes lzw_choose(ByteView first, ByteView second);

// Why a frame's LZW data could not be read. Damaged data is well framed (its
// sub-blocks are all there) but does not decode to exactly the frame's pixels.
struct LzwError {
    std::string message;
};

// Decodes LZW data (the sub-blocks joined, without the code size byte) into
// exactly out.size() indices. Strict: a code the table does not hold yet, data
// that ends before the last pixel, or codes that run past it are errors. A
// missing end code after the last pixel and bytes after the end code are not.
std::expected<void, LzwError> lzw_decompress(unsigned min_code_size, ByteView data,
                                             std::span<std::uint8_t> out);

} // namespace crunchwell::gif
