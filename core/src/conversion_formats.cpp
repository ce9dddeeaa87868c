/*
 * Adapts the codecs to one decoder and one encoder signature per image kind, with RGBA pixels in
 * between. The decoders that can meet several frames or pages test for them first, because a
 * conversion keeps a single image, and then decode. Encoders check the dimensions or the buffer
 * where the codec needs it, then hand over the pixels. Decoders fail with a FileError that carries
 * a kind, encoders with a plain message. Nothing is kept between calls.
 */
#include "conversion_formats.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "codecs/avif.h"
#include "codecs/bmp.h"
#include "codecs/gif.h"
#include "codecs/ico.h"
#include "codecs/imagequant.h"
#include "codecs/tiff.h"
#include "codecs/turbojpeg.h"
#include "codecs/webp.h"
#include "convert.h"
#include "metadata.h"
#include "pipelines/png.h"
#include "pipelines/webp.h"
#include "pngopt/format.h"

namespace crunchwell::conversion {

namespace {

// These apply when the caller asks for no quality; GIF ignores quality, so its two values apply to
// each GIF written.
constexpr int jpeg_quality = 82;
constexpr unsigned gif_colours = 256;
constexpr float gif_dither = 0.875f;
// A requested quality replaces the first value; the second, the speed, stays in force.
constexpr avif::EncodeSettings avif_settings{60, 6};
// The largest side a WebP bitstream can describe.
constexpr std::uint32_t webp_max_side = 16383;

std::string size_text(const RgbaImage& image) {
    return fmt::format("{}x{}", image.width, image.height);
}

FileError animated(ImageKind kind) {
    return FileError{ErrorKind::AnimatedConversion, std::string(kind_debug_name(kind))};
}

// A decoder's message, as conversion reports it.
Decoded decoded(std::expected<RgbaImage, std::string> image) {
    if (!image)
        return std::unexpected(
            FileError{ErrorKind::Decode, "could not decode image: " + image.error()});
    return std::move(*image);
}

// Demands an exact match, not just enough bytes: 2x3 pixels need 24, and both 23 and 25 fail.
// Empty images fail as well.
bool exact_rgba(const RgbaImage& image) {
    return image.width != 0 && image.height != 0 &&
           image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
}

std::string invalid_rgba(const RgbaImage& image) {
    return "invalid RGBA buffer (" + size_text(image) + ")";
}

// Success passes through untouched.
Encoded with_prefix(Encoded encoded, std::string_view prefix) {
    if (!encoded) return std::unexpected(std::string(prefix) + encoded.error());
    return encoded;
}

} // namespace

Decoded decode_jpeg(ByteView bytes, const Limits& limits) {
    auto pixels = turbojpeg::decode(bytes, turbojpeg::PixelFormat::Rgba, limits.decoded_bytes);
    if (!pixels) return decoded(std::unexpected(std::move(pixels.error())));
    RgbaImage image{pixels->width, pixels->height, std::move(pixels->pixels)};
    // The orientation lives in metadata that is not carried over, so it goes into the pixels.
    if (const auto orientation = read_jpeg_orientation(bytes); orientation && *orientation >= 2)
        image = apply_orientation(std::move(image), *orientation);
    return image;
}

// Conversion reads a PNG as strictly as compression does: every chunk's CRC,
// the chunk order up to IEND and the whole image data must check out, so a
// damaged file fails instead of being converted from whatever still decodes.
Decoded decode_png(ByteView bytes, const Limits& limits) {
    if (is_animated_png(bytes)) return std::unexpected(animated(ImageKind::Png));
    {
        // The block frees the parsed file and the raster before the RGBA decoding below, so both
        // sets of pixels are never held together.
        auto parsed = pngopt::parse_png(bytes);
        if (!parsed) return decoded(std::unexpected("damaged PNG: " + parsed.error()));
        auto raster = pngopt::decode_raster(*parsed, limits);
        if (!raster) return decoded(std::unexpected("damaged PNG: " + raster.error()));
    }
    return decoded(decode_png_rgba8(bytes, limits));
}

Decoded decode_gif(ByteView bytes, const Limits& limits) {
    // A file this check cannot read goes on to the decoder, which reports it.
    if (const auto multiple = gif::gif_has_multiple_frames(bytes, limits); multiple && *multiple)
        return std::unexpected(animated(ImageKind::Gif));
    return decoded(gif::decode_gif_first_frame_rgba(bytes, limits));
}

Decoded decode_webp(ByteView bytes, const Limits& limits) {
    // Must come before decoding, which refuses an animation with the same message as a damaged
    // file; the caller needs AnimatedConversion to tell them apart.
    if (webp_kind(bytes) == WebpKind::Animated) return std::unexpected(animated(ImageKind::WebP));
    auto image = webp_decode_rgba(bytes, limits);
    // libwebp's own messages are final.
    if (!image) return std::unexpected(FileError{ErrorKind::Decode, std::move(image.error())});
    return std::move(*image);
}

Decoded decode_tiff(ByteView bytes, const Limits& limits) {
    // A conversion writes one image; the other pages would be lost.
    if (tiff_is_multi_page(bytes, limits))
        return std::unexpected(FileError{
            ErrorKind::Decode,
            fmt::format("multi-page TIFF ({} pages) cannot be converted: the result would keep "
                        "only the first page",
                        tiff_page_count(bytes, limits))});
    return decoded(tiff_decode_rgba(bytes, limits));
}

Decoded decode_bmp(ByteView bytes, const Limits& limits) {
    return decoded(bmp_decode(bytes, limits));
}

Decoded decode_ico(ByteView bytes, const Limits& limits) {
    return decoded(ico_decode_rgba(bytes, limits));
}

Encoded encode_jpeg(const RgbaImage& image, std::optional<std::uint8_t> quality, const Limits&) {
    // JPEG has no alpha, so transparency is blended into white. A pixel buffer that is too short
    // for the dimensions is caught by encode_rgb.
    const Bytes rgb = flatten_on_white(image.pixels);
    return turbojpeg::encode_rgb(rgb, image.width, image.height,
                                 quality ? int{*quality} : jpeg_quality);
}

Encoded encode_png(const RgbaImage& image, std::optional<std::uint8_t>, const Limits& limits) {
    return encode_optimized_png(image, limits);
}

Encoded encode_gif(const RgbaImage& image, std::optional<std::uint8_t>, const Limits&) {
    // GIF stores each side in 16 bits.
    if (image.width < 1 || image.width > 65535 || image.height < 1 || image.height > 65535)
        return std::unexpected("image size " + size_text(image) + " not valid for GIF");
    const Bytes rgb = flatten_on_white(image.pixels);
    // Flattening gives three bytes for every four it was given, so an RGBA buffer that was too
    // short shows up here, before the quantizer reads it.
    if (rgb.size() < std::uint64_t{image.width} * image.height * 3)
        return std::unexpected(std::string("invalid RGB buffer for GIF"));
    // A GIF palette holds at most 256 colours, so the image is reduced to a palette plus one index
    // per pixel.
    auto quantized =
        imagequant::quantize_rgb(rgb, image.width, image.height, gif_colours, gif_dither);
    if (!quantized) return std::unexpected("GIF quantize: " + quantized.error());
    return gif::encode_indexed_gif(image.width, image.height, quantized->palette,
                                   quantized->indices);
}

Encoded encode_webp(const RgbaImage& image, std::optional<std::uint8_t> quality, const Limits&) {
    // Checked up front so that the message names the limit instead of an encoder error code.
    if (image.width > webp_max_side || image.height > webp_max_side)
        return std::unexpected(fmt::format(
            "WebP encoding failed: image size {} exceeds the format's limit of {} pixels a side",
            size_text(image), webp_max_side));
    Encoded encoded;
    // Asking for a quality switches from lossless to lossy. The test is on presence, so a
    // requested quality of 0 is still lossy.
    if (quality) {
        if (!exact_rgba(image))
            return std::unexpected("invalid RGBA buffer for WebP (" + size_text(image) + ")");
        // The flag is true even for opaque images because it tells the encoder that the buffer has
        // four channels.
        WebpPixels pixels{image.width, image.height, true, image.pixels};
        WebpEncodeSettings settings;
        // Everything not set here keeps the struct's defaults, such as method 6 and alpha quality
        // 100.
        settings.lossless = false;
        settings.quality = static_cast<float>(*quality);
        encoded = webp_encode(pixels, settings);
    } else {
        encoded = webp_encode_rgba_lossless(image);
    }
    return with_prefix(std::move(encoded), "WebP encoding failed: ");
}

Encoded encode_avif(const RgbaImage& image, std::optional<std::uint8_t> quality, const Limits&) {
    if (!exact_rgba(image))
        return std::unexpected("invalid RGBA buffer for AVIF (" + size_text(image) + ")");
    if (quality)
        return avif::encode_rgba(image, avif::EncodeSettings{*quality, avif_settings.speed});
    return avif::encode_rgba(image, avif_settings);
}

Encoded encode_tiff(const RgbaImage& image, std::optional<std::uint8_t>, const Limits&) {
    if (!exact_rgba(image)) return std::unexpected(invalid_rgba(image));
    return with_prefix(tiff_encode_rgba(image), "TIFF encode failed: ");
}

Encoded encode_bmp(const RgbaImage& image, std::optional<std::uint8_t>, const Limits&) {
    if (!exact_rgba(image)) return std::unexpected(invalid_rgba(image));
    return with_prefix(bmp_encode(image), "BMP encode failed: ");
}

Encoded encode_ico(const RgbaImage& image, std::optional<std::uint8_t>, const Limits&) {
    // An ICO entry stores each side in one byte, with 0 standing for 256, so 256 is the largest
    // side.
    if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256)
        return std::unexpected("ICO supports images up to 256x256 only (got " + size_text(image) +
                               ")");
    if (!exact_rgba(image)) return std::unexpected(invalid_rgba(image));
    return with_prefix(ico_encode_rgba(image), "ICO encode failed: ");
}

} // namespace crunchwell::conversion
