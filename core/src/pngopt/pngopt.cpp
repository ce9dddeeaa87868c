#include "pngopt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <tbb/parallel_for.h>

#include "../byte_order.h"
#include "deflate.h"
#include "encode.h"
#include "format.h"
#include "zopfli.h"

namespace crunchwell::pngopt {

namespace {

using Rgba8 = std::array<std::uint8_t, 4>;

// What the pixels allow, found in a few passes over the raster.
struct Analysis {
    bool opaque = true;       // every alpha is the maximum
    bool binary_alpha = true; // alpha is only 0 or the maximum
    bool grey = true;         // R == G == B everywhere (ignoring transparent pixels)
    // Distinct colours in first-seen order, with counts, when there are at most 256.
    bool few_colours = false;
    std::vector<Rgba8> colours;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint8_t> ids; // colour id per pixel
};

bool all_multiples_of_257(const std::vector<std::uint16_t>& s) {
    return std::all_of(s.begin(), s.end(), [](std::uint16_t v) { return v % 257 == 0; });
}

void narrow(Raster& r) {
    r.px8.resize(r.px16.size());
    for (std::size_t i = 0; i < r.px16.size(); ++i)
        r.px8[i] = static_cast<std::uint8_t>(r.px16[i] / 257);
    r.px16.clear();
    r.px16.shrink_to_fit();
    r.wide = false;
}

// free_transparent: the colour of a fully transparent pixel does not matter.
template <typename T>
void scan_alpha_and_grey(const std::vector<T>& px, T max, bool free_transparent, Analysis& a) {
    for (std::size_t i = 0; i < px.size(); i += 4) {
        const T alpha = px[i + 3];
        if (alpha != max) {
            a.opaque = false;
            if (alpha != 0) a.binary_alpha = false;
        }
        if ((alpha != 0 || !free_transparent) && (px[i] != px[i + 1] || px[i] != px[i + 2]))
            a.grey = false;
    }
}

// Counts distinct colours, giving up past 256. With free_transparent every fully
// transparent pixel counts as one colour.
void count_colours(const Raster& r, bool free_transparent, Analysis& a) {
    const std::uint64_t n = r.pixels();
    a.ids.resize(n);
    std::unordered_map<std::uint32_t, std::uint8_t> seen;
    seen.reserve(512);
    std::uint32_t last_key = 0;
    std::uint8_t last_id = 0;
    bool have_last = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        static constexpr std::uint8_t clear[4] = {0, 0, 0, 0};
        const std::uint8_t* p = r.px8.data() + i * 4;
        if (free_transparent && p[3] == 0) p = clear;
        const std::uint32_t key = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                  (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
        if (have_last && key == last_key) {
            a.ids[i] = last_id;
            ++a.counts[last_id];
            continue;
        }
        auto it = seen.find(key);
        if (it == seen.end()) {
            if (seen.size() == 256) {
                a.few_colours = false;
                a.ids.clear();
                a.colours.clear();
                a.counts.clear();
                return;
            }
            it = seen.emplace(key, static_cast<std::uint8_t>(seen.size())).first;
            a.colours.push_back({p[0], p[1], p[2], p[3]});
            a.counts.push_back(0);
        }
        last_key = key, last_id = it->second, have_last = true;
        a.ids[i] = last_id;
        ++a.counts[last_id];
    }
    a.few_colours = true;
}

std::uint8_t bits_for_entries(std::size_t n) {
    if (n <= 2) return 1;
    if (n <= 4) return 2;
    if (n <= 16) return 4;
    return 8;
}

// Smallest grey depth that holds every used value, and a free value for a colour key.
struct GreyFit {
    std::uint8_t depth = 8;
    std::optional<std::uint16_t> key; // at that depth
};

std::optional<GreyFit> fit_grey(const Raster& r, bool need_key) {
    if (r.wide) {
        std::vector<bool> used(65536, false);
        for (std::size_t i = 0; i < r.px16.size(); i += 4)
            if (r.px16[i + 3] != 0) used[r.px16[i]] = true;
        GreyFit g{16, std::nullopt};
        if (need_key) {
            for (unsigned v = 0; v < 65536; ++v)
                if (!used[v]) {
                    g.key = static_cast<std::uint16_t>(v);
                    break;
                }
            if (!g.key) return std::nullopt;
        }
        return g;
    }
    std::array<bool, 256> used{};
    for (std::size_t i = 0; i < r.px8.size(); i += 4)
        if (r.px8[i + 3] != 0) used[r.px8[i]] = true;
    for (std::uint8_t depth : {1, 2, 4, 8}) {
        const unsigned levels = 1u << depth;
        const unsigned scale = 255 / (levels - 1);
        bool fits = true;
        for (unsigned v = 0; v < 256 && fits; ++v)
            if (used[v] && v % scale != 0) fits = false;
        if (!fits) continue;
        GreyFit g{depth, std::nullopt};
        if (need_key) {
            for (unsigned j = 0; j < levels; ++j)
                if (!used[j * scale]) {
                    g.key = static_cast<std::uint16_t>(j);
                    break;
                }
            if (!g.key) continue; // every level is taken: try a deeper one
        }
        return g;
    }
    return std::nullopt;
}

// A colour no opaque pixel uses, for an RGB colour key.
std::optional<std::array<std::uint16_t, 3>> free_rgb(const Raster& r) {
    if (!r.wide) {
        std::vector<bool> used(1u << 24, false);
        for (std::size_t i = 0; i < r.px8.size(); i += 4)
            if (r.px8[i + 3] != 0)
                used[r.px8[i] | (r.px8[i + 1] << 8) | (r.px8[i + 2] << 16)] = true;
        for (std::uint32_t c = 0; c < (1u << 24); ++c)
            if (!used[c])
                return std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(c & 255),
                                                    static_cast<std::uint16_t>((c >> 8) & 255),
                                                    static_cast<std::uint16_t>(c >> 16)};
        return std::nullopt;
    }
    for (std::uint16_t c = 0; c < 64; ++c) {
        bool used = false;
        for (std::size_t i = 0; i < r.px16.size() && !used; i += 4)
            used = r.px16[i + 3] != 0 && r.px16[i] == c && r.px16[i + 1] == 0 && r.px16[i + 2] == 0;
        if (!used) return std::array<std::uint16_t, 3>{c, 0, 0};
    }
    return std::nullopt;
}

enum class PaletteOrder : std::uint8_t { Frequency, Luma, AlphaLuma, FirstSeen };

// Palette in a given order; entries with transparency always come first so that
// tRNS stays short.
Target palette_target(const Analysis& a, PaletteOrder how) {
    std::vector<std::size_t> order(a.colours.size());
    std::iota(order.begin(), order.end(), 0);
    auto luma = [&](std::size_t i) {
        const Rgba8& c = a.colours[i];
        return 299u * c[0] + 587u * c[1] + 114u * c[2];
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Rgba8& cx = a.colours[x];
        const Rgba8& cy = a.colours[y];
        const bool tx = cx[3] != 255, ty = cy[3] != 255;
        if (tx != ty) return tx;
        switch (how) {
        case PaletteOrder::Frequency:
            return a.counts[x] > a.counts[y];
        case PaletteOrder::Luma:
            return luma(x) < luma(y);
        case PaletteOrder::AlphaLuma:
            if (cx[3] != cy[3]) return cx[3] < cy[3];
            return luma(x) < luma(y);
        default:
            return false; // ids are already in order of first appearance
        }
    });
    Target t;
    t.colour_type = Indexed;
    t.depth = bits_for_entries(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        t.palette.push_back(a.colours[order[i]]);
        t.index_of_id[order[i]] = static_cast<std::uint8_t>(i);
    }
    return t;
}

