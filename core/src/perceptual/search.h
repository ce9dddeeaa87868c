// The search behind --quality auto: the lowest setting of one encoder knob
// (a quality, a palette size) whose result stays within a perceptual distance
// of the source, in a bounded number of encodes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crunchwell/image.h"
#include "crunchwell/records.h"

namespace crunchwell::perceptual {

// Encodes at a setting (the higher, the closer to the source).
using Encoder = std::function<std::expected<Bytes, std::string>(int setting)>;
// The pixels an encoding shows, at full size, as the source's were decoded.
using Decoder = std::function<std::expected<RgbaImage, std::string>(const Bytes& encoded)>;

struct SearchLimits {
    // Encodes one search may make on the proxy (or, without one, on the image).
    int max_trials = 6;
    // Where the search starts.
    int first_guess = 85;
    // The search stops once the lowest qualifying setting is known to within
    // this many steps.
    int precision = 1;
    // Full-size encodes after the proxy's answer, when that answer measures
    // beyond the target at full size.
    int max_corrections = 3;
};

// What a search measures one setting on: a reference and the way to encode
// and decode a candidate of the same size.
struct Stage {
    const RgbaImage* reference = nullptr;
    Encoder encode;
    Decoder decode;
};

// Tiles of the image, aligned to `block` pixels and spread over it on a
// regular grid, laid side by side: about `max_pixels` that stand for the whole
// picture in a search. The image itself when it is no larger than that.
// Returns the tile grid too, so the same tiles can be cut from other rasters.
struct Mosaic {
    std::uint32_t tile = 0; // 0: the image itself
    std::uint32_t columns = 0, rows = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> origins; // top-left of each tile
};
Mosaic plan_mosaic(std::uint32_t width, std::uint32_t height, std::uint64_t max_pixels,
                   std::uint32_t block);
// The planned tiles of a raster with `channels` bytes per pixel.
Bytes cut_mosaic(const Mosaic& plan, ByteView pixels, std::uint32_t width, unsigned channels);

struct Found {
    int setting = 0;
    Bytes bytes;
    double distance = 0; // measured at full size on these bytes' pixels
    int encodes = 0;
};

struct NotFound {
    // Why no setting qualifies: the best one was still too far, or an encode
    // or the metric failed.
    std::string reason;
    int encodes = 0;
};

// Settings lo..hi, distance assumed to fall as the setting rises. Of the
// settings tried that measure within `target` (at full size), the one with the
// fewest bytes.
std::expected<Found, NotFound> lowest_within(const RgbaImage& reference, int lo, int hi,
                                             double target, const Encoder& encode,
                                             const Decoder& decode,
                                             const SearchLimits& limits = {});

// The first of `setting` and a few settings above it (towards `hi`) whose
// full-size encode is within the target.
std::expected<Found, NotFound> confirmed_at_full_size(const Stage& full, int setting, int hi,
                                                      double target,
                                                      const SearchLimits& limits = {});

// The same, searched on a smaller proxy of the image (a mosaic of its tiles),
// whose answer is then confirmed, and corrected upwards if need be, with
// full-size encodes: the result is always measured at full size.
std::expected<Found, NotFound> lowest_within(const Stage& full, const Stage& proxy, int lo, int hi,
                                             double target, const SearchLimits& limits = {});

} // namespace crunchwell::perceptual
