#include "gif_reframe.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace crunchwell {

namespace {

using gif::Disposal;
using gif::GifFrame;
using gif::GifImage;

// What a screen cell shows: an RGB colour, or the background. Viewers either
// paint the background colour or leave the cell transparent; keeping both the
// cells that show it and the colour the same keeps the picture the same in
// either kind of viewer.
constexpr std::uint32_t background = 0xFF000000u;
using Canvas = std::vector<std::uint32_t>;

struct Rect {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0; // right and bottom exclusive

    bool empty() const { return right <= left || bottom <= top; }
    std::uint32_t width() const { return right - left; }
    std::uint32_t height() const { return bottom - top; }
    void include(std::uint32_t x, std::uint32_t y) {
        if (empty()) {
            *this = {x, y, x + 1, y + 1};
            return;
        }
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + 1);
        bottom = std::max(bottom, y + 1);
    }
};

std::uint32_t rgb_at(const Bytes& table, std::uint8_t index) {
    const std::size_t at = std::size_t{index} * 3;
    // An index past the table shows as black, like the padding of a short table.
    if (at + 3 > table.size()) return 0;
    return std::uint32_t{table[at]} << 16 | std::uint32_t{table[at + 1]} << 8 | table[at + 2];
}

struct Composites {
    std::vector<Canvas> shown; // each frame as shown once drawn
    Canvas after;              // the screen after the last frame's disposal
};

// Plays the frames over a screen that starts as given (all background on the
// first play).
Composites composite(const GifImage& image, Canvas canvas) {
    const std::size_t w = image.screen_width;
    Composites out;
    out.shown.reserve(image.frames.size());
    static const Bytes no_table;
    for (const GifFrame& f : image.frames) {
        Canvas saved;
        if (f.disposal == Disposal::Previous) saved = canvas;
        const Bytes& table = f.local_colour_table        ? *f.local_colour_table
                             : image.global_colour_table ? *image.global_colour_table
                                                         : no_table;
        for (std::size_t y = 0; y < f.height; ++y) {
            for (std::size_t x = 0; x < f.width; ++x) {
                const std::uint8_t index = f.pixels[y * f.width + x];
                if (f.transparent_index && index == *f.transparent_index) continue;
                canvas[(f.top + y) * w + f.left + x] = rgb_at(table, index);
            }
        }
        out.shown.push_back(canvas);
        if (f.disposal == Disposal::Background) {
            for (std::size_t y = f.top; y < std::size_t{f.top} + f.height; ++y) {
                std::fill_n(canvas.begin() + static_cast<std::ptrdiff_t>(y * w + f.left), f.width,
                            background);
            }
        } else if (f.disposal == Disposal::Previous) {
            canvas = std::move(saved);
        }
    }
    out.after = std::move(canvas);
    return out;
}

std::size_t padded_entries(std::size_t entries) {
    std::size_t size = 2;
    while (size < entries) size *= 2;
    return size;
}

Bytes table_bytes(const std::vector<std::uint32_t>& colours) {
    Bytes table;
    table.reserve(colours.size() * 3);
    for (std::uint32_t c : colours) {
        table.push_back(static_cast<std::uint8_t>(c >> 16));
        table.push_back(static_cast<std::uint8_t>(c >> 8));
        table.push_back(static_cast<std::uint8_t>(c));
    }
    return table;
}

struct Palette {
    std::vector<std::uint32_t> colours; // global table order
    std::unordered_map<std::uint32_t, std::uint8_t> index;
    std::uint8_t background_index = 0;
    std::size_t padded = 2; // entries as written
};

std::optional<std::uint32_t> source_background(const GifImage& image) {
    if (!image.global_colour_table || !image.background_index) return std::nullopt;
    const std::size_t at = std::size_t{*image.background_index} * 3;
    if (at + 3 > image.global_colour_table->size()) return std::nullopt;
    return rgb_at(*image.global_colour_table, *image.background_index);
}

