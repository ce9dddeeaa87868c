/*
 * Reads, decodes, encodes and losslessly transforms JPEG data through the TurboJPEG C API. Each
 * public call makes its own handle, so calls share no state. decode and transform work from the
 * outside in: the header first, then a size limit, then too_little_scan_data, and only then the
 * library call that does the heavy work. encode_rgb checks its arguments instead, because the
 * library sees only a bare pointer and dimensions. Library errors are turned into strings with a
 * prefix chosen by the caller of the helper.
 */
#include "turbojpeg.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <turbojpeg.h>

namespace crunchwell::turbojpeg {
namespace {

// unique_ptr skips the deleter for null, so a handle that could not be made needs no special case.
struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// Output buffers are allocated by the library itself, so they must go back through tjFree rather
// than delete.
struct BufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using Buffer = std::unique_ptr<unsigned char, BufferDeleter>;

// Copies the text, so the message outlives the handle it came from. Callers pass null when no
// handle could be made.
std::string error_of(tjhandle handle) {
    return std::string("TurboJPEG error: ") + tjGetErrorStr2(handle);
}

// A rough upper bound on the coefficient memory a transform of this image holds,
// in bytes: 128 bytes per 8x8 block of each component.
std::uint64_t coefficient_estimate(const Header& h) {
    std::uint64_t halves = 6; // half-bytes-per-pixel units: 4:4:4 has three full planes
    switch (h.subsampling) {
    case TJSAMP_GRAY:
        halves = 2;
        break;
    case TJSAMP_422:
    case TJSAMP_440:
        halves = 4;
        break;
    case TJSAMP_420:
    case TJSAMP_411:
        halves = 3;
        break;
    default:
        break;
    }
    // The fourth component is counted as one more plane at full resolution.
    if (h.colorspace == TJCS_CMYK || h.colorspace == TJCS_YCCK) halves += 2;
    // The factor works as bytes per pixel, since 128 bytes for 64 samples is 2 bytes a sample.
    // 4:2:0 has 1.5 samples per pixel, hence 3: a 4000x3000 image gives 36,000,000 bytes. The
    // product is taken in 64 bits.
    return std::uint64_t{h.width} * h.height * halves;
}

// Works on the caller's handle, so transform can go on with the same one. All four values are
// range-checked here, before the size is cast to unsigned, where a negative number would become
// huge.
std::expected<Header, std::string> header_with(tjhandle handle, ByteView jpeg) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                            &height, &subsampling, &colorspace) != 0)
        return std::unexpected(error_of(handle));
    if (subsampling < 0 || subsampling >= TJ_NUMSAMP)
        return std::unexpected(
            fmt::format("TurboJPEG returned unknown subsampling option: {}", subsampling));
    if (colorspace < 0 || colorspace >= TJ_NUMCS)
        return std::unexpected(
            fmt::format("TurboJPEG returned unknown colorspace: {}", colorspace));
    if (width <= 0 || height <= 0)
        return std::unexpected(std::string("TurboJPEG error: empty image"));
    return Header{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  subsampling, colorspace};
}

// The size is passed on as unsigned long, which has only 32 bits on Windows; a larger file would
// be cut short by the cast.
bool fits_library(ByteView jpeg) {
    return jpeg.size() <= 0xFFFFFFFFu;
}

} // namespace

