#include "handlers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "metadata.h"
#include "pipelines/gif.h"
#include "pipelines/ico.h"
#include "pipelines/jpeg.h"
#include "pipelines/png.h"
#include "pipelines/svg.h"
#include "pipelines/tiff.h"
#include "pipelines/webp.h"
#include "process.h"

namespace crunchwell {

namespace {

// A JPEG is first turned upright by its EXIF orientation where a perfect
// lossless turn exists; otherwise the orientation stays pending and the
// pipeline keeps it in the written metadata.
PipelineResult jpeg(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    std::optional<Bytes> turned;
    std::optional<std::uint16_t> pending;
    if (const auto orientation = read_jpeg_orientation(bytes);
        orientation && *orientation >= 2 && *orientation <= 8) {
        turned = jpeg_upright(bytes, *orientation, limits);
        if (!turned) pending = orientation;
    }
    const ByteView data = turned ? ByteView(*turned) : bytes;
    return compress_jpeg(data, bytes, lossy_options_for(ImageKind::Jpeg, settings),
                         settings.metadata, pending, settings.effort, limits);
}

PipelineResult png(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_png(bytes, bytes, lossy_options_for(ImageKind::Png, settings),
                        settings.metadata, settings.effort, limits);
}

PipelineResult gif(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_gif(bytes, settings.effort, limits);
}

PipelineResult webp(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_webp(bytes, lossy_options_for(ImageKind::WebP, settings), limits);
}

PipelineResult svg(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_svg(bytes, settings.effort, limits);
}

PipelineResult tiff(ByteView bytes, const CompressSettings&, const Limits& limits) {
    return compress_tiff(bytes, limits);
}

PipelineResult ico(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_ico(bytes, settings.effort, limits);
}

using Names = std::span<const std::string_view>;

constexpr std::array<std::string_view, 3> jpeg_extensions = {"jpg", "jpeg", "jpe"};
constexpr std::array<std::string_view, 1> png_extensions = {"png"};
constexpr std::array<std::string_view, 1> gif_extensions = {"gif"};
constexpr std::array<std::string_view, 1> webp_extensions = {"webp"};
constexpr std::array<std::string_view, 1> avif_extensions = {"avif"};
constexpr std::array<std::string_view, 1> jxl_extensions = {"jxl"};
constexpr std::array<std::string_view, 1> svg_extensions = {"svg"};
constexpr std::array<std::string_view, 2> tiff_extensions = {"tif", "tiff"};
constexpr std::array<std::string_view, 1> bmp_extensions = {"bmp"};
constexpr std::array<std::string_view, 1> ico_extensions = {"ico"};

constexpr std::array<std::string_view, 2> jpeg_targets = {"jpeg", "jpg"};
constexpr std::array<std::string_view, 2> tiff_targets = {"tiff", "tif"};

// clang-format off
const std::array<FormatHandler, 10> handlers = {{
    // kind             name    extensions                 listed compress  not recompressed                  targets                order
    {ImageKind::Jpeg, "jpeg", Names(jpeg_extensions), 2, jpeg,    std::nullopt,                     Names(jpeg_targets),   1},
    {ImageKind::Png,  "png",  Names(png_extensions),  1, png,     std::nullopt,                     Names(png_extensions), 0},
    {ImageKind::Gif,  "gif",  Names(gif_extensions),  1, gif,     std::nullopt,                     Names(gif_extensions), 3},
    {ImageKind::WebP, "webp", Names(webp_extensions), 1, webp,    std::nullopt,                     Names(webp_extensions), 2},
    {ImageKind::Avif, "avif", Names(avif_extensions), 1, nullptr, KeptReason::AvifNotRecompressed,  Names(avif_extensions), 4},
    {ImageKind::Jxl,  "jxl",  Names(jxl_extensions),  1, nullptr, KeptReason::JxlNotRecompressed,   {},                    0},
    {ImageKind::Svg,  "svg",  Names(svg_extensions),  1, svg,     std::nullopt,                     {},                    0},
    {ImageKind::Tiff, "tiff", Names(tiff_extensions), 2, tiff,    std::nullopt,                     Names(tiff_targets),   5},
    {ImageKind::Bmp,  "bmp",  Names(bmp_extensions),  1, nullptr, KeptReason::BmpNotRecompressed,   Names(bmp_extensions), 6},
    {ImageKind::Ico,  "ico",  Names(ico_extensions),  1, ico,     std::nullopt,                     Names(ico_extensions), 7},
}};
// clang-format on

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// "a, b, c <last> d".
std::string listing(const std::vector<std::string_view>& items, std::string_view last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? last : ", ";
        text += items[i];
    }
    return text;
}

} // namespace

std::span<const FormatHandler> format_handlers() {
    return handlers;
}

const FormatHandler* handler_for(ImageKind kind) {
    for (const FormatHandler& handler : handlers)
        if (handler.kind == kind) return &handler;
    return nullptr;
}

bool is_image_extension(std::string_view extension) {
    for (const FormatHandler& handler : handlers)
        for (std::string_view known : handler.extensions)
            if (equals_ascii_nocase(known, extension)) return true;
    return false;
}

std::string listed_extensions_text() {
    std::vector<std::string_view> names;
    for (const FormatHandler& handler : handlers)
        for (std::size_t i = 0; i < handler.listed_extensions; ++i)
            names.push_back(handler.extensions[i]);
    return listing(names, " and ");
}

std::optional<ImageKind> target_kind(std::string_view value) {
    for (const FormatHandler& handler : handlers)
        for (std::string_view name : handler.target_names)
            if (equals_ascii_nocase(name, value)) return handler.kind;
    return std::nullopt;
}

std::string target_names_text() {
    std::vector<const FormatHandler*> targets;
    for (const FormatHandler& handler : handlers)
        if (!handler.target_names.empty()) targets.push_back(&handler);
    std::stable_sort(targets.begin(), targets.end(), [](const auto* a, const auto* b) {
        return a->target_order < b->target_order;
    });
    std::vector<std::string_view> names;
    for (const FormatHandler* handler : targets)
        for (std::string_view name : handler->target_names) names.push_back(name);
    return listing(names, " or ");
}

} // namespace crunchwell