bool shows_background(const Composites& c) {
    return std::ranges::any_of(c.shown, [](const Canvas& canvas) {
        return std::ranges::find(canvas, background) != canvas.end();
    });
}

// One global table of every colour shown: the source's global colours in their
// order, then any others as they first appear. With spare_entry, one entry
// more than the colours need, kept free for transparency.
std::optional<Palette> global_palette(const GifImage& image, const Composites& shown,
                                      bool spare_entry) {
    std::unordered_set<std::uint32_t> used;
    std::vector<std::uint32_t> appearance;
    for (const Canvas& canvas : shown.shown) {
        for (std::uint32_t c : canvas) {
            if (c != background && used.insert(c).second) {
                appearance.push_back(c);
                if (appearance.size() > 256) return std::nullopt;
            }
        }
    }
    Palette p;
    const auto add = [&](std::uint32_t c) {
        if (p.index.contains(c)) return;
        p.index.emplace(c, static_cast<std::uint8_t>(p.colours.size()));
        p.colours.push_back(c);
    };
    if (image.global_colour_table) {
        const Bytes& table = *image.global_colour_table;
        for (std::size_t i = 0; i + 3 <= table.size(); i += 3) {
            const std::uint32_t c = rgb_at(table, static_cast<std::uint8_t>(i / 3));
            if (used.contains(c)) add(c);
        }
    }
    for (std::uint32_t c : appearance) add(c);

    if (shows_background(shown)) {
        const auto colour = source_background(image);
        if (!colour) return std::nullopt;
        if (auto it = p.index.find(*colour); it != p.index.end()) {
            p.background_index = it->second;
        } else {
            if (p.colours.size() >= 256) return std::nullopt;
            p.background_index = static_cast<std::uint8_t>(p.colours.size());
            // Shown only as the background; free for transparency too.
            p.colours.push_back(*colour);
        }
    }
    if (spare_entry) {
        if (p.colours.size() >= 256) return std::nullopt;
        p.colours.push_back(0);
    }
    p.padded = padded_entries(p.colours.size());
    return p;
}

