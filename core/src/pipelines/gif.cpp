#include "gif.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "../codecs/gif.h"
#include "gif_reframe.h"

namespace crunchwell {

namespace {

using gif::Disposal;
using gif::GifFrame;
using gif::GifImage;

// Table of at least 2 and at most 256 entries, a power of two, black beyond
// the given colours.
Bytes padded_table(Bytes table) {
    const std::size_t entries = (table.size() + 2) / 3;
    std::size_t size = 2;
    while (size < entries && size < 256) size *= 2;
    table.resize(size * 3, 0);
    return table;
}

bool any_local_table(const GifImage& image) {
    return std::ranges::any_of(image.frames,
                               [](const GifFrame& f) { return f.local_colour_table.has_value(); });
}

bool restores_background(const GifImage& image) {
    return std::ranges::any_of(
        image.frames, [](const GifFrame& f) { return f.disposal == Disposal::Background; });
}

// Whether some viewers show the background colour: frames restore to it, or
// the first frame leaves part of the screen uncovered.
bool shows_background(const GifImage& image) {
    if (restores_background(image)) return true;
    const GifFrame& first = image.frames.front();
    return first.left != 0 || first.top != 0 || first.width < image.screen_width ||
           first.height < image.screen_height;
}

// The first pass over the frames: every frame's descriptor and control data
// (pixels dropped once looked at), and which indices the pixels use. Frames
// are decoded one at a time, here and when writing, so that only one is held.
struct Outline {
    GifImage image;
    std::array<bool, 256> pixel_used{};
};

// Renumbers or replaces a frame's pixels on their way to the writer.
using FrameStep = std::function<void(GifFrame&)>;

std::string decode_failure(const gif::DecodeError& error) {
    const char* prefix = error.damaged                                ? "damaged GIF: "
                         : error.step == gif::DecodeError::Step::Open ? "could not decode GIF: "
                                                                      : "GIF frame error: ";
    return prefix + error.message;
}

std::expected<Outline, std::string> outline(ByteView data, const Limits& limits) {
    auto decoder = gif::GifDecoder::open(data, limits);
    if (!decoder) {
        return std::unexpected(
            decode_failure({gif::DecodeError::Step::Open, decoder.error(), false}));
    }
    Outline out;
    out.image = decoder->screen().image();
    GifImage& image = out.image;
    for (;;) {
        auto frame = decoder->next_frame();
        if (!frame) {
            std::string message = frame.error();
            if (decoder->damaged()) {
                message = fmt::format("frame {}: {}", image.frames.size() + 1, message);
            }
            return std::unexpected(decode_failure(
                {gif::DecodeError::Step::Frame, std::move(message), decoder->damaged()}));
        }
        if (!*frame) break;
        GifFrame& f = **frame;
        for (std::uint8_t v : f.pixels) out.pixel_used[v] = true;
        f.pixels = Bytes();
        image.frames.push_back(std::move(f));
    }
    return out;
}

// Decodes the frames again one by one and writes each through the step.
std::expected<Bytes, std::string> rewrite(ByteView data, const GifImage& image, const Bytes& table,
                                          const FrameStep& step, const Limits& limits) {
    auto encoder = gif::GifEncoder::create(image.screen_width, image.screen_height, table);
    if (!encoder) return std::unexpected("GIF encode init: " + encoder.error());
    if (auto r = encoder->set_loop(image.loop); !r) {
        return std::unexpected("GIF set_repeat: " + r.error());
    }
    auto decoder = gif::GifDecoder::open(data, limits);
    if (!decoder) return std::unexpected("could not decode GIF: " + decoder.error());
    for (;;) {
        auto frame = decoder->next_frame();
        if (!frame) return std::unexpected("GIF frame error: " + frame.error());
        if (!*frame) break;
        if (step) step(**frame);
        if (auto r = encoder->write_frame(**frame); !r) {
            return std::unexpected("GIF write_frame: " + r.error());
        }
    }
    return std::move(*encoder).finish();
}

// Drops the global entries no pixel uses. None when it does not apply.
std::optional<std::pair<Bytes, FrameStep>> min_palette(const Outline& outline) {
    const GifImage& image = outline.image;
    if (!image.global_colour_table || any_local_table(image)) return std::nullopt;
    const Bytes& table = *image.global_colour_table;
    const std::size_t entries = table.size() / 3;
    if (entries == 0) return std::nullopt;

    std::array<bool, 256> used = outline.pixel_used;
    for (const GifFrame& frame : image.frames) {
        if (frame.transparent_index) used[*frame.transparent_index] = true;
    }
    // The written file names index 0 as its background colour. Where viewers
    // may paint the background, keep an input background of 0 in place so the
    // painted colour stays the same.
    if (image.background_index == 0 && shows_background(image)) used[0] = true;

    for (std::size_t i = entries; i < used.size(); ++i) {
        if (used[i]) return std::nullopt;
    }
    const std::size_t used_count =
        static_cast<std::size_t>(std::count(used.begin(), used.begin() + entries, true));
    if (used_count == 0 || used_count == entries) return std::nullopt;

    std::array<std::uint8_t, 256> renumber{};
    Bytes new_table;
    new_table.reserve(used_count * 3);
    for (std::size_t i = 0, next = 0; i < entries; ++i) {
        if (!used[i]) continue;
        renumber[i] = static_cast<std::uint8_t>(next++);
        new_table.insert(new_table.end(), table.begin() + static_cast<std::ptrdiff_t>(i * 3),
                         table.begin() + static_cast<std::ptrdiff_t>(i * 3 + 3));
    }

    FrameStep step = [renumber](GifFrame& frame) {
        for (std::uint8_t& v : frame.pixels) v = renumber[v];
        if (frame.transparent_index) frame.transparent_index = renumber[*frame.transparent_index];
    };
    return std::pair{padded_table(std::move(new_table)), std::move(step)};
}

// Makes every pixel of a later frame that leaves the screen unchanged
// transparent. None when it does not apply.
std::optional<std::pair<Bytes, FrameStep>> inter_frame(const Outline& outline) {
    const GifImage& image = outline.image;
    if (image.frames.size() < 2 || !image.global_colour_table || any_local_table(image)) {
        return std::nullopt;
    }
    const Bytes& table = *image.global_colour_table;
    if (table.size() < 3) return std::nullopt;
    const std::size_t entries = table.size() / 3;
    const std::size_t width = image.screen_width;
    const std::size_t height = image.screen_height;
    const std::size_t area = width * height;
    if (area == 0) return std::nullopt;

    // Only whole-screen frames drawn over their predecessor.
    for (const GifFrame& f : image.frames) {
        const bool draws_over = f.disposal == Disposal::Unspecified || f.disposal == Disposal::Keep;
        if (!draws_over || f.left != 0 || f.top != 0 || f.width != width || f.height != height) {
            return std::nullopt;
        }
    }

    const std::array<bool, 256>& used = outline.pixel_used;
    for (const GifFrame& frame : image.frames) {
        if (frame.transparent_index && *frame.transparent_index >= entries) return std::nullopt;
    }
    for (std::size_t i = entries; i < used.size(); ++i) {
        if (used[i]) return std::nullopt;
    }

    Bytes new_table = table;
    std::uint8_t transparent = 0;
    const auto free_entry = std::find(used.begin(), used.begin() + entries, false);
    if (free_entry != used.begin() + entries) {
        transparent = static_cast<std::uint8_t>(free_entry - used.begin());
    } else {
        if (table.size() >= 256 * 3) return std::nullopt;
        new_table.resize(entries * 3);
        new_table.insert(new_table.end(), {0, 0, 0});
        transparent = static_cast<std::uint8_t>(entries);
    }

    // The screen as shown: per pixel whether it is opaque, and its index.
    struct Screen {
        std::vector<std::uint8_t> opaque, shown;
    };
    auto screen = std::make_shared<Screen>();
    FrameStep step = [screen, area, transparent](GifFrame& frame) {
        if (screen->shown.empty()) {
            screen->shown = frame.pixels;
            screen->opaque.resize(area);
            for (std::size_t i = 0; i < area; ++i) {
                screen->opaque[i] =
                    !(frame.transparent_index && frame.pixels[i] == *frame.transparent_index);
            }
            return;
        }
        for (std::size_t i = 0; i < area; ++i) {
            const std::uint8_t value = frame.pixels[i];
            if (frame.transparent_index && value == *frame.transparent_index) {
                // The screen keeps what it shows there.
                frame.pixels[i] = transparent;
                continue;
            }
            const bool unchanged = screen->opaque[i] && screen->shown[i] == value;
            frame.pixels[i] = unchanged ? transparent : value;
            screen->opaque[i] = 1;
            screen->shown[i] = value;
        }
        frame.transparent_index = transparent;
        frame.disposal = Disposal::Keep;
    };
    return std::pair{padded_table(std::move(new_table)), std::move(step)};
}

// A frame that is empty or reaches past the screen: common readers refuse to
// read such a file, so it is not rewritten.
std::optional<std::string> misplaced_frame(const GifImage& image) {
    for (std::size_t n = 0; n < image.frames.size(); ++n) {
        const GifFrame& f = image.frames[n];
        if (f.width == 0 || f.height == 0) {
            return fmt::format("frame {} has no pixels ({}x{})", n + 1, f.width, f.height);
        }
        if (std::uint32_t{f.left} + f.width > image.screen_width ||
            std::uint32_t{f.top} + f.height > image.screen_height) {
            return fmt::format("frame {} ({}x{} at {},{}) reaches past the {}x{} screen", n + 1,
                               f.width, f.height, f.left, f.top, image.screen_width,
                               image.screen_height);
        }
    }
    return std::nullopt;
}

} // namespace

PipelineResult compress_gif(ByteView data, Effort effort, const Limits& limits) {
    auto outlined = outline(data, limits);
    if (!outlined) return std::unexpected(outlined.error());
    const GifImage& image = outlined->image;
    if (auto bad = misplaced_frame(image)) return std::unexpected("damaged GIF: " + *bad);
    if (effort == Effort::Max) {
        // Every rewrite runs over every frame: bound the time one file takes.
        std::uint64_t pixels = 0;
        for (const GifFrame& f : image.frames) pixels += std::uint64_t{f.width} * f.height;
        if (pixels > limits.gif_max_effort_pixels)
            return std::unexpected(fmt::format(
                "GIF frames together hold {} pixels, more than the limit of {} at --effort max",
                pixels, limits.gif_max_effort_pixels));
    }

    Candidates candidates;
    // The deep rewrite keeps the background colour; the others always name
    // index 0 as theirs. It plays every frame at once, so it is tried on
    // animations of bounded size only.
    if (effort == Effort::Max && reframe_in_reach(image, limits)) {
        auto decoded = gif::decode_gif(data, limits);
        if (!decoded) return std::unexpected(decode_failure(decoded.error()));
        if (auto bytes = reframe_gif(*decoded, limits)) {
            candidates.push_back({"gif:reframe", std::move(*bytes)});
        }
    }
    if (restores_background(image) && image.background_index && *image.background_index != 0) {
        if (candidates.empty()) candidates.kept = KeptReason::GifBackgroundIndex;
        return candidates;
    }

    const Bytes no_table;
    auto reencoded = rewrite(
        data, image, image.global_colour_table ? *image.global_colour_table : no_table, {}, limits);
    if (!reencoded) return std::unexpected(reencoded.error());
    candidates.push_back({"gif:reencode", std::move(*reencoded)});

    if (auto trimmed = min_palette(*outlined)) {
        auto bytes = rewrite(data, image, trimmed->first, trimmed->second, limits);
        if (!bytes) return std::unexpected(bytes.error());
        candidates.push_back({"gif:min-palette", std::move(*bytes)});
    }

    if (auto layered = inter_frame(*outlined)) {
        auto bytes = rewrite(data, image, layered->first, layered->second, limits);
        if (!bytes) return std::unexpected(bytes.error());
        candidates.push_back({"gif:inter-frame", std::move(*bytes)});
    }
    return candidates;
}

} // namespace crunchwell
