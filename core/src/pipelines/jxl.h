// JPEG XL: files found in compress mode, conversions into it (a JPEG
// recompressed losslessly, other images from their pixels) and out of it (a
// recompressed JPEG rebuilt byte for byte). Every lossless result is decoded
// again before it is offered and must give back exactly what went in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell {

// libjxl's effort for ours: normal 7, max 9, fast 3.
int jxl_effort(Effort effort);

// A recompressed JPEG, or a lossless file, encoded again at this effort and
// offered when the check passes ("jxl:jpeg-recompressed", "jxl:lossless");
// lossy files and animations are left as they are.
PipelineResult compress_jxl(ByteView data, Effort effort, const Limits& limits = default_limits);

struct JxlConversion {
    Bytes bytes;
    std::string method;
};

// A source of another kind as JPEG XL. A JPEG is recompressed without going
// through pixels, unless a quality asks for a lossy result; PNG keeps 16-bit
// samples and its colour profile, an animated GIF keeps its frames and delays.
// Fails with a typed error; none for a source kind it has no path for.
std::optional<std::expected<JxlConversion, FileError>>
convert_to_jxl(ByteView bytes, ImageKind source, std::optional<std::uint8_t> quality,
               MetadataPolicy metadata, Effort effort, const Limits& limits = default_limits);

// The original JPEG of a file that holds reconstruction data ("jpeg:reconstructed");
// none for any other JPEG XL, which is decoded and encoded as usual.
std::optional<std::expected<JxlConversion, FileError>>
jxl_to_original_jpeg(ByteView bytes, const Limits& limits = default_limits);

// As a conversion source: the first frame as 8-bit RGBA, turned upright.
std::expected<RgbaImage, FileError> decode_jxl_rgba(ByteView bytes,
                                                    const Limits& limits = default_limits);
// As a conversion target from RGBA: lossless, or lossy at `quality`.
std::expected<Bytes, std::string> encode_jxl_rgba(const RgbaImage& image,
                                                  std::optional<std::uint8_t> quality,
                                                  Effort effort = Effort::Normal);

} // namespace crunchwell
