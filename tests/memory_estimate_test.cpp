#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "crunchwell/format.h"
#include "memory_budget.h"
#include "memory_estimate.h"
#include "support/gif_builder.h"

namespace crunchwell {
namespace {

void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Signature and IHDR only, padded with `data` bytes that stand for the image
// data (the estimate never reads them).
Bytes png_header(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                 std::uint8_t colour_type, std::size_t data = 0) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    b.resize(33 + data);
    put_be32(b, 16, width);
    put_be32(b, 20, height);
    b[24] = depth;
    b[25] = colour_type;
    return b;
}

// SOI, an APP0 segment to step over, then a baseline frame header.
Bytes jpeg_header(std::uint16_t width, std::uint16_t height, std::uint8_t components,
                  std::size_t data = 0) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 6, 'J', 'F', 'I', 'F', 0xFF, 0xFF, 0xC0, 0, 8, 8};
    b.push_back(static_cast<std::uint8_t>(height >> 8));
    b.push_back(static_cast<std::uint8_t>(height));
    b.push_back(static_cast<std::uint8_t>(width >> 8));
    b.push_back(static_cast<std::uint8_t>(width));
    b.push_back(components);
    b.resize(b.size() + data);
    return b;
}

Bytes two_frame_gif() {
    testing::GifBuilder gif;
    gif.header(40, 30, {0, 0, 0, 255, 255, 255});
    gif.image(0, 0, 40, 30, Bytes(40 * 30, 1), 2);
    gif.comment("between the frames");
    gif.image(5, 5, 10, 20, Bytes(10 * 20, 0), 2);
    gif.trailer();
    return gif.bytes();
}

TEST(MemoryEstimate, DeclaredImageFromEachHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t width, height;
        std::uint64_t pixels;
        std::uint32_t frames, bits;
    };
    const std::vector<Case> cases = {
        {"png rgba 8-bit", png_header(300, 200, 8, 6), 300, 200, 60000, 1, 32},
        {"png grey 16-bit", png_header(7, 9, 16, 0), 7, 9, 63, 1, 16},
        {"jpeg after an APP0 segment and a fill byte", jpeg_header(640, 480, 3), 640, 480,
         640 * 480, 1, 24},
        {"gif frames counted past an extension", two_frame_gif(), 40, 30, 40 * 30 + 10 * 20, 2, 8},
    };
    for (const Case& c : cases) {
        const ImageKind kind = detect_kind(c.bytes);
        const auto image = declared_image(c.bytes, kind);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->width, c.width) << c.name;
        EXPECT_EQ(image->height, c.height) << c.name;
        EXPECT_EQ(image->pixels, c.pixels) << c.name;
        EXPECT_EQ(image->frames, c.frames) << c.name;
        EXPECT_EQ(image->bits_per_pixel, c.bits) << c.name;
    }
}

TEST(MemoryEstimate, TruncatedHeadersAreNotReadPastTheirEnd) {
    const Bytes png = png_header(100, 100, 8, 6);
    const Bytes jpeg = jpeg_header(100, 100, 3);
    // Every prefix of the headers: never a read past the end (the sanitizers
    // would see it), and no size made up from missing bytes.
    for (std::size_t n = 0; n < png.size(); ++n) {
        EXPECT_FALSE(declared_image(ByteView(png).first(n), ImageKind::Png)) << n;
    }
    for (std::size_t n = 0; n < jpeg.size(); ++n) {
        EXPECT_FALSE(declared_image(ByteView(jpeg).first(n), ImageKind::Jpeg)) << n;
    }
    const Bytes gif = two_frame_gif();
    for (std::size_t n = 0; n < gif.size(); ++n) {
        (void)declared_image(ByteView(gif).first(n), ImageKind::Gif);
    }
}

TEST(MemoryEstimate, GrowsWithTheImageAndTheWork) {
    const CompressSettings lossless;
    CompressSettings lossy;
    lossy.mode = CompressionMode::Lossy;
    CompressSettings to_png;
    to_png.operation = ConvertTo{ImageKind::Png};

    const Bytes small = png_header(500, 500, 8, 6, 4096);
    const Bytes large = png_header(4000, 4000, 8, 6, 65536);
    EXPECT_LT(estimate_working_bytes(small, ImageKind::Png, lossless),
              estimate_working_bytes(large, ImageKind::Png, lossless));
    EXPECT_LT(estimate_working_bytes(large, ImageKind::Png, lossless),
              estimate_working_bytes(large, ImageKind::Png, lossy));
    // The estimate counts at least the decoded RGBA pixels of the image.
    // (With enough data for its size: a header alone is left to the decoder.)
    const Bytes photo = jpeg_header(6000, 4000, 3, 128 << 10);
    EXPECT_GT(estimate_working_bytes(photo, ImageKind::Jpeg, to_png), 6000ull * 4000 * 4);
    EXPECT_GT(estimate_working_bytes(photo, ImageKind::Jpeg, to_png),
              estimate_working_bytes(photo, ImageKind::Jpeg, lossless));
}

