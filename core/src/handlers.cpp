#include "crunchwell/handlers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "conversion_formats.h"
#include "deep_conversion.h"
#include "metadata.h"
#include "pipelines/gif.h"
#include "pipelines/ico.h"
#include "pipelines/jpeg.h"
#include "pipelines/jxl.h"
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
    // Declared at function level because `data` below may be a view into it; the buffer has to
    // live until the pipeline returns.
    std::optional<Bytes> turned;
    std::optional<std::uint16_t> pending;
    // A missing orientation, or 1, needs no turn, and values above 8 are ignored; in these cases
    // the input goes on as it is with nothing pending.
    if (const auto orientation = read_jpeg_orientation(bytes);
        orientation && *orientation >= 2 && *orientation <= 8) {
        turned = jpeg_upright(bytes, *orientation, limits);
        if (!turned) pending = orientation;
    }
    const ByteView data = turned ? ByteView(*turned) : bytes;
    // The pipeline gets both the possibly turned data and the file as it was read. With no turn
    // the two are the same bytes.
    return compress_jpeg(data, bytes, lossy_options_for(ImageKind::Jpeg, settings),
                         settings.metadata, pending, settings.effort, limits);
}

// The same bytes are passed twice because, unlike for JPEG, nothing is changed before the pipeline
// runs.
PipelineResult png(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_png(bytes, bytes, lossy_options_for(ImageKind::Png, settings),
                        settings.metadata, settings.effort, limits);
}

// Of the settings only the effort reaches this pipeline; lossy and metadata choices have no effect
// on a GIF.
PipelineResult gif(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_gif(bytes, settings.effort, limits);
}

// The lossy options are passed on, but the effort and metadata settings are not.
PipelineResult webp(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_webp(bytes, lossy_options_for(ImageKind::WebP, settings), limits);
}

PipelineResult svg(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_svg(bytes, settings.effort, limits);
}

// The settings are left unnamed because this pipeline takes none; the parameter is there to match
// the other adapters.
PipelineResult tiff(ByteView bytes, const CompressSettings&, const Limits& limits) {
    return compress_tiff(bytes, limits);
}

PipelineResult ico(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_ico(bytes, settings.effort, limits);
}

PipelineResult jxl(ByteView bytes, const CompressSettings& settings, const Limits& limits) {
    return compress_jxl(bytes, settings.effort, limits);
}

std::optional<std::expected<Transcoded, FileError>>
as_transcoded(std::optional<std::expected<JxlConversion, FileError>> converted) {
    if (!converted) return std::nullopt;
    if (!*converted) return std::unexpected(std::move(converted->error()));
    return Transcoded{std::move((*converted)->bytes), std::move((*converted)->method)};
}

// Into JPEG XL from any source, and out of it to the JPEG it was made from.
std::optional<std::expected<Transcoded, FileError>> jxl_transcode(ByteView bytes, ImageKind source,
                                                                  ImageKind target,
                                                                  const TranscodeRequest& request,
                                                                  const Limits& limits) {
    if (source == ImageKind::Jxl && target == ImageKind::Jpeg)
        return as_transcoded(jxl_to_original_jpeg(bytes, limits));
    if (target == ImageKind::Jxl && source != ImageKind::Jxl)
        return as_transcoded(convert_to_jxl(bytes, source, request.quality, request.metadata,
                                            request.effort, limits));
    return std::nullopt;
}

std::expected<RgbaImage, FileError> decode_jxl(ByteView bytes, const Limits& limits) {
    return decode_jxl_rgba(bytes, limits);
}

std::expected<Bytes, std::string> encode_jxl(const RgbaImage& image,
                                             std::optional<std::uint8_t> quality, const Limits&) {
    return encode_jxl_rgba(image, quality);
}

using Names = std::span<const std::string_view>;

// These arrays need static storage because the table's spans point into them. Order matters: a row
// lists its first `listed_extensions` entries, so with 2 here "jpe" is recognised but not shown in
// messages.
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

