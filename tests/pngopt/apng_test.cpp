/*
 * Checks that optimising an APNG changes neither its pixels nor its control data, and that damaged
 * files are refused. write_apng builds an input from an Animation; chunks_of splits a file into
 * chunks, and the comparison helpers and the damaging helpers all work on that list.
 * expect_same_animation joins the comparisons and, where ffmpeg is installed, adds the frames as a
 * player would show them. edit_chunk spoils one chunk of a good file and gives it a fresh CRC.
 */
#include "pngopt/apng.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/spng.h"
#include "pipelines/png.h"
#include "pngopt/png_fixture.h"
#include "support/corpus.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

using testpng::chunk;
using testpng::mix;
using testpng::put32;
using testpng::Recipe;

// cases() fills this by position, so the order of the fields matters: size, offset, dispose,
// blend, delay, pieces.
struct FrameSpec {
    std::uint32_t width, height, x = 0, y = 0;
    // Values as in the fcTL chunk. Dispose 0 leaves the frame in place, 1 clears its area, 2
    // restores what was there before; blend 0 overwrites and 1 composites over.
    std::uint8_t dispose = 0, blend = 0;
    // In hundredths of a second, as fctl() writes 100 for the denominator: 10 is 0.1 s.
    std::uint16_t delay = 10;
    std::size_t pieces = 1; // fdAT chunks the data is cut into
};

struct Animation {
    std::uint32_t width = 24, height = 20;
    std::uint8_t colour_type = 6, depth = 8;
    bool interlaced = false;
    // The default image is the first frame, else an image shown by
    // viewers without animation.
    bool default_is_frame = true;
    // Must not be empty while default_is_frame is set. frames[0] then has to cover the canvas,
    // because IDAT is written at canvas size.
    std::vector<FrameSpec> frames;
    // Complete chunks with length and CRC, copied in as they are.
    std::vector<Bytes> extra; // chunks before the image data
};

// The index shifts the contents, so frames that change places show up as different pixels.
Recipe frame_recipe(const Animation& a, std::uint32_t w, std::uint32_t h, unsigned index) {
    Recipe r;
    r.width = w;
    r.height = h;
    r.colour_type = a.colour_type;
    r.depth = a.depth;
    r.interlaced = a.interlaced;
    // The largest sample at this depth, 15 for 4 bits. In palette images a sample is an index, and
    // this bound keeps it within the 1 << depth entries that write_apng puts in PLTE.
    const std::uint16_t top = static_cast<std::uint16_t>((1u << a.depth) - 1);
    // Captures by copy, since the recipe is used after this function has returned.
    r.sample = [=](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint16_t {
        // Smooth areas with some noise: filters and DEFLATE both matter.
        const std::uint32_t v = (x * 7 + y * 3 + index * 40 + c * 50) + (mix(x, y, c + index) & 3);
        // Wraps the sum into range: at x = 2, y = 1 of image 0, channel 0, it is 17 to 20, which
        // stays as it is in 8 bits and becomes 1 to 4 in 4 bits.
        return static_cast<std::uint16_t>(v % (std::uint32_t{top} + 1));
    };
    return r;
}

// Builds the 26 bytes of an fcTL: five 32-bit numbers led by the sequence number, the delay as a
// fraction of two 16-bit numbers, then dispose and blend. PNG stores the high byte first.
Bytes fctl(std::uint32_t seq, const FrameSpec& f) {
    Bytes d;
    for (std::uint32_t v : {seq, f.width, f.height, f.x, f.y}) put32(d, v);
    d.insert(d.end(), {static_cast<std::uint8_t>(f.delay >> 8), static_cast<std::uint8_t>(f.delay),
                       0, 100, f.dispose, f.blend});
    return chunk("fcTL", d);
}

// An APNG written plainly: filter 0 rows, quick DEFLATE.
Bytes write_apng(const Animation& a) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto add = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    add(testpng::ihdr(a.width, a.height, a.depth, a.colour_type, a.interlaced));
    Bytes actl;
    put32(actl, static_cast<std::uint32_t>(a.frames.size()));
    // The number of plays, where 0 means endless.
    put32(actl, 0);
    // Has to come before IDAT, or a reader takes the file for a still image.
    add(chunk("acTL", actl));
    for (const Bytes& c : a.extra) add(c);
    if (a.colour_type == 3) {
        Bytes plte;
        for (unsigned i = 0; i < (1u << a.depth); ++i)
            plte.insert(plte.end(), {static_cast<std::uint8_t>(i * 9), static_cast<std::uint8_t>(i),
                                     static_cast<std::uint8_t>(255 - i)});
        add(chunk("PLTE", plte));
    }
    // fcTL and fdAT share this counter. In the first of cases() it runs fcTL 0, fcTL 1, fdAT 2,
    // fcTL 3, then fdAT 4, 5 and 6.
    std::uint32_t seq = 0;
    std::size_t first = 0;
    // An fcTL before IDAT makes the default image the first frame. Without one, IDAT stays outside
    // the animation and acTL does not count it, so three frames mean four stored images.
    if (a.default_is_frame) {
        add(fctl(seq++, a.frames[0]));
        first = 1;
    }
    add(chunk("IDAT", testpng::zlib(testpng::raw_rows(frame_recipe(a, a.width, a.height, 0)))));
    for (std::size_t i = first; i < a.frames.size(); ++i) {
        const FrameSpec& f = a.frames[i];
        add(fctl(seq++, f));
        // Adding 1 keeps contents number 0 for the default image alone, also when the loop starts
        // at 0.
        const Bytes z = testpng::zlib(
            testpng::raw_rows(frame_recipe(a, f.width, f.height, static_cast<unsigned>(i + 1))));
        // Rounded up, so no more than f.pieces chunks come out: 100 bytes in 3 pieces are cut into
        // 34, 34 and 32. The divisor has to be at least 1.
        const std::size_t piece = (z.size() + f.pieces - 1) / f.pieces;
        for (std::size_t at = 0; at < z.size(); at += piece) {
            Bytes d;
            // The number is part of the chunk's data, in front of the compressed bytes, and has to
            // be taken off again when the pieces are joined.
            put32(d, seq++);
            d.insert(d.end(), z.begin() + static_cast<std::ptrdiff_t>(at),
                     z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), at + piece)));
            add(chunk("fdAT", d));
        }
    }
    add(chunk("IEND", {}));
    return out;
}

