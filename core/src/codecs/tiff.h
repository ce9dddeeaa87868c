// TIFF decoding and encoding over memory buffers (libtiff, never a temporary file).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"

namespace crunchwell {

enum class TiffLayout : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba };

// One decoded image in its native sample layout: interleaved samples, rows top
// to bottom, 16- and 32-bit samples in host byte order.
struct TiffImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TiffLayout layout = TiffLayout::Gray;
    std::uint16_t bits = 8;  // 8, 16, or 32 for floating point
    bool floating = false;   // IEEE floating-point samples
    bool associated = false; // the alpha sample is premultiplied
    // Orientation tag (1..8) the samples are stored in; readers that honour it
    // turn the image, so a rewrite must keep it to look the same.
    std::uint16_t orientation = 1;
    Bytes samples;

    std::uint16_t channels() const;
};

enum class TiffCompression : std::uint8_t {
    // Uncompressed, no predictor.
    None,
    // DEFLATE at level 9 with horizontal differencing (predictor 2).
    Deflate,
};

// True when the file opens and its first directory links to another image.
bool tiff_is_multi_page(ByteView data, const Limits& limits = default_limits);
// Bits per sample of the first image, read from its directory only; 0 when
// the file does not open.
std::uint16_t tiff_bits_per_sample(ByteView data, const Limits& limits = default_limits);
// The number of images the file's directory chain links, 0 when it does not open.
std::uint64_t tiff_page_count(ByteView data, const Limits& limits = default_limits);

// Decodes the first image. Palette and bilevel images become 8-bit RGB or grey;
// colour spaces other than grey and RGB go through libtiff's RGBA reader.
// Failures carry libtiff's own description. No buffer passes
// limits.decoded_bytes.
std::expected<TiffImage, std::string> tiff_decode(ByteView data,
                                                  const Limits& limits = default_limits);
// The first image as 8-bit RGBA, turned the way its Orientation tag shows it.
std::expected<RgbaImage, std::string> tiff_decode_rgba(ByteView data,
                                                       const Limits& limits = default_limits);

// Writes a one-image little-endian TIFF. 8- or 16-bit grey, RGB or RGBA only;
// RGBA carries ExtraSamples so readers keep the alpha.
std::expected<Bytes, std::string> tiff_encode(const TiffImage& image, TiffCompression compression);
// Uncompressed 8-bit RGBA TIFF, as conversion writes it.
std::expected<Bytes, std::string> tiff_encode_rgba(const RgbaImage& image);

} // namespace crunchwell