// Each handler names only what its format has; the rest keep their defaults
// (null, none, empty).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
const std::array<FormatHandler, 10> handlers = {{
    {.kind = ImageKind::Jpeg, .name = "jpeg",
     .extensions = Names(jpeg_extensions), .listed_extensions = 2,
     .compress = jpeg,
     .decode = conversion::decode_jpeg, .encode = conversion::encode_jpeg,
     .target_names = Names(jpeg_targets), .target_order = 1, .converted_extension = "jpg",
     .takes_quality = true},
    {.kind = ImageKind::Png, .name = "png",
     .extensions = Names(png_extensions), .listed_extensions = 1,
     .compress = png,
     .decode = conversion::decode_png, .encode = conversion::encode_png,
     .target_names = Names(png_extensions), .target_order = 0, .converted_extension = "png",
     .transcode = deep_transcode},
    {.kind = ImageKind::Gif, .name = "gif",
     .extensions = Names(gif_extensions), .listed_extensions = 1,
     .compress = gif,
     .decode = conversion::decode_gif, .encode = conversion::encode_gif,
     .target_names = Names(gif_extensions), .target_order = 3, .converted_extension = "gif"},
    {.kind = ImageKind::WebP, .name = "webp",
     .extensions = Names(webp_extensions), .listed_extensions = 1,
     .compress = webp,
     .decode = conversion::decode_webp, .encode = conversion::encode_webp,
     .target_names = Names(webp_extensions), .target_order = 2, .converted_extension = "webp",
     .takes_quality = true},
    {.kind = ImageKind::Avif, .name = "avif",
     .extensions = Names(avif_extensions), .listed_extensions = 1,
     .not_recompressed = KeptReason::AvifNotRecompressed,
     .encode = conversion::encode_avif,
     .target_names = Names(avif_extensions), .target_order = 4, .converted_extension = "avif",
     .takes_quality = true},
    {.kind = ImageKind::Jxl, .name = "jxl",
     .extensions = Names(jxl_extensions), .listed_extensions = 1,
     .compress = jxl,
     .decode = decode_jxl, .encode = encode_jxl,
     .target_names = Names(jxl_extensions), .target_order = 8, .converted_extension = "jxl",
     .takes_quality = true, .transcode = jxl_transcode},
    {.kind = ImageKind::Svg, .name = "svg",
     .extensions = Names(svg_extensions), .listed_extensions = 1,
     .compress = svg},
    {.kind = ImageKind::Tiff, .name = "tiff",
     .extensions = Names(tiff_extensions), .listed_extensions = 2,
     .compress = tiff,
     .decode = conversion::decode_tiff, .encode = conversion::encode_tiff,
     .target_names = Names(tiff_targets), .target_order = 5, .converted_extension = "tiff",
     .transcode = deep_transcode},
    {.kind = ImageKind::Bmp, .name = "bmp",
     .extensions = Names(bmp_extensions), .listed_extensions = 1,
     .not_recompressed = KeptReason::BmpNotRecompressed,
     .decode = conversion::decode_bmp, .encode = conversion::encode_bmp,
     .target_names = Names(bmp_extensions), .target_order = 6, .converted_extension = "bmp"},
    {.kind = ImageKind::Ico, .name = "ico",
     .extensions = Names(ico_extensions), .listed_extensions = 1,
     .compress = ico,
     .decode = conversion::decode_ico, .encode = conversion::encode_ico,
     .target_names = Names(ico_extensions), .target_order = 7, .converted_extension = "ico"},
}};
// clang-format on
#pragma GCC diagnostic pop

char ascii_lower(char c) {
    // Changes A to Z only and ignores the locale, so bytes outside ASCII have to match exactly in
    // the comparison below.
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
        // `last` replaces the comma before the final item, so it must bring its own spaces. Two
        // items give "a or b", one stands alone, and none gives an empty string.
        if (i > 0) text += i + 1 == items.size() ? last : ", ";
        text += items[i];
    }
    return text;
}

// Conversion targets in the order the option's messages list them.
std::vector<const FormatHandler*> targets_in_order() {
    std::vector<const FormatHandler*> targets;
    // Rows without target names, JXL and SVG, drop out here. The pointers lead into the static
    // table, so they outlive the vector.
    for (const FormatHandler& handler : handlers)
        if (!handler.target_names.empty()) targets.push_back(&handler);
    // The table's own order differs from the one shown: PNG has order 0 and comes before JPEG with
    // 1. Equal numbers would keep their table order.
    std::stable_sort(targets.begin(), targets.end(), [](const auto* a, const auto* b) {
        return a->target_order < b->target_order;
    });
    return targets;
}

} // namespace

std::span<const FormatHandler> format_handlers() {
    return handlers;
}

// Null for a kind without a row, such as Raw or Unknown, so the result must be checked. A row may
// still lack `compress`, `decode` or `encode`, and each has to be tested before it is called.
const FormatHandler* handler_for(ImageKind kind) {
    for (const FormatHandler& handler : handlers)
        if (handler.kind == kind) return &handler;
    return nullptr;
}

// Expects the extension without its dot, in any case. It compares with the full lists, including
// extensions that messages leave out.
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

// Accepts aliases in any case, so "JPG" gives Jpeg. "svg" and "jxl" give none: they are known
// extensions but not targets.
std::optional<ImageKind> target_kind(std::string_view value) {
    for (const FormatHandler& handler : handlers)
        for (std::string_view name : handler.target_names)
            if (equals_ascii_nocase(name, value)) return handler.kind;
    return std::nullopt;
}

// Shows the aliases too, each next to its main name: "png, jpeg, jpg, webp" and so on, up to "bmp
// or ico".
std::string target_names_text() {
    std::vector<std::string_view> names;
    for (const FormatHandler* handler : targets_in_order())
        for (std::string_view name : handler->target_names) names.push_back(name);
    return listing(names, " or ");
}

// Gives one name per format, without aliases: "jpeg, webp or avif". Taking the first name is valid
// because targets_in_order returns only rows that have one.
std::string quality_target_names_text() {
    std::vector<std::string_view> names;
    for (const FormatHandler* handler : targets_in_order())
        if (handler->takes_quality) names.push_back(handler->target_names.front());
    return listing(names, " or ");
}

} // namespace crunchwell
