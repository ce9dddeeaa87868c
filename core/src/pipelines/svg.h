#pragma once

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"
#include "svg/svgmin.h"

namespace crunchwell {

// The simplifier's settings for an effort level.
svg::Options svg_options(Effort effort);

// Never an error: documents it must leave alone give an empty list.
PipelineResult compress_svg(ByteView data, Effort effort = Effort::Normal,
                            const Limits& limits = default_limits);
// The same with the simplifier's settings given directly.
PipelineResult compress_svg(ByteView data, const svg::Options& options,
                            const Limits& limits = default_limits);

} // namespace crunchwell