constexpr std::array<std::string_view, 8> before_palette_chunks = {"gAMA", "cHRM", "iCCP", "sRGB",
                                                                   "sBIT", "cICP", "mDCV", "cLLI"};
// Ancillary chunks whose meaning does not depend on how the pixels are stored,
// although their names mark them unsafe to copy.
constexpr std::array<std::string_view, 8> understood_chunks = {"gAMA", "cHRM", "iCCP", "sRGB",
                                                               "cICP", "tIME", "mDCV", "cLLI"};

template <std::size_t N> bool in(const std::array<std::string_view, N>& set, std::string_view n) {
    return std::find(set.begin(), set.end(), n) != set.end();
}

void put_chunk(Bytes& out, std::string_view type, ByteView data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    append_be32(out, crc32(ByteView(out).subspan(start)));
}

void put_chunk(Bytes& out, const std::array<char, 4>& type, ByteView data) {
    put_chunk(out, std::string_view(type.data(), 4), data);
}

// The source's view of its samples, to re-express bKGD and sBIT.
struct SourceInfo {
    Header header;
    bool narrowed = false; // 16-bit samples were reduced to 8
    std::optional<Chunk> palette;
    // The first iCCP chunk before the image data holds an ICC profile of the
    // source's colour family (RGB or grey); any other profile is dropped.
    bool profile = false;
};

