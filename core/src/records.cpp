#include "records.h"

#include <array>

namespace crunchwell {

namespace {
constexpr std::array<std::string_view, 13> short_names = {
    "jpeg", "png", "gif", "webp", "avif", "heic",  "jxl",
    "tiff", "bmp", "ico", "svg",  "raw",  "other",
};
constexpr std::array<std::string_view, 13> debug_names = {
    "Jpeg", "Png", "Gif", "WebP", "Avif", "Heic",    "Jxl",
    "Tiff", "Bmp", "Ico", "Svg",  "Raw",  "Unknown",
};
} // namespace

std::string_view kind_name(ImageKind kind) {
    return short_names[static_cast<std::size_t>(kind)];
}

std::string_view kind_debug_name(ImageKind kind) {
    return debug_names[static_cast<std::size_t>(kind)];
}

} // namespace crunchwell
