#include "webp.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_webp(ByteView, const std::optional<LossyOptions>&) {
    return Candidates{};
}
WebpKind webp_kind(ByteView) {
    return WebpKind::NotWebp;
}

} // namespace crunchwell
