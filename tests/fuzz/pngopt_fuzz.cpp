// The lossless PNG optimizer on hostile PNGs: never a crash, and whatever it
// writes must decode to exactly the pixels of its input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codecs/spng.h"
#include "fuzz_input.h"
#include "pngopt/pngopt.h"

using namespace crunchwell;

namespace {

constexpr std::array<fuzz::Route, 1> routes = {{
    {ImageKind::Png, std::string_view("\x89PNG\r\n\x1a\n", 8)},
}};

// Equal pixels, where a fully transparent pixel may change colour only when
// alpha optimisation was allowed.
bool same_pixels(const spng::Rgba16Image& a, const spng::Rgba16Image& b, bool any_transparent) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
        return false;
    for (std::size_t i = 0; i + 4 <= a.pixels.size(); i += 4) {
        if (a.pixels[i + 3] != b.pixels[i + 3]) return false;
        if (any_transparent && a.pixels[i + 3] == 0) continue;
        for (std::size_t c = 0; c < 3; ++c)
            if (a.pixels[i + c] != b.pixels[i + c]) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto routed = fuzz::route(data, size, routes);
    const std::uint8_t selector = routed.flags;
    const Bytes& in = routed.bytes;

    pngopt::Options options;
    // The thorough levels multiply the work per input; the low ones walk the
    // same decoding and reduction code far more often.
    options.level = selector % 3;
    options.optimize_alpha = (selector & 0x08) != 0;
    options.chunks =
        (selector & 0x10) ? pngopt::ChunkPolicy::KeepAll : pngopt::ChunkPolicy::ColourOnly;

    auto out = pngopt::optimize(in, options);
    if (!out) return 0;
    auto before = spng::decode_rgba16(in);
    auto after = spng::decode_rgba16(*out);
    // The optimizer accepted the input, so its output must be readable too.
    if (!after) std::abort();
    if (before && !same_pixels(*before, *after, options.optimize_alpha)) std::abort();
    return 0;
}
