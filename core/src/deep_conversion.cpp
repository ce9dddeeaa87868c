#include "deep_conversion.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codecs/spng.h"
#include "codecs/tiff.h"
#include "metadata.h"
#include "pipelines/png.h"
#include "pngopt/format.h"
#include "pngopt/pngopt.h"

namespace crunchwell {

namespace {

// 16-bit RGBA, straight alpha, rows top to bottom.
struct Deep {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> samples; // width * height * 4
};

using Read = std::optional<std::expected<Deep, FileError>>;

FileError decode_error(std::string detail) {
    return FileError{ErrorKind::Decode, "could not decode image: " + std::move(detail)};
}

Read read_png(ByteView bytes, const Limits& limits) {
    // The header's bit depth; anything the usual decoder refuses is left to it.
    if (bytes.size() < 33 || bytes[24] != 16 || is_animated_png(bytes)) return std::nullopt;
    if (auto parsed = pngopt::parse_png(bytes); !parsed)
        return std::unexpected(decode_error("damaged PNG: " + parsed.error()));
    auto image = spng::decode_rgba16(bytes, limits);
    if (!image) return std::unexpected(decode_error(image.error()));
    return Deep{image->width, image->height, std::move(image->pixels)};
}

Read read_tiff(ByteView bytes, const Limits& limits) {
    if (tiff_bits_per_sample(bytes, limits) != 16 || tiff_is_multi_page(bytes, limits))
        return std::nullopt;
    auto image = tiff_decode(bytes, limits);
    if (!image || image->bits != 16 || image->floating) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    if (pixels * 8 > limits.decoded_bytes) return std::nullopt;
    const unsigned channels = image->channels();
    const bool grey = image->layout == TiffLayout::Gray || image->layout == TiffLayout::GrayAlpha;
    const bool alpha = image->layout == TiffLayout::GrayAlpha || image->layout == TiffLayout::Rgba;
    Deep out{image->width, image->height, std::vector<std::uint16_t>(pixels * 4)};
    const auto sample = [&](std::uint64_t at) {
        std::uint16_t v;
        std::memcpy(&v, image->samples.data() + at * 2, 2);
        return v;
    };
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint64_t s = i * channels;
        std::uint16_t* d = &out.samples[i * 4];
        for (unsigned c = 0; c < 3; ++c) d[c] = sample(s + (grey ? 0 : c));
        d[3] = alpha ? sample(s + channels - 1) : 65535;
        if (image->associated && d[3] != 0 && d[3] != 65535) {
            for (unsigned c = 0; c < 3; ++c)
                d[c] = static_cast<std::uint16_t>(std::min<std::uint64_t>(
                    65535, (std::uint64_t{d[c]} * 65535 + d[3] / 2) / d[3]));
        }
    }
    // The pixels leave the file without its tags: turn them the way the tag shows.
    if (image->orientation >= 2 && image->orientation <= 8) {
        Bytes raw(out.samples.size() * 2);
        std::memcpy(raw.data(), out.samples.data(), raw.size());
        raw = turn_pixels(raw, out.width, out.height, 8, image->orientation);
        std::memcpy(out.samples.data(), raw.data(), raw.size());
    }
    return out;
}

bool fits_8_bits(const Deep& image) {
    for (std::uint16_t v : image.samples)
        if (v % 257 != 0) return false;
    return true;
}

std::expected<Bytes, std::string> write_png(const Deep& image, const Limits& limits) {
    Bytes rows(image.samples.size() * 2);
    std::memcpy(rows.data(), image.samples.data(), rows.size());
    spng::EncodeRequest request;
    request.width = image.width;
    request.height = image.height;
    request.colour_type = 6;
    request.depth = 16;
    auto plain = spng::encode(request, rows, "PNG ");
    if (!plain) return plain;
    rows = Bytes();
    pngopt::Options options;
    options.limits = limits;
    options.chunks = converted_png_chunk_plan.optimizer;
    auto optimized = pngopt::optimize(*plain, options);
    if (!optimized) return std::unexpected("pngopt failed: " + optimized.error());
    return optimized;
}

// The fewest channels that hold the pixels: grey where every pixel is, no
// alpha where every pixel is opaque.
std::expected<Bytes, std::string> write_tiff(const Deep& image) {
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    bool grey = true, opaque = true;
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint16_t* p = &image.samples[i * 4];
        grey = grey && p[0] == p[1] && p[1] == p[2];
        opaque = opaque && p[3] == 65535;
    }
    // The writer takes grey, RGB or RGBA; grey with alpha goes as RGBA.
    TiffImage tiff;
    tiff.width = image.width;
    tiff.height = image.height;
    tiff.bits = 16;
    tiff.layout = !opaque ? TiffLayout::Rgba : grey ? TiffLayout::Gray : TiffLayout::Rgb;
    const unsigned channels = tiff.channels();
    tiff.samples.resize(pixels * channels * 2);
    for (std::uint64_t i = 0; i < pixels; ++i)
        std::memcpy(&tiff.samples[i * channels * 2], &image.samples[i * 4], channels * 2);
    auto encoded = tiff_encode(tiff, TiffCompression::None);
    if (!encoded) return std::unexpected("TIFF encode failed: " + encoded.error());
    return encoded;
}

} // namespace

std::optional<std::expected<Transcoded, FileError>> deep_transcode(ByteView bytes, ImageKind source,
                                                                   ImageKind target,
                                                                   const TranscodeRequest&,
                                                                   const Limits& limits) {
    if (target != ImageKind::Png && target != ImageKind::Tiff) return std::nullopt;
    Read read;
    if (source == ImageKind::Png)
        read = read_png(bytes, limits);
    else if (source == ImageKind::Tiff)
        read = read_tiff(bytes, limits);
    if (!read) return std::nullopt;
    if (!*read) return std::unexpected(std::move(read->error()));
    Deep image = std::move(**read);
    if (fits_8_bits(image)) return std::nullopt;
    auto encoded = target == ImageKind::Png ? write_png(image, limits) : write_tiff(image);
    if (!encoded) return std::unexpected(FileError{ErrorKind::Encode, std::move(encoded.error())});
    return Transcoded{std::move(*encoded),
                      target == ImageKind::Png ? "convert:png" : "convert:tiff"};
}

} // namespace crunchwell
