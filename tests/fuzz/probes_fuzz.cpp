// The cheap probes the flow runs before choosing a pipeline: the animated-PNG
// check and the WebP kind, each on any buffer, behind its signature or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crunchwell/format.h"
#include "pipelines/png.h"
#include "pipelines/webp.h"

using namespace crunchwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    ByteView view(in);
    (void)is_animated_png(view);
    const auto webp = webp_kind(view);
    // Anything that is not a RIFF WebP container can never be read as one.
    if (webp != WebpKind::NotWebp && detect_kind(view) != ImageKind::WebP) std::abort();
    return 0;
}