// bKGD re-expressed for the target, or nothing when it cannot be.
std::optional<Bytes> convert_background(const Chunk& c, const SourceInfo& src, const Target& t,
                                        bool wide) {
    const Header& h = src.header;
    std::array<std::uint32_t, 3> rgb{}; // in raster sample units (8 or 16 bit)
    const ByteView d = c.data;
    const unsigned scale = h.depth < 8 ? 255 / ((1u << h.depth) - 1) : 1;
    if (h.colour_type == Indexed) {
        if (d.size() != 1 || !src.palette || d[0] >= src.palette->data.size() / 3)
            return std::nullopt;
        for (int i = 0; i < 3; ++i) rgb[i] = src.palette->data[d[0] * 3 + i];
    } else if (h.colour_type == Grey || h.colour_type == GreyAlpha) {
        if (d.size() != 2) return std::nullopt;
        const unsigned v = load_be16(d.data()) & ((1u << h.depth) - 1);
        rgb = {v * scale, v * scale, v * scale};
    } else {
        if (d.size() != 6) return std::nullopt;
        for (int i = 0; i < 3; ++i) rgb[i] = load_be16(d.data() + 2 * i);
    }
    if (src.narrowed) {
        for (auto& v : rgb) {
            if (v % 257 != 0) return std::nullopt;
            v /= 257;
        }
    }
    Bytes out;
    auto put16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    switch (t.colour_type) {
    case Indexed:
        for (std::size_t i = 0; i < t.palette.size(); ++i)
            if (t.palette[i][0] == rgb[0] && t.palette[i][1] == rgb[1] &&
                t.palette[i][2] == rgb[2] && t.palette[i][3] == 255)
                return Bytes{static_cast<std::uint8_t>(i)};
        return std::nullopt;
    case Grey:
    case GreyAlpha: {
        if (rgb[0] != rgb[1] || rgb[0] != rgb[2]) return std::nullopt;
        const unsigned div = t.depth < 8 ? 255 / ((1u << t.depth) - 1) : 1;
        if (rgb[0] % div != 0) return std::nullopt;
        put16(rgb[0] / div);
        return out;
    }
    default:
        (void)wide;
        for (auto v : rgb) put16(v);
        return out;
    }
}

// sBIT re-expressed for the target's channels and depth.
std::optional<Bytes> convert_significant_bits(const Chunk& c, const SourceInfo& src,
                                              const Target& t) {
    const Header& h = src.header;
    const unsigned in_channels = h.colour_type == Indexed ? 3 : channels_of(h.colour_type);
    if (c.data.size() != in_channels) return std::nullopt;
    std::array<unsigned, 4> bits{}; // R, G, B, A
    const unsigned source_max = h.colour_type == Indexed ? 8 : h.depth;
    switch (h.colour_type) {
    case Grey:
        bits = {c.data[0], c.data[0], c.data[0], source_max};
        break;
    case GreyAlpha:
        bits = {c.data[0], c.data[0], c.data[0], c.data[1]};
        break;
    case Rgb:
    case Indexed:
        bits = {c.data[0], c.data[1], c.data[2], source_max};
        break;
    default:
        bits = {c.data[0], c.data[1], c.data[2], c.data[3]};
    }
    for (unsigned b : bits)
        if (b == 0 || b > source_max) return std::nullopt;
    const unsigned limit = t.colour_type == Indexed ? 8 : t.depth;
    auto clamp = [&](unsigned b) { return static_cast<std::uint8_t>(std::min(b, limit)); };
    switch (t.colour_type) {
    case Grey:
        return Bytes{clamp(std::max({bits[0], bits[1], bits[2]}))};
    case GreyAlpha:
        return Bytes{clamp(std::max({bits[0], bits[1], bits[2]})), clamp(bits[3])};
    case Rgb:
    case Indexed:
        return Bytes{clamp(bits[0]), clamp(bits[1]), clamp(bits[2])};
    default:
        return Bytes{clamp(bits[0]), clamp(bits[1]), clamp(bits[2]), clamp(bits[3])};
    }
}

