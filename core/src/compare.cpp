#include "crunchwell/compare.h"

#include "crunchwell/format.h"
#include "crunchwell/handlers.h"
#include "perceptual/distance.h"

namespace crunchwell {

namespace {

std::expected<RgbaImage, std::string> decoded(ByteView bytes, const Limits& limits) {
    const ImageKind kind = detect_kind(bytes);
    const FormatHandler* handler = handler_for(kind);
    if (!handler || !handler->decode)
        return std::unexpected("cannot decode " + std::string(kind_debug_name(kind)) + " images");
    auto image = handler->decode(bytes, limits);
    if (!image) return std::unexpected(image.error().message());
    return std::move(*image);
}

} // namespace

std::expected<ImageDistance, std::string> compare_images(ByteView reference, ByteView candidate,
                                                         const Limits& limits) {
    auto a = decoded(reference, limits);
    if (!a) return std::unexpected("first image: " + a.error());
    auto b = decoded(candidate, limits);
    if (!b) return std::unexpected("second image: " + b.error());
    auto d = perceptual::distance(*a, *b);
    if (!d) return std::unexpected(d.error());
    return ImageDistance{d->butteraugli, d->butteraugli_max, d->psnr};
}

} // namespace crunchwell
