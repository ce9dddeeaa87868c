/*
 * Decodes bitmaps, both whole files and the form stored in icon entries, into top-down RGBA, and
 * writes RGBA out as a 32-bit bitmap. Both decoders follow one chain: read_header reduces the
 * header layouts to one Header, read_palette builds a colour table from it, and read_pixels uses
 * both to fill the output. read_header must come first, since the later steps rely on its checks
 * of size, depth and compression. Data length is checked before the output is allocated. The
 * encoder stands apart from this chain.
 */
#include "bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "../byte_order.h"

namespace crunchwell {
namespace {

// Values of the compression field at offset 16 of the header. Headers too short to have that field
// count as bi_rgb.
constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_rle8 = 1;
constexpr std::uint32_t bi_rle4 = 2;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;

// One field of a pixel, reduced from its bit mask to a shift and the largest value it can hold:
// 0x7C00 gives shift 10 and max 31. A zero mask leaves max at 0, so read must return before it
// divides.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Channel(std::uint32_t m = 0) : mask(m) {
        if (mask) {
            shift = std::countr_zero(mask);
            max = mask >> shift;
        }
    }
    // Scales the field to 8 bits; an absent channel reads as `absent`.
    std::uint8_t read(std::uint32_t value, std::uint8_t absent) const {
        if (!mask) return absent;
        const std::uint64_t v = (value & mask) >> shift;
        // Adding max / 2 rounds to nearest: with max 31, a field of 16 gives (4080 + 15) / 31 =
        // 132. The product needs 64 bits because a mask may be up to 32 bits wide.
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

// The supported header layouts in one form. Sizes are 64-bit so that negating a height of
// -2147483648 cannot overflow. Once read_header succeeds, width and height are positive and
// top_down alone carries the row order.
struct Header {
    std::uint32_t header_size = 0;
    std::int64_t width = 0;
    std::int64_t height = 0; // of the colour image, after the icon halving
    bool top_down = false;
    std::uint16_t bits = 0;
    std::uint32_t compression = bi_rgb;
    std::uint32_t colors_used = 0;
    std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha
    // Also set for plain 16-bit images, which get default masks. When false, 32-bit pixels are
    // read byte by byte.
    bool has_masks = false;
    std::size_t palette_offset = 0; // from the start of the DIB
    std::size_t palette_entry = 4;
};

// Reads the header at the start of the DIB and refuses combinations the later steps cannot handle.
// The height is made positive, then halved for icons, and only then checked, so the limit applies
// to the colour image alone.
std::expected<Header, std::string> read_header(ByteView dib, bool icon, const Limits& limits) {
    if (dib.size() < 12) return std::unexpected("bitmap header truncated");
    Header h;
    h.header_size = load_le32(dib, 0);
    // The 12-byte header has unsigned 16-bit sizes, so it cannot describe a top-down image, and
    // its colour table entries take 3 bytes instead of 4.
    if (h.header_size == 12) {
        h.width = load_le16(dib, 4);
        h.height = load_le16(dib, 6);
        h.bits = load_le16(dib, 10);
        h.palette_entry = 3;
    } else if (h.header_size >= 16 && h.header_size <= 124) {
        if (dib.size() < h.header_size || dib.size() < 16)
            return std::unexpected("bitmap header truncated");
        h.width = static_cast<std::int32_t>(load_le32(dib, 4));
        h.height = static_cast<std::int32_t>(load_le32(dib, 8));
        h.bits = load_le16(dib, 14);
        // Shorter headers end before these fields, which then keep their defaults: no compression
        // and a full colour table.
        if (h.header_size >= 20) h.compression = load_le32(dib, 16);
        if (h.header_size >= 36) h.colors_used = load_le32(dib, 32);
        // In a 64-byte header, compression 3 at 1 bit means Huffman coding, so it is caught before
        // the switch below takes 3 for bit fields.
        if (h.header_size == 64 && h.compression == 3 && h.bits == 1)
            return std::unexpected("Huffman-coded bitmaps are not supported");
    } else {
        return std::unexpected("unknown bitmap header size " + std::to_string(h.header_size));
    }
    if (h.height < 0) {
        h.top_down = true;
        h.height = -h.height;
    }
    // An icon's height counts the colour image and the mask: a 32x32 icon is stored with height
    // 64. A height of 1 becomes 0 and is refused below.
    if (icon) h.height /= 2;
    if (h.width <= 0 || h.height <= 0)
        return std::unexpected("invalid bitmap size " + std::to_string(h.width) + "x" +
                               std::to_string(h.height));
    // Even the largest product, 2147483647 * 2147483648 * 4, fits in 64 bits, so this comparison
    // cannot wrap.
    if (std::uint64_t(h.width) * std::uint64_t(h.height) * 4 > limits.decoded_bytes)
        return std::unexpected("image of " + std::to_string(h.width) + "x" +
                               std::to_string(h.height) + " exceeds the " +
                               exact_size_text(limits.decoded_bytes) + " decoding limit");

    // Ties each compression to its depths. read_pixels has no default case and palette_count
    // shifts by the depth, so both depend on this.
    switch (h.compression) {
    case bi_rgb:
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 &&
            h.bits != 32)
            return std::unexpected("unsupported bit depth " + std::to_string(h.bits));
        break;
    case bi_rle8:
        if (h.bits != 8) return std::unexpected("RLE8 needs 8 bits per pixel");
        break;
    case bi_rle4:
        if (h.bits != 4) return std::unexpected("RLE4 needs 4 bits per pixel");
        break;
    case bi_bitfields:
    case bi_alphabitfields:
        if (h.bits != 16 && h.bits != 32)
            return std::unexpected("bit fields need 16 or 32 bits per pixel");
        break;
    default:
        return std::unexpected("unsupported bitmap compression " + std::to_string(h.compression));
    }
    if (h.top_down && (h.compression == bi_rle4 || h.compression == bi_rle8))
        return std::unexpected("top-down bitmaps cannot be run-length coded");

    std::size_t after = h.header_size;
    if (h.compression == bi_bitfields || h.compression == bi_alphabitfields) {
        h.has_masks = true;
        const std::size_t count = h.compression == bi_alphabitfields ? 4 : 3;
        // The masks start at offset 40 either way. A header of at least 52 bytes (56 with alpha)
        // contains them; behind a 40-byte header they are extra data that moves the colour table
        // back by 12 or 16 bytes.
        if (h.header_size >= 40 + count * 4) {
            for (std::size_t i = 0; i < count; ++i) h.masks[i] = load_le32(dib, 40 + i * 4);
        } else {
            if (h.header_size != 40 || dib.size() < 40 + count * 4)
                return std::unexpected("bit field masks truncated");
            for (std::size_t i = 0; i < count; ++i) h.masks[i] = load_le32(dib, 40 + i * 4);
            after = 40 + count * 4;
        }
        if (h.header_size >= 56) h.masks[3] = load_le32(dib, 52);
    } else if (h.bits == 16) {
        // Plain 16-bit pixels have five bits per colour. Expressing that as masks lets read_pixels
        // treat all 16-bit images alike.
        h.has_masks = true;
        h.masks = {0x7C00, 0x03E0, 0x001F, 0};
    }
    h.palette_offset = after;
    return h;
}

// Entries stored in the colour table.
std::uint64_t palette_count(const Header& h) {
    // A stored count of 0 means the full table, and one too large is cut: 300 colours at 8 bits
    // count as 256. The icon decoder also uses this figure to find its pixels, so it must match
    // what read_palette reads.
    if (h.bits > 8) return 0;
    const std::uint64_t full = 1u << h.bits;
    return h.colors_used ? std::min<std::uint64_t>(h.colors_used, full) : full;
}

// Returns the table as RGBA, or empty above 8 bits. Entries are stored blue first. Padding the
// table to one entry per possible index, 16 at 4 bits, lets read_pixels look up colours without a
// bounds check.
std::expected<std::vector<std::array<std::uint8_t, 4>>, std::string> read_palette(ByteView dib,
                                                                                  const Header& h) {
    std::vector<std::array<std::uint8_t, 4>> palette;
    if (h.bits > 8) return palette;
    const std::uint64_t count = palette_count(h);
    const std::uint64_t end = h.palette_offset + count * h.palette_entry;
    if (end > dib.size()) return std::unexpected("colour table truncated");
    palette.reserve(1u << h.bits);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = h.palette_offset + i * h.palette_entry;
        palette.push_back({dib[at + 2], dib[at + 1], dib[at], 255});
    }
    // Out-of-range indices read as black rather than past the table.
    palette.resize(1u << h.bits, {0, 0, 0, 255});
    return palette;
}

