#pragma once

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// Never an error: documents it must leave alone give an empty list.
PipelineResult compress_svg(ByteView data, Effort effort = Effort::Normal,
                            const Limits& limits = default_limits);

} // namespace crunchwell
