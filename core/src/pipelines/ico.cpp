#include "ico.h"

namespace crunchwell {

// Placeholder until the pipeline lands: every file reports as already optimal.
PipelineResult compress_ico(ByteView) {
    return Candidates{};
}

} // namespace crunchwell
