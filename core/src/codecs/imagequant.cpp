/*
 * Reduces RGB or RGBA pixels to a palette and one index per pixel by driving libimagequant. Both
 * public functions check the size, hand an RGBA buffer to a shared routine and turn its result
 * into packed palette bytes; a request for a single colour is finished by averaging, since the
 * library wants at least two. While the library runs, its allocations go through a list tied to
 * the calling thread, so that blocks still held at the end of the call can be freed. That list
 * must outlive the library objects, which the declaration order in the shared routine ensures.
 */
#include "imagequant.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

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

// Turns a library error into text for the caller; codes not listed keep their number.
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
    // Looked up once, at run time, so there is no link dependency on an OpenMP runtime. If none is
    // loaded the pointer is null and nothing is done. The call itself is repeated each time
    // because the setting belongs to the calling thread.
    static const SetThreads set =
        reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set) set(1);
}

// The quantizer allocates through this while one call runs on this thread,
// and every block it still holds when its objects are destroyed is released
// here. The library loses a per-row buffer on images above about four
// megapixels (it allocates it again without releasing the first copy).
class Reclaimer {
  public:
    // Remembers the Reclaimer active before it, so that scopes on one thread can nest.
    Reclaimer() : previous_(current_) { current_ = this; }
    Reclaimer(const Reclaimer&) = delete;
    Reclaimer& operator=(const Reclaimer&) = delete;
    // Frees what is still listed. No block may be released after this, as its header would point
    // to a dead owner, and no lock is taken, so other threads must be done with the list.
    ~Reclaimer() {
        current_ = previous_;
        while (head_) {
            Block* b = head_;
            head_ = b->next;
            std::free(b);
        }
    }

    // Puts a header in front of the caller's bytes and links it at the head of the current list.
    // On a thread with no active Reclaimer the owner is null and the block is plain malloc memory,
    // left to release.
    static void* allocate(std::size_t size) {
        // Keeps the header plus size from wrapping to a small allocation.
        if (size > SIZE_MAX - sizeof(Block)) return nullptr;
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!b) return nullptr;
        b->owner = current_;
        b->prev = nullptr;
        b->next = nullptr;
        if (Reclaimer* r = b->owner) {
            std::lock_guard lock(r->mutex_);
            b->next = r->head_;
            if (r->head_) r->head_->prev = b;
            r->head_ = b;
        }
        return b + 1;
    }
    // Steps back to the header and unlinks the block from the owner recorded there, not from the
    // current thread's list, so a block may be released on another thread. In a list A, B, C,
    // releasing B joins A and C; releasing A, which has no predecessor, moves the head to B.
    static void release(void* p) {
        if (!p) return;
        Block* b = static_cast<Block*>(p) - 1;
        if (Reclaimer* r = b->owner) {
            std::lock_guard lock(r->mutex_);
            if (b->prev)
                b->prev->next = b->next;
            else
                r->head_ = b->next;
            if (b->next) b->next->prev = b->prev;
        }
        std::free(b);
    }

  private:
    // 32 bytes, so the caller's block keeps malloc's alignment.
    struct alignas(16) Block {
        Block* prev;
        Block* next;
        Reclaimer* owner;
    };
    // The innermost live Reclaimer of this thread, or null outside any call.
    static thread_local Reclaimer* current_;
    Reclaimer* previous_;
    // Guards head_ and the links between blocks.
    std::mutex mutex_;
    Block* head_ = nullptr;
};
thread_local Reclaimer* Reclaimer::current_ = nullptr;

// The library's palette, and for each pixel a position in it.
struct RgbaPalette {
    std::vector<liq_color> entries;
    Bytes indices;
};

// Quantises RGBA pixels; rgba is consumed by the call.
std::expected<RgbaPalette, std::string> quantize(const Bytes& rgba, std::uint32_t width,
                                                 std::uint32_t height, int colours,
                                                 std::optional<float> dither) {
    // The steps depend on each other: limits, image, quantisation, dithering level, remapping,
    // then palette. On return the owners are destroyed in reverse order, with the Reclaimer last.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    single_threaded_openmp();
    Reclaimer reclaimer; // outlives every quantizer object below
    std::unique_ptr<liq_attr, AttrDeleter> attr(
        liq_attr_create_with_allocator(&Reclaimer::allocate, &Reclaimer::release));
    if (!attr) return std::unexpected("out of memory");
    // The library refuses fewer than two; one colour is then made by the caller.
    if (liq_error e = liq_set_max_colors(attr.get(), std::max(colours, 2)); e != LIQ_OK)
        return std::unexpected(describe(e));
    // The library keeps a pointer to these pixels rather than a copy, so rgba must stay alive and
    // unchanged until the image is destroyed.
    std::unique_ptr<liq_image, ImageDeleter> image(liq_image_create_rgba(
        attr.get(), rgba.data(), static_cast<int>(width), static_cast<int>(height), 0));
    if (!image) return std::unexpected("image size not accepted by the quantizer");
    liq_result* raw = nullptr;
    if (liq_error e = liq_image_quantize(image.get(), attr.get(), &raw); e != LIQ_OK)
        return std::unexpected(describe(e));
    std::unique_ptr<liq_result, ResultDeleter> result(raw);
    // No dither value means level 0, which turns dithering off.
    if (liq_error e = liq_set_dithering_level(result.get(), dither ? *dither : 0.0f); e != LIQ_OK)
        return std::unexpected(describe(e));

    RgbaPalette out;
    out.indices.resize(pixels);
    if (liq_error e = liq_write_remapped_image(result.get(), image.get(), out.indices.data(),
                                               out.indices.size());
        e != LIQ_OK)
        return std::unexpected(describe(e));
    // Read after the remapping, which may still adjust the colours, so that palette and indices
    // agree. The palette belongs to the result, hence the copy below.
    const liq_palette* pal = liq_get_palette(result.get());
    if (!pal || pal->count == 0) return std::unexpected("empty palette");
    out.entries.assign(pal->entries, pal->entries + pal->count);
    return out;
}