struct RawChunk {
    std::string type;
    Bytes data;
};

// Starts behind the 8-byte signature. The 12 bytes around the data are length, type and CRC, so an
// IEND without data just fits; the CRC is passed over.
std::vector<RawChunk> chunks_of(ByteView png) {
    std::vector<RawChunk> out;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t len = (std::uint32_t{png[at]} << 24) |
                                  (std::uint32_t{png[at + 1]} << 16) |
                                  (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
        out.push_back({std::string(reinterpret_cast<const char*>(png.data() + at + 4), 4),
                       Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                             png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len))});
        at += std::size_t{len} + 12;
    }
    return out;
}

std::uint32_t be32(const Bytes& d, std::size_t at = 0) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// Each image of the file (the default image first, then every fdAT frame)
// as a still PNG of its own, decoded by libspng: pixels as stored, before
// any compositing.
std::vector<RgbaImage> stored_images(ByteView apng) {
    const auto chunks = chunks_of(apng);
    Bytes ihdr, plte;
    // Runs in step with the data list: entry i of both belongs to image i, so the two are extended
    // together.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::vector<Bytes> data;
    bool in_idat = false;
    for (const RawChunk& c : chunks) {
        if (c.type == "IHDR") ihdr = c.data;
        if (c.type == "PLTE") plte = c.data;
        if (c.type == "IDAT") {
            // Consecutive IDAT chunks form one stream, so only the first of them opens an image.
            if (!in_idat) sizes.push_back({be32(ihdr), be32(ihdr, 4)}), data.emplace_back();
            in_idat = true;
            data.back().insert(data.back().end(), c.data.begin(), c.data.end());
            continue;
        }
        in_idat = false;
        // An fcTL ahead of IDAT describes the default image, which IDAT opens itself. Acting on it
        // here would add an empty image.
        if (c.type == "fcTL" && !data.empty())
            sizes.push_back({be32(c.data, 4), be32(c.data, 8)}), data.emplace_back();
        if (c.type == "fdAT")
            data.back().insert(data.back().end(), c.data.begin() + 4, c.data.end());
    }
    std::vector<RgbaImage> out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        Bytes still = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        // Depth, colour type and interlacing come from the file's own IHDR; the first 8 bytes,
        // width and height, are replaced by the frame's size.
        Bytes h = ihdr;
        h[0] = h[1] = h[2] = h[3] = h[4] = h[5] = h[6] = h[7] = 0;
        Bytes hd;
        put32(hd, sizes[i].first);
        put32(hd, sizes[i].second);
        std::copy(hd.begin(), hd.end(), h.begin());
        // PLTE has to stand before IDAT. A file without a palette contributes no bytes here.
        for (const Bytes& c : {chunk("IHDR", h), plte.empty() ? Bytes{} : chunk("PLTE", plte),
                               chunk("IDAT", data[i]), chunk("IEND", {})})
            still.insert(still.end(), c.begin(), c.end());
        auto decoded = spng::decode_rgba8(still);
        EXPECT_TRUE(decoded) << "image " << i << ": " << decoded.error();
        // An image that does not decode is left out after the failure is recorded, so the caller
        // may get a shorter list.
        if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
}

