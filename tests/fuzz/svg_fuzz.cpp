// The SVG simplifier on arbitrary text: never a crash, and a document it wrote
// must itself be accepted again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "svg/svgmin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    auto out = crunchwell::svg::svgmin(in);
    if (!out) return 0;
    std::vector<std::uint8_t> again(out->begin(), out->end());
    if (!crunchwell::svg::parse_document(again)) std::abort();
    return 0;
}
