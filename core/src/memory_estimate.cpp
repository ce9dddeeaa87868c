#include "memory_estimate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "codecs/gif.h"
#include "codecs/jxl.h"
#include "codecs/turbojpeg.h"
#include "crunchwell/image.h"
#include "perceptual/distance.h"

namespace crunchwell {

namespace {

std::uint32_t be16(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be32(ByteView b, std::size_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(ByteView b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t le24(ByteView b, std::size_t at) {
    return le16(b, at) | (std::uint32_t{b[at + 2]} << 16);
}
std::uint32_t le32(ByteView b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

DeclaredImage still(std::uint64_t width, std::uint64_t height, std::uint32_t bits) {
    DeclaredImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixels = width * height;
    image.bits_per_pixel = bits;
    return image;
}

std::optional<DeclaredImage> png_image(ByteView b) {
    // Signature, then IHDR: length, type, width, height, depth, colour type.
    if (b.size() < 33 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    const std::uint32_t depth = b[24];
    std::uint32_t channels = 0;
    switch (b[25]) {
    case 0:
        channels = 1;
        break;
    case 2:
        channels = 3;
        break;
    case 3:
        channels = 1;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        return std::nullopt;
    }
    DeclaredImage image =
        still(be32(b, 16), be32(b, 20), std::max<std::uint32_t>(depth * channels, 1));
    image.bits_per_sample = depth;
    return image;
}

std::optional<DeclaredImage> jpeg_image(ByteView b) {
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        const std::size_t length = be16(b, at + 2);
        if (length < 2) return std::nullopt;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 10 > b.size()) return std::nullopt;
            const std::uint32_t precision = b[at + 4];
            const std::uint32_t components = b[at + 9];
            return still(be16(b, at + 7), be16(b, at + 5),
                         std::max<std::uint32_t>(precision * components, 8));
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt; // scan before any frame
        at += 2 + length;
    }
    return std::nullopt;
}

// Walks the blocks: every image descriptor is a frame of its own size.
std::optional<DeclaredImage> gif_image(ByteView b) {
    if (b.size() < 13) return std::nullopt;
    DeclaredImage image;
    image.width = le16(b, 6);
    image.height = le16(b, 8);
    image.bits_per_pixel = 8;
    image.frames = 0;
    std::size_t at = 13;
    if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
    const auto skip_sub_blocks = [&] {
        while (at < b.size()) {
            const std::size_t n = b[at];
            at += 1 + n;
            if (n == 0) return true;
        }
        return false;
    };
    while (at < b.size()) {
        const std::uint8_t block = b[at];
        if (block == 0x3B) break;
        if (block == 0x21) {
            at += 2;
            if (!skip_sub_blocks()) break;
        } else if (block == 0x2C) {
            if (at + 10 > b.size()) break;
            const std::uint64_t w = le16(b, at + 5);
            const std::uint64_t h = le16(b, at + 7);
            const std::uint8_t flags = b[at + 9];
            at += 10;
            if (flags & 0x80) at += 3u << ((flags & 7) + 1);
            at += 1; // minimum code size
            ++image.frames;
            image.pixels += w * h;
            if (!skip_sub_blocks()) break;
        } else {
            break;
        }
    }
    if (image.frames == 0) {
        image.frames = 1;
        image.pixels = std::uint64_t{image.width} * image.height;
    }
    return image;
}

std::optional<DeclaredImage> webp_image(ByteView b) {
    if (b.size() < 30 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WEBP", 4) != 0)
        return std::nullopt;
    const std::string_view chunk(reinterpret_cast<const char*>(b.data() + 12), 4);
    if (chunk == "VP8X") {
        return still(std::uint64_t{le24(b, 24)} + 1, std::uint64_t{le24(b, 27)} + 1, 32);
    }
    if (chunk == "VP8L") {
        if (b[20] != 0x2F) return std::nullopt;
        const std::uint32_t bits = le32(b, 21);
        return still((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, 32);
    }
    if (chunk == "VP8 ") {
        return still(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF, 24);
    }
    return std::nullopt;
}

// The first directory's width, height and samples.
std::optional<DeclaredImage> tiff_image(ByteView b) {
    if (b.size() < 8) return std::nullopt;
    const bool little = b[0] == 'I';
    const auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
    const auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
    if (u16(2) != 42) return std::nullopt; // BigTIFF and others: decoders judge them
    const std::size_t ifd = u32(4);
    if (ifd > b.size() - 2) return std::nullopt;
    const std::size_t count = u16(ifd);
    std::uint64_t width = 0, height = 0;
    std::uint32_t bits = 8, samples = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (entry + 12 > b.size()) break;
        const std::uint32_t tag = u16(entry);
        const std::uint32_t type = u16(entry + 2);
        const std::uint32_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258 && u32(entry + 4) == 1) bits = value;
        if (tag == 258 && u32(entry + 4) > 1)
            bits = 16; // per sample, stored elsewhere: assume the wider
        if (tag == 277) samples = value;
    }
    if (width == 0 || height == 0) return std::nullopt;
    DeclaredImage image = still(width, height, std::clamp<std::uint32_t>(bits * samples, 1, 256));
    image.bits_per_sample = bits;
    return image;
}

std::optional<DeclaredImage> bmp_image(ByteView b) {
    if (b.size() < 30) return std::nullopt;
    const std::int32_t height = static_cast<std::int32_t>(le32(b, 22));
    const std::uint64_t h = height < 0 ? -static_cast<std::int64_t>(height) : height;
    return still(le32(b, 18), h, std::max<std::uint32_t>(le16(b, 28), 1));
}

// The largest entry; a PNG entry declares its own size, which may exceed
// what the directory says.
std::optional<DeclaredImage> ico_image(ByteView b) {
    if (b.size() < 6) return std::nullopt;
    const std::size_t count = le16(b, 4);
    DeclaredImage largest = still(0, 0, 32);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        if (entry + 16 > b.size()) break;
        DeclaredImage image =
            still(b[entry] == 0 ? 256 : b[entry], b[entry + 1] == 0 ? 256 : b[entry + 1], 32);
        const std::size_t offset = le32(b, entry + 12);
        if (offset < b.size() && b.size() - offset >= 33 &&
            std::memcmp(b.data() + offset, "\x89PNG", 4) == 0) {
            if (auto png = png_image(b.subspan(offset))) image = *png;
        }
        if (image.pixels > largest.pixels) largest = image;
    }
    if (largest.pixels == 0) return std::nullopt;
    return largest;
}

// Files the decoders refuse from their header before taking anything large:
// a raster past the decoding limit, or data too short for what it declares
// (at the best expansion each format's coding allows). Their own messages
// say why, so they are not judged here.
bool refused_by_decoder(ByteView bytes, const DeclaredImage& image, ImageKind kind,
                        const Limits& limits) {
    const std::uint64_t file_size = bytes.size();
    const std::uint64_t first = std::uint64_t{image.width} * image.height;
    if (first * 4 > limits.decoded_bytes) return true;
    const std::uint64_t stored = (image.pixels * image.bits_per_pixel + 7) / 8;
    switch (kind) {
    case ImageKind::Png:
        return stored > file_size * 1032;
    // The decoder's own test: Huffman-coded blocks take at least a bit each.
    // Arithmetic coding can spend less than that, so those frames (and every
    // other coding) are judged by their declared size like any other file.
    case ImageKind::Jpeg:
        return turbojpeg::too_little_scan_data(bytes).has_value();
    case ImageKind::Tiff:
        return stored > file_size * 3641;
    case ImageKind::Gif:
        return first > limits.gif_frame_pixels || image.pixels > limits.gif_stream_pixels;
    default:
        return false;
    }
}

std::optional<DeclaredImage> jxl_image(ByteView b) {
    const auto info = jxl::read_info(b);
    if (!info) return std::nullopt;
    const std::uint32_t channels = info->color_channels + (info->alpha ? 1 : 0);
    return still(info->width, info->height, channels * std::max<std::uint32_t>(info->bits, 8));
}

} // namespace

std::optional<DeclaredImage> declared_image(ByteView bytes, ImageKind kind) {
    switch (kind) {
    case ImageKind::Jxl:
        return jxl_image(bytes);
    case ImageKind::Png:
        return png_image(bytes);
    case ImageKind::Jpeg:
        return jpeg_image(bytes);
    case ImageKind::Gif:
        return gif_image(bytes);
    case ImageKind::WebP:
        return webp_image(bytes);
    case ImageKind::Tiff:
        return tiff_image(bytes);
    case ImageKind::Bmp:
        return bmp_image(bytes);
    case ImageKind::Ico:
        return ico_image(bytes);
    default:
        return std::nullopt;
    }
}

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Bytes per pixel over successive ranges of the pixel count: each step's rate
// applies to the pixels from its start up to the next step's start.
struct Step {
    std::uint64_t from_pixels;
    std::uint64_t bytes_per_pixel;
};

template <std::size_t N>
std::uint64_t piecewise(std::uint64_t pixels, const std::array<Step, N>& steps) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t end = i + 1 < N ? steps[i + 1].from_pixels : UINT64_MAX;
        if (pixels <= steps[i].from_pixels) break;
        total += (std::min(pixels, end) - steps[i].from_pixels) * steps[i].bytes_per_pixel;
    }
    return total;
}

// The PNG optimizer: the raster, every packed target and, on small and middle
// sizes, one compressor per trial running in parallel (the trials stream their
// rows); images past its frugal size run their trials one at a time. With an
// alpha channel it tries four fills of the invisible pixels. Peaks measured
// with 15 workers on photos and noise from 64×64 to 16000×16000, then rounded
// up.
std::uint64_t png_encoder_bytes(std::uint64_t pixels, bool alpha, bool wide) {
    constexpr std::array<Step, 3> opaque = {
        {{0, 80}, {1'000'000, 24}, {std::uint64_t{64} << 20, 8}}};
    constexpr std::array<Step, 3> with_alpha = {
        {{0, 140}, {1'000'000, 36}, {std::uint64_t{64} << 20, 12}}};
    const std::uint64_t bytes = alpha ? piecewise(pixels, with_alpha) : piecewise(pixels, opaque);
    return 24 * MiB + (wide ? bytes * 2 : bytes);
}

bool png_has_alpha(ByteView bytes) {
    return bytes.size() > 25 && (bytes[25] == 4 || bytes[25] == 6);
}

// Whether a source may decode with partial transparency, which makes the
// PNG optimizer try more encodings.
bool may_have_alpha(ByteView bytes, ImageKind kind, const DeclaredImage& image) {
    switch (kind) {
    case ImageKind::Png:
        return png_has_alpha(bytes);
    case ImageKind::WebP:
    case ImageKind::Ico:
        return true;
    case ImageKind::Tiff:
    case ImageKind::Bmp:
        return image.bits_per_pixel == 32 || image.bits_per_pixel >= 64;
    default:
        return false;
    }
}

// libjxl's lossless encoder at efforts 7 to 9, the decoded source included;
// 16-bit samples take half as much again. Measured on photos and screenshots
// of 1 to 18 million pixels, then rounded up.
std::uint64_t jxl_lossless_bytes(std::uint64_t pixels, bool wide) {
    const std::uint64_t bytes = pixels * 96;
    return 32 * MiB + (wide ? bytes + bytes / 2 : bytes);
}
// Recompressing a JPEG and rebuilding it for the check.
std::uint64_t jxl_recompress_bytes(std::uint64_t pixels) {
    return 16 * MiB + pixels * 40;
}

bool lossless_webp(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("VP8L") != std::string_view::npos;
}

} // namespace