struct Placed {
    std::array<char, 4> type;
    Bytes data;
    bool before_palette;
};

// The ancillary chunks to write for a target, in order, each marked by position.
std::vector<Placed> carried_chunks(const ParsedPng& png, const SourceInfo& src, const Target& t,
                                   bool wide, ChunkPolicy policy, std::vector<Placed>& after) {
    std::vector<Placed> before;
    // A colour chunk counts only once, well-formed and before the image data,
    // which is all a decoder will read; any other copy would make the file invalid.
    std::vector<std::string_view> colour_seen;
    // One profile at most: an embedded one is the more precise statement, and
    // sRGB beside it would contradict it. It stays only on an image of its
    // colour family.
    const bool profile = src.profile && (t.colour_type & 2) == (src.header.colour_type & 2);
    auto take = [&](const Chunk& c, std::vector<Placed>& into, bool before_palette) {
        const std::string_view n = c.name();
        if (is_colour_chunk(n)) {
            if (&into == &after || !well_formed_colour_chunk(n, c.data) ||
                std::find(colour_seen.begin(), colour_seen.end(), n) != colour_seen.end())
                return;
            colour_seen.push_back(n);
            if ((n == "iCCP" && !profile) || (n == "sRGB" && profile)) return;
        }
        if (policy == ChunkPolicy::ColourOnly) {
            if (is_colour_chunk(n))
                into.push_back({c.type, Bytes(c.data.begin(), c.data.end()), true});
            return;
        }
        if (n == "bKGD") {
            if (auto b = convert_background(c, src, t, wide))
                into.push_back({c.type, std::move(*b), false});
            return;
        }
        if (n == "sBIT") {
            if (auto b = convert_significant_bits(c, src, t))
                into.push_back({c.type, std::move(*b), true});
            return;
        }
        if (n == "hIST") return; // counts per entry of a palette that no longer exists
        if (!c.safe_to_copy() && !in(understood_chunks, n)) return;
        into.push_back({c.type, Bytes(c.data.begin(), c.data.end()), before_palette});
    };
    for (const Chunk& c : png.before_data) take(c, before, in(before_palette_chunks, c.name()));
    for (const Chunk& c : png.after_data) take(c, after, false);
    return before;
}

// Bytes a target adds outside the image data: PLTE and tRNS chunks.
std::size_t chunk_overhead(const Target& t) {
    if (t.colour_type == Indexed) {
        std::size_t trns = 0;
        for (std::size_t i = 0; i < t.palette.size(); ++i)
            if (t.palette[i][3] != 255) trns = i + 1;
        return 12 + 3 * t.palette.size() + (trns ? 12 + trns : 0);
    }
    if (t.key) return 12 + (t.colour_type == Grey ? 2 : 6);
    return 0;
}

struct Trial {
    std::size_t target = 0;
    Strategy strategy = Strategy::None;
    std::size_t fast_size = SIZE_MAX;
    std::uint32_t checksum = 0; // of the filtered data, to spot strategies that agree
};

std::vector<Strategy> strategies_for(std::uint64_t raw, int level) {
    using S = Strategy;
    if (level <= 1) return {S::MinSum};
    if (level <= 3) return {S::None, S::MinSum, S::Entropy, S::Bigrams, S::Source};
    std::vector<Strategy> all = {S::None,   S::Sub,     S::Up,      S::Average,       S::Paeth,
                                 S::MinSum, S::Entropy, S::Bigrams, S::BigramEntropy, S::Source};
    // Brute force runs a compressor per row and filter: only for small images.
    if (level >= 5 && raw <= (std::uint64_t{1} << 20)) all.push_back(S::Brute);
    return all;
}