std::uint64_t stride_of(std::uint64_t width, std::uint64_t bits) {
    // Rows are padded to whole 32-bit units: 5 pixels at 24 bits are 120 bits, and (120 + 31) / 32
    // * 4 = 16 bytes.
    return (width * bits + 31) / 32 * 4;
}

// Walks a run-length coded image, calling emit(x, file_row, index) for every
// pixel it codes. Used once without output to check the stream before the
// image is allocated.
template <class Emit>
std::expected<void, std::string> walk_rle(ByteView pixels, const Header& h, Emit emit) {
    const bool four = h.compression == bi_rle4;
    const auto height = static_cast<std::uint64_t>(h.height);
    std::uint64_t x = 0, row = 0;
    std::size_t i = 0;
    // Each turn takes a two-byte command. The walk also ends when the rows run out, so a stream
    // without an end marker is accepted and bytes after the last row are ignored.
    while (row < height) {
        if (i + 2 > pixels.size()) return std::unexpected("run-length data truncated");
        const std::uint8_t count = pixels[i];
        const std::uint8_t value = pixels[i + 1];
        i += 2;
        // A zero count is an escape: value 0 ends the row, 1 ends the image, 2 moves the position,
        // and larger values start a run of literal pixels.
        if (count > 0) {
            // x may run past the width here, so emit has to drop such pixels. At 4 bits the halves
            // of value alternate, high half first: count 5 with 0x12 gives 1, 2, 1, 2, 1.
            for (unsigned n = 0; n < count; ++n, ++x)
                emit(x, row,
                     four ? static_cast<std::uint8_t>(n % 2 ? value & 0x0F : value >> 4) : value);
        } else if (value == 0) {
            x = 0;
            ++row;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (i + 2 > pixels.size()) return std::unexpected("run-length data truncated");
            x += pixels[i];
            // A move may pass the last row, which ends the loop before anything more is emitted.
            row += pixels[i + 1];
            i += 2;
        } else {
            // Absolute run of `value` pixels, padded to a 16-bit boundary.
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (i + bytes > pixels.size()) return std::unexpected("run-length data truncated");
            for (unsigned n = 0; n < value; ++n, ++x) {
                const std::uint8_t index =
                    four ? static_cast<std::uint8_t>(n % 2 ? pixels[i + n / 2] & 0x0F
                                                           : pixels[i + n / 2] >> 4)
                         : pixels[i + n];
                if (row < height) emit(x, row, index);
            }
            // Five 4-bit pixels take 3 bytes, so i advances by 4. If that passes the end of the
            // data, the check at the top of the loop reports it.
            i += bytes + (bytes % 2);
        }
    }
    return {};
}

