// Detection must accept any buffer, of any length, without reading past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crunchwell/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A heap copy of exactly `size` bytes so that any over-read is caught.
    std::vector<std::uint8_t> copy(data, data + size);
    (void)crunchwell::detect_kind(copy);
    return 0;
}
