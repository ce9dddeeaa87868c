// zlib streams through libdeflate, with owners for its compressor objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "crunchwell/records.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace crunchwell::pngopt {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const noexcept;
};
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const noexcept;
};

// One compressor at a fixed level; not shareable between threads.
class Deflater {
  public:
    explicit Deflater(int level);
    bool valid() const { return handle_ != nullptr; }
    // zlib stream of data, or an empty buffer when the compressor is unusable.
    Bytes zlib(ByteView data);
    // Size of the raw DEFLATE stream only, for comparing trials.
    std::size_t deflate_size(ByteView data);

  private:
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> handle_;
    Bytes scratch_;
};

// Inflates a zlib stream that must produce exactly expected_size bytes.
std::expected<Bytes, std::string> inflate_exact(ByteView zlib, std::size_t expected_size);
// Inflates a zlib stream of unknown length that may produce at most max_size bytes.
std::expected<Bytes, std::string> inflate_bounded(ByteView zlib, std::size_t max_size);

std::uint32_t crc32(ByteView data, std::uint32_t crc = 0);

} // namespace crunchwell::pngopt