// Decodes the colour image into out (rows top to bottom). RLE leaves the
// pixels it skips transparent.
std::expected<void, std::string> read_pixels(ByteView pixels, const Header& h,
                                             const std::vector<std::array<std::uint8_t, 4>>& pal,
                                             bool alpha_from_data, RgbaImage& out) {
    const auto width = static_cast<std::uint64_t>(h.width);
    const auto height = static_cast<std::uint64_t>(h.height);
    // Maps a file row to its output row: in a bottom-up image of 10 rows, file row 0 becomes
    // output row 9. out must already have its full size, since nothing is checked here.
    const auto put = [&](std::uint64_t x, std::uint64_t file_row, std::array<std::uint8_t, 4> c) {
        const std::uint64_t y = h.top_down ? file_row : height - 1 - file_row;
        std::copy(c.begin(), c.end(),
                  out.pixels.begin() + static_cast<std::ptrdiff_t>((y * width + x) * 4));
    };

    if (h.compression == bi_rle8 || h.compression == bi_rle4) {
        std::fill(out.pixels.begin(), out.pixels.end(), 0);
        const unsigned mask = h.compression == bi_rle4 ? 0x0F : 0xFF;
        return walk_rle(pixels, h, [&](std::uint64_t x, std::uint64_t row, std::uint8_t index) {
            // Cuts runs off at the right edge. The row needs no test, as walk_rle emits only for
            // rows below the height.
            if (x < width) put(x, row, pal[index & mask]);
        });
    }

    const std::uint64_t stride = stride_of(width, h.bits);
    // The whole colour image must be present; checked before anything is read.
    if (stride * height > pixels.size()) return std::unexpected("pixel data truncated");
    const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
    for (std::uint64_t row = 0; row < height; ++row) {
        const std::uint8_t* line = pixels.data() + row * stride;
        for (std::uint64_t x = 0; x < width; ++x) {
            switch (h.bits) {
            case 1:
            case 4:
            case 8: {
                // Packed pixels start at the high end of a byte. At 4 bits, x = 3 begins at bit
                // 12: byte 1 with shift 8 - 4 - 4 = 0, the low half.
                const std::uint64_t bit = x * h.bits;
                const unsigned shift = 8 - h.bits - static_cast<unsigned>(bit % 8);
                const unsigned index = (line[bit / 8] >> shift) & ((1u << h.bits) - 1);
                put(x, row, pal[index]);
                break;
            }
            case 16: {
                const std::uint32_t v = line[x * 2] | line[x * 2 + 1] << 8;
                // A missing colour mask reads as 0 but a missing alpha mask as 255, so such pixels
                // come out opaque.
                put(x, row,
                    {red.read(v, 0), green.read(v, 0), blue.read(v, 0), alpha.read(v, 255)});
                break;
            }
            case 24: {
                const std::uint8_t* p = line + x * 3;
                put(x, row, {p[2], p[1], p[0], 255});
                break;
            }
            case 32: {
                const std::uint8_t* p = line + x * 4;
                if (h.has_masks) {
                    const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                            std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
                    put(x, row,
                        {red.read(v, 0), green.read(v, 0), blue.read(v, 0), alpha.read(v, 255)});
                } else {
                    put(x, row, {p[2], p[1], p[0], alpha_from_data ? p[3] : std::uint8_t{255}});
                }
                break;
            }
            }
        }
    }
    return {};
}

} // namespace