std::uint64_t estimate_working_bytes(ByteView bytes, ImageKind kind,
                                     const CompressSettings& settings, const Limits& limits) {
    const std::uint64_t own = bytes.size();
    // An SVG's tree grows with its text.
    if (kind == ImageKind::Svg) return own * 24 + 4 * MiB;
    // Without a readable header nothing large is taken before the decoder
    // gives up.
    const auto image = declared_image(bytes, kind);
    if (!image || refused_by_decoder(bytes, *image, kind, limits)) return own * 2 + 4 * MiB;

    const std::uint64_t px = image->pixels;
    const std::uint64_t first = std::uint64_t{image->width} * image->height;
    const std::uint64_t stored = (px * image->bits_per_pixel + 7) / 8;
    const bool lossy = settings.mode == CompressionMode::Lossy;
    std::uint64_t work = 0;
    if (const auto* convert = std::get_if<ConvertTo>(&settings.operation)) {
        // The first frame decoded to RGBA, then the target's encoder; these
        // figures include the decoded pixels. Samples past 8 bits stay 16-bit
        // into a PNG or TIFF, which takes twice the room.
        const bool deep = image->bits_per_sample > 8;
        switch (convert->target) {
        case ImageKind::Png:
            work = png_encoder_bytes(first, may_have_alpha(bytes, kind, *image), deep) +
                   (deep ? first * 24 : 0);
            break;
        case ImageKind::WebP:
            work = first * 36 + 24 * MiB;
            break;
        case ImageKind::Avif:
            work = first * 36 + 32 * MiB;
            break;
        case ImageKind::Gif:
            work = first * 20 + 16 * MiB;
            break;
        case ImageKind::Tiff:
            work = first * (deep ? 40 : 15);
            break;
        case ImageKind::Jxl:
            if (kind == ImageKind::Jpeg && !convert->quality) {
                work = jxl_recompress_bytes(first);
            } else {
                // An animated GIF keeps every frame as shown.
                const std::uint64_t held = kind == ImageKind::Gif ? std::max(px, first) : first;
                work = jxl_lossless_bytes(held, image->bits_per_pixel > 32);
            }
            break;
        case ImageKind::Bmp:
        case ImageKind::Jpeg:
            work = first * 9;
            break;
        default:
            work = first * 8;
            break;
        }
        if (kind == ImageKind::Tiff) work += stored;    // the file's samples, decoded first
        if (kind == ImageKind::Jxl) work += first * 16; // libjxl's decoder
    } else {
        switch (kind) {
        // Coefficients of every component, and the copies made of them; a
        // fourth component (CMYK, YCCK) at full resolution adds a third.
        case ImageKind::Jpeg:
            work = px * (lossy ? 11 : 7) * (image->bits_per_pixel >= 32 ? 4 : 3) / 3;
            break;
        case ImageKind::Png:
            work = png_encoder_bytes(px, png_has_alpha(bytes), image->bits_per_pixel > 32) +
                   (lossy ? px * 18 : 0);
            break;
        // Every frame's indices, the rewrites' copies of them, and a
        // screen-sized buffer for the frame differences.
        case ImageKind::Gif:
            work = px * 2 + first * 3;
            break;
        case ImageKind::WebP:
            if (lossless_webp(bytes)) {
                work = px * 54;
            } else if (lossy) {
                work = px * 10;
            }
            break;
        case ImageKind::Tiff:
            work = stored * 3 + px * 4;
            break;
        case ImageKind::Ico:
            work = png_encoder_bytes(first, true, false);
            break;
        case ImageKind::Jxl:
            if (const auto info = jxl::read_info(bytes)) {
                if (info->jpeg_reconstruction)
                    work = jxl_recompress_bytes(px) + own * 2;
                else if (info->original_profile && !info->animated)
                    work = jxl_lossless_bytes(px, image->bits_per_pixel > 32);
            }
            break;
        default:
            break; // left as it is
        }
        // --quality auto measures every trial against the source.
        if (lossy && settings.target_distance &&
            (kind == ImageKind::Jpeg || kind == ImageKind::Png || kind == ImageKind::WebP))
            work += perceptual::search_memory_bytes(px);
    }
    return own + work + 4 * MiB;
}

std::string memory_text(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 4> units = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    std::size_t unit = 0;
    std::uint64_t scale = 1024;
    while (unit + 1 < units.size() && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    // One decimal below 10 units, whole numbers above; both rounded up.
    if (bytes < scale * 10) {
        const std::uint64_t tenths = (bytes * 10 + scale - 1) / scale;
        return fmt::format("{}.{} {}", tenths / 10, tenths % 10, units[unit]);
    }
    return fmt::format("{} {}", (bytes + scale - 1) / scale, units[unit]);
}

} // namespace crunchwell
