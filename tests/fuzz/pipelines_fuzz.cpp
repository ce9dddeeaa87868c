// Every format pipeline on arbitrary bytes behind its kind's signature, as the
// processing flow would route them. No input may crash or hang a pipeline.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crunchwell/format.h"
#include "fuzz_input.h"
#include "metadata.h"
#include "pipelines/gif.h"
#include "pipelines/ico.h"
#include "pipelines/jpeg.h"
#include "pipelines/png.h"
#include "pipelines/svg.h"
#include "pipelines/tiff.h"
#include "pipelines/webp.h"

using namespace crunchwell;

namespace {

// The lengths are explicit because several signatures hold zero bytes, which would end a plain C
// string early. With eight entries the low three bits of the first byte pick the route and leave
// the two bits tested below free: 0xC1 is 193, 193 % 8 = 1, so JPEG, lossy, Effort::Max.
constexpr std::array<fuzz::Route, 8> routes = {{
    {ImageKind::Png, std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {ImageKind::Jpeg, std::string_view("\xff\xd8\xff", 3)},
    {ImageKind::Gif, std::string_view("GIF89a", 6)},
    {ImageKind::WebP, std::string_view("RIFF\0\0\0\0WEBP", 12)},
    {ImageKind::Tiff, std::string_view("II*\0", 4)},
    {ImageKind::Tiff, std::string_view("MM\0*", 4)},
    {ImageKind::Ico, std::string_view("\0\0\1\0", 4)},
    {ImageKind::Svg, std::string_view("<svg", 4)},
}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto routed = fuzz::route(data, size, routes);
    const bool lossy = (routed.flags & 0x80) != 0;
    const Effort effort = (routed.flags & 0x40) != 0 ? Effort::Max : Effort::Normal;
    ByteView view(routed.bytes);

    std::optional<LossyOptions> options;
    if (lossy) options = LossyOptions{};

    // Detection runs again on the finished bytes, so the content rather than the route index picks
    // the pipeline.
    switch (detect_kind(view)) {
    case ImageKind::Png:
        (void)compress_png(view, view, options, MetadataPolicy::StripAll);
        break;
    case ImageKind::Jpeg: {
        auto orientation = read_jpeg_orientation(view);
        std::optional<Bytes> upright;
        // Orientation 1 is already upright and values above 8 have no meaning in EXIF, so just 2
        // to 8 are turned.
        if (orientation && *orientation >= 2 && *orientation <= 8)
            upright = jpeg_upright(view, *orientation);
        // This view may point into upright, which is declared outside the if so that it outlives
        // the call. The second argument below stays the unturned file.
        ByteView input = upright ? ByteView(*upright) : view;
        (void)compress_jpeg(input, view, options, MetadataPolicy::KeepAll, std::nullopt, effort);
        break;
    }
    case ImageKind::Gif:
        (void)compress_gif(view);
        break;
    case ImageKind::WebP:
        (void)compress_webp(view, options);
        break;
    case ImageKind::Tiff:
        (void)compress_tiff(view);
        break;
    case ImageKind::Ico:
        (void)compress_ico(view, effort);
        break;
    case ImageKind::Svg:
        (void)compress_svg(view);
        break;
    default:
        break;
    }
    return 0;
}
