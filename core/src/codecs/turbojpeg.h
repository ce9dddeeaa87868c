// TurboJPEG in memory: header, lossless transforms, decode and 4:2:0 encode.
// Every handle and library buffer is released inside the call that made it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"

namespace crunchwell::turbojpeg {

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int subsampling = 0; // TJSAMP_*
    int colorspace = 0;  // TJCS_*
};

// "JPEG data is truncated: …" when a Huffman-coded file is too short to hold
// even one bit per 8x8 block of its smallest component, which any complete scan
// needs; such a file can only fail, so it is refused before memory for its
// declared size is taken. None otherwise (arithmetic coding is not judged).
std::optional<std::string> too_little_scan_data(ByteView jpeg);

// Fails with "turbojpeg header failed: TurboJPEG error: …".
std::expected<Header, std::string> read_header(ByteView jpeg);

enum class PixelFormat : std::uint8_t { Rgb, Rgba };

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgb;
    Bytes pixels; // rows top to bottom, 3 or 4 bytes per pixel, no padding
};

// Decodes to 8-bit RGB or RGBA (alpha 255). The buffer size is checked against
// limit from the header before anything is allocated. Damaged data fails.
std::expected<Decoded, std::string> decode(ByteView jpeg, PixelFormat format,
                                           std::uint64_t limit = default_limits.decoded_bytes);

// Baseline encode of RGB pixels (pitch width * 3) at quality 1..100, 4:2:0
// unless told otherwise; the messages name the failing step ("turbojpeg
// quality: …", "turbojpeg failed: …").
std::expected<Bytes, std::string> encode_rgb(ByteView rgb, std::uint32_t width,
                                             std::uint32_t height, int quality,
                                             ChromaSubsampling subsampling = ChromaSubsampling::S420);

enum class Operation : std::uint8_t {
    None,
    HorizontalFlip,
    VerticalFlip,
    Transpose,
    Transverse,
    Rotate90,
    Rotate180,
    Rotate270
};

// One lossless transform with TJXOPT_* options; the error is "TurboJPEG error: …".
// An image whose coefficients would pass limits.jpeg_coefficient_bytes is
// refused from its header.
std::expected<Bytes, std::string> transform(ByteView jpeg, Operation operation, int options,
                                            const Limits& limits = default_limits);

} // namespace crunchwell::turbojpeg
