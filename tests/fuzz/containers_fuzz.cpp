// The ICO, BMP and TIFF readers and the ICO and TIFF pipelines in one target.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codecs/bmp.h"
#include "codecs/ico.h"
#include "codecs/tiff.h"
#include "fuzz_input.h"
#include "pipelines/ico.h"
#include "pipelines/tiff.h"

using namespace crunchwell;

namespace {

// The position in this array selects the case in the switch below, so the two must change
// together. Both TIFF byte orders, 2 and 3, share the default case.
constexpr std::array<fuzz::Route, 4> routes = {{
    {ImageKind::Ico, std::string_view("\0\0\1\0", 4)},
    {ImageKind::Bmp, std::string_view("BM", 2)},
    {ImageKind::Tiff, std::string_view("II*\0", 4)},
    {ImageKind::Tiff, std::string_view("MM\0*", 4)},
}};

// An error is an acceptable result; an image whose buffer does not match its dimensions is not,
// and aborting makes the fuzzer record it. Widening the width first keeps the product from
// wrapping at 32 bits.
void check_rgba(const std::expected<RgbaImage, std::string>& image) {
    if (image && image->pixels.size() != std::size_t{image->width} * image->height * 4)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto routed = fuzz::route(data, size, routes);
    const std::size_t which = routed.index;
    ByteView view(routed.bytes);

    switch (which) {
    case 0:
        (void)ico_directory(view);
        (void)ico_decode(view);
        check_rgba(ico_decode_rgba(view));
        (void)compress_ico(view);
        break;
    case 1:
        check_rgba(bmp_decode(view));
        // The same bytes without the file header, as an icon entry holds them.
        if (view.size() > 14) check_rgba(dib_decode_icon(view.subspan(14)));
        break;
    default:
        (void)tiff_is_multi_page(view);
        if (auto image = tiff_decode(view)) {
            // The samples are stored as bytes, so 16-bit data counts double: 10 × 10 pixels with 3
            // channels must give 600.
            const std::size_t bytes = image->bits / 8;
            if (image->samples.size() !=
                std::size_t{image->width} * image->height * image->channels() * bytes)
                std::abort();
        }
        check_rgba(tiff_decode_rgba(view));
        (void)compress_tiff(view);
        break;
    }
    return 0;
}
