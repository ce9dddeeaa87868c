#pragma once

#include "../records.h"

namespace crunchwell {

PipelineResult compress_gif(ByteView data);

} // namespace crunchwell
