#pragma once

#include "../records.h"

namespace crunchwell {

// Lossless rewrites of a GIF; Effort::Max adds a search over frame areas,
// disposal, palettes and control blocks.
PipelineResult compress_gif(ByteView data, Effort effort = Effort::Normal);

} // namespace crunchwell