// The pixels are located by the offset in the 14-byte file header, not by adding up header and
// colour table, so a gap between them is accepted.
std::expected<RgbaImage, std::string> bmp_decode(ByteView data, const Limits& limits) {
    if (data.size() < 14 || data[0] != 'B' || data[1] != 'M')
        return std::unexpected("not a BMP file");
    const std::uint32_t offset = load_le32(data, 10);
    ByteView dib = data.subspan(14);
    auto header = read_header(dib, false, limits);
    if (!header) return std::unexpected(header.error());
    auto palette = read_palette(dib, *header);
    if (!palette) return std::unexpected(palette.error());
    // This offset counts from the start of the file, while those in Header count from the DIB. The
    // subtraction and the subspan calls below need it to be in range.
    if (offset < 14 || offset > data.size())
        return std::unexpected("pixel data offset out of range");

    RgbaImage out{
        static_cast<std::uint32_t>(header->width), static_cast<std::uint32_t>(header->height), {}};
    // The pixel data must be all there before the image is allocated.
    const bool rle = header->compression == bi_rle4 || header->compression == bi_rle8;
    if (!rle && stride_of(out.width, header->bits) * out.height > data.size() - offset)
        return std::unexpected("pixel data truncated");
    if (rle) {
        // The length of run-length data does not follow from the image size, so a walk that emits
        // nothing stands in for the check above.
        auto checked = walk_rle(data.subspan(offset), *header,
                                [](std::uint64_t, std::uint64_t, std::uint8_t) {});
        if (!checked) return std::unexpected(checked.error());
    }
    out.pixels.resize(std::uint64_t{out.width} * out.height * 4);
    // Only explicit alpha masks carry transparency in a plain BMP file.
    auto read = read_pixels(data.subspan(offset), *header, *palette, false, out);
    if (!read) return std::unexpected(read.error());
    return out;
}

