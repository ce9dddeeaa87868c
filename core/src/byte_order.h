// Reading and appending little- and big-endian integers. Readers assume the
// caller has checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crunchwell/records.h"

namespace crunchwell {

// The shift happens in int, so no bit of p[1] is lost before the cast: bytes 34 12 give 0x1234.
inline std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The offset is not compared with the size of the view: at + 2 must not exceed d.size(), or at + 4
// for the 32-bit forms.
inline std::uint16_t load_le16(ByteView d, std::size_t at) {
    return load_le16(d.data() + at);
}
inline std::uint32_t load_le32(ByteView d, std::size_t at) {
    return load_le32(d.data() + at);
}
inline std::uint16_t load_be16(ByteView d, std::size_t at) {
    return load_be16(d.data() + at);
}
inline std::uint32_t load_be32(ByteView d, std::size_t at) {
    return load_be32(d.data() + at);
}

// The cast keeps the low eight bits, so 0x1234 is appended as 34 12.
inline void append_le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append_le32(Bytes& out, std::uint32_t v) {
    append_le16(out, static_cast<std::uint16_t>(v));
    append_le16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void append_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// High half first: 0x01020304 is appended as 01 02 03 04.
inline void append_be32(Bytes& out, std::uint32_t v) {
    append_be16(out, static_cast<std::uint16_t>(v >> 16));
    append_be16(out, static_cast<std::uint16_t>(v));
}

} // namespace crunchwell
