#pragma once

#include <optional>

#include "../records.h"

namespace crunchwell {

PipelineResult compress_png(ByteView data, ByteView source,
                            const std::optional<LossyOptions>& lossy, MetadataPolicy metadata);
bool is_animated_png(ByteView data);

} // namespace crunchwell
