/*
 * Turns RGBA pixels into a still AVIF held in memory. encode_rgba checks the buffer, converts it
 * to YUV, sets up a single-threaded encoder and copies out the result; a failure at any step
 * returns at once with a message. The owner types free the libavif objects on all these return
 * paths.
 */
#include "avif.h"

#include <algorithm>
#include <memory>

#include <avif/avif.h>

namespace crunchwell::avif {
namespace {

struct ImageDeleter {
    void operator()(avifImage* image) const { avifImageDestroy(image); }
};
struct EncoderDeleter {
    void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
// Frees the encoder's output buffer on success and failure alike. Copying is deleted because two
// owners would free the same buffer.
struct OutputOwner {
    avifRWData data = AVIF_DATA_EMPTY;
    OutputOwner() = default;
    OutputOwner(const OutputOwner&) = delete;
    OutputOwner& operator=(const OutputOwner&) = delete;
    ~OutputOwner() { avifRWDataFree(&data); }
};

std::unexpected<std::string> failed(std::string_view what) {
    return std::unexpected("libavif failed: " + std::string(what));
}

std::unexpected<std::string> failed(avifResult result) {
    return failed(avifResultToString(result));
}

} // namespace

int quantizer_for_quality(int quality) {
    // libavif 0.11 has no quality setting; later versions map it like this.
    const int q = std::clamp(quality, 0, 100);
    // Adding 50 rounds to nearest: quality 60 gives (40 * 63 + 50) / 100 = 25, and 100 gives 0.
    return ((100 - q) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

std::expected<Bytes, std::string> encode_rgba(const RgbaImage& image,
                                              const EncodeSettings& settings) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != std::uint64_t{image.width} * image.height * 4)
        return failed("invalid RGBA buffer");

    std::unique_ptr<avifImage, ImageDeleter> yuv(
        avifImageCreate(image.width, image.height, 8, AVIF_PIXEL_FORMAT_YUV444));
    if (!yuv) return failed(AVIF_RESULT_OUT_OF_MEMORY);

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, yuv.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    // libavif only reads through this pointer when converting to YUV.
    rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());
    rgb.rowBytes = image.width * 4;
    if (avifResult r = avifImageRGBToYUV(yuv.get(), &rgb); r != AVIF_RESULT_OK) return failed(r);

    std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
    if (!encoder) return failed(AVIF_RESULT_OUT_OF_MEMORY);
    const int quantizer = quantizer_for_quality(settings.quality);
    // Equal limits pin the colour quantizer to one value. The alpha quantizers keep the encoder's
    // defaults.
    encoder->minQuantizer = quantizer;
    encoder->maxQuantizer = quantizer;
    encoder->speed = std::clamp(settings.speed, AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST);
    // One thread: files of a batch already run on every core.
    encoder->maxThreads = 1;

    OutputOwner output;
    if (avifResult r = avifEncoderWrite(encoder.get(), yuv.get(), &output.data);
        r != AVIF_RESULT_OK)
        return failed(r);
    // The bytes are copied before output's destructor frees the original.
    return Bytes(output.data.data, output.data.data + output.data.size);
}

} // namespace crunchwell::avif
