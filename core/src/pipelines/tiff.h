#pragma once

#include "../records.h"
#include "../resource_limits.h"

namespace crunchwell {

PipelineResult compress_tiff(ByteView data, const Limits& limits = default_limits);

} // namespace crunchwell
