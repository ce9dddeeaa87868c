// LZW coding of GIF image data.
#pragma once

#include "../records.h"

namespace crunchwell::gif {

// GIF LZW data of one frame: the minimum code size byte, the data sub-blocks and
// the block terminator. The code size is the smallest that holds every index;
// of a few ways to parse the indices into codes, the shortest is kept.
Bytes lzw_compress(ByteView indices);

} // namespace crunchwell::gif
