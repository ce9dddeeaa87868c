// pngopt: the in-house lossless PNG optimizer.
//
// It decodes a PNG, finds the smallest exact encoding of the same pixels
// (bit depth, colour type and palette reductions, row filters, DEFLATE), and
// writes it with the ancillary chunks the caller asked to keep.
#pragma once

#include <expected>
#include <string>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::pngopt {

enum class ChunkPolicy : std::uint8_t {
    KeepAll,    // every ancillary chunk that is still valid after reduction
    ColourOnly, // only the colour chunks (is_colour_chunk: iCCP, sRGB, gAMA, cHRM, cICP)
};

struct Options {
    int level = 6;              // effort, 0 (quick) to 6 (most thorough)
    bool optimize_alpha = true; // colours of fully transparent pixels may change
    ChunkPolicy chunks = ChunkPolicy::KeepAll;
    // Max adds Zopfli-class DEFLATE on the best candidate of the usual search.
    Effort effort = Effort::Normal;
    // Images with more pixels try one variant of each encoding and run their
    // trials one at a time, which bounds memory to a few copies of the image.
    std::uint64_t frugal_pixels = std::uint64_t{64} << 20;
    // Raw data and working raster bounds.
    Limits limits = default_limits;
};

// The smallest PNG found, or the input unchanged when nothing was smaller.
std::expected<Bytes, std::string> optimize(ByteView png, const Options& options = {});

} // namespace crunchwell::pngopt
