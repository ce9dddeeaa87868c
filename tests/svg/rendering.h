// Drawing SVG documents with rsvg-convert for the rendering tests, and two
// ways to compare the pictures.
#pragma once

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace crunchwell::test {

struct Raster {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

inline bool have_rsvg() {
    return std::system("rsvg-convert --version >/dev/null 2>&1") == 0;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}

inline std::optional<Raster> decode_png(const std::filesystem::path& p) {
    std::string data = read_text(p);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx || spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
    Raster r{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
    if (spng_decode_image(ctx.get(), r.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0)
        return std::nullopt;
    return r;
}

class RenderDir {
  public:
    // rsvg-convert at `zoom` times the document's own size.
    std::optional<Raster> render(const std::string& svg, const std::string& name, double zoom = 3) {
        const std::filesystem::path in = dir_ / (name + ".svg"), out = dir_ / (name + ".png");
        write_text(in, svg);
        const std::string cmd = "rsvg-convert -z " + std::to_string(zoom) + " -o '" + out.string() +
                                "' '" + in.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        return decode_png(out);
    }

  private:
    TempDir dir_;
};

// Pixels whose channels differ by more than 8 of 255 count as different; a
// few are allowed for anti-aliasing along edges that moved by a rounding step.
inline void expect_same_rendering(const Raster& a, const Raster& b, const std::string& what) {
    ASSERT_EQ(a.width, b.width) << what;
    ASSERT_EQ(a.height, b.height) << what;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        int worst = 0;
        for (std::size_t c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])));
        if (worst > 8) ++differing;
    }
    const std::size_t pixels = a.rgba.size() / 4;
    EXPECT_LE(differing, pixels / 2000)
        << what << ": " << differing << " of " << pixels << " pixels differ";
}

// For large real drawings: a pixel is anti-aliasing when each channel lies
// within 8 of the range the other picture has around the same place (an
// edge moved by less than a pixel); an area that changed colour does not.
// With max_shift, an edge may also move by less than that many pixels
// only: a channel's change over the contrast across the edge. At most
// 0.1 % of the pixels (and 2) may fail either way.
inline void expect_same_drawing(const Raster& a, const Raster& b, const std::string& what,
                                std::optional<double> max_shift = std::nullopt) {
    ASSERT_EQ(a.width, b.width) << what;
    ASSERT_EQ(a.height, b.height) << what;
    const int w = int(a.width), h = int(a.height);
    constexpr int tolerance = 8;
    auto at = [&](const Raster& r, int x, int y, int k) {
        return int(r.rgba[(y * w + x) * 4 + k]);
    };
    std::size_t recoloured = 0, moved = 0;
    double worst_shift = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            bool outside = false;
            double shift = 0;
            for (int k = 0; k < 4; ++k) {
                const int va = at(a, x, y, k), vb = at(b, x, y, k);
                if (va == vb) continue;
                int lo_a = 255, hi_a = 0, lo_b = 255, hi_b = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        lo_a = std::min(lo_a, at(a, xx, yy, k));
                        hi_a = std::max(hi_a, at(a, xx, yy, k));
                        lo_b = std::min(lo_b, at(b, xx, yy, k));
                        hi_b = std::max(hi_b, at(b, xx, yy, k));
                    }
                }
                if (va < lo_b - tolerance || va > hi_b + tolerance || vb < lo_a - tolerance ||
                    vb > hi_a + tolerance)
                    outside = true;
                if (std::abs(va - vb) > tolerance) {
                    const int contrast = std::max(hi_a, hi_b) - std::min(lo_a, lo_b);
                    shift = std::max(shift, double(std::abs(va - vb)) / std::max(contrast, 1));
                }
            }
            if (outside) ++recoloured;
            if (max_shift && shift >= *max_shift) ++moved;
            worst_shift = std::max(worst_shift, shift);
        }
    }
    const std::size_t allowed = std::max<std::size_t>(2, std::size_t(w) * std::size_t(h) / 1000);
    EXPECT_LE(recoloured, allowed) << what << ": " << recoloured << " pixels changed colour";
    if (max_shift) {
        EXPECT_LE(moved, allowed) << what << ": " << moved << " pixels on edges moved by up to "
                                  << worst_shift << " px";
    }
}

} // namespace crunchwell::test