// Every doubtful case returns nullopt and leaves the verdict to the library; only a frame header
// that was read in full can lead to a refusal.
std::optional<std::string> too_little_scan_data(ByteView jpeg) {
    // Walk the segments up to the frame header.
    std::size_t at = 2;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    // Four bytes are the marker and its length field, so the reads below stay inside the data.
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = jpeg[at + 1];
        // A marker may be preceded by extra 0xFF fill bytes; they are stepped over one at a time.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // The length counts its own two bytes but not the marker, so a segment ends at at + 2 +
        // length. Refusing values below 2 and ends past the data keeps the walk in bounds.
        const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) return std::nullopt;
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning).
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) {
            if (marker == 0xDA) return std::nullopt; // a scan before any frame
            at += 2 + length;
            continue;
        }
        // Arithmetic coding can spend less than a bit per block; lossless
        // frames have no blocks.
        const bool arithmetic = marker >= 0xC9;
        // Among the frame markers, the low two bits are both set in C3, C7, CB and CF, the
        // lossless ones.
        const bool lossless = (marker & 0x03) == 0x03;
        if (arithmetic || lossless || length < 8) return std::nullopt;
        // f starts after the length, at the sample precision: height is at 1, width at 3, the
        // component count at 5, and component c has its sampling byte at 7 + 3c. A length of at
        // least 8 covers the reads up to f[5].
        const std::uint8_t* f = &jpeg[at + 4];
        // A height of 0, which JPEG allows when it is given later, makes the block count 0, so the
        // file is not refused.
        const std::uint64_t height = std::uint64_t{f[1]} << 8 | f[2];
        const std::uint64_t width = std::uint64_t{f[3]} << 8 | f[4];
        const std::size_t count = f[5];
        // Each component adds three bytes to the fixed 8, so this also bounds the sampling bytes
        // read in both loops.
        if (count == 0 || length < 8 + 3 * count) return std::nullopt;
        std::uint64_t h_max = 1, v_max = 1;
        for (std::size_t c = 0; c < count; ++c) {
            h_max = std::max<std::uint64_t>(h_max, f[7 + 3 * c] >> 4);
            v_max = std::max<std::uint64_t>(v_max, f[7 + 3 * c] & 0x0F);
        }
        std::uint64_t fewest = UINT64_MAX;
        for (std::size_t c = 0; c < count; ++c) {
            // A sampling factor of 0 is counted as 1, as it is in the maxima above.
            const std::uint64_t h = std::max(1, f[7 + 3 * c] >> 4);
            const std::uint64_t v = std::max(1, f[7 + 3 * c] & 0x0F);
            // Rounds up twice, first to samples and then to blocks: width 17 with h 1 of h_max 2
            // gives 9 samples and so 2 columns.
            const std::uint64_t cols = ((width * h + h_max - 1) / h_max + 7) / 8;
            const std::uint64_t rows = ((height * v + v_max - 1) / v_max + 7) / 8;
            fewest = std::min(fewest, cols * rows);
        }
        // An 8000x8000 4:2:0 image has 500x500 chroma blocks, so it needs 31,250 bytes. The whole
        // file is counted, headers included, and the division rounds down, so both lean towards
        // accepting.
        if (fewest / 8 > jpeg.size())
            return fmt::format("JPEG data is truncated: a {}×{} image needs more than {} bytes",
                               width, height, fewest / 8);
        return std::nullopt;
    }
    return std::nullopt;
}

std::expected<Header, std::string> read_header(ByteView jpeg) {
    Handle handle(tjInitDecompress());
    if (!handle) return std::unexpected("turbojpeg header failed: " + error_of(nullptr));
    if (!fits_library(jpeg))
        return std::unexpected(
            std::string("turbojpeg header failed: TurboJPEG error: file too large"));
    auto header = header_with(handle.get(), jpeg);
    if (!header) return std::unexpected("turbojpeg header failed: " + header.error());
    return header;
}

std::expected<Decoded, std::string> decode(ByteView jpeg, PixelFormat format, std::uint64_t limit) {
    auto header = read_header(jpeg);
    if (!header) return std::unexpected(header.error());
    const std::uint64_t channels = format == PixelFormat::Rgb ? 3 : 4;
    // 64-bit arithmetic matters here: 50000x50000 at 4 channels is 10,000,000,000 bytes, which
    // would wrap in 32 bits and slip under the limit.
    const std::uint64_t size = std::uint64_t{header->width} * header->height * channels;
    if (size > limit)
        return std::unexpected(
            fmt::format("JPEG too large to decode: {}×{} needs {} MiB, limit is {} MiB",
                        header->width, header->height, size >> 20, limit >> 20));
    // Must come before the resize below, which takes memory for the declared size.
    if (auto shortfall = too_little_scan_data(jpeg)) return std::unexpected(*shortfall);

    Handle handle(tjInitDecompress());
    if (!handle) return std::unexpected("turbojpeg decode failed: " + error_of(nullptr));
    Decoded out;
    out.width = header->width;
    out.height = header->height;
    out.format = format;
    out.pixels.resize(static_cast<std::size_t>(size));
    const int pixel_format = format == PixelFormat::Rgb ? TJPF_RGB : TJPF_RGBA;
    // Damaged data fails at the first warning: a guessed picture is not the file's.
    if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      out.pixels.data(), static_cast<int>(header->width),
                      static_cast<int>(header->width * channels), static_cast<int>(header->height),
                      pixel_format, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return std::unexpected("turbojpeg decode failed: " + error_of(handle.get()));
    return out;
}