struct Encoded {
    GifFrame frame;
    Bytes lzw;
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

std::size_t written_size(const GifFrame& f, const Bytes& lzw) {
    const std::size_t table =
        f.local_colour_table ? padded_entries(f.local_colour_table->size() / 3) * 3 : 0;
    return (gif::needs_control_block(f) ? 8 : 0) + 10 + table + lzw.size();
}

// The frame that turns `before` into `after` over `area`, given its delay and
// flags and the disposal it will have. Cells that must change are drawn;
// cells that already show the right colour may be drawn or left transparent,
// whichever codes shorter; cells showing the background stay transparent. Of
// the global palette and a local one of just the colours drawn, the smaller.
//
// Where the background shows, some readers fill it with the background colour
// in frames without transparency and leave it transparent in others; there,
// a frame declares transparency exactly when its source frame does.
std::optional<Encoded> encode_area(const Canvas& before, const Canvas& after, std::size_t screen_w,
                                   Rect area, const GifFrame& source, Disposal disposal,
                                   const Palette& palette, bool keep_transparency_flag) {
    const std::size_t w = area.width(), h = area.height();
    const std::size_t n = w * h;
    enum Kind : std::uint8_t { Drawn, Either, Clear };
    std::vector<Kind> kind(n);
    Bytes colour(n, 0);
    std::array<bool, 256> taken{};
    bool any_clear = false;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t cell = (area.top + y) * screen_w + area.left + x;
            const std::size_t i = y * w + x;
            const std::uint32_t want = after[cell];
            if (want == background) {
                if (before[cell] != background) return std::nullopt;
                kind[i] = Clear;
                any_clear = true;
                continue;
            }
            colour[i] = palette.index.at(want);
            taken[colour[i]] = true;
            kind[i] = before[cell] == want ? Either : Drawn;
        }
    }
    std::optional<std::uint8_t> clear;
    for (std::size_t i = 0; i < palette.padded; ++i) {
        if (!taken[i]) {
            clear = static_cast<std::uint8_t>(i);
            break;
        }
    }
    const bool may_clear = !keep_transparency_flag || source.transparent_index.has_value();
    const bool must_declare = keep_transparency_flag && source.transparent_index.has_value();
    if (!may_clear) clear.reset();
    if ((any_clear || must_declare) && !clear) return std::nullopt;

    std::vector<Bytes> variants;
    Bytes opaque(n);
    for (std::size_t i = 0; i < n; ++i) opaque[i] = kind[i] == Clear ? *clear : colour[i];
    if (clear) {
        Bytes see_through(n);
        for (std::size_t i = 0; i < n; ++i) see_through[i] = kind[i] == Drawn ? colour[i] : *clear;
        variants.push_back(gif::lzw_choose(see_through, opaque));
        variants.push_back(gif::lzw_choose(opaque, see_through));
        variants.push_back(std::move(see_through));
    }
    variants.push_back(std::move(opaque));

    GifFrame frame;
    frame.left = static_cast<std::uint16_t>(area.left);
    frame.top = static_cast<std::uint16_t>(area.top);
    frame.width = static_cast<std::uint16_t>(w);
    frame.height = static_cast<std::uint16_t>(h);
    frame.delay = source.delay;
    frame.user_input = source.user_input;
    frame.disposal = disposal == Disposal::Keep ? Disposal::Unspecified : disposal;

    Encoded best;
    const auto consider = [&](GifFrame candidate) {
        Bytes lzw = gif::lzw_compress_deep(candidate.pixels);
        const std::size_t size = written_size(candidate, lzw);
        if (size < best.bytes) best = {std::move(candidate), std::move(lzw), size};
    };
    for (Bytes& pixels : variants) {
        const bool uses_clear =
            clear && (must_declare || std::ranges::find(pixels, *clear) != pixels.end());
        // A local table of the colours drawn, in global order, with the
        // transparent entry last.
        std::array<bool, 256> drawn{};
        for (std::uint8_t v : pixels) drawn[v] = true;
        if (uses_clear) drawn[*clear] = false;
        std::array<std::uint8_t, 256> local_index{};
        std::vector<std::uint32_t> local;
        for (std::size_t i = 0; i < palette.colours.size(); ++i) {
            if (!drawn[i]) continue;
            local_index[i] = static_cast<std::uint8_t>(local.size());
            local.push_back(palette.colours[i]);
        }
        GifFrame global_frame = frame;
        global_frame.transparent_index = uses_clear ? clear : std::nullopt;
        global_frame.pixels = pixels;
        if (!uses_clear || local.size() < 256) {
            GifFrame local_frame = frame;
            if (uses_clear) {
                local_index[*clear] = static_cast<std::uint8_t>(local.size());
                local_frame.transparent_index = static_cast<std::uint8_t>(local.size());
                local.push_back(0);
            }
            local_frame.local_colour_table = table_bytes(local);
            local_frame.pixels.resize(n);
            for (std::size_t i = 0; i < n; ++i) local_frame.pixels[i] = local_index[pixels[i]];
            consider(std::move(local_frame));
        }
        consider(std::move(global_frame));
    }
    return best;
}

struct Option {
    Disposal disposal;
    Rect area;
    Canvas left_behind; // the screen once this frame is disposed of
};

Rect changed_area(const Canvas& before, const Canvas& after, std::size_t w) {
    Rect r;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (before[i] != after[i])
            r.include(static_cast<std::uint32_t>(i % w), static_cast<std::uint32_t>(i / w));
    }
    return r;
}

Canvas cleared(Canvas canvas, Rect area, std::size_t w) {
    for (std::size_t y = area.top; y < area.bottom; ++y) {
        std::fill_n(canvas.begin() + static_cast<std::ptrdiff_t>(y * w + area.left), area.width(),
                    background);
    }
    return canvas;
}

