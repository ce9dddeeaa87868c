// Lossless re-compression of animated PNGs: every frame's image data is
// re-filtered and deflated again in the same pixel format, while the frame
// control (sizes, offsets, delays, dispose and blend), the animation control
// and the frame order stay as they were.
#pragma once

#include <expected>
#include <string>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"
#include "pngopt.h"

namespace crunchwell::pngopt {

struct ApngOptions {
    // Ancillary chunks other than the animation's own: under ColourOnly only
    // well-formed colour chunks survive.
    ChunkPolicy chunks = ChunkPolicy::KeepAll;
    // Max adds Zopfli-class DEFLATE on each frame's best filtering.
    Effort effort = Effort::Normal;
    Limits limits = default_limits;
};

// The animation with every frame's data at its smallest found (a frame whose
// new data is not smaller keeps its own). Refuses a malformed animation:
// broken chunks, sequence numbers out of order, frames outside the canvas or
// without data, a frame count that is not the one announced, or image data
// that does not inflate to exactly its frame's rows.
std::expected<Bytes, std::string> optimize_apng(ByteView png, const ApngOptions& options = {});

} // namespace crunchwell::pngopt
