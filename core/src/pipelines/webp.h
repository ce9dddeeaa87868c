#pragma once

#include <optional>

#include "../records.h"

namespace crunchwell {

enum class WebpKind : std::uint8_t { Lossless, Lossy, Animated, NotWebp };

PipelineResult compress_webp(ByteView data, const std::optional<LossyOptions>& lossy);
WebpKind webp_kind(ByteView data);

} // namespace crunchwell
