#pragma once

#include <cstdint>
#include <optional>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// Lossless candidates: the coefficients re-coded sequentially and with the
// standard progressive script, and with a scan script searched for the image:
// the quick search by default ("jpeg:scans-quick"), the full one at
// Effort::Max ("jpeg:scans"); Effort::Fast writes only the first two.
PipelineResult compress_jpeg(ByteView data, ByteView source,
                             const std::optional<LossyOptions>& lossy, MetadataPolicy metadata,
                             std::optional<std::uint16_t> pending_orientation,
                             Effort effort = Effort::Normal, const Limits& limits = default_limits);

// The flow's upright step: a perfect lossless turn by the EXIF orientation, or
// none when the orientation is 1 or absent or the transform refuses.
std::optional<Bytes> jpeg_upright(ByteView jpeg, std::uint16_t orientation,
                                  const Limits& limits = default_limits);

} // namespace crunchwell