// Returns a message for unusable input and nothing when it is fine. Limiting the pixel count to 32
// bits keeps later byte counts within 64 bits: 65536x65536 is one pixel too many. The INT_MAX test
// protects the casts to int, catching 3000000000x1, which passes the first test. A buffer longer
// than needed is accepted.
std::optional<std::string> check_size(ByteView pixels, std::uint32_t width, std::uint32_t height,
                                      unsigned channels) {
    const std::uint64_t n = std::uint64_t{width} * height;
    if (n > UINT32_MAX)
        return "image too large (" + std::to_string(width) + "x" + std::to_string(height) +
               " pixels)";
    if (width > INT_MAX || height > INT_MAX || n == 0)
        return "invalid image size " + std::to_string(width) + "x" + std::to_string(height);
    if (pixels.size() < n * channels) return "pixel buffer too short";
    return std::nullopt;
}

} // namespace

namespace {

// The palette's colours as RGB (or RGBA) bytes, in the library's order.
void append_entries(const std::vector<liq_color>& entries, bool alpha, Bytes& palette) {
    for (const liq_color& c : entries) {
        palette.insert(palette.end(), {c.r, c.g, c.b});
        if (alpha) palette.push_back(c.a);
    }
}

} // namespace

std::expected<Quantized, std::string> quantize_rgb(ByteView rgb, std::uint32_t width,
                                                   std::uint32_t height, unsigned max_colors,
                                                   std::optional<float> dither) {
    if (auto bad = check_size(rgb, width, height, 3)) return std::unexpected(*bad);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // A request for 0 colours is treated as 1, and more than 256 would not fit one-byte indices.
    const int colours = static_cast<int>(std::clamp(max_colors, 1u, 256u));
    // The library takes RGBA, so the pixels are expanded with full opacity.
    Bytes rgba(pixels * 4);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
    auto q = quantize(rgba, width, height, colours, dither);
    if (!q) return std::unexpected(q.error());

    Quantized out;
    out.indices = std::move(q->indices);
    // Two colours were requested from the library for this case. If it found just one, that colour
    // is kept and the averaging is skipped.
    if (colours == 1 && q->entries.size() > 1) {
        // Average the whole image into its single colour.
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::uint64_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c) sum[c] += rgb[i * 3 + c];
        // Adding half the count rounds to nearest: values 10, 11 and 11 sum to 32, and (32 + 1) /
        // 3 gives 11.
        for (int c = 0; c < 3; ++c)
            out.palette.push_back(static_cast<std::uint8_t>((sum[c] + pixels / 2) / pixels));
        // The indices may still refer to the second colour, which the palette no longer has.
        std::fill(out.indices.begin(), out.indices.end(), 0);
        return out;
    }
    // Alpha is dropped because every pixel went in opaque.
    append_entries(q->entries, false, out.palette);
    return out;
}

std::expected<Quantized, std::string> quantize_rgba(ByteView rgba, std::uint32_t width,
                                                    std::uint32_t height, unsigned max_colors,
                                                    std::optional<float> dither) {
    if (auto bad = check_size(rgba, width, height, 4)) return std::unexpected(*bad);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The library needs two colours at least; one is made by hand below.
    const int colours = static_cast<int>(std::clamp(max_colors, 1u, 256u));
    // Takes exactly the image's bytes, leaving out any surplus at the end of the view.
    Bytes copy(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(pixels * 4));
    auto q = quantize(copy, width, height, colours, dither);
    if (!q) return std::unexpected(q.error());
    Quantized out;
    out.indices = std::move(q->indices);
    if (colours == 1 && q->entries.size() > 1) {
        // One colour: the alpha-weighted average colour at the average alpha.
        std::uint64_t sum[4] = {0, 0, 0, 0};
        // Weighting by alpha keeps the hidden colour of transparent pixels out of the average. An
        // opaque pixel with red 200 and a fully transparent one with red 0 give red 200 at alpha
        // 128.
        for (std::uint64_t i = 0; i < pixels; ++i) {
            const std::uint64_t a = rgba[i * 4 + 3];
            for (int c = 0; c < 3; ++c) sum[c] += rgba[i * 4 + c] * a;
            sum[3] += a;
        }
        // With no opacity anywhere the weight is zero, so the colour is set to black instead of
        // dividing.
        for (int c = 0; c < 3; ++c)
            out.palette.push_back(
                static_cast<std::uint8_t>(sum[3] ? (sum[c] + sum[3] / 2) / sum[3] : 0));
        out.palette.push_back(static_cast<std::uint8_t>((sum[3] + pixels / 2) / pixels));
        std::fill(out.indices.begin(), out.indices.end(), 0);
        return out;
    }
    append_entries(q->entries, true, out.palette);
    return out;
}

} // namespace crunchwell::imagequant
