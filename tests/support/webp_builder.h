// Real WebP streams for tests, made with libwebp's own encoders.
#pragma once

#include <memory>

#include <webp/encode.h>
#include <webp/mux.h>

#include "crunchwell/records.h"

namespace crunchwell::test {

// A two-frame 8×8 lossless animation from libwebp's animation encoder; empty
// when libwebp refuses.
inline Bytes animated_webp() {
    using EncoderPtr = std::unique_ptr<WebPAnimEncoder, decltype(&WebPAnimEncoderDelete)>;
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) return {};
    EncoderPtr encoder(WebPAnimEncoderNew(8, 8, &options), &WebPAnimEncoderDelete);
    if (!encoder) return {};
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    for (int frame = 0; frame < 2; ++frame) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Makes the import below fill the ARGB buffer, which lossless coding works from, instead
        // of YUV planes.
        picture.use_argb = 1;
        picture.width = 8;
        picture.height = 8;
        // One value fills all four channels, alpha included: 30 for the first frame, 200 for the
        // second, so the two differ.
        Bytes pixels(8 * 8 * 4, static_cast<std::uint8_t>(frame ? 200 : 30));
        WebPPictureImportRGBA(&picture, pixels.data(), 8 * 4);
        const bool added = WebPAnimEncoderAdd(encoder.get(), &picture, frame * 100, &config);
        // Freed before the result is looked at, so the early return leaks no pixels.
        WebPPictureFree(&picture);
        if (!added) return {};
    }
    // A null frame ends the input; its timestamp closes the last frame, which runs from 100 to 200
    // ms.
    WebPAnimEncoderAdd(encoder.get(), nullptr, 200, nullptr);
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder.get(), &data)) return {};
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    return out;
}

} // namespace crunchwell::test