// What a player needs to show the animation the same way: every chunk but
// the image data, with sequence numbers taken out.
std::vector<RawChunk> controls(ByteView apng) {
    std::vector<RawChunk> out;
    for (RawChunk& c : chunks_of(apng)) {
        if (c.type == "IDAT" || c.type == "fdAT") continue;
        // Cutting the data into another number of fdAT chunks shifts all later sequence numbers
        // without changing what is shown.
        if (c.type == "fcTL") c.data.erase(c.data.begin(), c.data.begin() + 4);
        out.push_back(std::move(c));
    }
    return out;
}

// Sequence numbers of fcTL and fdAT chunks must count up from 0.
void expect_sequence_in_order(ByteView apng) {
    std::uint32_t next = 0;
    for (const RawChunk& c : chunks_of(apng))
        if (c.type == "fcTL" || c.type == "fdAT") EXPECT_EQ(be32(c.data), next++) << c.type;
}

// ffmpeg's frames, as shown (composited), one checksum line each.
std::optional<std::string> ffmpeg_frames(const std::filesystem::path& file) {
    // The passthrough mode keeps ffmpeg from repeating or dropping frames to even out the rate, so
    // the listing has the frames the file has.
    const std::string cmd = "ffmpeg -v error -i '" + file.string() +
                            "' -fps_mode passthrough -f framemd5 - 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    // Lines starting with # are the listing's header, not frames.
    while (std::fgets(buf, sizeof buf, p))
        if (buf[0] != '#') out += buf;
    // A failed run gives no result, even if some frames were printed before it failed.
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

// Looks at this one path, so an ffmpeg installed elsewhere counts as missing and the checks that
// need it are left out.
bool have_ffmpeg() {
    return std::filesystem::exists("/usr/bin/ffmpeg");
}

// Goes from control chunks and sequence numbers to stored pixels, and last to composited frames. A
// fatal check ends this function but not the test that called it.
void expect_same_animation(const Bytes& in, const Bytes& out, const std::string& what) {
    SCOPED_TRACE(what);
    auto a = controls(in), b = controls(out);
    // Has to be fatal, as the loop indexes both lists by the length of the first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].data, b[i].data) << a[i].type;
    }
    expect_sequence_in_order(out);
    const auto before = stored_images(in), after = stored_images(out);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i].pixels, after[i].pixels) << "image " << i;
    if (!have_ffmpeg()) return;
    test::TempDir dir;
    test::write_file(dir.path() / "in.png", in);
    test::write_file(dir.path() / "out.png", out);
    const auto shown_in = ffmpeg_frames(dir.path() / "in.png");
    const auto shown_out = ffmpeg_frames(dir.path() / "out.png");
    ASSERT_TRUE(shown_in && shown_out) << "ffmpeg could not read the animation";
    // Two empty listings would pass as equal on the next line.
    EXPECT_FALSE(shown_in->empty());
    EXPECT_EQ(*shown_in, *shown_out);
}

