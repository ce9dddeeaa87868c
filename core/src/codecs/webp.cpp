/*
 * Wraps libwebp's decoder and encoder for still images in memory. Both encoding entry points go
 * through encode_view, which fills a config, imports the pixels into a picture and collects the
 * output in a memory writer. Both decoding entry points go through webp_decode, which checks the
 * stream's features and the size limit before libwebp allocates pixels; the RGBA variant then adds
 * alpha where it is absent. Small owner types release libwebp's memory on every return path, and
 * results are copied into Bytes first.
 */
#include "webp.h"

#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/encode.h>

namespace crunchwell {
namespace {

// Buffers returned by the WebPDecode functions belong to libwebp's allocator and have to be
// released with WebPFree.
struct WebpFreeDeleter {
    void operator()(std::uint8_t* p) const { WebPFree(p); }
};
using WebpBuffer = std::unique_ptr<std::uint8_t, WebpFreeDeleter>;

struct PictureOwner {
    WebPPicture picture;
    // WebPPictureFree reads pointers inside the picture, which are indeterminate until
    // WebPPictureInit succeeds. The flag keeps the destructor away from them on the early return.
    bool initialised = false;
    ~PictureOwner() {
        if (initialised) WebPPictureFree(&picture);
    }
};

struct WriterOwner {
    WebPMemoryWriter writer;
    WriterOwner() { WebPMemoryWriterInit(&writer); }
    ~WriterOwner() { WebPMemoryWriterClear(&writer); }
    // A copy would share the writer's memory, and both destructors would then free it.
    WriterOwner(const WriterOwner&) = delete;
    WriterOwner& operator=(const WriterOwner&) = delete;
};

constexpr std::string_view decode_error = "could not decode WebP";

std::string libwebp_failed(int code) {
    return std::string("libwebp failed: ") + std::string(webp_error_name(code));
}

std::expected<Bytes, std::string> encode_view(ByteView pixels, std::uint32_t width,
                                              std::uint32_t height, bool has_alpha,
                                              const WebpEncodeSettings& settings) {
    WebPConfig config;
    // Must run before the assignments below, because it overwrites the whole config with defaults.
    // It fails when the headers and the linked library disagree on the ABI version.
    if (!WebPConfigInit(&config)) return std::unexpected(std::string("WebP config init failed"));
    config.lossless = settings.lossless ? 1 : 0;
    config.quality = settings.quality;
    config.method = settings.method;
    config.exact = settings.exact ? 1 : 0;
    config.alpha_quality = settings.alpha_quality;
    config.alpha_compression = settings.alpha_compression ? 1 : 0;

    const std::uint64_t channels = has_alpha ? 4 : 3;
    if (width > static_cast<std::uint32_t>(WEBP_MAX_DIMENSION) ||
        height > static_cast<std::uint32_t>(WEBP_MAX_DIMENSION) || width == 0 || height == 0)
        return std::unexpected(libwebp_failed(VP8_ENC_ERROR_BAD_DIMENSION));
    // The length must match exactly, neither shorter nor longer, because the import reads through
    // a bare pointer and a stride. A mismatch is reported under the null-parameter name.
    if (pixels.size() != std::uint64_t{width} * height * channels)
        return std::unexpected(libwebp_failed(VP8_ENC_ERROR_NULL_PARAMETER));

    PictureOwner owner;
    if (!WebPPictureInit(&owner.picture))
        return std::unexpected(std::string("WebP config init failed"));
    owner.initialised = true;
    WebPPicture& pic = owner.picture;
    // Keeps the imported samples as ARGB, which lossless coding needs; the lossy encoder converts
    // them to YUV itself. This and both sides must be set before the import, which reads them to
    // allocate the picture.
    pic.use_argb = 1;
    pic.width = static_cast<int>(width);
    pic.height = static_cast<int>(height);
    const int stride = static_cast<int>(width * channels);
    const int imported = has_alpha ? WebPPictureImportRGBA(&pic, pixels.data(), stride)
                                   : WebPPictureImportRGB(&pic, pixels.data(), stride);
    // If the import fails without recording a reason, running out of memory is reported, so the
    // message never says VP8_ENC_OK.
    if (!imported)
        return std::unexpected(libwebp_failed(
            pic.error_code != VP8_ENC_OK ? pic.error_code : VP8_ENC_ERROR_OUT_OF_MEMORY));
    // Catches out-of-range settings, such as a quality of 101. Since it follows the size checks
    // and the import, their errors win when several things are wrong.
    if (!WebPValidateConfig(&config))
        return std::unexpected(libwebp_failed(VP8_ENC_ERROR_INVALID_CONFIGURATION));

    WriterOwner writer;
    // WebPMemoryWrite appends each chunk to the WebPMemoryWriter that custom_ptr points to, so the
    // writer has to outlive WebPEncode.
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer.writer;
    if (!WebPEncode(&config, &pic)) return std::unexpected(libwebp_failed(pic.error_code));
    // The bytes are copied out here because the writer's destructor frees its memory on return.
    return Bytes(writer.writer.mem, writer.writer.mem + writer.writer.size);
}

} // namespace

// The names are string literals, so the returned view stays valid for the life of the program.
std::string_view webp_error_name(int code) {
    switch (code) {
    case VP8_ENC_OK:
        return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
        return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER:
        return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION:
        return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION:
        return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
        return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE:
        return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT:
        return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST:
        return "VP8_ENC_ERROR_LAST";
    default:
        return "VP8_ENC_ERROR_UNKNOWN";
    }
}

std::expected<WebpPixels, std::string> webp_decode(ByteView data, const Limits& limits) {
    WebPBitstreamFeatures features;
    // Only the bitstream headers are parsed at this point. Animation is refused here because the
    // simple decode calls below handle single images.
    if (data.empty() || WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK ||
        features.has_animation || features.width <= 0 || features.height <= 0)
        return std::unexpected(std::string(decode_error));

    WebpPixels out;
    out.width = static_cast<std::uint32_t>(features.width);
    out.height = static_cast<std::uint32_t>(features.height);
    out.has_alpha = features.has_alpha != 0;
    // A lossless stream's "alpha used" bit is only a hint: one that says no
    // while the pixels carry alpha would lose the transparency in an RGB decode.
    const bool check_alpha = !out.has_alpha && features.format == 2;
    const std::uint64_t pixels = std::uint64_t{out.width} * out.height;
    // Counts 4 bytes per pixel whenever RGBA will be decoded, even if the alpha turns out to be
    // unused. A 1000×1000 lossless image flagged opaque is checked at 4,000,000 bytes, though it
    // may be returned as 3,000,000.
    const std::uint64_t decoded_size = pixels * (out.has_alpha || check_alpha ? 4 : 3);
    if (decoded_size > limits.decoded_bytes) return std::unexpected(std::string(decode_error));

    int width = 0;
    int height = 0;
    WebpBuffer decoded(out.has_alpha || check_alpha
                           ? WebPDecodeRGBA(data.data(), data.size(), &width, &height)
                           : WebPDecodeRGB(data.data(), data.size(), &width, &height));
    // The sizes have to agree with the features, because all later lengths are computed from
    // those.
    if (!decoded || width != features.width || height != features.height)
        return std::unexpected(std::string(decode_error));
    const std::uint8_t* begin = decoded.get();
    if (check_alpha) {
        bool opaque = true;
        // Stops at the first pixel that is not fully opaque.
        for (std::uint64_t i = 0; i < pixels && opaque; ++i) opaque = begin[i * 4 + 3] == 255;
        if (!opaque) {
            out.has_alpha = true;
        } else {
            // Every pixel was opaque, so the alpha bytes are dropped and the result is RGB, in
            // line with has_alpha being false.
            out.pixels.resize(pixels * 3);
            for (std::uint64_t i = 0; i < pixels; ++i)
                std::memcpy(out.pixels.data() + i * 3, begin + i * 4, 3);
            return out;
        }
    }
    // By now has_alpha matches the layout of the decoded buffer: the hint case either returned
    // above or set it to true. The channel count here is therefore the one that was decoded.
    out.pixels.assign(begin, begin + pixels * (out.has_alpha ? 4 : 3));
    return out;
}

std::expected<RgbaImage, std::string> webp_decode_rgba(ByteView data, const Limits& limits) {
    auto decoded = webp_decode(data, limits);
    if (!decoded) return std::unexpected(decoded.error());
    RgbaImage out{decoded->width, decoded->height, {}};
    if (decoded->has_alpha) {
        // The pixels are already RGBA and are moved, not copied.
        out.pixels = std::move(decoded->pixels);
        return out;
    }
    const std::size_t count = std::size_t{out.width} * out.height;
    out.pixels.resize(count * 4);
    const std::uint8_t* src = decoded->pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::size_t i = 0; i < count; ++i, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
    }
    return out;
}

std::expected<Bytes, std::string> webp_encode(const WebpPixels& image,
                                              const WebpEncodeSettings& settings) {
    return encode_view(image.pixels, image.width, image.height, image.has_alpha, settings);
}

std::expected<Bytes, std::string> webp_encode_rgba_lossless(const RgbaImage& image) {
    // The struct's own defaults (quality 100, method 6) are replaced. exact stays false, so
    // libwebp may change the colour of fully transparent pixels. In lossless mode quality sets the
    // compression effort, not the fidelity.
    WebpEncodeSettings settings;
    settings.lossless = true;
    settings.quality = 75.0f;
    settings.method = 4; // WebPConfigInit's own default effort
    settings.alpha_compression = false;
    return encode_view(image.pixels, image.width, image.height, true, settings);
}

} // namespace crunchwell
