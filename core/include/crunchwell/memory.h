// The per-file work on bytes in memory: what the library and the
// standard-output mode run, with no file read or written.
#pragma once

#include <filesystem>

#include "crunchwell/records.h"

namespace crunchwell {

struct MemoryResult {
    // As for a file, without an output path. `path` is the name given.
    FileOutcome outcome;
    // The bytes to keep: the result when one was made, the input itself when
    // the image is left as it is; empty when it failed.
    Bytes output;
};

// Compresses or converts (by `settings.operation`) one image; the
// destination, collision and date settings are not read. Never throws but
// for std::bad_alloc.
MemoryResult compress_bytes(ByteView input, const CompressSettings& settings,
                            const std::filesystem::path& name = "-");

} // namespace crunchwell
