// Routing of fuzz inputs for targets that serve several kinds. An input that is
// already a file of one of the kinds (a seed taken from a real image) is used
// whole; any other input picks a kind with its first byte and gets that kind's
// signature in front, so mutations never lose their way past detection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crunchwell/format.h"
#include "crunchwell/records.h"

namespace crunchwell::fuzz {

struct Route {
    ImageKind kind;
    std::string_view signature;
};

struct Routed {
    std::size_t index = 0;
    std::uint8_t flags = 0; // free bits for the target's own choices
    Bytes bytes;
};

inline Routed route(const std::uint8_t* data, std::size_t size, std::span<const Route> routes) {
    Routed out;
    ByteView whole(data, size);
    const ImageKind detected = detect_kind(whole);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (size > 0 && routes[i].kind == detected && detected != ImageKind::Unknown) {
            out.index = i;
            out.flags = data[size - 1];
            out.bytes.assign(data, data + size);
            return out;
        }
    }
    if (size == 0) return out;
    out.flags = data[0];
    out.index = data[0] % routes.size();
    const auto signature = routes[out.index].signature;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!rest.starts_with(signature)) out.bytes.assign(signature.begin(), signature.end());
    out.bytes.insert(out.bytes.end(), data + 1, data + size);
    return out;
}

} // namespace crunchwell::fuzz