struct Case {
    const char* name;
    Animation animation;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    Animation rgba;
    // The second frame is 10x8 at (5, 7), blended over the first, shown for 0.2 s and then
    // cleared. The third covers the canvas, is undone afterwards and has its data in 3 chunks.
    rgba.frames = {{24, 20}, {10, 8, 5, 7, 1, 1, 20}, {24, 20, 0, 0, 2, 0, 5, 3}};
    out.push_back({"RgbaDisposeBlendOffset", rgba});
    Animation hidden;
    hidden.colour_type = 3;
    hidden.depth = 4;
    hidden.default_is_frame = false;
    // The last frame ends exactly on the right edge: 4 + 20 = 24.
    hidden.frames = {{24, 20}, {16, 12, 2, 3, 1, 1}, {20, 20, 4, 0, 0, 0}};
    out.push_back({"PaletteWithDefaultImageOutside", hidden});
    Animation interlaced;
    interlaced.colour_type = 2;
    interlaced.interlaced = true;
    // Fills the bottom right corner, as 11 + 13 = 24 and 9 + 11 = 20. Its 13x11 pixels are
    // interlaced as an image of their own.
    interlaced.frames = {{24, 20}, {13, 11, 11, 9, 0, 1, 10, 4}};
    out.push_back({"InterlacedRgb", interlaced});
    Animation deep;
    deep.colour_type = 4;
    deep.depth = 16;
    // A single pixel at (23, 19), the last one of the canvas.
    deep.frames = {{24, 20}, {1, 1, 23, 19, 2, 1}};
    out.push_back({"GreyAlpha16OnePixelFrame", deep});
    return out;
}

class ApngFrames : public testing::TestWithParam<Case> {};

TEST_P(ApngFrames, SmallerWithTheSameFramesAndControl) {
    const Bytes in = write_apng(GetParam().animation);
    auto out = pngopt::optimize_apng(in);
    ASSERT_TRUE(out) << out.error();
    // The input has unfiltered rows and quick compression, so a strictly smaller result is
    // expected.
    EXPECT_LT(out->size(), in.size());
    expect_same_animation(in, *out, GetParam().name);
}

// GoogleTest wants these names unique and made of letters, digits and underscores, which binds the
// names given in cases().
INSTANTIATE_TEST_SUITE_P(Cases, ApngFrames, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApngPipeline, LabelsTheResultAndFollowsTheMetadataPolicy) {
    Animation a = cases()[0].animation;
    a.extra = {chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'}),
               chunk("gAMA", {0, 0, 0xB1, 0x8F})};
    const Bytes in = write_apng(a);
    // StripAll drops the comment text, but gAMA stays under both policies because it affects how
    // the colours are shown.
    for (auto [policy, text_kept] :
         {std::pair{MetadataPolicy::KeepAll, true}, std::pair{MetadataPolicy::StripAll, false}}) {
        auto result = compress_png(in, in, std::nullopt, policy);
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->size(), 1u);
        const Candidate& c = result->front();
        EXPECT_EQ(c.method, apng_optimizer_label);
        const auto types = testpng::chunk_types(c.bytes);
        EXPECT_EQ(std::count(types.begin(), types.end(), "tEXt"), text_kept ? 1 : 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), "gAMA"), 1);
        EXPECT_EQ(std::count(types.begin(), types.end(), "acTL"), 1);
        EXPECT_EQ(std::count(types.begin(), types.end(), "fcTL"), 3);
    }
}

