#include "crunchwell/psnr.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "crunchwell/format.h"
#include "crunchwell/handlers.h"

namespace crunchwell {

namespace {

// Premultiplied channel, rounded, in 0..255.
inline int premultiplied(std::uint8_t value, std::uint8_t alpha) {
    return (value * alpha + 127) / 255;
}

std::expected<RgbaImage, FileError> decoded(ByteView bytes, const Limits& limits) {
    const ImageKind kind = detect_kind(bytes);
    const FormatHandler* handler = handler_for(kind);
    if (!handler || !handler->decode) {
        return std::unexpected(
            FileError{ErrorKind::Decode, "no decoder for " + std::string(kind_debug_name(kind))});
    }
    return handler->decode(bytes, limits);
}

} // namespace

std::optional<double> psnr(const RgbaImage& a, const RgbaImage& b) {
    if (a.width != b.width || a.height != b.height || a.width == 0 || a.height == 0)
        return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(a.width) * a.height * 4;
    if (a.pixels.size() != count || b.pixels.size() != count) return std::nullopt;
    // Exact in 64 bits: at most 255² per channel, far below overflow for any
    // image the limits admit.
    std::uint64_t squared = 0;
    for (std::size_t i = 0; i < count; i += 4) {
        const std::uint8_t alpha_a = a.pixels[i + 3];
        const std::uint8_t alpha_b = b.pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            const int d =
                premultiplied(a.pixels[i + c], alpha_a) - premultiplied(b.pixels[i + c], alpha_b);
            squared += static_cast<std::uint64_t>(d * d);
        }
        const int d = alpha_a - alpha_b;
        squared += static_cast<std::uint64_t>(d * d);
    }
    if (squared == 0) return std::numeric_limits<double>::infinity();
    const double mse = static_cast<double>(squared) / static_cast<double>(count);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::expected<double, FileError> file_psnr(ByteView source, ByteView result, const Limits& limits) {
    auto before = decoded(source, limits);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = decoded(result, limits);
    if (!after) return std::unexpected(std::move(after.error()));
    const std::optional<double> value = psnr(*before, *after);
    if (!value) return std::unexpected(FileError{ErrorKind::Decode, "the sizes differ"});
    return *value;
}

} // namespace crunchwell
