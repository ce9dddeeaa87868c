#pragma once

#include "../records.h"

namespace crunchwell {

PipelineResult compress_tiff(ByteView data);

} // namespace crunchwell
