#include "perceptual/distance.h"

#include "crunchwell/psnr.h"

#include <jxl/butteraugli.h>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace crunchwell::perceptual {

namespace {

struct ApiDeleter {
    void operator()(JxlButteraugliApi* api) const { JxlButteraugliApiDestroy(api); }
};
struct ResultDeleter {
    void operator()(JxlButteraugliResult* result) const { JxlButteraugliResultDestroy(result); }
};

// libjxl's work split over the batch's own worker pool, so a metric inside a
// file's task shares the threads the batch was given instead of starting more.
JxlParallelRetCode run_on_tbb(void* /*runner_opaque*/, void* jpegxl_opaque, JxlParallelRunInit init,
                              JxlParallelRunFunction func, std::uint32_t start, std::uint32_t end) {
    const int threads = tbb::this_task_arena::max_concurrency();
    if (init(jpegxl_opaque, static_cast<std::size_t>(threads)) != 0) return -1;
    tbb::parallel_for(start, end, [&](std::uint32_t value) {
        const int slot = tbb::this_task_arena::current_thread_index();
        func(jpegxl_opaque, value,
             static_cast<std::size_t>(slot < 0 || slot >= threads ? 0 : slot));
    });
    return 0;
}

bool has_transparency(const RgbaImage& image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        if (image.pixels[i] != 255) return true;
    return false;
}

// RGB of the image over a plain background.
Bytes composited(const RgbaImage& image, std::uint8_t background) {
    const std::size_t count = std::size_t{image.width} * image.height;
    Bytes rgb(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = image.pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = image.pixels[i * 4 + c];
            rgb[i * 3 + c] =
                static_cast<std::uint8_t>((v * a + background * (255 - a) + 127) / 255);
        }
    }
    return rgb;
}

struct Norms {
    double three = 0;
    double max = 0;
};

// The power sums libjxl's 3-norm is made of: the mean of the 3-, 6- and
// 12-norms of the distance map. Summed band by band, they give the norm of
// the whole image.
struct PowerSums {
    double p3 = 0, p6 = 0, p12 = 0;
    double max = 0;
    std::uint64_t pixels = 0;

    void add(double v) {
        const double v3 = v * v * v, v6 = v3 * v3;
        p3 += v3;
        p6 += v6;
        p12 += v6 * v6;
        max = std::max(max, v);
        ++pixels;
    }
    Norms norms() const {
        if (pixels == 0) return {};
        const double n = double(pixels);
        return {
            (std::pow(p3 / n, 1.0 / 3) + std::pow(p6 / n, 1.0 / 6) + std::pow(p12 / n, 1.0 / 12)) /
                3,
            max};
    }
};

// Rows above and below a band that its distances depend on (the metric's
// widest blur, also at half resolution, reaches about this far).
constexpr std::uint32_t band_margin = 48;
// Pixels per band: the metric holds about 240 bytes per pixel it measures, so
// a large photo is measured band by band within a fixed amount of memory.
constexpr std::uint64_t band_pixels = 1'500'000;

// Adds the distances of rows [from, to) of two RGB rasters, measured on the
// rows [from - margin, to + margin) around them.
std::expected<void, std::string> add_band(std::uint32_t width, std::uint32_t height, const Bytes& a,
                                          const Bytes& b, std::uint32_t from, std::uint32_t to,
                                          PowerSums& sums) {
    const std::uint32_t top = from > band_margin ? from - band_margin : 0;
    const std::uint32_t bottom = std::min(height, to + band_margin);
    const std::size_t row = std::size_t{width} * 3;
    const std::size_t offset = top * row, length = (bottom - top) * row;
    std::unique_ptr<JxlButteraugliApi, ApiDeleter> api(JxlButteraugliApiCreate(nullptr));
    if (!api) return std::unexpected(std::string("butteraugli: out of memory"));
    JxlButteraugliApiSetParallelRunner(api.get(), run_on_tbb, nullptr);
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::unique_ptr<JxlButteraugliResult, ResultDeleter> result(
        JxlButteraugliCompute(api.get(), width, bottom - top, &format, a.data() + offset, length,
                              &format, b.data() + offset, length));
    if (!result) return std::unexpected(std::string("butteraugli: the comparison failed"));
    const float* map = nullptr;
    std::uint32_t stride = 0;
    JxlButteraugliResultGetDistmap(result.get(), &map, &stride);
    if (!map) return std::unexpected(std::string("butteraugli: no distance map"));
    for (std::uint32_t y = from; y < to; ++y) {
        const float* line = map + std::size_t{y - top} * stride;
        for (std::uint32_t x = 0; x < width; ++x) sums.add(line[x]);
    }
    return {};
}

std::expected<Norms, std::string> butteraugli_rgb(std::uint32_t width, std::uint32_t height,
                                                  const Bytes& a, const Bytes& b) {
    const std::uint32_t rows =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(4 * band_margin, band_pixels / width));
    PowerSums sums;
    for (std::uint32_t from = 0; from < height; from += rows) {
        // A last band of a few rows is measured with the one before instead.
        std::uint32_t to = std::min(height, from + rows);
        if (height - to < rows / 4) to = height;
        if (auto added = add_band(width, height, a, b, from, to, sums); !added)
            return std::unexpected(added.error());
        if (to == height) break;
    }
    return sums.norms();
}

