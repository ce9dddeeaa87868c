/*
 * Reads ICO and CUR containers into pixels and writes pixels back as an ICO with one PNG entry. On
 * the way in, the directory is parsed and bounds-checked first, the largest entry is picked from
 * it, and its leading bytes decide between the PNG reader here and the DIB reader in bmp.h. The
 * result keeps the stored layout unless the caller asks for 8-bit RGBA, in which case the samples
 * are widened afterwards. On the way out, the image is checked, encoded as PNG and put behind a
 * fixed 22-byte header. Failures travel as message strings, and nothing is kept between calls.
 */
#include "ico.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <spng.h>

#include "../byte_order.h"
#include "bmp.h"

namespace crunchwell {
namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Minimal PNG reading and writing for icon entries, over libspng.
struct SpngFree {
    // Frees the context on every early return, so the error paths below need no cleanup of their
    // own.
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;
struct MallocFree {
    // For the buffer libspng hands over after encoding: it comes from malloc and belongs to the
    // caller.
    void operator()(void* p) const { std::free(p); }
};

std::string spng_message(int code) {
    return spng_strerror(code);
}

// Reads header, transparency, pixels and trailing chunks, in that order. The header and
// transparency fix the output format, and the size check must come before the sample buffer is
// allocated, since the dimensions come from the file.
std::expected<IconImage, std::string> png_decode(ByteView data, const Limits& limits) {
    SpngCtx ctx(spng_ctx_new(0));
    if (!ctx) return std::unexpected("out of memory");
    // Set before the first chunk is read, so that the limits already apply to the header and
    // transparency calls below. The first bounds a single chunk, the second the total kept in
    // memory.
    spng_set_chunk_limits(ctx.get(), limits.icon_png_chunk_bytes, limits.icon_png_chunk_bytes);
    // A damaged chunk of any kind means the entry is damaged.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size());
    spng_ihdr ihdr{};
    if (!rc) rc = spng_get_ihdr(ctx.get(), &ihdr);
    if (rc) return std::unexpected("PNG entry: " + spng_message(rc));
    // The chunk must be read into a real struct: asked with no place to put
    // it, the library refuses, and the transparency would be lost.
    spng_trns trns{};
    // A non-zero result, as for a PNG without this chunk, leaves the output with no added alpha
    // channel.
    const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;

    IconImage image;
    image.width = ihdr.width;
    image.height = ihdr.height;
    const bool wide = ihdr.bit_depth == 16;
    int format = SPNG_FMT_RGBA8;
    int flags = 0;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_TRUECOLOR: {
        const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE;
        if (has_trns) {
            // A colour key becomes a real alpha channel.
            format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
            image.channels = 4;
            flags = SPNG_DECODE_TRNS;
        } else {
            // SPNG_FMT_PNG keeps the file's own layout, with 16-bit samples in host order.
            // Narrower grey of 1, 2 or 4 bits is expanded to one byte per sample by SPNG_FMT_G8.
            format = wide ? SPNG_FMT_PNG : (grey ? SPNG_FMT_G8 : SPNG_FMT_RGB8);
            image.channels = grey ? 1 : 3;
        }
        break;
    }
    case SPNG_COLOR_TYPE_INDEXED:
        format = has_trns ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
        image.channels = has_trns ? 4 : 3;
        flags = has_trns ? SPNG_DECODE_TRNS : 0;
        break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        format = wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        image.channels = 2;
        break;
    default:
        format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        image.channels = 4;
        break;
    }
    image.bit_depth = wide && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED ? 16 : 8;

