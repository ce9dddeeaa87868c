// Writing small RGBA images out pixel by pixel in tests.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "crunchwell/records.h"

namespace crunchwell::test {

using Px = std::array<std::uint8_t, 4>;

inline Bytes rgba(std::initializer_list<Px> pixels) {
    Bytes out;
    for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace crunchwell::test
