#include "imagequant.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <dlfcn.h>

#include <libimagequant.h>

namespace crunchwell::imagequant {

namespace {

struct AttrDeleter {
    void operator()(liq_attr* p) const noexcept { liq_attr_destroy(p); }
};
struct ImageDeleter {
    void operator()(liq_image* p) const noexcept { liq_image_destroy(p); }
};
struct ResultDeleter {
    void operator()(liq_result* p) const noexcept { liq_result_destroy(p); }
};

std::string describe(liq_error e) {
    switch (e) {
    case LIQ_QUALITY_TOO_LOW:
        return "quality too low";
    case LIQ_VALUE_OUT_OF_RANGE:
        return "value out of range";
    case LIQ_OUT_OF_MEMORY:
        return "out of memory";
    case LIQ_ABORTED:
        return "aborted";
    case LIQ_BITMAP_NOT_AVAILABLE:
        return "bitmap not available";
    case LIQ_BUFFER_TOO_SMALL:
        return "buffer too small";
    case LIQ_INVALID_POINTER:
        return "invalid pointer";
    case LIQ_UNSUPPORTED:
        return "unsupported";
    default:
        return "error " + std::to_string(static_cast<int>(e));
    }
}

// libimagequant parallelises with OpenMP, whose threads would run beside the
// batch's own workers and spin-wait on a busy machine. A quantisation already
// runs on one batch worker, so its OpenMP team on this thread is kept to one.
void single_threaded_openmp() {
    using SetThreads = void (*)(int);
    static const SetThreads set =
        reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set) set(1);
}

} // namespace

std::expected<Quantized, std::string> quantize_rgb(ByteView rgb, std::uint32_t width,
                                                   std::uint32_t height, unsigned max_colors,
                                                   std::optional<float> dither) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > UINT32_MAX)
        return std::unexpected("image too large (" + std::to_string(width) + "x" +
                               std::to_string(height) + " pixels)");
    if (width > INT_MAX || height > INT_MAX || pixels == 0)
        return std::unexpected("invalid image size " + std::to_string(width) + "x" +
                               std::to_string(height));
    if (rgb.size() < pixels * 3) return std::unexpected("pixel buffer too short");

    single_threaded_openmp();
    std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
    if (!attr) return std::unexpected("out of memory");
    const int colours = static_cast<int>(std::clamp(max_colors, 1u, 256u));
    // The library refuses fewer than two; one colour is then made by hand below.
    if (liq_error e = liq_set_max_colors(attr.get(), std::max(colours, 2)); e != LIQ_OK)
        return std::unexpected(describe(e));

    Bytes rgba(pixels * 4);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
    std::unique_ptr<liq_image, ImageDeleter> image(liq_image_create_rgba(
        attr.get(), rgba.data(), static_cast<int>(width), static_cast<int>(height), 0));
    if (!image) return std::unexpected("image size not accepted by the quantizer");
    liq_result* raw = nullptr;
    if (liq_error e = liq_image_quantize(image.get(), attr.get(), &raw); e != LIQ_OK)
        return std::unexpected(describe(e));
    std::unique_ptr<liq_result, ResultDeleter> result(raw);
    if (liq_error e = liq_set_dithering_level(result.get(), dither ? *dither : 0.0f); e != LIQ_OK)
        return std::unexpected(describe(e));

    Quantized out;
    out.indices.resize(pixels);
    if (liq_error e = liq_write_remapped_image(result.get(), image.get(), out.indices.data(),
                                               out.indices.size());
        e != LIQ_OK)
        return std::unexpected(describe(e));
    const liq_palette* pal = liq_get_palette(result.get());
    if (!pal || pal->count == 0) return std::unexpected("empty palette");

    if (colours == 1 && pal->count > 1) {
        // Average the whole image into its single colour.
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::uint64_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c) sum[c] += rgb[i * 3 + c];
        for (int c = 0; c < 3; ++c)
            out.palette.push_back(static_cast<std::uint8_t>((sum[c] + pixels / 2) / pixels));
        std::fill(out.indices.begin(), out.indices.end(), 0);
        return out;
    }
    for (unsigned i = 0; i < pal->count; ++i) {
        out.palette.push_back(pal->entries[i].r);
        out.palette.push_back(pal->entries[i].g);
        out.palette.push_back(pal->entries[i].b);
    }
    return out;
}

} // namespace crunchwell::imagequant