    // The buffer size comes from the library and must equal width * height * channels * bytes per
    // sample, which ties the chosen format to the channel count set above. A 256x256 RGB entry
    // takes 196608 bytes, but needs a limit of at least 262144 because of its RGBA form.
    std::size_t size = 0;
    rc = spng_decoded_image_size(ctx.get(), format, &size);
    if (rc) return std::unexpected("PNG entry: " + spng_message(rc));
    // Callers widen entries to 8-bit RGBA, so that size is bounded as well.
    if (size > limits.decoded_bytes ||
        std::uint64_t{image.width} * image.height * 4 > limits.decoded_bytes ||
        size != std::uint64_t{image.width} * image.height * image.channels * (image.bit_depth / 8))
        return std::unexpected("PNG entry exceeds the " + exact_size_text(limits.decoded_bytes) +
                               " decoding limit");
    image.samples.resize(size);
    rc = spng_decode_image(ctx.get(), image.samples.data(), size, format, flags);
    if (rc) return std::unexpected("PNG entry: " + spng_message(rc));
    // The chunks after the image data up to IEND must be whole too: a cut-off
    // or damaged stream is not rewritten, even where its pixels came through.
    rc = spng_decode_chunks(ctx.get());
    if (rc) return std::unexpected("damaged PNG entry: " + spng_message(rc));
    return image;
}

// Maps the channel count straight to a PNG colour type, without looking for a smaller palette or
// grey form. 16-bit samples are expected in host order, as png_decode leaves them.
std::expected<Bytes, std::string> png_encode(const IconImage& image) {
    std::uint8_t colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    switch (image.channels) {
    case 1:
        colour_type = SPNG_COLOR_TYPE_GRAYSCALE;
        break;
    case 2:
        colour_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
        break;
    case 3:
        colour_type = SPNG_COLOR_TYPE_TRUECOLOR;
        break;
    case 4:
        colour_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        break;
    default:
        return std::unexpected("unsupported channel count");
    }
    if (image.bit_depth != 8 && image.bit_depth != 16)
        return std::unexpected("unsupported bit depth");
    SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::unexpected("out of memory");
    // Must be set before encoding starts: it makes the library collect the stream in its own
    // memory, which is fetched below.
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = image.bit_depth;
    ihdr.color_type = colour_type;
    int rc = spng_set_ihdr(ctx.get(), &ihdr);
    // SPNG_FMT_PNG says the samples already have the layout declared in the header. The finalize
    // flag writes the end of the stream, without which there is no complete PNG to fetch.
    if (!rc)
        rc = spng_encode_image(ctx.get(), image.samples.data(), image.samples.size(), SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE);
    if (rc) return std::unexpected("PNG encode: " + spng_message(rc));
    std::size_t length = 0;
    // Ownership of the block passes to this pointer. The bytes are copied out before it is freed
    // on return.
    std::unique_ptr<void, MallocFree> buffer(spng_get_png_buffer(ctx.get(), &length, &rc));
    if (!buffer || rc) return std::unexpected("PNG encode: " + spng_message(rc));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
    return Bytes(bytes, bytes + length);
}

IconImage from_rgba(RgbaImage rgba) {
    return IconImage{rgba.width, rgba.height, 4, 8, std::move(rgba.pixels)};
}

} // namespace

// Accepts type 1 (icon) and type 2 (cursor). One entry with bad bounds rejects the whole file, and
// a successful result holds at least one entry, which ico_decode relies on.
std::expected<std::vector<IcoEntry>, std::string> ico_directory(ByteView data) {
    if (data.size() < 6 || load_le16(data, 0) != 0 ||
        (load_le16(data, 2) != 1 && load_le16(data, 2) != 2))
        return std::unexpected("not an ICO file");
    const std::uint16_t count = load_le16(data, 4);
    if (count == 0) return std::unexpected("the icon holds no image");
    // The directory is 6 bytes plus 16 per entry, so three entries need at least 54 bytes. This
    // check covers the fixed-offset reads in the loop.
    if (6 + std::size_t{count} * 16 > data.size())
        return std::unexpected("icon directory truncated");
    std::vector<IcoEntry> entries;
    entries.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + std::size_t{i} * 16;
        IcoEntry entry;
        entry.width = data[at] ? data[at] : 256;
        entry.height = data[at + 1] ? data[at + 1] : 256;
        entry.bits = load_le16(data, at + 6);
        entry.size = load_le32(data, at + 8);
        entry.offset = load_le32(data, at + 12);
        // Added in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and
        // pass.
        if (std::uint64_t{entry.offset} + entry.size > data.size())
            return std::unexpected("image data of entry " + std::to_string(i + 1) +
                                   " lies past the end of the file");
        entries.push_back(entry);
    }
    return entries;
}

