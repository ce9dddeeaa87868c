// The deep GIF rewrite: every frame rebuilt from what the screen shows.
#pragma once

#include <optional>

#include "../codecs/gif.h"

namespace crunchwell {

// A rewrite showing exactly the same frames, delays and loop setting: each
// frame reduced to the area that changes, with pixels already shown made
// transparent where that codes shorter, disposal chosen per frame where the
// screen provably stays the same, the background colour kept, a global or a
// local palette per frame, and graphic control blocks only where they carry
// something. None when it does not apply (too many colours, too large, or the
// rewrite could not be confirmed by decoding it again). frames must lie on the
// screen and hold pixels.
std::optional<Bytes> reframe_gif(const gif::GifImage& image, const Limits& limits = default_limits);

// Whether reframe_gif takes on an animation of this screen and frame count
// (frames may be given without their pixels): all frames as shown must fit
// limits.gif_reframe_bytes.
bool reframe_in_reach(const gif::GifImage& image, const Limits& limits = default_limits);

} // namespace crunchwell
