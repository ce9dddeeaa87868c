/*
 * Takes PNG files apart and decodes them to RGBA rasters. parse_png comes first: it checks
 * structure, CRCs and header and returns views into the caller's buffer, which must stay alive;
 * decode_raster then relies on those checks when it reads the palette and transparency. The pass
 * and row arithmetic is shared, so the size that is inflated and the rows that are walked agree.
 * The colour chunk tests look at a chunk's form, and profile_fits also inflates the profile
 * inside.
 */
#include "format.h"

#include <algorithm>
#include <cstring>

#include "../byte_order.h"
#include "deflate.h"

namespace crunchwell::pngopt {

namespace {

bool valid_type_bytes(const std::array<char, 4>& t) {
    // Letters are compared as ASCII ranges, so the result does not depend on the locale.
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Depths below 8 pass only for one-channel types, so a sample narrower than a byte is a whole
// pixel. The bit unpacking in decode_raster depends on this.
bool valid_depth(std::uint8_t ct, std::uint8_t depth) {
    switch (ct) {
    case Grey:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case Indexed:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case Rgb:
    case GreyAlpha:
    case Rgba:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

} // namespace

unsigned channels_of(std::uint8_t colour_type) {
    switch (colour_type) {
    case Grey:
    case Indexed:
        return 1;
    case GreyAlpha:
        return 2;
    case Rgb:
        return 3;
    default:
        return 4;
    }
}

// Rounded up to whole bytes, without the filter byte: 3 pixels of 4-bit grey are 12 bits, and (12
// + 7) / 8 = 2.
std::uint64_t row_bytes(std::uint32_t width, std::uint8_t colour_type, std::uint8_t depth) {
    return (std::uint64_t{width} * channels_of(colour_type) * depth + 7) / 8;
}

// One entry for a plain image, one per Adam7 pass for an interlaced one. Empty passes stay in the
// list so that an index here also fits adam7.
std::vector<PassSize> pass_sizes(const Header& h) {
    if (!h.interlaced) return {PassSize{h.width, h.height}};
    std::vector<PassSize> out;
    for (const Pass& p : adam7) {
        // Counts the columns from x0 in steps of dx, rounded up. With x0 = 4 and dx = 8, a width
        // of 5 gives (5 - 4 + 7) / 8 = 1. The guard keeps the unsigned subtraction from wrapping
        // when the image ends before x0.
        const std::uint32_t w = h.width > p.x0 ? (h.width - p.x0 + p.dx - 1) / p.dx : 0;
        const std::uint32_t r = h.height > p.y0 ? (h.height - p.y0 + p.dy - 1) / p.dy : 0;
        // A pass without columns or without rows becomes zero in both, so users of the list need
        // to test the width alone.
        out.push_back(w == 0 || r == 0 ? PassSize{} : PassSize{w, r});
    }
    return out;
}

// Every row adds one filter byte: a 3x2 image in 8-bit RGB needs (9 + 1) * 2 = 20 bytes. Empty
// passes add nothing.
std::uint64_t raw_size(const Header& h) {
    std::uint64_t total = 0;
    for (const PassSize& p : pass_sizes(h))
        if (p.width != 0) total += (row_bytes(p.width, h.colour_type, h.depth) + 1) * p.height;
    return total;
}

bool is_colour_chunk(std::string_view type) {
    return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM" || type == "cICP";
}

bool well_formed_colour_chunk(std::string_view type, ByteView d) {
    // The single byte is the rendering intent, 0 to 3.
    if (type == "sRGB") return d.size() == 1 && d[0] <= 3;
    if (type == "gAMA") return d.size() == 4 && load_be32(d.data()) != 0;
    // Eight 4-byte numbers; their values are not looked at.
    if (type == "cHRM") return d.size() == 32;
    // Matrix coefficients must be 0 (RGB) and the range flag 0 or 1.
    if (type == "cICP") return d.size() == 4 && d[2] == 0 && d[3] <= 1;
    if (type != "iCCP") return false;
    // Profile name: 1 to 79 printable Latin-1 characters, no leading, trailing
    // or doubled spaces; then a NUL, compression method 0 and a zlib stream.
    const auto nul = std::find(d.begin(), d.end(), std::uint8_t{0});
    const std::size_t name = static_cast<std::size_t>(nul - d.begin());
    // Without a NUL, find returns the end. Refusing that here keeps the subspan below within the
    // data.
    if (nul == d.end() || name == 0 || name > 79) return false;
    for (std::size_t i = 0; i < name; ++i) {
        const std::uint8_t c = d[i];
        // Refuses control characters and the range 127 to 160, which ends with the no-break space.
        if (c < 32 || (c > 126 && c < 161)) return false;
        // The test for i == 0 comes first, so d[i - 1] is not read before the start.
        if (c == ' ' && (i == 0 || i + 1 == name || d[i - 1] == ' ')) return false;
    }
    const ByteView rest = d.subspan(name + 1);
    // The least that can follow the name: the method byte, two bytes of zlib header, one byte of
    // DEFLATE data and the 4-byte Adler-32.
    if (rest.size() < 1 + 2 + 1 + 4 || rest[0] != 0) return false;
    const unsigned cmf = rest[1], flg = rest[2];
    // The zlib header rules: method 8, a window of at most 32 KiB, both bytes together a multiple
    // of 31, and no preset dictionary. For 0x78 0x9C that is 30876 = 31 * 996. The stream itself
    // is not inflated here.
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}

// The profile has to suit both the colour type it came with and the one to be written. Turning an
// RGB image into grey therefore fails, as one profile cannot name both spaces.
bool profile_fits(ByteView iccp, std::uint8_t source_colour_type, std::uint8_t written_colour_type,
                  std::size_t max_bytes) {
    // Must come first: it guarantees the NUL and the bytes after it that the next lines step over.
    if (!well_formed_colour_chunk("iCCP", iccp)) return false;
    const auto nul = std::find(iccp.begin(), iccp.end(), std::uint8_t{0});
    // The 2 skips the NUL and the compression method byte.
    const ByteView stream = iccp.subspan(static_cast<std::size_t>(nul - iccp.begin()) + 2);
    const auto profile = inflate_bounded(stream, max_bytes);
    // The 128-byte header and the tag count.
    if (!profile || profile->size() < 132) return false;
    const std::uint8_t* p = profile->data();
    // An ICC profile begins with its own size and has "acsp" at byte 36. The size must equal the
    // inflated length, so cut or padded profiles are refused.
    if (load_be32(p) != profile->size() || std::memcmp(p + 36, "acsp", 4) != 0) return false;
    const auto space_fits = [&](std::uint8_t colour_type) {
        // Bit 2 is set for colour types 2, 3 and 6, so palette images count as RGB.
        const bool colour = (colour_type & 2) != 0; // RGB, palette, RGBA
        return std::memcmp(p + 16, colour ? "RGB " : "GRAY", 4) == 0;
    };
    return space_fits(source_colour_type) && space_fits(written_colour_type);
}

// Walks the chunks once and stops at the first broken rule. The flags enforce the order: IHDR
// first, one unbroken run of IDAT, then IEND. IDAT payloads are joined into a copy; the other
// chunks stay views.
std::expected<ParsedPng, std::string> parse_png(ByteView png) {
    if (png.size() < 8 || !std::equal(png_signature.begin(), png_signature.end(), png.begin()))
        return std::unexpected("not a PNG file");
    ParsedPng out;
    bool seen_header = false, seen_end = false, seen_data = false, data_ended = false;
    std::size_t pos = 8;
    while (!seen_end) {
        // pos cannot pass the end, since each length is checked before it is added, so the
        // subtraction does not wrap. Twelve bytes are the smallest possible chunk.
        if (png.size() - pos < 12) return std::unexpected("file is truncated (no IEND chunk)");
        const std::uint32_t len = load_be32(png.data() + pos);
        if (len > 0x7FFFFFFFu) return std::unexpected("chunk length out of range");
        // Written as a subtraction from what is left, so no sum with an untested length is formed.
        if (png.size() - pos - 12 < len) return std::unexpected("file is truncated inside a chunk");
        Chunk c;
        std::memcpy(c.type.data(), png.data() + pos + 4, 4);
        c.data = png.subspan(pos + 8, len);
        c.whole = png.subspan(pos, std::size_t{len} + 12);
        if (!valid_type_bytes(c.type)) return std::unexpected("invalid chunk type");
        const std::uint32_t stored = load_be32(png.data() + pos + 8 + len);
        // The CRC covers type and data but not the length field.
        if (crc32(png.subspan(pos + 4, std::size_t{len} + 4)) != stored)
            return std::unexpected("CRC error in " + std::string(c.name()) + " chunk");
        pos += std::size_t{len} + 12;

        const std::string_view name = c.name();
        if (!seen_header) {
            if (name != "IHDR") return std::unexpected("first chunk is not IHDR");
            if (len != 13) return std::unexpected("malformed IHDR chunk");
            const std::uint8_t* d = c.data.data();
            Header& h = out.header;
            h.width = load_be32(d);
            h.height = load_be32(d + 4);
            h.depth = d[8];
            h.colour_type = d[9];
            if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu)
                return std::unexpected("invalid image size in IHDR");
            if (!valid_depth(h.colour_type, h.depth))
                return std::unexpected("invalid colour type or bit depth in IHDR");
            if (d[10] != 0 || d[11] != 0 || d[12] > 1)
                return std::unexpected("unknown compression, filter or interlace method");
            h.interlaced = d[12] == 1;
            seen_header = true;
            continue;
        }
        if (name == "IHDR") return std::unexpected("more than one IHDR chunk");
        if (name == "IEND") {
            seen_end = true;
            continue;
        }
        if (name == "IDAT") {
            if (data_ended) return std::unexpected("IDAT chunks are not consecutive");
            seen_data = true;
            // Chunk borders may fall anywhere in the zlib stream, so the payloads have to be
            // joined before inflating.
            out.idat.insert(out.idat.end(), c.data.begin(), c.data.end());
            continue;
        }
        // IDAT has already continued above, so this marks the first other chunk after the data. In
        // IDAT, tEXt, IDAT the second IDAT is then refused.
        if (seen_data) data_ended = true;
        if (name == "PLTE") {
            if (out.palette) return std::unexpected("more than one PLTE chunk");
            if (seen_data) return std::unexpected("PLTE chunk after the image data");
            if (len == 0 || len % 3 != 0 || len / 3 > 256)
                return std::unexpected("malformed PLTE chunk");
            const std::uint8_t ct = out.header.colour_type;
            if (ct == Grey || ct == GreyAlpha)
                return std::unexpected("PLTE chunk in a greyscale image");
            // A depth of 2 allows 1 << 2 = 4 entries.
            if (ct == Indexed && len / 3 > (1u << out.header.depth))
                return std::unexpected("PLTE chunk has more entries than the bit depth allows");
            out.palette = c;
            continue;
        }
        // The known critical chunks have been handled by now. An unknown one could change how the
        // image is to be read, so it cannot be skipped.
        if (!c.ancillary()) return std::unexpected("unknown critical chunk " + std::string(name));
        // An acTL after the image data does not make the file animated. The chunk is still listed
        // with the others below.
        if (name == "acTL" && !seen_data) out.animated = true;
        if (name == "tRNS") {
            if (seen_data) return std::unexpected("tRNS chunk after the image data");
            if (out.transparency) return std::unexpected("more than one tRNS chunk");
            const std::uint8_t ct = out.header.colour_type;
            // Grey has one 16-bit sample and RGB three; a palette image has up to one alpha byte
            // per entry, so PLTE must come first. Types with an alpha channel match none of these
            // and are refused.
            const bool ok = (ct == Grey && len == 2) || (ct == Rgb && len == 6) ||
                            (ct == Indexed && out.palette && len <= out.palette->data.size() / 3);
            if (!ok) return std::unexpected("malformed tRNS chunk");
            out.transparency = c;
            continue;
        }
        (seen_data ? out.after_data : out.before_data).push_back(c);
    }
    if (!seen_data) return std::unexpected("no image data (IDAT chunk)");
    // decode_raster reads the palette of an indexed image without testing for it and depends on
    // this check.
    if (out.header.colour_type == Indexed && !out.palette)
        return std::unexpected("indexed-colour image without PLTE chunk");
    return out;
}

namespace {

// Picks whichever of left, above and upper left is nearest to a + b - c. With 10, 20 and 12 the
// estimate is 18, the distances are 8, 2 and 6, and 20 is chosen. Ties must go to a, then b, as in
// the encoder, or the row decodes wrongly.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

} // namespace

// Undoes the filters of one pass in place, with stride including the filter byte, which is left as
// it was. On an unknown filter it returns false with the earlier rows already changed.
bool unfilter(std::uint8_t* data, std::size_t stride, std::uint32_t rows, unsigned bpp) {
    const std::size_t n = stride - 1;
    const std::uint8_t* prev = nullptr;
    for (std::uint32_t y = 0; y < rows; ++y) {
        std::uint8_t* row = data + y * stride;
        const std::uint8_t f = row[0];
        std::uint8_t* cur = row + 1;
        switch (f) {
        case 0:
            break;
        case 1:
            // Starts at bpp because the first pixel has nothing to its left. The sums wrap at 256,
            // as the format intends.
            for (std::size_t i = bpp; i < n; ++i) cur[i] += cur[i - bpp];
            break;
        case 2:
            // The row above the first one counts as zeros, so Up leaves that row unchanged.
            if (prev)
                for (std::size_t i = 0; i < n; ++i) cur[i] += prev[i];
            break;
        case 3:
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned a = i >= bpp ? cur[i - bpp] : 0;
                const unsigned b = prev ? prev[i] : 0;
                // The sum is formed in unsigned: 200 and 100 give 150, where a byte would wrap to
                // 44 and give 22.
                cur[i] += static_cast<std::uint8_t>((a + b) >> 1);
            }
            break;
        case 4:
            for (std::size_t i = 0; i < n; ++i) {
                const int a = i >= bpp ? cur[i - bpp] : 0;
                const int b = prev ? prev[i] : 0;
                const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
                cur[i] += paeth(a, b, c);
            }
            break;
        default:
            return false;
        }
        // The next row is predicted from restored bytes, so prev points at this row after its
        // filter is undone.
        prev = cur;
    }
    return true;
}

// Brings every colour type and depth to RGBA, with 16-bit samples for depth 16 and 8-bit ones
// otherwise. Both size limits are tested before the large buffers are allocated.
std::expected<Raster, std::string> decode_raster(const ParsedPng& png, const Limits& limits) {
    const Header& h = png.header;
    const std::uint64_t raw = raw_size(h);
    if (raw > limits.png_raw_bytes)
        return std::unexpected("image too large: " + std::to_string(raw) +
                               " bytes of raw data (the limit is " +
                               exact_size_text(limits.png_raw_bytes) + ")");
    Raster r;
    r.width = h.width;
    r.height = h.height;
    r.wide = h.depth == 16;
    // Tested apart from the raw size because small depths grow: 1000x1000 pixels of 1-bit grey are
    // 126000 raw bytes but 4000000 as RGBA.
    const std::uint64_t raster_bytes = r.pixels() * 4 * (r.wide ? 2 : 1);
    if (raster_bytes > limits.png_raster_bytes)
        return std::unexpected("image too large: " + std::to_string(h.width) + "x" +
                               std::to_string(h.height) + " pixels");
    auto inflated = inflate_exact(png.idat, static_cast<std::size_t>(raw));
    if (!inflated) return std::unexpected(inflated.error());
    Bytes& data = *inflated;

    // Palette and transparency lookups, in RGBA8.
    std::array<std::array<std::uint8_t, 4>, 256> lut{};
    unsigned palette_entries = 0;
    if (h.colour_type == Indexed) {
        const ByteView p = png.palette->data;
        palette_entries = static_cast<unsigned>(p.size() / 3);
        // tRNS may be shorter than the palette; entries beyond its end are opaque.
        for (unsigned i = 0; i < palette_entries; ++i) {
            const std::uint8_t a = png.transparency && i < png.transparency->data.size()
                                       ? png.transparency->data[i]
                                       : 255;
            lut[i] = {p[i * 3], p[i * 3 + 1], p[i * 3 + 2], a};
        }
    }
    std::optional<std::array<std::uint16_t, 3>> key;
    if (png.transparency && (h.colour_type == Grey || h.colour_type == Rgb)) {
        const ByteView t = png.transparency->data;
        std::array<std::uint16_t, 3> k{};
        // Only the low bits up to the depth count: at depth 4 a stored 0x00F5 means 5.
        const std::uint16_t mask = static_cast<std::uint16_t>((1u << h.depth) - 1);
        for (unsigned i = 0; i < t.size() / 2; ++i)
            k[i] = static_cast<std::uint16_t>(((t[i * 2] << 8) | t[i * 2 + 1]) & mask);
        if (h.colour_type == Grey) k[1] = k[2] = k[0];
        key = k;
    }

    if (r.wide)
        r.px16.resize(r.pixels() * 4);
    else
        r.px8.resize(r.pixels() * 4);

    const unsigned ch = channels_of(h.colour_type);
    const unsigned bpp = std::max(1u, ch * h.depth / 8);
    // Spreads small samples over 0 to 255: the factor is 255, 85 or 17 for depths 1, 2 and 4, so
    // the largest sample becomes exactly 255.
    const unsigned scale = h.depth < 8 ? 255 / ((1u << h.depth) - 1) : 1;
    const auto passes = pass_sizes(h);
    std::size_t offset = 0;
    for (std::size_t pi = 0; pi < passes.size(); ++pi) {
        const PassSize ps = passes[pi];
        if (ps.width == 0) continue;
        // A plain image is treated as one pass that starts at 0 and steps by 1, so the same loop
        // serves both layouts.
        const Pass geo = h.interlaced ? adam7[pi] : Pass{0, 0, 1, 1};
        const std::size_t stride = row_bytes(ps.width, h.colour_type, h.depth) + 1;
        std::uint8_t* base = data.data() + offset;
        // One filter byte per row in pass order; empty passes add none.
        for (std::uint32_t y = 0; y < ps.height; ++y) r.source_filters.push_back(base[y * stride]);
        if (!unfilter(base, stride, ps.height, bpp))
            return std::unexpected("invalid row filter type");
        // Moves past this pass with its filter bytes. Skipped passes take no room in the data, so
        // they need no step.
        offset += stride * ps.height;
        for (std::uint32_t y = 0; y < ps.height; ++y) {
            const std::uint8_t* row = base + y * stride + 1;
            const std::uint64_t out_y = std::uint64_t{geo.y0} + std::uint64_t{y} * geo.dy;
            for (std::uint32_t x = 0; x < ps.width; ++x) {
                const std::uint64_t out_x = std::uint64_t{geo.x0} + std::uint64_t{x} * geo.dx;
                // The pixel's place in the full image, four samples each: column 3 of row 2 at
                // width 8 is (2 * 8 + 3) * 4 = 76.
                const std::uint64_t at = (out_y * h.width + out_x) * 4;
                if (r.wide) {
                    std::uint16_t s[4];
                    const std::uint8_t* p = row + std::size_t{x} * ch * 2;
                    for (unsigned c = 0; c < ch; ++c)
                        s[c] = static_cast<std::uint16_t>((p[c * 2] << 8) | p[c * 2 + 1]);
                    std::uint16_t* o = r.px16.data() + at;
                    switch (h.colour_type) {
                    case Grey:
                        o[0] = o[1] = o[2] = s[0];
                        // A match with the key clears alpha only; the colour values stay as
                        // stored.
                        o[3] = key && s[0] == (*key)[0] ? 0 : 65535;
                        break;
                    case GreyAlpha:
                        o[0] = o[1] = o[2] = s[0];
                        o[3] = s[1];
                        break;
                    case Rgb:
                        o[0] = s[0], o[1] = s[1], o[2] = s[2];
                        o[3] = key && s[0] == (*key)[0] && s[1] == (*key)[1] && s[2] == (*key)[2]
                                   ? 0
                                   : 65535;
                        break;
                    default:
                        o[0] = s[0], o[1] = s[1], o[2] = s[2], o[3] = s[3];
                    }
                    continue;
                }
                std::uint8_t* o = r.px8.data() + at;
                if (h.depth < 8) {
                    const std::uint64_t bit = std::uint64_t{x} * h.depth;
                    // Pixels fill a byte from the high bits down. At depth 2, x = 5 starts at bit
                    // 10, so it lies in byte 1 with a shift of 8 - 2 - 2 = 4.
                    const unsigned shift = 8 - h.depth - static_cast<unsigned>(bit % 8);
                    const unsigned v = (row[bit / 8] >> shift) & ((1u << h.depth) - 1);
                    if (h.colour_type == Indexed) {
                        // The depth can address more entries than the palette has, and lut holds
                        // no colours from the file beyond them, so such an index fails the whole
                        // image.
                        if (v >= palette_entries)
                            return std::unexpected("palette index out of range");
                        std::memcpy(o, lut[v].data(), 4);
                    } else {
                        o[0] = o[1] = o[2] = static_cast<std::uint8_t>(v * scale);
                        // Compared before scaling, since the key is in the file's depth: at depth
                        // 2 a sample of 2 is written as 170 but matched as 2.
                        o[3] = key && v == (*key)[0] ? 0 : 255;
                    }
                    continue;
                }
                const std::uint8_t* p = row + std::size_t{x} * ch;
                switch (h.colour_type) {
                case Indexed:
                    if (p[0] >= palette_entries)
                        return std::unexpected("palette index out of range");
                    std::memcpy(o, lut[p[0]].data(), 4);
                    break;
                case Grey:
                    o[0] = o[1] = o[2] = p[0];
                    o[3] = key && p[0] == (*key)[0] ? 0 : 255;
                    break;
                case GreyAlpha:
                    o[0] = o[1] = o[2] = p[0];
                    o[3] = p[1];
                    break;
                case Rgb:
                    o[0] = p[0], o[1] = p[1], o[2] = p[2];
                    o[3] = key && p[0] == (*key)[0] && p[1] == (*key)[1] && p[2] == (*key)[2] ? 0
                                                                                              : 255;
                    break;
                default:
                    // 8-bit RGBA is already in the raster's sample order.
                    std::memcpy(o, p, 4);
                }
            }
        }
    }
    return r;
}

} // namespace crunchwell::pngopt
