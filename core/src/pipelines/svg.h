#pragma once

#include "../records.h"

namespace crunchwell {

// Never an error: documents it must leave alone give an empty list.
PipelineResult compress_svg(ByteView data, Effort effort = Effort::Normal);

} // namespace crunchwell
