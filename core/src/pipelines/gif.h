#pragma once

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// Lossless rewrites of a GIF; Effort::Max adds a search over frame areas,
// disposal, palettes and control blocks.
PipelineResult compress_gif(ByteView data, Effort effort = Effort::Normal,
                            const Limits& limits = default_limits);

} // namespace crunchwell
