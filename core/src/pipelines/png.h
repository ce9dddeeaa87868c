#pragma once

#include <expected>
#include <optional>
#include <string>

#include "crunchwell/image.h"
#include "crunchwell/records.h"

namespace crunchwell {

inline constexpr const char* png_optimizer_label = "pngopt";
inline constexpr const char* apng_optimizer_label = "pngopt:apng";
inline constexpr const char* png_quantized_label = "imagequant+pngopt";

PipelineResult compress_png(ByteView data, ByteView source,
                            const std::optional<LossyOptions>& lossy, MetadataPolicy metadata,
                            Effort effort = Effort::Normal, const Limits& limits = default_limits);
bool is_animated_png(ByteView data);

// One optimizer run with the pipeline's fixed settings: most thorough level,
// alpha optimisation on, the ancillary chunks the PNG chunk policy
// (png_chunk_plan) has it carry; Effort::Max adds the slow searches. The
// message is the optimizer's own description.
std::expected<Bytes, std::string> optimize_png(ByteView png, MetadataPolicy metadata,
                                               Effort effort = Effort::Normal,
                                               const Limits& limits = default_limits);

// An 8-bit indexed-colour PNG; palette holds RGB triples, trns one alpha per entry.
std::expected<Bytes, std::string> write_indexed_png(std::uint32_t width, std::uint32_t height,
                                                    ByteView palette,
                                                    const std::optional<Bytes>& trns,
                                                    ByteView indices);

// For conversion: any PNG as 8-bit RGBA (16-bit samples reduced, at most
// limits.decoded_bytes of pixels), and RGBA pixels as an optimized PNG.
std::expected<RgbaImage, std::string> decode_png_rgba8(ByteView png,
                                                       const Limits& limits = default_limits);
std::expected<Bytes, std::string> encode_optimized_png(const RgbaImage& image,
                                                       const Limits& limits = default_limits);

} // namespace crunchwell
