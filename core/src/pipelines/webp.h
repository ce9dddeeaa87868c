/*
 * Declares a WebP compression call, whose limits default to default_limits, and a call that sorts
 * raw bytes into four kinds.
 */
#pragma once

#include <optional>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

enum class WebpKind : std::uint8_t { Lossless, Lossy, Animated, NotWebp };

PipelineResult compress_webp(ByteView data, const std::optional<LossyOptions>& lossy,
                             const Limits& limits = default_limits);
WebpKind webp_kind(ByteView data);

} // namespace crunchwell
