// Zopfli-class DEFLATE: far slower than libdeflate's strongest level, a few
// percent smaller. Used only by the maximum effort.
#pragma once

#include <cstddef>

#include "crunchwell/records.h"

namespace crunchwell::pngopt {

// A zlib stream of data made with the given number of Zopfli iterations.
// Inputs above piece_size are cut into pieces of that size compressed side by
// side (each still sees the 32 KiB before it), so the result does not depend
// on the number of threads. Empty when memory ran out.
Bytes zopfli_zlib(ByteView data, int iterations, std::size_t piece_size = std::size_t{1} << 20);

} // namespace crunchwell::pngopt
