#pragma once

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// A one-image icon is re-encoded as one PNG entry ("ico:reencode"). At
// Effort::Max every icon is also re-packed entry by entry ("ico:repack"): PNG
// entries through the PNG optimizer, 256-pixel bitmaps as PNG (as current icon
// tools write them), smaller bitmaps kept as they are for old readers; every
// entry keeps its pixels, size and place.
PipelineResult compress_ico(ByteView data, Effort effort = Effort::Normal,
                            const Limits& limits = default_limits);

} // namespace crunchwell
