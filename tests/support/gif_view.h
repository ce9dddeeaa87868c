// Draws decoded GIF frames the way a viewer shows them, for comparing two
// files by what they display.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/gif.h"
#include "support/temp_dir.h"

namespace crunchwell::testing {

struct ShownFrame {
    std::vector<std::uint8_t> rgba; // screen width * height * 4
    std::uint16_t delay = 0;
    bool user_input = false;

    bool operator==(const ShownFrame&) const = default;
};

// Each frame as shown after it is drawn, the way browsers show it: the screen
// starts transparent and restoring to the background clears to transparent.
inline std::vector<ShownFrame> shown_frames(const gif::GifImage& image) {
    const std::size_t w = image.screen_width, h = image.screen_height;
    std::vector<std::uint8_t> canvas(w * h * 4, 0);
    std::vector<ShownFrame> shown;
    for (const gif::GifFrame& f : image.frames) {
        const std::vector<std::uint8_t> saved = canvas;
        const std::vector<std::uint8_t>& table =
            f.local_colour_table ? *f.local_colour_table : *image.global_colour_table;
        for (std::size_t y = 0; y < f.height; ++y) {
            for (std::size_t x = 0; x < f.width; ++x) {
                const std::size_t sx = f.left + x, sy = f.top + y;
                if (sx >= w || sy >= h) continue;
                const std::uint8_t index = f.pixels[y * f.width + x];
                if (f.transparent_index && index == *f.transparent_index) continue;
                std::uint8_t* px = &canvas[(sy * w + sx) * 4];
                px[0] = px[1] = px[2] = 0;
                if (std::size_t{index} * 3 + 3 <= table.size())
                    std::memcpy(px, &table[index * 3], 3);
                px[3] = 255;
            }
        }
        shown.push_back({canvas, f.delay, f.user_input});
        if (f.disposal == gif::Disposal::Background) {
            for (std::size_t y = f.top; y < std::min(h, std::size_t{f.top} + f.height); ++y) {
                for (std::size_t x = f.left; x < std::min(w, std::size_t{f.left} + f.width); ++x) {
                    std::memset(&canvas[(y * w + x) * 4], 0, 4);
                }
            }
        } else if (f.disposal == gif::Disposal::Previous) {
            canvas = saved;
        }
    }
    return shown;
}

// ImageMagick's coalesced RGBA frames of a GIF, or none when it is not installed.
inline std::optional<std::vector<std::uint8_t>>
magick_frames(const std::vector<std::uint8_t>& gif) {
    static const char* tool = "/usr/bin/convert";
    if (::access(tool, X_OK) != 0) return std::nullopt;
    const test::TempDir dir;
    const std::string in = (dir / "in.gif").string(), out = (dir / "out.rgba").string();
    test::write_file(in, gif);
    const std::string cmd =
        std::string(tool) + " '" + in + "' -coalesce RGBA:'" + out + "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::vector<std::uint8_t> frames;
    if (rc == 0) {
        frames = test::read_file(out);
        // The colour under a fully transparent pixel is not shown.
        for (std::size_t i = 0; i + 4 <= frames.size(); i += 4) {
            if (frames[i + 3] == 0) frames[i] = frames[i + 1] = frames[i + 2] = 0;
        }
    }
    if (rc != 0) return std::nullopt;
    return frames;
}

} // namespace crunchwell::testing
