#include "tiff.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_tiff(ByteView) {
    return Candidates{};
}

} // namespace crunchwell