TEST(MemoryEstimate, PerFileBound) {
    const CompressSettings lossless;
    // A 16000×16000 RGBA PNG with enough data to be plausible is over the
    // bound; the same header with data far too short for it is left to the
    // decoder, which refuses it cheaply with its own message.
    const Bytes plausible = png_header(16000, 16000, 8, 6, 1 << 20);
    EXPECT_GT(estimate_working_bytes(plausible, ImageKind::Png, lossless),
              default_limits.file_working_bytes);
    const Bytes short_data = png_header(16000, 16000, 8, 6, 4096);
    EXPECT_LT(estimate_working_bytes(short_data, ImageKind::Png, lossless), 64ull << 20);
    // A flat 48-megapixel JPEG codes in a few kilobytes and still decodes to
    // full size: it is judged by that size, not left to the decoder.
    CompressSettings to_png;
    to_png.operation = ConvertTo{ImageKind::Png};
    EXPECT_GT(estimate_working_bytes(jpeg_header(8000, 6000, 3, 8 << 10), ImageKind::Jpeg, to_png),
              8000ull * 6000 * 4);
    // Huffman-coded data too short for its blocks is left to the decoder; no
    // other coding has such a floor, so a 16000×16000 frame of any of them is
    // judged by its declared size however few bytes follow it.
    struct Frame {
        const char* name;
        std::uint8_t marker, precision;
        bool left_to_decoder;
    };
    for (const Frame f :
         {Frame{"baseline", 0xC0, 8, true}, Frame{"progressive", 0xC2, 8, true},
          Frame{"arithmetic", 0xC9, 8, false}, Frame{"arithmetic progressive", 0xCA, 8, false},
          Frame{"lossless", 0xC3, 8, false}, Frame{"12-bit", 0xC1, 12, true},
          Frame{"12-bit arithmetic", 0xC9, 12, false}}) {
        Bytes jpeg = jpeg_header(16000, 16000, 1, 3 << 10);
        jpeg[12] = f.marker;
        jpeg[15] = f.precision;
        // A complete frame header: one component, sampled 1×1.
        jpeg[14] = 11;
        jpeg[21] = 1;
        jpeg[22] = 0x11;
        jpeg[23] = 0;
        const auto estimate = estimate_working_bytes(jpeg, ImageKind::Jpeg, to_png);
        if (f.left_to_decoder)
            EXPECT_LT(estimate, 64ull << 20) << f.name;
        else
            EXPECT_GT(estimate, default_limits.file_working_bytes) << f.name;
    }
    // A 48-megapixel photo stays within it, even converted.
    CompressSettings to_webp;
    to_webp.operation = ConvertTo{ImageKind::WebP};
    EXPECT_LT(
        estimate_working_bytes(jpeg_header(8000, 6000, 3, 128 << 10), ImageKind::Jpeg, to_webp),
        default_limits.file_working_bytes);
}

TEST(MemoryEstimate, TextRoundsUp) {
    EXPECT_EQ(memory_text(512), "512 bytes");
    EXPECT_EQ(memory_text(1024), "1.0 KiB");
    EXPECT_EQ(memory_text(1025), "1.1 KiB");
    EXPECT_EQ(memory_text(std::uint64_t{2} << 30), "2.0 GiB");
    EXPECT_EQ(memory_text((std::uint64_t{300} << 20) + 1), "301 MiB");
}

TEST(BatchMemoryBudget, InFlightNeverPassesTheLimit) {
    constexpr std::uint64_t limit = 1000;
    MemoryBudget budget(limit, 100);
    EXPECT_FALSE(budget.take(901)) << "alone over the usable part";
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> worst{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (unsigned i = 0; i < 200; ++i) {
                const std::uint64_t need = 50 + (t * 131 + i * 37) % 850;
                auto hold = budget.take(need);
                ASSERT_TRUE(hold);
                const std::uint64_t now = held.fetch_add(need) + need;
                std::uint64_t seen = worst.load();
                while (now > seen && !worst.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                held.fetch_sub(need);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_LE(worst.load(), 900u);
    EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(BatchMemoryBudget, LargeRequestIsNotPassedOverBySmallOnes) {
    MemoryBudget budget(100);
    auto first = budget.take(60);
    ASSERT_TRUE(first);
    std::atomic<bool> large_done{false};
    std::thread large([&] {
        auto hold = budget.take(90);
        large_done = true;
    });
    while (budget.waiting() < 1) std::this_thread::yield();
    // A small request that would fit next to the first must wait its turn.
    // It does not fit next to the large one, so it can only be granted once
    // the large one has finished.
    std::atomic<bool> small_done{false};
    std::thread small([&] {
        auto hold = budget.take(20);
        EXPECT_TRUE(large_done.load());
        small_done = true;
    });
    while (budget.waiting() < 2) std::this_thread::yield();
    EXPECT_FALSE(small_done.load());
    EXPECT_FALSE(large_done.load());
    first.reset();
    large.join();
    small.join();
    EXPECT_TRUE(small_done.load());
}

} // namespace
} // namespace crunchwell
