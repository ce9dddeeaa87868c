// How far a result's pixels are from its source's: peak signal-to-noise ratio.
#pragma once

#include <expected>
#include <optional>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// PSNR in decibels over premultiplied red, green and blue plus alpha, so that
// the colour a fully transparent pixel happens to carry counts for nothing.
// Infinity for identical pixels; none when the sizes differ or are empty.
std::optional<double> psnr(const RgbaImage& a, const RgbaImage& b);

// The first image of a file as 8-bit RGBA, by its kind's decoder (content
// decides, not the name); fails as the decoder does, or as Decode for a kind
// with no decoder.
std::expected<RgbaImage, FileError> decode_first_image(ByteView bytes,
                                                       const Limits& limits = default_limits);

// The PSNR of a written file against the file it was made from, each decoded
// by its kind's decoder. Fails as the decoder does (an animation is refused
// with ErrorKind::AnimatedConversion), or as Decode when the kind has no
// decoder or the two sizes differ.
std::expected<double, FileError> file_psnr(ByteView source, ByteView result,
                                           const Limits& limits = default_limits);

} // namespace crunchwell
