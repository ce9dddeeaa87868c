#include "gif.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_gif(ByteView) {
    return Candidates{};
}

} // namespace crunchwell
