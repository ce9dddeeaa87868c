#include "gif.h"

#include <algorithm>
#include <array>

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

std::expected<Bytes, std::string> encode(const GifImage& image, const Bytes& table,
                                         const std::vector<GifFrame>& frames) {
    return gif::encode_gif(image.screen_width, image.screen_height, table, image.loop, frames);
}

// Drops the global entries no pixel uses. None when it does not apply.
std::optional<std::pair<Bytes, std::vector<GifFrame>>> min_palette(const GifImage& image) {
    if (!image.global_colour_table || any_local_table(image)) return std::nullopt;
    const Bytes& table = *image.global_colour_table;
    const std::size_t entries = table.size() / 3;
    if (entries == 0) return std::nullopt;

    std::array<bool, 256> used{};
    for (const GifFrame& frame : image.frames) {
        for (std::uint8_t v : frame.pixels) used[v] = true;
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

    std::vector<GifFrame> frames = image.frames;
    for (GifFrame& frame : frames) {
        for (std::uint8_t& v : frame.pixels) v = renumber[v];
        if (frame.transparent_index) frame.transparent_index = renumber[*frame.transparent_index];
    }
    return std::pair{padded_table(std::move(new_table)), std::move(frames)};
}

// Makes every pixel of a later frame that leaves the screen unchanged
// transparent. None when it does not apply.
std::optional<std::pair<Bytes, std::vector<GifFrame>>> inter_frame(const GifImage& image) {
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
        if (!draws_over || f.left != 0 || f.top != 0 || f.width != width || f.height != height ||
            f.pixels.size() != area) {
            return std::nullopt;
        }
    }

    std::array<bool, 256> used{};
    for (const GifFrame& frame : image.frames) {
        for (std::uint8_t v : frame.pixels) used[v] = true;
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
    std::vector<std::uint8_t> opaque(area);
    std::vector<std::uint8_t> shown(area);
    const GifFrame& first = image.frames.front();
    for (std::size_t i = 0; i < area; ++i) {
        shown[i] = first.pixels[i];
        opaque[i] = !(first.transparent_index && first.pixels[i] == *first.transparent_index);
    }

    std::vector<GifFrame> frames;
    frames.reserve(image.frames.size());
    frames.push_back(first);
    for (std::size_t n = 1; n < image.frames.size(); ++n) {
        const GifFrame& source = image.frames[n];
        GifFrame frame = source;
        for (std::size_t i = 0; i < area; ++i) {
            const std::uint8_t value = source.pixels[i];
            if (source.transparent_index && value == *source.transparent_index) {
                // The screen keeps what it shows there.
                frame.pixels[i] = transparent;
                continue;
            }
            const bool unchanged = opaque[i] && shown[i] == value;
            frame.pixels[i] = unchanged ? transparent : value;
            opaque[i] = 1;
            shown[i] = value;
        }
        frame.transparent_index = transparent;
        frame.disposal = Disposal::Keep;
        frames.push_back(std::move(frame));
    }
    return std::pair{padded_table(std::move(new_table)), std::move(frames)};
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

PipelineResult compress_gif(ByteView data, Effort effort) {
    auto decoded = gif::decode_gif(data);
    if (!decoded) {
        const char* prefix = decoded.error().damaged ? "damaged GIF: "
                             : decoded.error().step == gif::DecodeError::Step::Open
                                 ? "could not decode GIF: "
                                 : "GIF frame error: ";
        return std::unexpected(prefix + decoded.error().message);
    }
    const GifImage& image = *decoded;
    if (auto bad = misplaced_frame(image)) return std::unexpected("damaged GIF: " + *bad);

    Candidates candidates;
    // The deep rewrite keeps the background colour; the others always name
    // index 0 as theirs.
    if (effort == Effort::Max) {
        if (auto bytes = reframe_gif(image))
            candidates.push_back({"gif:reframe", std::move(*bytes)});
    }
    if (restores_background(image) && image.background_index && *image.background_index != 0) {
        if (candidates.empty()) candidates.kept = KeptReason::GifBackgroundIndex;
        return candidates;
    }

    const Bytes no_table;
    auto reencoded = encode(
        image, image.global_colour_table ? *image.global_colour_table : no_table, image.frames);
    if (!reencoded) return std::unexpected(reencoded.error());
    candidates.push_back({"gif:reencode", std::move(*reencoded)});

    if (auto trimmed = min_palette(image)) {
        auto bytes = encode(image, trimmed->first, trimmed->second);
        if (!bytes) return std::unexpected(bytes.error());
        candidates.push_back({"gif:min-palette", std::move(*bytes)});
    }

    if (auto layered = inter_frame(image)) {
        auto bytes = encode(image, layered->first, layered->second);
        if (!bytes) return std::unexpected(bytes.error());
        candidates.push_back({"gif:inter-frame", std::move(*bytes)});
    }
    return candidates;
}

} // namespace crunchwell