std::expected<IconImage, std::string> ico_decode(ByteView data, const Limits& limits) {
    auto entries = ico_directory(data);
    if (!entries) return std::unexpected(entries.error());
    // Larger area wins, then more bits per pixel; on a full tie max_element keeps the earlier
    // entry. The sizes compared are those in the directory, while the decoded image takes its size
    // from its own data.
    const IcoEntry& best = *std::max_element(
        entries->begin(), entries->end(), [](const IcoEntry& a, const IcoEntry& b) {
            const std::uint64_t area_a = std::uint64_t{a.width} * a.height;
            const std::uint64_t area_b = std::uint64_t{b.width} * b.height;
            return area_a != area_b ? area_a < area_b : a.bits < b.bits;
        });
    ByteView entry = data.subspan(best.offset, best.size);
    // The length test comes first because the comparison reads eight bytes. An entry without the
    // signature is taken as a DIB.
    if (entry.size() >= 8 &&
        std::equal(std::begin(png_signature), std::end(png_signature), entry.begin()))
        return png_decode(entry, limits);
    auto dib = dib_decode_icon(entry, limits);
    if (!dib) return std::unexpected(dib.error());
    return from_rgba(std::move(*dib));
}

// 8-bit RGBA is moved through unchanged. Other layouts are widened pixel by pixel: grey is
// repeated into three channels, and missing alpha becomes 255.
std::expected<RgbaImage, std::string> ico_decode_rgba(ByteView data, const Limits& limits) {
    auto image = ico_decode(data, limits);
    if (!image) return std::unexpected(image.error());
    if (image->channels == 4 && image->bit_depth == 8)
        return RgbaImage{image->width, image->height, std::move(image->samples)};
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    RgbaImage out{image->width, image->height, Bytes(pixels * 4)};
    // The index counts samples, not bytes, so a 16-bit sample sits at twice the index. memcpy
    // avoids reading a misaligned or wrongly typed value from the byte buffer.
    const auto sample = [&](std::uint64_t index) -> std::uint8_t {
        if (image->bit_depth == 8) return image->samples[index];
        std::uint16_t v;
        std::memcpy(&v, image->samples.data() + index * 2, 2);
        // Scales 0..65535 to 0..255, rounding to nearest: 128 gives 0, 129 gives 1 and 65535 gives
        // 255. The largest intermediate, 16744192, fits in 32 bits.
        return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    };
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint64_t s = i * image->channels;
        std::uint8_t* dst = out.pixels.data() + i * 4;
        if (image->channels <= 2) {
            dst[0] = dst[1] = dst[2] = sample(s);
            dst[3] = image->channels == 2 ? sample(s + 1) : 255;
        } else {
            dst[0] = sample(s);
            dst[1] = sample(s + 1);
            dst[2] = sample(s + 2);
            dst[3] = image->channels == 4 ? sample(s + 3) : 255;
        }
    }
    return out;
}

// The side check runs first and keeps the size product small. The sample count must match exactly,
// neither short nor long.
std::expected<Bytes, std::string> ico_encode(const IconImage& image) {
    if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256)
        return std::unexpected("ICO images must be 1 to 256 pixels wide and high, got " +
                               std::to_string(image.width) + "x" + std::to_string(image.height));
    if (image.samples.size() !=
        std::uint64_t{image.width} * image.height * image.channels * (image.bit_depth / 8))
        return std::unexpected("pixel buffer does not match the image size");
    auto png = png_encode(image);
    if (!png) return std::unexpected(png.error());

    Bytes out;
    out.reserve(22 + png->size());
    append_le16(out, 0);
    append_le16(out, 1);
    append_le16(out, 1);
    // A side of 256 becomes 0 here, the directory's way of storing it; ico_directory turns it back
    // into 256.
    out.push_back(static_cast<std::uint8_t>(image.width & 0xFF));
    out.push_back(static_cast<std::uint8_t>(image.height & 0xFF));
    out.push_back(0);
    out.push_back(0);
    append_le16(out, 0);
    // Bits per pixel, not per sample: 24 for 8-bit RGB, 64 for 16-bit RGBA.
    append_le16(out, std::uint32_t{image.channels} * image.bit_depth);
    append_le32(out, static_cast<std::uint32_t>(png->size()));
    // The PNG starts right after the 6-byte header and the single 16-byte entry.
    append_le32(out, 22);
    out.insert(out.end(), png->begin(), png->end());
    return out;
}

std::expected<Bytes, std::string> ico_encode_rgba(const RgbaImage& image) {
    return ico_encode(IconImage{image.width, image.height, 4, 8, image.pixels});
}

} // namespace crunchwell
