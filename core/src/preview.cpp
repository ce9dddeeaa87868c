/*
 * Turns image bytes into a PNG by detecting the kind, decoding within the limits and encoding as
 * RGBA; an unknown format, failed decode or failed encode gives nullopt.
 */
#include "crunchwell/preview.h"

#include "codecs/spng.h"
#include "crunchwell/format.h"
#include "crunchwell/handlers.h"

namespace crunchwell {

std::optional<Bytes> preview_png(ByteView bytes, const Limits& limits) {
    const FormatHandler* handler = handler_for(detect_kind(bytes));
    if (!handler || !handler->decode) return std::nullopt;
    auto image = handler->decode(bytes, limits);
    if (!image) return std::nullopt;
    auto encoded = spng::encode_rgba8(*image);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

} // namespace crunchwell
