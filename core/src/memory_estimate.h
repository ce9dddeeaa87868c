// How much memory working on one file takes at its peak, judged from its
// declared image size before anything is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// The image size a file's header declares, as far as working memory depends
// on it. For an animation, `pixels` counts every frame.
struct DeclaredImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t pixels = 0; // all frames together
    std::uint32_t frames = 1;
    std::uint32_t bits_per_pixel = 32; // as stored, before any expansion to RGBA
    std::uint32_t bits_per_sample = 8;
};

// None when the header cannot be read (the decoder then fails on its own,
// before it allocates anything large). Reads only the header; never reads
// outside the buffer.
std::optional<DeclaredImage> declared_image(ByteView bytes, ImageKind kind);

// Estimated peak memory, in bytes, of compressing (or converting) a file of
// this kind with these settings, its own bytes included. An upper estimate:
// figures per format were measured on the largest buffers each step holds.
// Files the decoders refuse from their header under these limits are judged
// at their own size only. A file estimated above limits.file_working_bytes is
// refused before any of it is allocated.
std::uint64_t estimate_working_bytes(ByteView bytes, ImageKind kind,
                                     const CompressSettings& settings,
                                     const Limits& limits = default_limits);

// "1.3 GiB", "512 MiB", "12 KiB": rounded up so that a limit never reads as
// larger than what it refused.
std::string memory_text(std::uint64_t bytes);

} // namespace crunchwell
