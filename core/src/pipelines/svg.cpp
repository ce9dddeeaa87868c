#include "svg.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_svg(ByteView) {
    return Candidates{};
}

} // namespace crunchwell
