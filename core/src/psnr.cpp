/*
 * Scores how far an encoded file strays from its source: file_psnr decodes both byte streams to
 * RGBA and hands the two rasters to psnr. Each side's format is detected from its own bytes, so
 * the two may be of different kinds. The first failure ends the work.
 */
#include "crunchwell/psnr.h"

#include <string>

#include "crunchwell/format.h"
#include "crunchwell/handlers.h"

namespace crunchwell {

std::expected<RgbaImage, FileError> decode_first_image(ByteView bytes, const Limits& limits) {
    const ImageKind kind = detect_kind(bytes);
    const FormatHandler* handler = handler_for(kind);
    // A kind can have a handler that lacks a decode function, so both are tested before the call.
    if (!handler || !handler->decode) {
        return std::unexpected(
            FileError{ErrorKind::Decode, "no decoder for " + std::string(kind_debug_name(kind))});
    }
    return handler->decode(bytes, limits);
}

std::expected<double, FileError> file_psnr(ByteView source, ByteView result, const Limits& limits) {
    auto before = decode_first_image(source, limits);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = decode_first_image(result, limits);
    if (!after) return std::unexpected(std::move(after.error()));
    const std::optional<double> value = psnr(*before, *after);
    if (!value) return std::unexpected(FileError{ErrorKind::Decode, "the sizes differ"});
    return *value;
}

} // namespace crunchwell
