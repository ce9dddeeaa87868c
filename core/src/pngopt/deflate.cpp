/*
 * Compresses, inflates and checksums whole buffers through libdeflate. Failures are returned as
 * values: the compressing calls give an empty buffer or SIZE_MAX, the inflating calls an error
 * text. Inflating comes in two forms, one for a size known beforehand and one that retries with
 * larger buffers up to a bound.
 */
#include "deflate.h"

#include <algorithm>
#include <libdeflate.h>

namespace crunchwell::pngopt {

void CompressorDeleter::operator()(libdeflate_compressor* c) const noexcept {
    libdeflate_free_compressor(c);
}
void DecompressorDeleter::operator()(libdeflate_decompressor* d) const noexcept {
    libdeflate_free_decompressor(d);
}

// libdeflate gives null for a level it does not support or when memory runs out. The null is kept,
// and the methods below test for it.
Deflater::Deflater(int level) : handle_(libdeflate_alloc_compressor(level)) {}

Bytes Deflater::zlib(ByteView data) {
    if (!handle_) return {};
    // The bound is the worst case for this input size, so the stream fits and is then trimmed to
    // its real length.
    Bytes out(libdeflate_zlib_compress_bound(handle_.get(), data.size()));
    const std::size_t n =
        libdeflate_zlib_compress(handle_.get(), data.data(), data.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

std::size_t Deflater::deflate_size(ByteView data) {
    // SIZE_MAX makes a failed trial sort behind every real size.
    if (!handle_) return SIZE_MAX;
    const std::size_t bound = libdeflate_deflate_compress_bound(handle_.get(), data.size());
    // The buffer grows but does not shrink, so a series of trials on similar sizes allocates once.
    if (scratch_.size() < bound) scratch_.resize(bound);
    const std::size_t n = libdeflate_deflate_compress(handle_.get(), data.data(), data.size(),
                                                      scratch_.data(), scratch_.size());
    return n == 0 ? SIZE_MAX : n;
}

std::expected<Bytes, std::string> inflate_bounded(ByteView zlib, std::size_t max_size) {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
        libdeflate_alloc_decompressor());
    if (!d) return std::unexpected("out of memory");
    // Grows the buffer until the stream fits, up to the bound.
    std::size_t size = std::min(max_size, std::max<std::size_t>(zlib.size() * 4, 4096));
    // Each round inflates from the start again, as the call keeps no state. A 2000-byte stream
    // gets 8000 bytes, then 16000, and so on.
    for (;;) {
        Bytes out(size);
        std::size_t out_len = 0;
        const auto r = libdeflate_zlib_decompress(d.get(), zlib.data(), zlib.size(), out.data(),
                                                  out.size(), &out_len);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize(out_len);
            return out;
        }
        // Lack of space is the one failure that a larger buffer can cure.
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return std::unexpected("data is corrupt");
        if (size >= max_size) return std::unexpected("data is longer than allowed");
        // Comparing with half the bound first keeps the doubling from overflowing or passing it:
        // with a bound of 10000, 8000 is followed by 10000.
        size = size > max_size / 2 ? max_size : size * 2;
    }
}

std::expected<Bytes, std::string> inflate_exact(ByteView zlib, std::size_t expected_size) {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
        libdeflate_alloc_decompressor());
    if (!d) return std::unexpected("out of memory");
    // DEFLATE expands at most 1032 times: a stream that short cannot fill the
    // buffer, so it is refused before the buffer is allocated.
    if (expected_size / 1032 > zlib.size() + 1) return std::unexpected("image data is truncated");
    Bytes out(expected_size);
    std::size_t in_used = 0;
    std::size_t out_len = 0;
    const auto r = libdeflate_zlib_decompress_ex(d.get(), zlib.data(), zlib.size(), out.data(),
                                                 out.size(), &in_used, &out_len);
    switch (r) {
    case LIBDEFLATE_SUCCESS:
        // Because the call was given a place for the output length, a stream that ends early
        // counts as success and has to be caught here.
        if (out_len != expected_size)
            return std::unexpected("image data is truncated (" + std::to_string(out_len) + " of " +
                                   std::to_string(expected_size) + " bytes)");
        return out;
    case LIBDEFLATE_SHORT_OUTPUT:
        return std::unexpected("image data is truncated");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return std::unexpected("image data is longer than the image");
    default:
        return std::unexpected("image data is corrupt or truncated");
    }
}

std::uint32_t crc32(ByteView data, std::uint32_t crc) {
    // Passing an earlier result as crc continues that checksum over more data.
    return libdeflate_crc32(crc, data.data(), data.size());
}

} // namespace crunchwell::pngopt
