#include "convert.h"

#include <string>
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
#include "metadata.h"
#include "output.h"
#include "pipelines/png.h"
#include "pipelines/webp.h"
#include "pngopt/format.h"

namespace crunchwell {

namespace fs = std::filesystem;

namespace {

using Encoded = std::expected<Bytes, std::string>;
using Decoded = std::expected<RgbaImage, std::string>;

constexpr int jpeg_quality = 82;
constexpr unsigned gif_colours = 256;
constexpr float gif_dither = 0.875f;
constexpr avif::EncodeSettings avif_settings{60, 6};
// Numbered names tried for a kept-both conversion before giving up.
constexpr std::uint64_t max_numbered_names = 100000;
// The largest side a WebP bitstream can describe.
constexpr std::uint32_t webp_max_side = 16383;

struct Target {
    ImageKind kind;
    std::string_view label;
    std::string_view extension;
};

constexpr Target targets[] = {
    {ImageKind::Jpeg, "convert:jpeg", "jpg"},  {ImageKind::Png, "convert:png", "png"},
    {ImageKind::Gif, "convert:gif", "gif"},    {ImageKind::WebP, "convert:webp", "webp"},
    {ImageKind::Avif, "convert:avif", "avif"}, {ImageKind::Tiff, "convert:tiff", "tiff"},
    {ImageKind::Bmp, "convert:bmp", "bmp"},    {ImageKind::Ico, "convert:ico", "ico"},
};

const Target* find_target(ImageKind kind) {
    for (const Target& t : targets) {
        if (t.kind == kind) return &t;
    }
    return nullptr;
}

std::string size_text(const RgbaImage& image) {
    return fmt::format("{}x{}", image.width, image.height);
}

bool animated(ByteView bytes, ImageKind source, const Limits& limits) {
    switch (source) {
    case ImageKind::WebP:
        return webp_kind(bytes) == WebpKind::Animated;
    case ImageKind::Png:
        return is_animated_png(bytes);
    case ImageKind::Gif: {
        // A file this check cannot read goes on to the decoder, which reports it.
        const auto multiple = gif::gif_has_multiple_frames(bytes, limits);
        return multiple && *multiple;
    }
    default:
        return false;
    }
}

Decoded decode_jpeg_upright(ByteView bytes, const Limits& limits) {
    auto decoded = turbojpeg::decode(bytes, turbojpeg::PixelFormat::Rgba, limits.decoded_bytes);
    if (!decoded) return std::unexpected(decoded.error());
    RgbaImage image{decoded->width, decoded->height, std::move(decoded->pixels)};
    // The orientation lives in metadata that is not carried over, so it goes into the pixels.
    if (const auto orientation = read_jpeg_orientation(bytes); orientation && *orientation >= 2)
        image = apply_orientation(std::move(image), *orientation);
    return image;
}

// Conversion reads a PNG as strictly as compression does: every chunk's CRC,
// the chunk order up to IEND and the whole image data must check out, so a
// damaged file fails instead of being converted from whatever still decodes.
Decoded decode_png_strict(ByteView bytes, const Limits& limits) {
    {
        auto parsed = pngopt::parse_png(bytes);
        if (!parsed) return std::unexpected("damaged PNG: " + parsed.error());
        auto raster = pngopt::decode_raster(*parsed, limits);
        if (!raster) return std::unexpected("damaged PNG: " + raster.error());
    }
    return decode_png_rgba8(bytes, limits);
}

Decoded decode(ByteView bytes, ImageKind source, const Limits& limits) {
    Decoded image = std::unexpected(std::string());
    switch (source) {
    case ImageKind::WebP:
        // libwebp's own messages are final.
        return webp_decode_rgba(bytes, limits);
    case ImageKind::Jpeg:
        image = decode_jpeg_upright(bytes, limits);
        break;
    case ImageKind::Png:
        image = decode_png_strict(bytes, limits);
        break;
    case ImageKind::Gif:
        image = gif::decode_gif_first_frame_rgba(bytes, limits);
        break;
    case ImageKind::Tiff:
        image = tiff_decode_rgba(bytes, limits);
        break;
    case ImageKind::Bmp:
        image = bmp_decode(bytes, limits);
        break;
    case ImageKind::Ico:
        image = ico_decode_rgba(bytes, limits);
        break;
    default:
        return std::unexpected("conversion source not supported: " +
                               std::string(kind_debug_name(source)));
    }
    if (!image) return std::unexpected("could not decode image: " + image.error());
    return image;
}

Encoded encode_gif(const RgbaImage& image) {
    if (image.width < 1 || image.width > 65535 || image.height < 1 || image.height > 65535)
        return std::unexpected("image size " + size_text(image) + " not valid for GIF");
    const Bytes rgb = flatten_on_white(image.pixels);
    if (rgb.size() < std::uint64_t{image.width} * image.height * 3)
        return std::unexpected(std::string("invalid RGB buffer for GIF"));
    auto quantized =
        imagequant::quantize_rgb(rgb, image.width, image.height, gif_colours, gif_dither);
    if (!quantized) return std::unexpected("GIF quantize: " + quantized.error());
    return gif::encode_indexed_gif(image.width, image.height, quantized->palette,
                                   quantized->indices);
}

bool exact_rgba(const RgbaImage& image) {
    return image.width != 0 && image.height != 0 &&
           image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
}

Encoded encode_webp(const RgbaImage& image, std::optional<std::uint8_t> quality) {
    if (image.width > webp_max_side || image.height > webp_max_side)
        return std::unexpected(fmt::format(
            "WebP encoding failed: image size {} exceeds the format's limit of {} pixels a side",
            size_text(image), webp_max_side));
    Encoded encoded;
    if (quality) {
        if (!exact_rgba(image))
            return std::unexpected("invalid RGBA buffer for WebP (" + size_text(image) + ")");
        WebpPixels pixels{image.width, image.height, true, image.pixels};
        WebpEncodeSettings settings;
        settings.lossless = false;
        settings.quality = static_cast<float>(*quality);
        encoded = webp_encode(pixels, settings);
    } else {
        encoded = webp_encode_rgba_lossless(image);
    }
    if (!encoded) return std::unexpected("WebP encoding failed: " + encoded.error());
    return encoded;
}

Encoded with_prefix(Encoded encoded, std::string_view prefix) {
    if (!encoded) return std::unexpected(std::string(prefix) + encoded.error());
    return encoded;
}

Encoded encode(const RgbaImage& image, ImageKind target, std::optional<std::uint8_t> quality,
               const Limits& limits) {
    switch (target) {
    case ImageKind::Jpeg: {
        const Bytes rgb = flatten_on_white(image.pixels);
        return turbojpeg::encode_rgb(rgb, image.width, image.height,
                                     quality ? int{*quality} : jpeg_quality);
    }
    case ImageKind::Png:
        return encode_optimized_png(image, limits);
    case ImageKind::Gif:
        return encode_gif(image);
    case ImageKind::WebP:
        return encode_webp(image, quality);
    case ImageKind::Avif:
        if (!exact_rgba(image))
            return std::unexpected("invalid RGBA buffer for AVIF (" + size_text(image) + ")");
        if (quality)
            return avif::encode_rgba(image, avif::EncodeSettings{*quality, avif_settings.speed});
        return avif::encode_rgba(image, avif_settings);
    case ImageKind::Ico:
        if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256)
            return std::unexpected("ICO supports images up to 256x256 only (got " +
                                   size_text(image) + ")");
        if (!exact_rgba(image))
            return std::unexpected("invalid RGBA buffer (" + size_text(image) + ")");
        return with_prefix(ico_encode_rgba(image), "ICO encode failed: ");
    case ImageKind::Tiff:
        if (!exact_rgba(image))
            return std::unexpected("invalid RGBA buffer (" + size_text(image) + ")");
        return with_prefix(tiff_encode_rgba(image), "TIFF encode failed: ");
    case ImageKind::Bmp:
        if (!exact_rgba(image))
            return std::unexpected("invalid RGBA buffer (" + size_text(image) + ")");
        return with_prefix(bmp_encode(image), "BMP encode failed: ");
    default:
        return std::unexpected("conversion target not supported: " +
                               std::string(kind_debug_name(target)));
    }
}

} // namespace