// A frame must have pixels: where nothing changes, one cell.
Rect at_least_one_cell(Rect r) {
    return r.empty() ? Rect{0, 0, 1, 1} : r;
}

// The ways to dispose of a frame drawn over `before` to show `shown`, that let
// the next frame show `next` (each cell showing the background there must show
// it already, since drawing cannot bring it back).
std::vector<Option> disposal_options(const Canvas& before, const Canvas& shown, const Canvas* next,
                                     std::size_t w) {
    const Rect changed = changed_area(before, shown, w);
    std::vector<Option> options;
    if (next == nullptr) {
        options.push_back({Disposal::Keep, at_least_one_cell(changed), shown});
        return options;
    }
    Rect to_clear = changed;
    bool keep_works = true;
    bool previous_works = true;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if ((*next)[i] != background) continue;
        if (shown[i] != background) {
            keep_works = false;
            to_clear.include(static_cast<std::uint32_t>(i % w), static_cast<std::uint32_t>(i / w));
        }
        if (before[i] != background) previous_works = false;
    }
    if (keep_works) options.push_back({Disposal::Keep, at_least_one_cell(changed), shown});
    const Rect cleared_area = at_least_one_cell(to_clear);
    options.push_back({Disposal::Background, cleared_area, cleared(shown, cleared_area, w)});
    if (previous_works) options.push_back({Disposal::Previous, at_least_one_cell(changed), before});
    return options;
}

std::optional<std::vector<Encoded>> build_frames(const GifImage& image, const Composites& shown,
                                                 const Palette& palette) {
    const bool keep_flags = shows_background(shown);
    const std::size_t w = image.screen_width;
    const std::size_t count = image.frames.size();
    const bool loops = image.loop.has_value() && count > 1;
    std::vector<Encoded> frames;
    Canvas before(shown.shown.front().size(), background);
    for (std::size_t i = 0; i < count; ++i) {
        const Canvas& now = shown.shown[i];
        const Canvas* next = i + 1 < count ? &shown.shown[i + 1] : nullptr;
        std::vector<Option> options = disposal_options(before, now, next, w);
        if (next == nullptr && loops) {
            // Viewers that replay without clearing the screen start the next
            // play from what the last frame leaves: prefer leaving the same.
            const Rect changed = changed_area(before, now, w);
            Rect to_clear = changed;
            for (std::size_t c = 0; c < now.size(); ++c) {
                if (now[c] != background && shown.after[c] == background) {
                    to_clear.include(static_cast<std::uint32_t>(c % w),
                                     static_cast<std::uint32_t>(c / w));
                }
            }
            const Rect cleared_area = at_least_one_cell(to_clear);
            for (Option o :
                 {Option{Disposal::Background, cleared_area, cleared(now, cleared_area, w)},
                  Option{Disposal::Previous, at_least_one_cell(changed), before}}) {
                if (o.left_behind == shown.after) options.push_back(std::move(o));
            }
            if (options.size() > 1 && options.front().left_behind != shown.after) {
                options.erase(options.begin());
            }
        }
        Encoded chosen;
        std::size_t chosen_cost = std::numeric_limits<std::size_t>::max();
        std::size_t chosen_option = 0;
        for (std::size_t k = 0; k < options.size(); ++k) {
            const Option& o = options[k];
            auto encoded = encode_area(before, now, w, o.area, image.frames[i], o.disposal, palette,
                                       keep_flags);
            if (!encoded) continue;
            std::size_t cost = encoded->bytes;
            // What this disposal costs the next frame, drawn over what it leaves.
            if (next != nullptr && options.size() > 1) {
                const Rect area = at_least_one_cell(changed_area(o.left_behind, *next, w));
                auto after = encode_area(o.left_behind, *next, w, area, image.frames[i + 1],
                                         Disposal::Keep, palette, keep_flags);
                if (!after) continue;
                cost += after->bytes;
            }
            if (cost < chosen_cost) {
                chosen_cost = cost;
                chosen = std::move(*encoded);
                chosen_option = k;
            }
        }
        if (chosen_cost == std::numeric_limits<std::size_t>::max()) return std::nullopt;
        frames.push_back(std::move(chosen));
        before = std::move(options[chosen_option].left_behind);
    }
    return frames;
}

