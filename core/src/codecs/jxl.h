// libjxl behind owners: lossless JPEG recompression with reconstruction data
// and its way back, encoding of 8- and 16-bit pixels (lossless or at a
// distance, stills and animations), decoding and a header probe. Its worker
// threads are the batch's own: every parallel step runs as TBB tasks in the
// current arena, so --threads bounds it like every other pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::jxl {

// One frame as interleaved samples: `channels` per pixel, one byte each at
// 8 bits, one native-endian std::uint16_t each at 16 bits.
struct Frame {
    Bytes samples;
    std::uint32_t duration = 0; // in ticks of the animation
};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 4; // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    std::uint32_t bits = 8;     // 8 or 16
    Bytes icc;                  // none: sRGB
    bool animated = false;
    std::uint32_t ticks_per_second = 100;
    std::uint32_t loops = 0; // 0: for ever
    std::uint32_t orientation = 1;
    std::vector<Frame> frames;
    Bytes exif; // an Exif box: a 4-byte offset, then the TIFF block; none: no box

    bool has_alpha() const { return channels == 2 || channels == 4; }
    std::uint64_t frame_bytes() const {
        return std::uint64_t{width} * height * channels * (bits > 8 ? 2 : 1);
    }
};

struct EncodeSettings {
    int effort = 7;
    // Butteraugli distance; 0 is mathematically lossless.
    float distance = 0;
};

// What a file's header says.
struct Info {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits = 8;
    std::uint32_t color_channels = 3;
    bool alpha = false;
    bool animated = false;
    // Lossless files keep their samples as they are; lossy ones use XYB.
    bool original_profile = false;
    // A recompressed JPEG whose original bytes can be rebuilt.
    bool jpeg_reconstruction = false;
};

// Reads the basic header only. Fails for a file that is not JPEG XL or whose
// header is cut short.
std::expected<Info, std::string> read_info(ByteView jxl);

// A JPEG recompressed without decoding it to pixels, with what is needed to
// rebuild it byte for byte. Fails for a JPEG libjxl cannot represent
// (arithmetic coding, unusual sampling and the like).
std::expected<Bytes, std::string> recompress_jpeg(ByteView jpeg, int effort);

// The JPEG a recompressed file was made from, within limits.decoded_bytes.
// Fails for a file without reconstruction data.
std::expected<Bytes, std::string> reconstruct_jpeg(ByteView jxl,
                                                   const Limits& limits = default_limits);

// Fails with a message starting with unusable_profile when libjxl cannot
// read the image's ICC profile.
inline constexpr std::string_view unusable_profile = "the colour profile is not usable";
std::expected<Bytes, std::string> encode(const Image& image, const EncodeSettings& settings);

struct DecodeOptions {
    // Every frame (as shown, each on the whole canvas) or only the first.
    bool all_frames = false;
    // The samples as stored, not turned by the header's orientation.
    bool keep_orientation = false;
    // Samples as 8 bits whatever the file stores.
    bool force_8bit = false;
    // Always RGBA (grey is spread, a missing alpha is opaque).
    bool force_rgba = false;
};

// Decodes within limits: the frames together may take at most
// limits.decoded_bytes as 8-bit RGBA, checked before each is allocated.
std::expected<Image, std::string> decode(ByteView jxl, const DecodeOptions& options,
                                         const Limits& limits = default_limits);

// The --convert-quality scale (1 to 100) as a distance: 100 is lossless;
// from 99 down to 30, 0.1 + (100 - Q) * 0.09 (90 is 1.0, visually lossless);
// below 30, 6.4 + 2.5^((30 - Q) / 5) / 6.25, at most 25.
float distance_for_quality(std::uint8_t quality);

} // namespace crunchwell::jxl
