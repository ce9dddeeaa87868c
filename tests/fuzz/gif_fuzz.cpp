// The GIF reader in every way the program uses it, and the GIF pipeline, which
// must turn any stream it accepts into files that read back frame for frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codecs/gif.h"
#include "pipelines/gif.h"

using namespace crunchwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in;
    constexpr std::string_view signature("GIF89a");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.starts_with("GIF8")) in.assign(signature.begin(), signature.end());
    in.insert(in.end(), data, data + size);
    ByteView view(in);

    (void)gif::gif_has_multiple_frames(view);
    (void)gif::decode_gif_first_frame_rgba(view);
    auto decoded = gif::decode_gif(view);
    auto result = compress_gif(view);
    if (!result) return 0;
    for (const auto& candidate : *result) {
        auto again = gif::decode_gif(candidate.bytes);
        if (!again) std::abort();
        if (decoded && again->frames.size() != decoded->frames.size()) std::abort();
    }
    return 0;
}