std::optional<Bytes> write(const GifImage& image, const Palette& palette,
                           const std::vector<Encoded>& frames) {
    auto encoder = gif::GifEncoder::create(image.screen_width, image.screen_height,
                                           table_bytes(palette.colours), palette.background_index);
    if (!encoder || !encoder->set_loop(image.loop)) return std::nullopt;
    for (const Encoded& e : frames) {
        if (!encoder->write_frame(e.frame, gif::ControlBlock::WhenNeeded, ByteView(e.lzw))) {
            return std::nullopt;
        }
    }
    return std::move(*encoder).finish();
}

// Decodes the rewrite again and plays both files, twice over without clearing
// the screen in between: every frame, delay, flag and background must agree.
bool shows_the_same(const GifImage& source, const Composites& first_play, ByteView rewritten,
                    const Limits& limits) {
    auto decoded = gif::decode_gif(rewritten, limits);
    if (!decoded) return false;
    const GifImage& out = *decoded;
    if (out.screen_width != source.screen_width || out.screen_height != source.screen_height ||
        out.loop != source.loop || out.frames.size() != source.frames.size()) {
        return false;
    }
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        if (out.frames[i].delay != source.frames[i].delay ||
            out.frames[i].user_input != source.frames[i].user_input) {
            return false;
        }
    }
    const Canvas blank(first_play.after.size(), background);
    const Composites out_first = composite(out, blank);
    if (out_first.shown != first_play.shown) return false;
    if (shows_background(first_play) && source_background(out) != source_background(source)) {
        return false;
    }
    if (source.loop && source.frames.size() > 1) {
        if (composite(out, out_first.after).shown != composite(source, first_play.after).shown) {
            return false;
        }
    }
    return true;
}

} // namespace

// The frames as shown are held all at once, a few times over; larger
// animations are left to the other rewrites.
bool reframe_in_reach(const GifImage& image, const Limits& limits) {
    const std::uint64_t cells = std::uint64_t{image.screen_width} * image.screen_height;
    return !image.frames.empty() && cells > 0 &&
           cells * 4 * image.frames.size() <= limits.gif_reframe_bytes;
}

std::optional<Bytes> reframe_gif(const GifImage& image, const Limits& limits) {
    if (!reframe_in_reach(image, limits)) return std::nullopt;
    const std::uint64_t cells = std::uint64_t{image.screen_width} * image.screen_height;
    // Readers differ on what an index past the colour table shows.
    for (const GifFrame& f : image.frames) {
        const std::size_t entries = (f.local_colour_table        ? f.local_colour_table->size()
                                     : image.global_colour_table ? image.global_colour_table->size()
                                                                 : 0) /
                                    3;
        for (std::uint8_t v : f.pixels) {
            if (v >= entries && f.transparent_index != v) return std::nullopt;
        }
    }
    const Composites shown = composite(image, Canvas(cells, background));

    std::optional<Bytes> best;
    for (const bool spare_entry : {false, true}) {
        const auto palette = global_palette(image, shown, spare_entry);
        if (!palette) continue;
        const auto frames = build_frames(image, shown, *palette);
        if (!frames) continue;
        auto bytes = write(image, *palette, *frames);
        if (!bytes || (best && bytes->size() >= best->size())) continue;
        if (shows_the_same(image, shown, *bytes, limits)) best = std::move(bytes);
    }
    return best;
}

} // namespace crunchwell