// Rewrites the chunk at `index` (0 = IHDR) through `edit`, CRC made anew.
Bytes edit_chunk(const Bytes& png, std::size_t index, const std::function<void(RawChunk&)>& edit) {
    Bytes out(png.begin(), png.begin() + 8);
    auto all = chunks_of(png);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // An index past the end, such as the SIZE_MAX from index_of, leaves the contents as they
        // were.
        if (i == index) edit(all[i]);
        // With a matching CRC the damage is not caught by the checksum, so the reader has to find
        // it in the contents.
        const Bytes c = chunk(all[i].type, all[i].data);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

std::size_t index_of(const Bytes& png, const std::string& type, std::size_t nth = 0) {
    auto all = chunks_of(png);
    // The right side of && runs only when the type matches, so nth counts down on matches alone:
    // nth = 1 finds the second.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].type == type && nth-- == 0) return i;
    return SIZE_MAX;
}

TEST(ApngDamaged, RefusedWithAReasonNeverWritten) {
    const Bytes good = write_apng(cases()[0].animation);
    auto set32 = [](Bytes& d, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    // A frame whose data inflates far past its rows.
    Bytes bomb = good;
    {
        const std::size_t i = index_of(good, "fdAT");
        bomb = edit_chunk(good, i, [&](RawChunk& c) {
            const Bytes z = testpng::zlib(Bytes(1 << 20, 0), 12);
            // Keeps the sequence number, so that only the length is wrong: 1,048,576 bytes where
            // the 10x8 RGBA frame has 8 * (1 + 10 * 4) = 328.
            c.data.resize(4);
            c.data.insert(c.data.end(), z.begin(), z.end());
        });
    }
    Animation plain = cases()[0].animation;
    plain.frames[2].pieces = 1;
    const Bytes one_piece = write_apng(plain);
    Limits tight;
    // With filter bytes the three frames take 1940, 328 and 1940 bytes. Each fits under 2000, but
    // their sum of 4208 does not.
    tight.apng_raw_bytes = 2000;
    struct Damage {
        const char* name;
        Bytes file;
        std::string message;
        Limits limits = default_limits;
    };
    // The offsets count within the chunk data. In fcTL, x is at 12, so x = 20 and a width of 10
    // reach 30 on a canvas 24 wide. The first fdAT has sequence number 2 before it becomes 7.
    // Cutting 30 bytes takes the 12 of IEND and the end of the last fdAT.
    const std::vector<Damage> damages = {
        {"Truncated", Bytes(good.begin(), good.end() - 30), "truncated"},
        {"SequenceOutOfOrder",
         edit_chunk(good, index_of(good, "fdAT"), [&](RawChunk& c) { set32(c.data, 0, 7); }),
         "sequence numbers out of order"},
        {"FrameOutsideCanvas",
         edit_chunk(good, index_of(good, "fcTL", 1), [&](RawChunk& c) { set32(c.data, 12, 20); }),
         "frame 2 lies outside the canvas"},
        {"FrameCountWrong",
         edit_chunk(good, index_of(good, "acTL"), [&](RawChunk& c) { set32(c.data, 0, 2); }),
         "announces 2 frames, the file has 3"},
        // The last frame's only fdAT, so that no sequence number is missing.
        {"FrameWithoutData",
         edit_chunk(one_piece, index_of(one_piece, "fdAT", 1),
                    [&](RawChunk& c) { c.type = "tEXt"; }),
         "frame 3 has no image data"},
        {"InflateBomb", bomb, "frame 2: image data is longer than the image"},
        {"PastTheLimit", good, "bytes of raw data in all frames (the limit is 2000 bytes)", tight},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        pngopt::ApngOptions o;
        o.limits = d.limits;
        auto out = pngopt::optimize_apng(d.file, o);
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().find(d.message), std::string::npos) << out.error();
        // The pipeline has to pass the refusal on as an error, under the same limits.
        auto piped = compress_png(d.file, d.file, std::nullopt, MetadataPolicy::KeepAll,
                                  Effort::Normal, d.limits);
        EXPECT_FALSE(piped);
    }
}

// Real animations: the sample corpus's APNGs, and GIFs turned into APNGs
// by ffmpeg, shown frame by frame the same by ffmpeg after optimisation.
TEST(ApngCorpus, FramesUnchangedAndSmaller) {
    const auto gifs = test::corpus_files("gif", ".gif");
    if (gifs.empty()) GTEST_SKIP() << "benchmark corpus not built";
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    test::TempDir dir;
    std::vector<std::filesystem::path> inputs;
    for (const auto& gif : gifs) {
        // Takes at most three GIFs; the corpus PNGs added below are not limited.
        if (inputs.size() >= 3) break;
        const auto out = dir.path() / (gif.stem().string() + ".png");
        const std::string cmd = "ffmpeg -v error -i '" + gif.string() + "' -plays 0 -f apng '" +
                                out.string() + "' 2>/dev/null";
        // A GIF of one frame becomes a still PNG.
        if (std::system(cmd.c_str()) == 0 && is_animated_png(test::read_file(out)))
            inputs.push_back(out);
    }
    for (const auto& png : test::corpus_files("png", ".png"))
        if (is_animated_png(test::read_file(png))) inputs.push_back(png);
    // Without this, a run that found no animation would pass with nothing compared.
    ASSERT_FALSE(inputs.empty());
    for (const auto& path : inputs) {
        const Bytes in = test::read_file(path);
        auto out = pngopt::optimize_apng(in);
        ASSERT_TRUE(out) << path << ": " << out.error();
        // A real file may already be as small as it gets, so an equal size is accepted here.
        EXPECT_LE(out->size(), in.size()) << path;
        expect_same_animation(in, *out, path.filename().string());
    }
}

} // namespace
} // namespace crunchwell
