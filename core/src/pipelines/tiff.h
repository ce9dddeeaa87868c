/*
 * Declares the TIFF step, which yields at most one Deflate candidate.
 */
#pragma once

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

PipelineResult compress_tiff(ByteView data, const Limits& limits = default_limits);

} // namespace crunchwell
