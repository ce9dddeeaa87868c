// Pictures of files for people to look at.
#pragma once

#include <optional>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// A PNG of a file's first image, for kinds a browser cannot show (TIFF):
// made quickly rather than small. None when the kind has no decoder or the
// file does not decode within the limits.
std::optional<Bytes> preview_png(ByteView bytes, const Limits& limits = default_limits);

} // namespace crunchwell
