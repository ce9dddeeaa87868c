// A JPEG made by TurboJPEG from raw pixels, for test fixtures.
#pragma once

#include <turbojpeg.h>

#include "crunchwell/records.h"

namespace crunchwell::test {

// Empty when the encoder refuses.
inline Bytes tj_encode(const Bytes& pixels, int w, int h, int pixel_format, int subsampling,
                       int quality) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle, pixels.data(), w, w * tjPixelSize[pixel_format], h,
                                   pixel_format, &out, &size, subsampling, quality, 0);
    Bytes jpeg;
    if (status == 0) jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

} // namespace crunchwell::test