// There is no file header to point at the pixels, so the parts must follow each other directly:
// header, bit masks, colour table, colour rows, transparency mask. The colour image is decoded
// first and its transparency settled afterwards.
std::expected<RgbaImage, std::string> dib_decode_icon(ByteView data, const Limits& limits) {
    auto header = read_header(data, true, limits);
    if (!header) return std::unexpected(header.error());
    if (header->compression == bi_rle4 || header->compression == bi_rle8)
        return std::unexpected("run-length coded icon images are not supported");
    auto palette = read_palette(data, *header);
    if (!palette) return std::unexpected(palette.error());
    const std::uint64_t pixel_offset =
        header->palette_offset + palette_count(*header) * header->palette_entry;
    const auto width = static_cast<std::uint64_t>(header->width);
    const auto height = static_cast<std::uint64_t>(header->height);
    const std::uint64_t colour_bytes = stride_of(width, header->bits) * height;
    // The start is tested first so that the subtraction cannot wrap.
    if (pixel_offset > data.size() || colour_bytes > data.size() - pixel_offset)
        return std::unexpected("pixel data truncated");

    RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  Bytes(width * height * 4)};
    ByteView pixels = data.subspan(pixel_offset);
    auto read = read_pixels(pixels, *header, *palette, header->bits == 32, out);
    if (!read) return std::unexpected(read.error());

    bool use_mask = header->bits != 32;
    if (!use_mask) {
        // 32-bit icons whose alpha is all zero rely on the mask instead.
        use_mask = true;
        // Stops at the first pixel with non-zero alpha, which keeps the image's own alpha and
        // leaves the mask unused.
        for (std::uint64_t i = 0; i < width * height && use_mask; ++i)
            use_mask = out.pixels[i * 4 + 3] == 0;
        // The mask step only clears alpha, so the pixels must be made opaque before it runs.
        if (use_mask)
            for (std::uint64_t i = 0; i < width * height; ++i) out.pixels[i * 4 + 3] = 255;
    }
    // Mask rows have their own padding: 32 pixels take 4 bytes and 33 take 8.
    const std::uint64_t mask_stride = stride_of(width, 1);
    ByteView mask = pixels.subspan(colour_bytes);
    // A missing mask leaves the image opaque; one cut short leaves unknown which
    // pixels are transparent.
    if (use_mask && !mask.empty() && mask.size() < mask_stride * height)
        return std::unexpected("damaged bitmap entry: its transparency mask is cut short");
    if (use_mask && mask.size() >= mask_stride * height) {
        for (std::uint64_t row = 0; row < height; ++row) {
            const std::uint64_t y = header->top_down ? row : height - 1 - row;
            // The mask shares the colour image's row order. A set bit makes its pixel transparent,
            // the highest bit of a byte being the leftmost pixel; the colour bytes stay as they
            // are.
            for (std::uint64_t x = 0; x < width; ++x)
                if (mask[row * mask_stride + x / 8] >> (7 - x % 8) & 1)
                    out.pixels[(y * width + x) * 4 + 3] = 0;
        }
    }
    return out;
}

// Writes the file header, a 108-byte info header and the rows. Rows need no padding, since four
// bytes per pixel already end on a 32-bit boundary.
std::expected<Bytes, std::string> bmp_encode(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected("image has no pixels");
    const std::uint64_t pixel_bytes = std::uint64_t{image.width} * image.height * 4;
    if (image.pixels.size() != pixel_bytes)
        return std::unexpected("pixel buffer does not match the image size");
    constexpr std::uint32_t header_bytes = 14 + 108;
    // Width and height are signed 32-bit fields and the file size is an unsigned one, so anything
    // larger could not be written down.
    if (image.width > std::numeric_limits<std::int32_t>::max() ||
        image.height > std::numeric_limits<std::int32_t>::max() ||
        pixel_bytes + header_bytes > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected("image too large for a bitmap");

    Bytes out;
    out.reserve(header_bytes + pixel_bytes);
    out.push_back('B');
    out.push_back('M');
    append_le32(out, static_cast<std::uint32_t>(header_bytes + pixel_bytes));
    append_le32(out, 0);
    // The pixels start at byte 122, directly behind both headers, as there is no colour table.
    append_le32(out, header_bytes);
    append_le32(out, 108);
    append_le32(out, image.width);
    append_le32(out, image.height); // positive: bottom row first
    append_le16(out, 1);
    append_le16(out, 32);
    append_le32(out, bi_bitfields);
    append_le32(out, static_cast<std::uint32_t>(pixel_bytes));
    append_le32(out, 2835); // 72 dots per inch
    append_le32(out, 2835);
    append_le32(out, 0);
    append_le32(out, 0);
    // Masks for red, green, blue and alpha. They must agree with the blue, green, red, alpha byte
    // order of the row loop below.
    append_le32(out, 0x00FF0000);
    append_le32(out, 0x0000FF00);
    append_le32(out, 0x000000FF);
    append_le32(out, 0xFF000000);
    append_le32(out, 0x73524742);                        // LCS_sRGB
    for (int i = 0; i < 9 + 3; ++i) append_le32(out, 0); // endpoints and gamma, unused with sRGB
    // Comparing before decrementing visits height - 1 down to 0 without the unsigned row wrapping
    // inside the loop.
    for (std::uint32_t row = image.height; row-- > 0;) {
        const std::uint8_t* p = image.pixels.data() + std::uint64_t{row} * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
            out.push_back(p[3]);
        }
    }
    return out;
}

} // namespace crunchwell
