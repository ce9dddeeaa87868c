#include "ico.h"

#include "../codecs/ico.h"

namespace crunchwell {

PipelineResult compress_ico(ByteView data) {
    // Several sizes of one icon are left alone: one entry in, one entry out.
    if (data.size() < 6 || (data[4] | data[5] << 8) != 1) return Candidates{};
    auto image = ico_decode(data);
    if (!image) return std::unexpected("could not decode ICO: " + image.error());
    auto encoded = ico_encode(*image);
    if (!encoded) return std::unexpected("ICO encode failed: " + encoded.error());
    Candidates out;
    out.push_back({"ico:reencode", std::move(*encoded)});
    return out;
}

} // namespace crunchwell