std::expected<Bytes, std::string> encode_rgb(ByteView rgb, std::uint32_t width,
                                             std::uint32_t height, int quality,
                                             ChromaSubsampling subsampling) {
    Handle handle(tjInitCompress());
    if (!handle) return std::unexpected("turbojpeg init: " + error_of(nullptr));
    if (quality < 1 || quality > 100)
        return std::unexpected(fmt::format(
            "turbojpeg quality: TurboJPEG error: quality must be between 1 and 100, got {}",
            quality));
    // The subsampling is passed with the pixels below; TurboJPEG 2 has no separate setting step.
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return std::unexpected(fmt::format(
            "turbojpeg failed: TurboJPEG error: invalid image size {}x{}", width, height));
    // The library is not told the buffer's length and would read past a short one. A longer buffer
    // passes, and its tail is ignored.
    if (rgb.size() < std::uint64_t{width} * height * 3)
        return std::unexpected(fmt::format(
            "turbojpeg failed: TurboJPEG error: RGB buffer too small for {}x{}", width, height));

    // Starts at 4:2:0, which is why the S420 case below only breaks.
    int samp = TJSAMP_420;
    switch (subsampling) {
    case ChromaSubsampling::S444:
        samp = TJSAMP_444;
        break;
    case ChromaSubsampling::S422:
        samp = TJSAMP_422;
        break;
    case ChromaSubsampling::Gray:
        samp = TJSAMP_GRAY;
        break;
    case ChromaSubsampling::S420:
        break;
    }
    // A null pointer asks the library to allocate the output and report its size.
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(handle.get(), rgb.data(), static_cast<int>(width), static_cast<int>(width * 3),
                    static_cast<int>(height), TJPF_RGB, &raw, &size, samp, quality, 0);
    // Takes ownership before the status is tested, so a buffer left by a failed call is released
    // too.
    Buffer buffer(raw);
    if (status != 0) return std::unexpected("turbojpeg failed: " + error_of(handle.get()));
    return Bytes(buffer.get(), buffer.get() + size);
}

std::expected<Bytes, std::string> transform(ByteView jpeg, Operation operation, int options,
                                            const Limits& limits) {
    Handle handle(tjInitTransform());
    if (!handle) return std::unexpected(error_of(nullptr));
    if (!fits_library(jpeg)) return std::unexpected(std::string("TurboJPEG error: file too large"));
    // The library sizes its buffers from the header alone; refuse absurd ones first.
    auto header = header_with(handle.get(), jpeg);
    if (!header) return std::unexpected(header.error());
    // The limit is on coefficients rather than pixels because a lossless transform rearranges DCT
    // blocks and never decodes to RGB.
    if (coefficient_estimate(*header) > limits.jpeg_coefficient_bytes)
        return std::unexpected(fmt::format("TurboJPEG error: {}×{} is too large to transform",
                                           header->width, header->height));
    if (auto shortfall = too_little_scan_data(jpeg)) return std::unexpected(*shortfall);

    // Zeroing leaves the crop region and the custom filter unset, so only op and options steer the
    // transform.
    tjtransform xform{};
    switch (operation) {
    case Operation::None:
        xform.op = TJXOP_NONE;
        break;
    case Operation::HorizontalFlip:
        xform.op = TJXOP_HFLIP;
        break;
    case Operation::VerticalFlip:
        xform.op = TJXOP_VFLIP;
        break;
    case Operation::Transpose:
        xform.op = TJXOP_TRANSPOSE;
        break;
    case Operation::Transverse:
        xform.op = TJXOP_TRANSVERSE;
        break;
    case Operation::Rotate90:
        xform.op = TJXOP_ROT90;
        break;
    case Operation::Rotate180:
        xform.op = TJXOP_ROT180;
        break;
    case Operation::Rotate270:
        xform.op = TJXOP_ROT270;
        break;
    }
    xform.options = options;

    unsigned char* raw = nullptr;
    unsigned long size = 0;
    // The count of 1 makes raw, size and xform arrays of one element each.
    const int status =
        tjTransform(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), 1, &raw,
                    &size, &xform, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS);
    Buffer buffer(raw);
    if (status != 0) return std::unexpected(error_of(handle.get()));
    return Bytes(buffer.get(), buffer.get() + size);
}

} // namespace crunchwell::turbojpeg
