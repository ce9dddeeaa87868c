#pragma once

#include <optional>

#include "../records.h"
#include "../resource_limits.h"

namespace crunchwell {

enum class WebpKind : std::uint8_t { Lossless, Lossy, Animated, NotWebp };

PipelineResult compress_webp(ByteView data, const std::optional<LossyOptions>& lossy,
                             const Limits& limits = default_limits);
WebpKind webp_kind(ByteView data);

} // namespace crunchwell
