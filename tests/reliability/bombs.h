// Decompression bombs: headers that declare huge images over a few bytes of
// data, made in code for each kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <libdeflate.h>

namespace crunchwell::reliability {

inline void put_be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}
inline void put_le16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put_le32(std::string& s, std::uint32_t v) {
    put_le16(s, v & 0xFFFF);
    put_le16(s, v >> 16);
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put_be32(out, libdeflate_crc32(0, body.data(), body.size()));
    return out;
}

// RGBA, 8 bits, with a valid zlib stream of 4 MiB of zero bytes (a few KB).
inline std::string png_bomb(std::uint32_t width, std::uint32_t height) {
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    const std::string zeros(4u << 20, '\0');
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(9), libdeflate_free_compressor);
    std::string idat(libdeflate_zlib_compress_bound(compressor.get(), zeros.size()), '\0');
    idat.resize(libdeflate_zlib_compress(compressor.get(), zeros.data(), zeros.size(), idat.data(),
                                         idat.size()));
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
           png_chunk("IEND", "");
}

// One frame covering the whole screen, a two-colour table and one code of data.
inline std::string gif_bomb(std::uint16_t width, std::uint16_t height) {
    std::string s = "GIF89a";
    put_le16(s, width);
    put_le16(s, height);
    s += std::string("\x80\x00\x00", 3) + std::string("\x00\x00\x00\xff\xff\xff", 6);
    s += ',';
    put_le16(s, 0);
    put_le16(s, 0);
    put_le16(s, width);
    put_le16(s, height);
    s += std::string("\x00\x02\x02\x4c\x01\x00;", 7);
    return s;
}

// A bottom-up 24-bit DIB with 64 bytes of pixels.
inline std::string bmp_bomb(std::uint32_t width, std::uint32_t height) {
    std::string info;
    put_le32(info, 40);
    put_le32(info, width);
    put_le32(info, height);
    put_le16(info, 1);
    put_le16(info, 24);
    for (int i = 0; i < 6; ++i) put_le32(info, 0);
    std::string s = "BM";
    put_le32(s, 14 + 40 + 64);
    put_le32(s, 0);
    put_le32(s, 54);
    return s + info + std::string(64, '\0');
}

// Uncompressed 8-bit grey, one strip of 16 bytes.
inline std::string tiff_bomb(std::uint32_t width, std::uint32_t height) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const Entry entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},
                             {259, 3, 1},     {262, 3, 1},      {273, 4, 8 + 2 + 12 * 9 + 4},
                             {277, 3, 1},     {278, 4, height}, {279, 4, 16}};
    std::string s("II*\0", 4);
    put_le32(s, 8);
    put_le16(s, 9);
    for (const auto& e : entries) {
        put_le16(s, e.tag);
        put_le16(s, e.type);
        put_le32(s, 1);
        put_le32(s, e.value); // a SHORT sits in the low half, little-endian
    }
    put_le32(s, 0);
    return s + std::string(16, '\0');
}

// An extended WebP whose canvas is width × height around a tiny lossless image.
inline std::string webp_bomb(std::uint32_t width, std::uint32_t height) {
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string c = type;
        put_le32(c, static_cast<std::uint32_t>(data.size()));
        c += data;
        if (data.size() % 2) c.push_back('\0');
        return c;
    };
    std::string vp8x(4, '\0');
    for (std::uint32_t v : {width - 1, height - 1})
        for (int i = 0; i < 3; ++i) vp8x.push_back(static_cast<char>(v >> (8 * i)));
    std::string vp8l = "\x2f";
    put_le32(vp8l, 0); // 1 × 1
    vp8l += std::string(8, '\0');
    const std::string body = "WEBP" + chunk("VP8X", vp8x) + chunk("VP8L", vp8l);
    std::string s = "RIFF";
    put_le32(s, static_cast<std::uint32_t>(body.size()));
    return s + body;
}

// A grey baseline JPEG with trivial tables and a few KB of scan data.
inline std::string jpeg_bomb(std::uint16_t width, std::uint16_t height) {
    std::string s("\xff\xd8", 2);
    s += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
    s += std::string("\xff\xc0\x00\x0b\x08", 5);
    s.push_back(static_cast<char>(height >> 8));
    s.push_back(static_cast<char>(height));
    s.push_back(static_cast<char>(width >> 8));
    s.push_back(static_cast<char>(width));
    s += std::string("\x01\x01\x11\x00", 4);
    for (char table : {'\x00', '\x10'}) {
        s += std::string("\xff\xc4\x00\x14", 4);
        s.push_back(table);
        s += std::string("\x01", 1) + std::string(15, '\0') + std::string("\x00", 1);
    }
    s += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
    return s + std::string(4096, '\0') + std::string("\xff\xd9", 2);
}

} // namespace crunchwell::reliability