Bytes flatten_on_white(ByteView rgba) {
    const std::size_t pixels = rgba.size() / 4;
    Bytes rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned a = rgba[i * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            rgb[i * 3 + c] =
                static_cast<std::uint8_t>((rgba[i * 4 + c] * a + 255 * (255 - a) + 127) / 255);
        }
    }
    return rgb;
}

std::optional<std::string_view> converted_extension(ImageKind target) {
    const Target* t = find_target(target);
    if (!t) return std::nullopt;
    return t->extension;
}

namespace {

// The converted name with `number` after the stem ("photo1.webp"); no number
// when it is zero.
fs::path numbered_converted_path(const fs::path& source, ImageKind target, std::uint64_t number) {
    const auto extension = converted_extension(target);
    if (!extension) return source;
    const std::string name = source.filename().native();
    const std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (number != 0) stem += std::to_string(number);
    fs::path out = source;
    out.replace_filename(stem + "." + std::string(*extension));
    return out;
}

} // namespace

fs::path converted_path(const fs::path& source, ImageKind target) {
    return numbered_converted_path(source, target, 0);
}

FileOutcome convert_file(const fs::path& path, ByteView bytes, ImageKind source, ImageKind target,
                         const std::optional<SourceTimes>& times, CollisionPolicy collision,
                         const std::optional<FileIdentity>& read_as, const ConvertOptions& convert,
                         const Limits& limits) {
    const std::uint64_t n = bytes.size();
    const auto fail = [&](ErrorKind kind, std::string detail = {}) {
        return FileOutcome::failure(path, source, FileError{kind, std::move(detail)}, n);
    };

    if (animated(bytes, source, limits)) {
        return fail(ErrorKind::AnimatedConversion, std::string(kind_debug_name(source)));
    }
    auto image = decode(bytes, source, limits);
    if (!image) return fail(ErrorKind::Decode, std::move(image.error()));

    auto encoded = encode(*image, target, convert.quality, limits);
    // Release the pixels before writing: only the encoded file is needed now.
    *image = RgbaImage{};
    if (!encoded) return fail(ErrorKind::Encode, std::move(encoded.error()));
    // encode refuses every kind that is not in the targets table.
    const Target& planned = *find_target(target);

    const fs::path output = converted_path(path, target);
    if (same_file(path, output)) return fail(ErrorKind::OverwritesSource);
    if (read_as) {
        if (const BeforeWriteHook hook = current_before_write_hook()) hook(path);
        // The result of a file that is gone would be reported as its conversion.
        if (!identity_of(path, true)) return fail(ErrorKind::SourceRemoved);
    }
    std::string label(planned.label);
    if (convert.quality) label += " (quality " + std::to_string(*convert.quality) + ")";
    fs::path written_to = output;
    if (convert.dry_run) {
        // The name a kept-both result would take, found the same way.
        for (std::uint64_t number = 1;
             collision == CollisionPolicy::KeepBoth && number <= max_numbered_names &&
             identity_of(written_to, false);
             ++number) {
            written_to = numbered_converted_path(path, target, number);
        }
        FileOutcome outcome = FileOutcome::written(path, source, OutcomeStatus::Converted,
                                                   std::move(label), n, encoded->size());
        outcome.output_path = std::move(written_to);
        return outcome;
    }
    WriteOptions options;
    options.times = times;
    options.permissions = file_permissions(path);
    if (collision == CollisionPolicy::KeepBoth) {
        // An existing file of that name is someone else's: the result takes the
        // first free numbered name, and never replaces one taken meanwhile.
        options.no_replace = true;
        for (std::uint64_t number = 0;; ++number) {
            const fs::path candidate = numbered_converted_path(path, target, number);
            auto written = write_file_safely(candidate, *encoded, options);
            if (written) {
                written_to = candidate;
                break;
            }
            if (number < max_numbered_names && identity_of(candidate, false)) continue;
            return fail(ErrorKind::Write, std::move(written.error().message));
        }
    } else if (auto written = write_file_safely(output, *encoded, options); !written) {
        return fail(ErrorKind::Write, std::move(written.error().message));
    }
    FileOutcome outcome = FileOutcome::written(path, source, OutcomeStatus::Converted,
                                               std::move(label), n, encoded->size());
    outcome.output_path = std::move(written_to);
    return outcome;
}

} // namespace crunchwell
