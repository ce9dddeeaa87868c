/*
 * Turns PNG bytes into 8-bit or 16-bit RGBA pixels and packs finished rows into a PNG, both
 * through libspng. The two decoders share open_decoder, which reads the header and refuses images
 * that are too large or too short for their declared size, so the output buffer is sized after
 * those checks. Encoding goes the other way: header, then palette and transparency, then rows, and
 * last the finished buffer is copied out. libspng error codes become text in describe, and
 * unique_ptr owners release contexts and buffers on every return path.
 */
#include "spng.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <spng.h>

namespace crunchwell::spng {

namespace {

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// The finished PNG buffer comes from malloc and passes to the caller of spng_get_png_buffer, so it
// needs its own free apart from the context's.
struct BufferDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

std::string describe(int err) {
    return spng_strerror(err);
}

// Total length of the IDAT chunks present in the buffer (a cut-off last chunk
// counts with what is there).
std::uint64_t idat_bytes(ByteView png) {
    // Each byte is widened before its shift, so a high first byte does not overflow a signed int.
    // The loop condition below guarantees that the four bytes exist.
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
               std::uint32_t{png[at + 2]} << 8 | std::uint32_t{png[at + 3]};
    };
    std::uint64_t total = 0;
    // Chunks start after the 8-byte PNG signature.
    std::size_t at = 8;
    while (at + 8 <= png.size()) {
        const std::uint64_t length = be32(at);
        const bool idat = std::memcmp(&png[at + 4], "IDAT", 4) == 0;
        // The loop condition keeps png.size() - at - 8 from wrapping below zero.
        const std::uint64_t present = std::min<std::uint64_t>(length, png.size() - at - 8);
        if (idat) total += present;
        if (present < length) break;
        // Steps over length and type (8), data and CRC (4): a chunk with 10 data bytes advances
        // 22.
        at += 8 + static_cast<std::size_t>(length) + 4;
    }
    return total;
}

// Opens a decoder on png and checks that the decoded size stays within the bound.
std::expected<std::pair<Context, std::size_t>, std::string> open_decoder(ByteView png, int fmt,
                                                                         const Limits& limits) {
    Context ctx(spng_ctx_new(0));
    if (!ctx) return std::unexpected("out of memory");
    // Ancillary chunks are not needed for pixels; keep their cache small.
    spng_set_chunk_limits(ctx.get(), limits.png_chunk_bytes, limits.png_chunk_bytes);
    // A bad checksum fails the decode in a critical chunk but just drops an ancillary one.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    // The context keeps a pointer to these bytes, so png must outlive it.
    if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size()))
        return std::unexpected(describe(e));
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(describe(e));
    // Size of one whole RGBA pixel: four samples of 2 bytes or of 1 byte.
    const std::uint64_t bytes_per_sample = fmt == SPNG_FMT_RGBA16 ? 8 : 4;
    const std::uint64_t need = std::uint64_t{ihdr.width} * ihdr.height * bytes_per_sample;
    if (need > limits.decoded_bytes)
        return std::unexpected("image too large: " + std::to_string(ihdr.width) + "x" +
                               std::to_string(ihdr.height) + " pixels");
    // DEFLATE expands at most 1032 times, so image data that could not hold the
    // declared rows is refused before the output buffer is allocated.
    static constexpr std::uint64_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
    // Indexed by PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. Types 1 and
    // 5 do not exist.
    const std::uint64_t pixel_bits = channels[ihdr.color_type % 7] * ihdr.bit_depth;
    const std::uint64_t raw_bytes = std::uint64_t{ihdr.width} * ihdr.height * pixel_bits / 8;
    // For example, 1000x1000 RGB at 8 bits needs 3,000,000 bytes, but 1000 bytes of IDAT give at
    // most 1,033,024, so it is refused. The 1024 is slack for tiny images.
    if (raw_bytes > idat_bytes(png) * 1032 + 1024)
        return std::unexpected("image data is truncated");
    std::size_t len = 0;
    if (int e = spng_decoded_image_size(ctx.get(), fmt, &len)) return std::unexpected(describe(e));
    return std::pair{std::move(ctx), len};
}

} // namespace

