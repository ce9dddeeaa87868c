// Builds GIF streams byte by byte for tests, independent of the product's
// writer: pixel data uses one literal code per pixel, with clear codes that keep
// the code width fixed, so any valid decoder reads it; packed_codes writes any
// code sequence, for damaged streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crunchwell::testing {

class GifBuilder {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // table: RGB triples; must hold a power of two of at least 2 entries, or be empty.
    GifBuilder& header(std::uint16_t width, std::uint16_t height, const Bytes& table,
                       std::uint8_t background = 0) {
        put("GIF89a");
        le16(width);
        le16(height);
        if (table.empty()) {
            out_.push_back(0x00);
        } else {
            out_.push_back(
                static_cast<std::uint8_t>(0x80 | (size_code(table) << 4) | size_code(table)));
        }
        out_.push_back(background);
        out_.push_back(0);
        append(table);
        return *this;
    }

    GifBuilder& loop(std::uint16_t count) {
        out_.insert(out_.end(), {0x21, 0xFF, 11});
        put("NETSCAPE2.0");
        out_.insert(out_.end(), {3, 1});
        le16(count);
        out_.push_back(0);
        return *this;
    }

    GifBuilder& control(std::uint8_t disposal, std::uint16_t delay,
                        std::optional<std::uint8_t> transparent = std::nullopt,
                        bool user_input = false) {
        out_.insert(out_.end(), {0x21, 0xF9, 4});
        out_.push_back(static_cast<std::uint8_t>(disposal << 2 | (user_input ? 2 : 0) |
                                                 (transparent ? 1 : 0)));
        le16(delay);
        out_.push_back(transparent.value_or(0));
        out_.push_back(0);
        return *this;
    }

    GifBuilder& comment(const std::string& text) {
        out_.insert(out_.end(), {0x21, 0xFE, static_cast<std::uint8_t>(text.size())});
        put(text);
        out_.push_back(0);
        return *this;
    }

    // pixels in natural row order; code_bits is the LZW minimum code size.
    GifBuilder& image(std::uint16_t left, std::uint16_t top, std::uint16_t width,
                      std::uint16_t height, const Bytes& pixels, unsigned code_bits,
                      const Bytes& local_table = {}, bool interlaced = false) {
        out_.push_back(0x2C);
        le16(left);
        le16(top);
        le16(width);
        le16(height);
        std::uint8_t flags = interlaced ? 0x40 : 0;
        if (!local_table.empty()) flags |= static_cast<std::uint8_t>(0x80 | size_code(local_table));
        out_.push_back(flags);
        append(local_table);
        Bytes stored;
        if (interlaced) {
            const unsigned start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (unsigned row = start[pass]; row < height; row += step[pass]) {
                    stored.insert(stored.end(), pixels.begin() + row * width,
                                  pixels.begin() + (row + 1) * width);
                }
            }
        } else {
            stored = pixels;
        }
        append(literal_lzw(stored, code_bits));
        return *this;
    }

    GifBuilder& trailer() {
        out_.push_back(0x3B);
        return *this;
    }
    GifBuilder& raw(const Bytes& bytes) {
        append(bytes);
        return *this;
    }

    Bytes bytes() const { return out_; }

    // LZW data (code size byte, sub-blocks, terminator) of one literal per pixel.
    static Bytes literal_lzw(const Bytes& pixels, unsigned code_bits) {
        const unsigned clear = 1u << code_bits;
        const unsigned width = code_bits + 1;
        const std::size_t per_clear = std::max<std::size_t>(1, (std::size_t{1} << code_bits) - 2);
        std::vector<std::pair<unsigned, unsigned>> codes{{clear, width}};
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            if (i > 0 && i % per_clear == 0) codes.emplace_back(clear, width);
            codes.emplace_back(pixels[i], width);
        }
        codes.emplace_back(clear + 1, width);
        return packed_codes(code_bits, codes);
    }

    // LZW data (code size byte, sub-blocks, terminator) of the given codes, each
    // written with the width given beside it, least significant bit first.
    static Bytes packed_codes(unsigned code_bits,
                              const std::vector<std::pair<unsigned, unsigned>>& codes) {
        Bytes raw;
        std::uint32_t acc = 0;
        unsigned count = 0;
        for (const auto& [code, width] : codes) {
            acc |= code << count;
            count += width;
            while (count >= 8) {
                raw.push_back(static_cast<std::uint8_t>(acc & 0xFF));
                acc >>= 8;
                count -= 8;
            }
        }
        if (count > 0) raw.push_back(static_cast<std::uint8_t>(acc & 0xFF));
        Bytes out{static_cast<std::uint8_t>(code_bits)};
        for (std::size_t pos = 0; pos < raw.size(); pos += 255) {
            const std::size_t n = std::min<std::size_t>(255, raw.size() - pos);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), raw.begin() + pos, raw.begin() + pos + n);
        }
        out.push_back(0);
        return out;
    }

    // A table of n distinct colours.
    static Bytes palette(std::size_t n) {
        Bytes t;
        for (std::size_t i = 0; i < n; ++i) {
            t.push_back(static_cast<std::uint8_t>(i));
            t.push_back(static_cast<std::uint8_t>(255 - i));
            t.push_back(static_cast<std::uint8_t>(i * 7));
        }
        return t;
    }

  private:
    static unsigned size_code(const Bytes& table) {
        unsigned code = 0;
        while ((std::size_t{2} << code) * 3 < table.size()) ++code;
        return code;
    }
    void le16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void put(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void append(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

    Bytes out_;
};

} // namespace crunchwell::testing
