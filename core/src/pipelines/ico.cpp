#include "ico.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "../codecs/bmp.h"
#include "../codecs/ico.h"
#include "../codecs/spng.h"
#include "../metadata.h"
#include "../pngopt/pngopt.h"

namespace crunchwell {
namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The size test comes first so that memcmp cannot read past a short entry.
bool is_png(ByteView entry) {
    return entry.size() >= 8 && std::memcmp(entry.data(), png_signature, 8) == 0;
}

std::expected<Bytes, std::string> optimized_png(ByteView png, const Limits& limits) {
    pngopt::Options options;
    options.limits = limits;
    // Icons are compared pixel by pixel, hidden colours included.
    options.optimize_alpha = false;
    options.chunks = icon_png_chunk_plan.optimizer;
    return pngopt::optimize(png, options);
}

// A PNG entry's new bytes, or its own when nothing smaller keeps every sample.
std::expected<Bytes, std::string> repack_png(ByteView entry, const Limits& limits) {
    // The comparison uses 16-bit samples because an 8-bit decode could hide a change in the low
    // byte of a 16-bit PNG.
    auto before = spng::decode_rgba16(entry, limits);
    if (!before) return std::unexpected(before.error());
    auto optimized = optimized_png(entry, limits);
    if (!optimized) return std::unexpected(optimized.error());
    if (optimized->size() >= entry.size()) return Bytes(entry.begin(), entry.end());
    auto after = spng::decode_rgba16(*optimized, limits);
    // An optimized PNG that fails to decode or differs is dropped for the entry's own bytes, so it
    // does not fail the icon.
    if (!after || after->width != before->width || after->height != before->height ||
        after->pixels != before->pixels)
        return Bytes(entry.begin(), entry.end());
    return optimized;
}

// A 256-pixel bitmap entry as a PNG of the same RGBA, mask applied.
std::expected<Bytes, std::string> bitmap_as_png(ByteView entry, const Limits& limits) {
    auto pixels = dib_decode_icon(entry, limits);
    if (!pixels) return std::unexpected(pixels.error());
    auto plain = spng::encode_rgba8(*pixels);
    if (!plain) return std::unexpected(plain.error());
    auto optimized = optimized_png(*plain, limits);
    if (!optimized) return std::unexpected(optimized.error());
    // A mismatch here is returned as an error, unlike in repack_png, and makes repack give up the
    // whole file.
    auto back = spng::decode_rgba8(*optimized, limits);
    if (!back || back->width != pixels->width || back->height != pixels->height ||
        back->pixels != pixels->pixels)
        return std::unexpected(
            std::string("the PNG of a bitmap entry does not read back the same"));
    return optimized;
}

// The pixels an entry holds: a PNG entry declares its own size, which may
// differ from the directory's.
std::uint64_t entry_pixels(const IcoEntry& e, ByteView entry) {
    if (is_png(entry) && entry.size() >= 24) {
        const auto be32 = [&](std::size_t at) {
            return std::uint32_t{entry[at]} << 24 | std::uint32_t{entry[at + 1]} << 16 |
                   std::uint32_t{entry[at + 2]} << 8 | entry[at + 3];
        };
        return std::uint64_t{be32(16)} * be32(20);
    }
    return std::uint64_t{e.width} * e.height;
}

std::expected<Bytes, std::string> repack(ByteView data, const Limits& limits) {
    auto entries = ico_directory(data);
    if (!entries) return std::unexpected("could not decode ICO: " + entries.error());
    if (entries->size() > limits.ico_entries)
        return std::unexpected(fmt::format("the icon has {} entries, more than the limit of {}",
                                           entries->size(), limits.ico_entries));

    // Entries whose bytes are the same (often one image the directory names
    // several times) are re-packed once. `source[i]` is the first entry with
    // entry i's bytes; `images` holds a result for those first entries only.
    std::vector<std::size_t> source(entries->size());
    std::unordered_map<std::string_view, std::size_t> seen;
    std::uint64_t pixels = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const IcoEntry& e = (*entries)[i];
        const ByteView entry = data.subspan(e.offset, e.size);
        const auto [at, fresh] = seen.try_emplace(
            std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()), i);
        source[i] = at->second;
        // Saturates: PNG entries may declare sizes whose sum passes 64 bits.
        if (fresh && __builtin_add_overflow(pixels, entry_pixels(e, entry), &pixels))
            pixels = UINT64_MAX;
    }
    if (pixels > limits.ico_repack_pixels)
        return std::unexpected(fmt::format(
            "the icon's distinct entries hold {} pixels, more than the limit of {} at --effort "
            "max",
            pixels, limits.ico_repack_pixels));

    std::vector<Bytes> images(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (source[i] != i) continue;
        const IcoEntry& e = (*entries)[i];
        const ByteView entry = data.subspan(e.offset, e.size);
        std::expected<Bytes, std::string> image = Bytes(entry.begin(), entry.end());
        if (is_png(entry))
            image = repack_png(entry, limits);
        else if (e.width == 256 || e.height == 256)
            image = bitmap_as_png(entry, limits);
        if (!image)
            return std::unexpected("could not decode ICO: damaged entry " + std::to_string(i + 1) +
                                   ": " + image.error());
        images[i] = std::move(*image);
    }

    // The header and each directory entry as they were, with the new sizes and
    // offsets (and 32 bits per pixel where a bitmap became a PNG; a cursor
    // keeps its hot spot in that field). Entries that shared their bytes in
    // the source share them in the result.
    const bool cursor = (data[2] | data[3] << 8) == 2;
    Bytes out(data.begin(), data.begin() + 6 + static_cast<std::ptrdiff_t>(16 * entries->size()));
    std::vector<std::uint32_t> placed(entries->size());
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> placed_at;
    std::uint64_t offset = out.size();
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const std::size_t at = 6 + 16 * i;
        const IcoEntry& e = (*entries)[i];
        const ByteView before = data.subspan(e.offset, e.size);
        const Bytes& image = images[source[i]];
        if (!cursor && !is_png(before) && is_png(image)) {
            out[at + 6] = 32;
            out[at + 7] = 0;
        }
        const auto region = std::pair{e.offset, e.size};
        auto shared = placed_at.find(region);
        if (shared == placed_at.end()) {
            if (offset + image.size() > 0xFFFFFFFFu)
                return std::unexpected(std::string("ICO encode failed: the icon passes 4 GiB"));
            shared = placed_at.emplace(region, static_cast<std::uint32_t>(offset)).first;
            offset += image.size();
            placed[i] = 1;
        }
        const auto size = static_cast<std::uint32_t>(image.size());
        const std::uint32_t place = shared->second;
        for (int b = 0; b < 4; ++b) {
            out[at + 8 + b] = static_cast<std::uint8_t>(size >> (8 * b));
            out[at + 12 + b] = static_cast<std::uint8_t>(place >> (8 * b));
        }
    }
    out.reserve(offset);
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (!placed[i]) continue;
        const Bytes& image = images[source[i]];
        out.insert(out.end(), image.begin(), image.end());
    }
    return out;
}

} // namespace

PipelineResult compress_ico(ByteView data, Effort effort, const Limits& limits) {
    const bool single = data.size() >= 6 && (data[4] | data[5] << 8) == 1;
    Candidates out;
    if (single) {
        auto image = ico_decode(data, limits);
        if (!image) return std::unexpected("could not decode ICO: " + image.error());
        auto encoded = ico_encode(*image);
        if (!encoded) return std::unexpected("ICO encode failed: " + encoded.error());
        out.push_back({"ico:reencode", std::move(*encoded)});
    }
    // Several sizes of one icon are left alone at the default effort.
    if (!single && effort != Effort::Max) return left_as_is(KeptReason::MultiSizeIcon);
    // Below Max the re-encode stands alone. At Max a file too short for a header, or with a count
    // of zero, gives an empty list, since single was false for it.
    if (effort != Effort::Max || data.size() < 6 || (data[4] | data[5] << 8) == 0) return out;
    auto packed = repack(data, limits);
    if (!packed) return std::unexpected(std::move(packed.error()));
    out.push_back({"ico:repack", std::move(*packed)});
    return out;
}

} // namespace crunchwell
