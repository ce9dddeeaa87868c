#include "convert.h"

namespace crunchwell {

// Placeholder until format conversion lands.
FileOutcome convert_file(const std::filesystem::path& path, ByteView bytes, ImageKind, ImageKind,
                         const std::optional<SourceTimes>&) {
    return FileOutcome{path, "", "conversion is not available yet", bytes.size(), bytes.size()};
}

} // namespace crunchwell