std::expected<Norms, std::string> norms(const RgbaImage& reference, const RgbaImage& candidate) {
    if (reference.width != candidate.width || reference.height != candidate.height)
        return std::unexpected("the images differ in size (" + std::to_string(reference.width) +
                               "×" + std::to_string(reference.height) + " and " +
                               std::to_string(candidate.width) + "×" +
                               std::to_string(candidate.height) + ")");
    const std::size_t bytes = std::size_t{reference.width} * reference.height * 4;
    if (reference.width == 0 || reference.height == 0 || reference.pixels.size() != bytes ||
        candidate.pixels.size() != bytes)
        return std::unexpected(std::string("an image has no pixels"));
    // Butteraugli needs a few pixels around each point; tiny images are compared
    // at a size it takes, each pixel repeated.
    if (reference.width < 8 || reference.height < 8) {
        const std::uint32_t scale = (8 + std::min(reference.width, reference.height) - 1) /
                                    std::min(reference.width, reference.height);
        auto enlarge = [scale](const RgbaImage& image) {
            RgbaImage out{image.width * scale, image.height * scale, {}};
            out.pixels.resize(std::size_t{out.width} * out.height * 4);
            for (std::uint32_t y = 0; y < out.height; ++y)
                for (std::uint32_t x = 0; x < out.width; ++x)
                    std::copy_n(
                        &image.pixels[(std::size_t{y / scale} * image.width + x / scale) * 4], 4,
                        &out.pixels[(std::size_t{y} * out.width + x) * 4]);
            return out;
        };
        return norms(enlarge(reference), enlarge(candidate));
    }
    const bool alpha = has_transparency(reference) || has_transparency(candidate);
    Norms worst;
    for (const std::uint8_t background : {std::uint8_t{0}, std::uint8_t{255}}) {
        auto n =
            butteraugli_rgb(reference.width, reference.height, composited(reference, background),
                            composited(candidate, background));
        if (!n) return std::unexpected(n.error());
        worst.three = std::max(worst.three, n->three);
        worst.max = std::max(worst.max, n->max);
        if (!alpha) break; // opaque: both backgrounds give the same picture
    }
    return worst;
}

} // namespace

} // namespace crunchwell::perceptual

namespace crunchwell {

namespace {

// Premultiplied channel, rounded, in 0..255.
inline int premultiplied(std::uint8_t value, std::uint8_t alpha) {
    return (value * alpha + 127) / 255;
}

} // namespace

std::optional<double> psnr(const RgbaImage& a, const RgbaImage& b) {
    if (a.width != b.width || a.height != b.height || a.width == 0 || a.height == 0)
        return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(a.width) * a.height * 4;
    if (a.pixels.size() != count || b.pixels.size() != count) return std::nullopt;
    // Exact in 64 bits: at most 255² per channel, far below overflow for any
    // image the limits admit.
    std::uint64_t squared = 0;
    for (std::size_t i = 0; i < count; i += 4) {
        const std::uint8_t alpha_a = a.pixels[i + 3];
        const std::uint8_t alpha_b = b.pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            const int d =
                premultiplied(a.pixels[i + c], alpha_a) - premultiplied(b.pixels[i + c], alpha_b);
            squared += static_cast<std::uint64_t>(d * d);
        }
        const int d = alpha_a - alpha_b;
        squared += static_cast<std::uint64_t>(d * d);
    }
    if (squared == 0) return std::numeric_limits<double>::infinity();
    const double mse = static_cast<double>(squared) / static_cast<double>(count);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace crunchwell

namespace crunchwell::perceptual {

std::expected<Distance, std::string> distance(const RgbaImage& reference,
                                              const RgbaImage& candidate) {
    auto n = norms(reference, candidate);
    if (!n) return std::unexpected(n.error());
    return Distance{n->three, n->max, psnr(reference, candidate).value_or(0)};
}

std::expected<double, std::string> butteraugli(const RgbaImage& reference,
                                               const RgbaImage& candidate) {
    auto n = norms(reference, candidate);
    if (!n) return std::unexpected(n.error());
    return n->three;
}

std::uint64_t search_memory_bytes(std::uint64_t pixels) {
    // Measured: about 240 bytes a pixel inside libjxl's metric.
    constexpr std::uint64_t metric_per_pixel = 260;
    const std::uint64_t band = std::min<std::uint64_t>(pixels, band_pixels * 3 / 2);
    const std::uint64_t searches = 2 * std::min<std::uint64_t>(pixels, 750'000);
    return pixels * 24 + metric_per_pixel * std::max(band, searches);
}

RgbaImage reduced(const RgbaImage& image, std::uint64_t max_pixels) {
    const std::uint64_t area = std::uint64_t{image.width} * image.height;
    std::uint32_t factor = 1;
    while (area / (std::uint64_t{factor} * factor) > max_pixels) ++factor;
    if (factor == 1) return image;
    RgbaImage out{image.width / factor, image.height / factor, {}};
    out.pixels.resize(std::size_t{out.width} * out.height * 4);
    const unsigned cell = factor * factor;
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x)
            for (int c = 0; c < 4; ++c) {
                unsigned sum = 0;
                for (std::uint32_t dy = 0; dy < factor; ++dy)
                    for (std::uint32_t dx = 0; dx < factor; ++dx)
                        sum += image.pixels[((std::size_t{y} * factor + dy) * image.width +
                                             x * factor + dx) *
                                                4 +
                                            c];
                out.pixels[(std::size_t{y} * out.width + x) * 4 + c] =
                    static_cast<std::uint8_t>((sum + cell / 2) / cell);
            }
    return out;
}

} // namespace crunchwell::perceptual