std::expected<RgbaImage, std::string> decode_rgba8(ByteView png, const Limits& limits) {
    auto opened = open_decoder(png, SPNG_FMT_RGBA8, limits);
    if (!opened) return std::unexpected(opened.error());
    auto& [ctx, len] = *opened;
    spng_ihdr ihdr{};
    // open_decoder has already read this header successfully, so the second call just fetches it
    // again.
    spng_get_ihdr(ctx.get(), &ihdr);
    RgbaImage img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    img.pixels.resize(len);
    if (int e =
            spng_decode_image(ctx.get(), img.pixels.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        return std::unexpected(describe(e));
    return img;
}

std::expected<Rgba16Image, std::string> decode_rgba16(ByteView png, const Limits& limits) {
    auto opened = open_decoder(png, SPNG_FMT_RGBA16, limits);
    if (!opened) return std::unexpected(opened.error());
    auto& [ctx, len] = *opened;
    spng_ihdr ihdr{};
    spng_get_ihdr(ctx.get(), &ihdr);
    Rgba16Image img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    // len counts bytes while the vector counts 16-bit samples: a 2x1 image has 16 bytes and 8
    // samples. The decode call below still takes bytes.
    img.pixels.resize(len / 2);
    if (int e =
            spng_decode_image(ctx.get(), img.pixels.data(), len, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS))
        return std::unexpected(describe(e));
    return img;
}

std::expected<Bytes, std::string> encode(const EncodeRequest& r, ByteView rows,
                                         std::string_view prefix) {
    const std::string pre(prefix);
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::unexpected(pre + "header: out of memory");
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = r.width;
    ihdr.height = r.height;
    ihdr.bit_depth = r.depth;
    ihdr.color_type = r.colour_type;
    if (int e = spng_set_ihdr(ctx.get(), &ihdr))
        return std::unexpected(pre + "header: " + describe(e));
    if (!r.palette.empty()) {
        spng_plte plte{};
        // Leftover bytes of an incomplete triple are dropped (10 bytes give 3 entries), and the
        // cap matches the 256 slots of plte.entries.
        plte.n_entries =
            static_cast<std::uint32_t>(std::min<std::size_t>(r.palette.size() / 3, 256));
        for (std::uint32_t i = 0; i < plte.n_entries; ++i)
            plte.entries[i] = {r.palette[i * 3], r.palette[i * 3 + 1], r.palette[i * 3 + 2], 255};
        if (int e = spng_set_plte(ctx.get(), &plte))
            return std::unexpected(pre + "header: " + describe(e));
    }
    if (!r.alpha.empty()) {
        spng_trns trns{};
        // One alpha byte per palette index; the cap keeps the copy inside type3_alpha.
        trns.n_type3_entries =
            static_cast<std::uint32_t>(std::min<std::size_t>(r.alpha.size(), 256));
        std::memcpy(trns.type3_alpha, r.alpha.data(), trns.n_type3_entries);
        if (int e = spng_set_trns(ctx.get(), &trns))
            return std::unexpected(pre + "header: " + describe(e));
    }
    if (int e = spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG,
                                  SPNG_ENCODE_FINALIZE))
        return std::unexpected(pre + "data: " + describe(e));
    std::size_t len = 0;
    int err = 0;
    std::unique_ptr<void, BufferDeleter> buffer(spng_get_png_buffer(ctx.get(), &len, &err));
    // A null buffer with err still 0 would be described as success, hence the substitute code.
    if (!buffer) return std::unexpected(pre + "finish: " + describe(err ? err : SPNG_EINTERNAL));
    const auto* p = static_cast<const std::uint8_t*>(buffer.get());
    return Bytes(p, p + len);
}

std::expected<Bytes, std::string> encode_rgba8(const RgbaImage& image) {
    EncodeRequest r;
    r.width = image.width;
    r.height = image.height;
    r.colour_type = 6;
    r.depth = 8;
    return encode(r, image.pixels, "PNG ");
}

} // namespace crunchwell::spng
