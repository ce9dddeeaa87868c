#include "jpeg.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_jpeg(ByteView, ByteView, const std::optional<LossyOptions>&, MetadataPolicy,
                             std::optional<std::uint16_t>) {
    return Candidates{};
}
std::optional<Bytes> jpeg_upright(ByteView, std::uint16_t) {
    return std::nullopt;
}

} // namespace crunchwell
