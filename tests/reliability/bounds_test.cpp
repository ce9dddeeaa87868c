// Decompression bombs: each fails its file with a message that names the size
// problem, without the process growing past a small fixed bound, alone or in a
// batch on every worker.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bombs.h"
#include "child.h"
#include "e2e/e2e_util.h"

namespace crunchwell::reliability {
namespace {

using e2e::TempDir;
using e2e::write_file;

// Peak resident memory allowed for a batch of bombs. The sanitizers' shadow
// memory and quarantine add their own share.
constexpr long max_rss_kb = sanitized ? 1024 * 1024 : 128 * 1024;
// A single file runs under this address-space limit: an attempt to allocate
// anything like the declared image fails instead of succeeding lazily.
constexpr rlim_t address_space = rlim_t{2} << 30;

struct Bomb {
    const char* name;
    std::string bytes;
    bool convert; // only conversion decodes this kind
    const char* message;
};

std::vector<Bomb> bombs() {
    return {
        {"png.png", png_bomb(100000, 100000), false, "too large"},
        {"png-convert.png", png_bomb(100000, 100000), true, "too large"},
        {"gif.gif", gif_bomb(65535, 65535), false, "exceeds the limit"},
        {"gif-convert.gif", gif_bomb(65535, 65535), true, "exceeds the limit"},
        {"tiff.tif", tiff_bomb(100000, 100000), false, "exceeds the 1 GiB decoding limit"},
        {"tiff-convert.tif", tiff_bomb(100000, 100000), true, "exceeds the 1 GiB decoding limit"},
        {"bmp-convert.bmp", bmp_bomb(100000, 100000), true, "exceeds the 1 GiB decoding limit"},
        {"webp.webp", webp_bomb(100000, 100000), false, "could not decode WebP"},
        {"webp-convert.webp", webp_bomb(100000, 100000), true, "could not decode WebP"},
        {"jpeg.jpg", jpeg_bomb(65535, 65535), false, "Maximum supported image dimension"},
        {"jpeg-convert.jpg", jpeg_bomb(65535, 65535), true, "Maximum supported image dimension"},
    };
}

// Headers within the decoding limit over a few KB of data: the data cannot
// hold the declared image, so the file is refused before its buffer exists.
std::vector<Bomb> short_data_bombs() {
    return {
        {"short-png.png", png_bomb(15000, 15000), false, "image data is truncated"},
        {"short-png-convert.png", png_bomb(15000, 15000), true, "image data is truncated"},
        {"short-jpeg.jpg", jpeg_bomb(15000, 15000), false, "JPEG data is truncated"},
        {"short-jpeg-convert.jpg", jpeg_bomb(15000, 15000), true, "JPEG data is truncated"},
        {"short-tiff.tif", tiff_bomb(15000, 15000), false, "image data is truncated"},
        {"short-tiff-convert.tif", tiff_bomb(15000, 15000), true, "image data is truncated"},
    };
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::vector<std::string> args_for(const Bomb& bomb, const TempDir& dir) {
    if (bomb.convert) return {"--convert-to", "png", (dir / bomb.name).string()};
    return {"--out-dir", (dir / "out").string(), (dir / bomb.name).string()};
}

TEST(Bounds, EachBombFailsItsFileWithASizeMessage) {
    for (const auto& bomb : bombs()) {
        SCOPED_TRACE(bomb.name);
        TempDir dir;
        write_file(dir / bomb.name, bomb.bytes);
        Limits limits;
        if (!sanitized) limits.address_space = address_space;
        auto args = args_for(bomb, dir);
        args.insert(args.begin(), {"--threads", "2"});
        const auto result = run_child(args, limits);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("✗"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(bomb.message), std::string::npos) << result.out;
        EXPECT_LT(result.max_rss_kb, max_rss_kb);
        EXPECT_FALSE(std::filesystem::exists(dir / "out" / bomb.name));
    }
}

TEST(Bounds, ShortDataForALargeDeclaredImageIsRefusedBeforeDecoding) {
    for (const auto& bomb : short_data_bombs()) {
        SCOPED_TRACE(bomb.name);
        TempDir dir;
        write_file(dir / bomb.name, bomb.bytes);
        const auto result = run_child(args_for(bomb, dir));
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find(bomb.message), std::string::npos) << result.out;
        EXPECT_LT(result.max_rss_kb, max_rss_kb);
    }
}

TEST(Bounds, BatchOfBombsOnEveryWorkerStaysSmall) {
    for (const bool convert : {false, true}) {
        SCOPED_TRACE(convert ? "convert" : "compress");
        TempDir dir;
        std::size_t files = 0;
        for (int copy = 0; copy < 4; ++copy) {
            auto all = bombs();
            for (auto& bomb : short_data_bombs()) all.push_back(std::move(bomb));
            for (const auto& bomb : all) {
                if (bomb.convert != convert) continue;
                write_file(dir / "in" / (std::to_string(copy) + "-" + bomb.name), bomb.bytes);
                ++files;
            }
        }
        std::vector<std::string> args = {"--threads", "15"};
        if (convert)
            args.insert(args.end(), {"--convert-to", "png"});
        else
            args.insert(args.end(), {"--out-dir", (dir / "out").string()});
        if (convert) {
            // Named, so that each is decoded: a PNG bomb found in a folder is
            // already in the target format and left alone.
            for (const auto& entry : std::filesystem::directory_iterator(dir / "in"))
                args.push_back(entry.path().string());
        } else {
            args.push_back((dir / "in").string());
        }
        const auto result = run_child(args);
        EXPECT_EQ(result.signal, 0) << result.err;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(count_of(result.out, "✗ "), files) << result.out;
        EXPECT_LT(result.max_rss_kb, max_rss_kb);
    }
}

} // namespace
} // namespace crunchwell::reliability
