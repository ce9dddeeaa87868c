// Conversions between PNG and TIFF that keep samples of more than 8 bits: the
// usual conversion goes through 8-bit RGBA, which would round them.
#pragma once

#include <expected>
#include <optional>

#include "crunchwell/handlers.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// A 16-bit PNG or TIFF source converted to PNG or TIFF at 16 bits a sample.
// None for any other pair, for a source that is not 16-bit, one whose samples
// all fit 8 bits (the usual conversion loses nothing then), or one the usual
// conversion refuses with its own message (an animation, several pages).
std::optional<std::expected<Transcoded, FileError>> deep_transcode(ByteView bytes, ImageKind source,
                                                                   ImageKind target,
                                                                   const TranscodeRequest& request,
                                                                   const Limits& limits);

} // namespace crunchwell