// Shows whether the source's colour profile rules out a change of colour family:
// an RGB profile is invalid on a greyscale image and a grey profile on a palette.
// A profile that does not fit the source itself is no profile.
bool has_profile(const ParsedPng& png, const Limits& limits) {
    const auto first =
        std::find_if(png.before_data.begin(), png.before_data.end(), [](const Chunk& c) {
            return c.name() == "iCCP" && well_formed_colour_chunk("iCCP", c.data);
        });
    const std::uint8_t type = png.header.colour_type;
    return first != png.before_data.end() &&
           profile_fits(first->data, type, type, limits.png_chunk_bytes);
}

} // namespace

std::expected<Bytes, std::string> optimize(ByteView png, const Options& options) {
    auto parsed = parse_png(png);
    if (!parsed) return std::unexpected(parsed.error());
    const ParsedPng& src = *parsed;
    if (src.animated) return Bytes(png.begin(), png.end()); // frames depend on the encoding

    auto decoded = decode_raster(src, options.limits);
    if (!decoded) return std::unexpected(decoded.error());
    Raster raster = std::move(*decoded);

    SourceInfo info{src.header, false, src.palette};
    if (raster.wide && all_multiples_of_257(raster.px16)) {
        narrow(raster);
        info.narrowed = true;
    }

    Analysis a;
    if (raster.wide)
        scan_alpha_and_grey<std::uint16_t>(raster.px16, 65535, options.optimize_alpha, a);
    else
        scan_alpha_and_grey<std::uint8_t>(raster.px8, 255, options.optimize_alpha, a);
    const std::uint8_t sct = src.header.colour_type;
    const bool source_grey = sct == Grey || sct == GreyAlpha;
    const bool profile = has_profile(src, options.limits);
    info.profile = profile;
    bool allow_grey = a.grey && (source_grey || !profile);
    const bool allow_palette = !raster.wide && !(profile && source_grey);
    if (allow_palette) count_colours(raster, options.optimize_alpha, a);

    std::vector<Target> targets;
    const bool max = options.effort == Effort::Max;
    const bool huge = raster.pixels() > options.frugal_pixels;
    auto for_each_index = [huge](std::size_t n, auto&& fn) {
        if (huge) {
            for (std::size_t i = 0; i < n; ++i) fn(i);
        } else {
            tbb::parallel_for(std::size_t{0}, n, fn);
        }
    };
    // With an alpha channel, the invisible colours are chosen to suit each filter.
    auto add_truecolour = [&](Target t) {
        if (options.optimize_alpha && !a.opaque && !huge &&
            (t.colour_type == GreyAlpha || t.colour_type == Rgba)) {
            for (AlphaFill f : {AlphaFill::Zero, AlphaFill::Keep, AlphaFill::Left, AlphaFill::Up}) {
                t.fill = f;
                targets.push_back(t);
            }
            return;
        }
        if (options.optimize_alpha) t.fill = AlphaFill::Zero;
        targets.push_back(t);
    };
    const bool want_key = !a.opaque && a.binary_alpha && options.optimize_alpha;
    if (allow_grey) {
        Target t;
        std::optional<GreyFit> fit;
        if (a.opaque || want_key) fit = fit_grey(raster, want_key);
        if (fit) {
            t.colour_type = Grey;
            t.depth = fit->depth;
            if (fit->key) t.key = std::array<std::uint16_t, 3>{*fit->key, *fit->key, *fit->key};
        } else {
            t.colour_type = a.opaque ? Grey : GreyAlpha;
            t.depth = raster.wide ? 16 : 8;
        }
        add_truecolour(t);
    }
    if (!allow_grey) {
        Target t;
        t.depth = raster.wide ? 16 : 8;
        std::optional<std::array<std::uint16_t, 3>> key;
        if (want_key) key = free_rgb(raster);
        if (a.opaque || key) {
            t.colour_type = Rgb;
            t.key = key;
        } else {
            t.colour_type = Rgba;
        }
        add_truecolour(t);
    }
    if (a.few_colours && allow_palette && !(profile && source_grey)) {
        targets.push_back(palette_target(a, PaletteOrder::Frequency));
        if (a.colours.size() > 2 && !huge) {
            targets.push_back(palette_target(a, PaletteOrder::Luma));
            targets.push_back(palette_target(a, PaletteOrder::FirstSeen));
            if (!a.opaque) targets.push_back(palette_target(a, PaletteOrder::AlphaLuma));
        }
    }

    // Pack every target once; filter trials share the packed rows.
    std::vector<Scanlines> packed(targets.size());
    for_each_index(targets.size(), [&](std::size_t i) {
        packed[i] = pack(raster, targets[i], src.header.interlaced, a.ids);
    });
    raster = Raster{};
    a.ids.clear();
    a.ids.shrink_to_fit();

    const int fast_level = options.level >= 4 ? 6 : 3;
    auto evaluate = [&](std::vector<Trial>& batch) {
        for_each_index(batch.size(), [&](std::size_t i) {
            Deflater d(fast_level);
            const Scanlines& lines = packed[batch[i].target];
            constexpr std::size_t sample_budget = std::size_t{1} << 20;
            const std::size_t size = lines.filtered_size();
            std::size_t estimate = 0;
            if (size > 2 * sample_budget) {
                // A large image is ranked on evenly spaced bands of whole rows,
                // about sample_budget bytes in all, taken as the rows are made.
                constexpr std::size_t band = 16;
                const std::size_t step =
                    std::max<std::size_t>(band, static_cast<std::size_t>(static_cast<double>(band) *
                                                                         size / sample_budget));
                Bytes sample;
                sample.reserve(sample_budget + sample_budget / 4);
                std::uint32_t checksum = 0;
                std::size_t row = 0;
                filter_rows(lines, batch[i].strategy, [&](const std::uint8_t* p, std::size_t n) {
                    checksum = crc32(ByteView(p, n), checksum);
                    if (row++ % step < band) sample.insert(sample.end(), p, p + n);
                });
                batch[i].checksum = checksum;
                estimate = static_cast<std::size_t>(static_cast<double>(d.deflate_size(sample)) *
                                                    size / sample.size());
            } else {
                const Bytes filtered = filter_rows(lines, batch[i].strategy);
                batch[i].checksum = crc32(filtered);
                estimate = d.deflate_size(filtered);
            }
            batch[i].fast_size = estimate + chunk_overhead(targets[batch[i].target]);
        });
    };

    // Larger images with several candidate encodings first rank the encodings on
    // a few strategies, and search all strategies only on the two best.
    std::vector<std::size_t> searched(targets.size());
    std::iota(searched.begin(), searched.end(), 0);
    std::vector<Trial> trials;
    constexpr std::array<Strategy, 3> scouts = {Strategy::None, Strategy::MinSum,
                                                Strategy::Bigrams};
    std::uint64_t largest = 0;
    for (const Scanlines& p : packed) largest = std::max(largest, p.filtered_size());
    if (targets.size() > 2 && largest > (std::uint64_t{64} << 10) && options.level >= 2) {
        for (std::size_t i = 0; i < targets.size(); ++i)
            for (Strategy s : scouts) trials.push_back({i, s});
        evaluate(trials);
        std::vector<std::size_t> best_of(targets.size(), SIZE_MAX);
        for (const Trial& t : trials) best_of[t.target] = std::min(best_of[t.target], t.fast_size);
        std::stable_sort(searched.begin(), searched.end(),
                         [&](std::size_t x, std::size_t y) { return best_of[x] < best_of[y]; });
        searched.resize(2);
    }
    std::vector<Trial> rest;
    for (std::size_t i : searched)
        for (Strategy s : strategies_for(packed[i].filtered_size(), options.level)) {
            const bool done = std::any_of(trials.begin(), trials.end(), [&](const Trial& t) {
                return t.target == i && t.strategy == s;
            });
            if (!done) rest.push_back({i, s});
        }
    evaluate(rest);
    trials.insert(trials.end(), rest.begin(), rest.end());
    std::stable_sort(trials.begin(), trials.end(),
                     [](const Trial& x, const Trial& y) { return x.fast_size < y.fast_size; });
    // Strategies that chose the same filters need only one final compression.
    trials.erase(std::unique(trials.begin(), trials.end(),
                             [](const Trial& x, const Trial& y) {
                                 return x.target == y.target && x.checksum == y.checksum &&
                                        x.fast_size == y.fast_size;
                             }),
                 trials.end());
    // The final compression dominates the time on large images: fewer finalists there.
    const bool large = packed[trials.front().target].filtered_size() > (std::size_t{4} << 20);
    const std::size_t usual = options.level >= 5 && !large ? 3 : (options.level >= 2 ? 2 : 1);
    const std::size_t finalists = std::min<std::size_t>(trials.size(), usual);
    const int final_level = options.level >= 4 ? 12 : (options.level >= 2 ? 9 : 6);
    std::vector<Bytes> streams(finalists);
    for_each_index(finalists, [&](std::size_t i) {
        Deflater d(final_level);
        streams[i] = d.zlib(filter_rows(packed[trials[i].target], trials[i].strategy));
    });
    auto total = [&](std::size_t i) {
        return streams[i].size() + chunk_overhead(targets[trials[i].target]);
    };
    if (max) {
        // The maximum effort runs the usual search, so it starts from the very
        // streams the default writes, and then spends its time where it pays:
        // Zopfli on the best of them. A wider filter search, more finalists and
        // a second Zopfli stream each cost as much again for a few bytes in a
        // hundred thousand; past a megabyte of data even one stream costs
        // seconds for a fraction of a percent, so such images keep level 12.
        std::size_t lead = 0;
        for (std::size_t i = 1; i < finalists; ++i)
            if (!streams[i].empty() && (streams[lead].empty() || total(i) < total(lead))) lead = i;
        const std::size_t raw = packed[trials[lead].target].filtered_size();
        if (!streams[lead].empty() && raw <= (std::size_t{1} << 20)) {
            // Made again rather than held through the level-12 pass, which keeps
            // memory to what the usual search needs.
            const Bytes filtered = filter_rows(packed[trials[lead].target], trials[lead].strategy);
            const int iterations = raw <= (std::size_t{256} << 10) ? 15 : 8;
            Bytes z = zopfli_zlib(filtered, iterations);
            if (!z.empty() && z.size() < streams[lead].size()) streams[lead] = std::move(z);
        }
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < finalists; ++i)
        if (!streams[i].empty() && (streams[best].empty() || total(i) < total(best))) best = i;
    if (streams[best].empty()) return std::unexpected("DEFLATE compression failed");
    const Target& t = targets[trials[best].target];

    // Assemble the file.
    Bytes out(png_signature.begin(), png_signature.end());
    Bytes ihdr;
    append_be32(ihdr, src.header.width);
    append_be32(ihdr, src.header.height);
    ihdr.push_back(t.depth);
    ihdr.push_back(t.colour_type);
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(src.header.interlaced ? 1 : 0);
    put_chunk(out, "IHDR", ihdr);

    std::vector<Placed> after;
    const std::vector<Placed> before =
        carried_chunks(src, info, t, t.depth == 16, options.chunks, after);
    for (const Placed& p : before)
        if (p.before_palette) put_chunk(out, p.type, p.data);
    if (t.colour_type == Indexed) {
        Bytes plte, trns;
        for (const Rgba8& c : t.palette) {
            plte.insert(plte.end(), c.begin(), c.begin() + 3);
            trns.push_back(c[3]);
        }
        while (!trns.empty() && trns.back() == 255) trns.pop_back();
        put_chunk(out, "PLTE", plte);
        if (!trns.empty()) put_chunk(out, "tRNS", trns);
    } else {
        // A suggested palette of a truecolour image is kept as it was.
        if ((t.colour_type == Rgb || t.colour_type == Rgba) && src.palette &&
            src.header.colour_type != Indexed)
            put_chunk(out, "PLTE", src.palette->data);
        if (t.key) {
            Bytes trns;
            const int n = t.colour_type == Grey ? 1 : 3;
            for (int i = 0; i < n; ++i) {
                trns.push_back(static_cast<std::uint8_t>((*t.key)[i] >> 8));
                trns.push_back(static_cast<std::uint8_t>((*t.key)[i]));
            }
            put_chunk(out, "tRNS", trns);
        }
    }
    for (const Placed& p : before)
        if (!p.before_palette) put_chunk(out, p.type, p.data);
    const Bytes& stream = streams[best];
    constexpr std::size_t max_chunk = 0x7FFFFFFF;
    for (std::size_t at = 0; at < stream.size(); at += max_chunk)
        put_chunk(out, "IDAT",
                  ByteView(stream).subspan(at, std::min(max_chunk, stream.size() - at)));
    for (const Placed& p : after) put_chunk(out, p.type, p.data);
    put_chunk(out, "IEND", {});

    if (out.size() >= png.size()) return Bytes(png.begin(), png.end());
    return out;
}

} // namespace crunchwell::pngopt
