#pragma once

#include "../records.h"

namespace crunchwell {

PipelineResult compress_ico(ByteView data);

} // namespace crunchwell
