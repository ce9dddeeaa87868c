#include "png.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_png(ByteView, ByteView, const std::optional<LossyOptions>&,
                            MetadataPolicy) {
    return Candidates{};
}
bool is_animated_png(ByteView) {
    return false;
}

} // namespace crunchwell
