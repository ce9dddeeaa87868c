/*
 * Builds small GIF files byte by byte, runs them through compress_gif and decodes the results to
 * prove that they show the same frames as the input. Tables of cases feed the parameterised
 * suites, which check which candidates are offered at normal effort and that the outputs of both
 * efforts are lossless. Two helpers carry the proof: expect_lossless for the ordinary rewrites,
 * and expect_reframe_lossless for the gif:reframe candidate of maximum effort, whose background
 * colour must survive as well. Further tests pin palettes, transparency, loop settings, limits and
 * the errors for damaged files. Other readers are consulted as a second opinion, and the corpus
 * tests are skipped when there are no corpus files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

#include "codecs/gif.h"
#include "pipelines/gif.h"
#include "support/corpus.h"
#include "support/gif_builder.h"
#include "support/gif_view.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

using testing::GifBuilder;

// Keeps the order of the candidates, so comparing with a list of labels also fixes the order in
// which the pipeline offers them.
std::vector<std::string> labels(const Candidates& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.method);
    return out;
}

// Returns a pointer into the list, valid only while that list lives, or null when no candidate has
// the label. Callers keep the compress_gif result in a local for this reason.
const Candidate* find(const Candidates& candidates, const std::string& method) {
    for (const auto& c : candidates) {
        if (c.method == method) return &c;
    }
    return nullptr;
}

// A failed decode is recorded as a test failure and an empty image is returned, so the caller goes
// on and its comparisons fail too. The error text is only evaluated when the check fails.
gif::GifImage decode(ByteView data) {
    auto decoded = gif::decode_gif(data);
    EXPECT_TRUE(decoded) << decoded.error().message;
    return decoded ? std::move(*decoded) : gif::GifImage{};
}

// Every candidate shows what the input shows, frame by frame, with the same
// delays, user-input flags and loop setting; written non-interlaced, with a
// graphic control block per frame.
void expect_lossless(ByteView input, const Candidates& candidates) {
    const gif::GifImage source = decode(input);
    // Compares what a viewer would see and not the stored pixels, because a rewrite may change
    // indices, tables and transparency while the picture stays the same.
    const auto expected = testing::shown_frames(source);
    // ImageMagick paints the background colour where the screen is uncovered or
    // restored; written files name index 0, so compare only when that is the same.
    const bool restores = std::ranges::any_of(source.frames, [](const gif::GifFrame& f) {
        return f.disposal == gif::Disposal::Background;
    });
    const gif::GifFrame& first = source.frames.front();
    // Only the first frame is asked, because it is drawn on an empty screen: if it fills the
    // screen, no part is left uncovered at the start.
    const bool covers = first.left == 0 && first.top == 0 && first.width >= source.screen_width &&
                        first.height >= source.screen_height;
    // A file with background index 5 whose first frame is 4x4 on an 8x8 screen skips the
    // ImageMagick comparison; the same file with index 0 does not. The comparison of shown frames
    // above runs either way.
    const bool background_matters = (restores || !covers) && source.background_index != 0;
    const auto magick_source = background_matters
                                   ? std::nullopt
                                   : testing::magick_frames(Bytes(input.begin(), input.end()));
    for (const Candidate& c : candidates) {
        SCOPED_TRACE(c.method);
        const gif::GifImage out = decode(c.bytes);
        EXPECT_EQ(out.screen_width, source.screen_width);
        EXPECT_EQ(out.screen_height, source.screen_height);
        EXPECT_EQ(out.loop, source.loop);
        EXPECT_EQ(testing::shown_frames(out), expected);
        // Interlacing changes only the order of stored rows, so the comparison of shown frames
        // would not notice it; it needs a check of its own.
        for (const auto& f : out.frames) EXPECT_FALSE(f.interlaced);
        if (magick_source) {
            EXPECT_EQ(testing::magick_frames(c.bytes), magick_source);
        }
    }
}

// Cycles through `colours` consecutive indices starting at `base`: n = 4, base = 1, colours = 3
// gives 1, 2, 3, 1. `colours` must not be 0, and n must be at least `colours` for each index to
// occur.
Bytes frame_pixels(std::size_t n, unsigned base, unsigned colours) {
    Bytes px(n);
    for (std::size_t i = 0; i < n; ++i) px[i] = static_cast<std::uint8_t>(base + i % colours);
    return px;
}

// Two identical whole-screen frames over a table of `entries`, the pixels using
// the first `used` entries.
Bytes two_same_frames(std::size_t entries, std::size_t used) {
    // The frame has 256 pixels, so even used = 256 puts each index in the picture once.
    const Bytes px = frame_pixels(16 * 16, 0, static_cast<unsigned>(used));
    // The delays differ and only the second frame waits for user input, so a rewrite that mixes up
    // or drops the timing of identical frames is noticed.
    return GifBuilder()
        .header(16, 16, GifBuilder::palette(entries))
        .loop(0)
        .control(1, 10)
        .image(0, 0, 16, 16, px, 8)
        .control(1, 20, std::nullopt, true)
        .image(0, 0, 16, 16, px, 8)
        .trailer()
        .bytes();
}

// An input with the exact labels expected at normal effort, in order. An empty list means that no
// candidate may be offered at all.
struct PipelineCase {
    const char* name;
    Bytes input;
    std::vector<std::string> labels;
};

// gtest picks this up to describe the parameter; otherwise it would dump the struct as raw bytes.
void PrintTo(const PipelineCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<PipelineCase> pipeline_cases() {
    const Bytes t16 = GifBuilder::palette(16);
    const Bytes t4 = GifBuilder::palette(4);
    const Bytes px3 = frame_pixels(8 * 8, 0, 3);
    std::vector<PipelineCase> cases;

    // Pixels use indices 0 to 2 of 16, so a table of 4 entries would do, and the trimmed palette
    // is offered.
    cases.push_back({"three_of_sixteen_used",
                     GifBuilder().header(8, 8, t16).image(0, 0, 8, 8, px3, 4).trailer().bytes(),
                     {"gif:reencode", "gif:min-palette"}});
    cases.push_back({"every_entry_used",
                     GifBuilder()
                         .header(8, 8, t4)
                         .image(0, 0, 8, 8, frame_pixels(64, 0, 4), 2)
                         .trailer()
                         .bytes(),
                     {"gif:reencode"}});
    // Pixels use 0 to 2 and the control block names 3 as transparent. With that entry counted the
    // table of 4 is fully used and there is nothing to trim.
    cases.push_back(
        {"transparent_index_counts_as_used",
         GifBuilder().header(8, 8, t4).control(0, 0, 3).image(0, 0, 8, 8, px3, 2).trailer().bytes(),
         {"gif:reencode"}});
    // One frame brings its own table, so there is no single set of used entries for the global
    // table to be trimmed to, and only the plain rewrite is expected.
    cases.push_back({"local_table",
                     GifBuilder()
                         .header(8, 8, t16)
                         .control(1, 5)
                         .image(0, 0, 8, 8, px3, 4)
                         .control(1, 5)
                         .image(0, 0, 8, 8, px3, 2, t4)
                         .trailer()
                         .bytes(),
                     {"gif:reencode"}});
    cases.push_back({"no_global_table",
                     GifBuilder().header(8, 8, {}).image(0, 0, 8, 8, px3, 2, t4).trailer().bytes(),
                     {"gif:reencode"}});
    // Code size 4 can carry index 9 although the table has 4 entries. The index has no colour to
    // keep, so rewrites that renumber the palette must stay away.
    cases.push_back(
        {"index_past_the_table",
         GifBuilder().header(2, 2, t4).image(0, 0, 2, 2, {0, 1, 9, 0}, 4).trailer().bytes(),
         {"gif:reencode"}});
    // Index 127 is free and can serve as the transparent entry. Trimming is still offered,
    // although 127 colours need a table of 128 again.
    cases.push_back({"same_frames_one_free_entry",
                     two_same_frames(128, 127),
                     {"gif:reencode", "gif:min-palette", "gif:inter-frame"}});
    // No entry is free and a GIF table cannot hold more than 256, so there is no index left for
    // transparency.
    cases.push_back({"same_frames_all_of_256_used", two_same_frames(256, 256), {"gif:reencode"}});
    // Nothing can be trimmed, but the table can still grow from 128 to 256, which makes room for a
    // transparent entry.
    cases.push_back({"same_frames_all_of_128_used",
                     two_same_frames(128, 128),
                     {"gif:reencode", "gif:inter-frame"}});

    const Bytes full = frame_pixels(64, 0, 3);
    // The first frame fills the screen with indices 0 to 2 and the second uses 1 to 3, so 4 of 16
    // entries are used and trimming always applies. Only the place, size and disposal of the
    // second frame vary, and they alone decide whether gif:inter-frame is expected.
    const auto animation = [&](std::uint16_t left, std::uint16_t top, std::uint16_t w,
                               std::uint16_t h, std::uint8_t disposal) {
        return GifBuilder()
            .header(8, 8, t16)
            .control(1, 5)
            .image(0, 0, 8, 8, full, 4)
            .control(disposal, 5)
            .image(left, top, w, h, frame_pixels(std::size_t{w} * h, 1, 3), 4)
            .trailer()
            .bytes();
    };
    cases.push_back({"whole_screen_frames",
                     animation(0, 0, 8, 8, 1),
                     {"gif:reencode", "gif:min-palette", "gif:inter-frame"}});
    // In this case and the next the second frame does not fill the screen, being 4 or 7 pixels
    // wide out of 8, and the layered rewrite is not offered.
    cases.push_back(
        {"smaller_second_frame", animation(0, 0, 4, 8, 1), {"gif:reencode", "gif:min-palette"}});
    cases.push_back(
        {"offset_second_frame", animation(1, 0, 7, 8, 1), {"gif:reencode", "gif:min-palette"}});
    // Same geometry as the whole-screen case; only disposal 3, which brings back the picture from
    // before the frame, rules the layered rewrite out.
    cases.push_back(
        {"restore_previous", animation(0, 0, 8, 8, 3), {"gif:reencode", "gif:min-palette"}});

    // The first frame covers a 4x4 area in the middle and is cleared to the background, so the
    // background shows both around it and after it.
    const auto restores_background = [&](std::uint8_t background) {
        return GifBuilder()
            .header(8, 8, t16, background)
            .control(2, 5)
            .image(2, 2, 4, 4, frame_pixels(16, 1, 3), 4)
            .control(1, 5)
            .image(0, 0, 8, 8, full, 4)
            .trailer()
            .bytes();
    };
    // The ordinary rewrites name index 0 as the background, which would show another colour than
    // index 5. At normal effort no candidate is left.
    cases.push_back({"restore_background_index_5", restores_background(5), {}});
    cases.push_back({"restore_background_index_0",
                     restores_background(0),
                     {"gif:reencode", "gif:min-palette"}});
    // Index 200 lies outside the 16 entries and so names no colour that could be lost; the
    // ordinary rewrites remain allowed.
    cases.push_back({"restore_background_index_outside_table",
                     restores_background(200),
                     {"gif:reencode", "gif:min-palette"}});

    cases.push_back({"partial_first_frame_background_0",
                     GifBuilder()
                         .header(8, 8, t16, 0)
                         .image(1, 1, 4, 4, frame_pixels(16, 4, 2), 4)
                         .trailer()
                         .bytes(),
                     {"gif:reencode", "gif:min-palette"}});

    // Each row has one colour, the row number modulo 16, so rows put back in the wrong order after
    // interlacing change the picture. The 16 colours all occur, which leaves nothing to trim.
    Bytes tall(8 * 40);
    for (std::size_t i = 0; i < tall.size(); ++i) tall[i] = static_cast<std::uint8_t>(i / 8 % 16);
    cases.push_back(
        {"interlaced",
         GifBuilder().header(8, 40, t16).image(0, 0, 8, 40, tall, 4, {}, true).trailer().bytes(),
         {"gif:reencode"}});
    // The transparent index changes from frame to frame: 0, then 1, then none. The same index is
    // therefore see-through in one frame and a real colour in another, and each frame has to be
    // read with its own setting.
    cases.push_back({"first_frame_transparent_later_frames_fill",
                     GifBuilder()
                         .header(8, 8, t16)
                         .control(0, 3, 0)
                         .image(0, 0, 8, 8, frame_pixels(64, 0, 2), 4)
                         .control(0, 3, 1)
                         .image(0, 0, 8, 8, frame_pixels(64, 0, 3), 4)
                         .control(1, 3)
                         .image(0, 0, 8, 8, frame_pixels(64, 1, 2), 4)
                         .trailer()
                         .bytes(),
                     {"gif:reencode", "gif:min-palette", "gif:inter-frame"}});
    return cases;
}

class GifPipeline : public ::testing::TestWithParam<PipelineCase> {};

// The labels are compared before the pictures, so a candidate that is missing, extra or out of
// order is reported even when its pixels are right.
TEST_P(GifPipeline, MakesTheApplicableCandidatesAllLossless) {
    const PipelineCase& c = GetParam();
    auto result = compress_gif(c.input);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(labels(*result), c.labels);
    expect_lossless(c.input, *result);
}

// The generated names become part of the test name, where gtest accepts only letters, digits and
// underscores, and they must differ from case to case.
INSTANTIATE_TEST_SUITE_P(Cases, GifPipeline, ::testing::ValuesIn(pipeline_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// gifsicle reads the file without a word, when it is installed.
void expect_gifsicle_reads(const Bytes& gif) {
    static const char* tool = "/usr/bin/gifsicle";
    // Returns quietly when the tool is absent, so that a machine without gifsicle still runs the
    // rest of the test.
    if (::access(tool, X_OK) != 0) return;
    const test::TempDir dir;
    const std::string in = (dir / "in.gif").string(), err = (dir / "err").string();
    test::write_file(in, gif);
    // The file listing is thrown away and only the error stream is kept, because a reader can warn
    // about a file and still exit with status 0. Both the status and an empty error file are
    // required.
    const std::string cmd = std::string(tool) + " --info '" + in + "' >/dev/null 2>'" + err + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(err), 0u);
}

// The deep rewrite keeps the background colour, so ImageMagick's coalesced
// frames (which paint it) must agree too, whatever the background index.
void expect_reframe_lossless(ByteView input, const Bytes& output) {
    const gif::GifImage source = decode(input);
    const gif::GifImage out = decode(output);
    EXPECT_EQ(out.screen_width, source.screen_width);
    EXPECT_EQ(out.screen_height, source.screen_height);
    EXPECT_EQ(out.loop, source.loop);
    EXPECT_EQ(testing::shown_frames(out), testing::shown_frames(source));
    // Unlike expect_lossless, this comparison has no exception for the background, since the
    // rewrite has to carry that colour over.
    EXPECT_EQ(testing::magick_frames(output),
              testing::magick_frames(Bytes(input.begin(), input.end())));
    expect_gifsicle_reads(output);
}

class GifPipelineAtMax : public ::testing::TestWithParam<PipelineCase> {};

// Runs the inputs of the normal-effort suite again at maximum effort. The labels in the cases
// describe normal effort and are not compared here.
TEST_P(GifPipelineAtMax, RewritesEveryCaseLosslessly) {
    const PipelineCase& c = GetParam();
    auto result = compress_gif(c.input, Effort::Max);
    ASSERT_TRUE(result) << result.error();
    for (const Candidate& candidate : *result) {
        SCOPED_TRACE(candidate.method);
        if (candidate.method == "gif:reframe") {
            expect_reframe_lossless(c.input, candidate.bytes);
        } else {
            // Wraps the one candidate in a list, so the ordinary check applies to it alone and the
            // trace names it.
            expect_lossless(c.input, {candidate});
        }
    }
    // Only the deep rewrite may name a background other than index 0.
    if (std::string(c.name) == "restore_background_index_5") {
        EXPECT_NE(find(*result, "gif:reframe"), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GifPipelineAtMax, ::testing::ValuesIn(pipeline_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An animation for the deep rewrite, which must always be offered for it.
struct ReframeCase {
    const char* name;
    Bytes input;
    bool smaller_than_reencode; // the case is built so that cropping must pay
};

void PrintTo(const ReframeCase& c, std::ostream* os) {
    *os << c.name;
}

// A 24x24 picture of stripes over 8 colours, with a 4x4 square of colour
// `square` at x,y.
Bytes picture_with_square(unsigned x, unsigned y, std::uint8_t square) {
    Bytes px(24 * 24);
    // The stripes use indices 0 to 5: pixel 25 is in row 1 and 25 % 7 is 4, which gives 5. A
    // square of 6 or 7 therefore stands out from the stripes, while 3 or 5 also occurs in them.
    for (unsigned i = 0; i < px.size(); ++i)
        px[i] = static_cast<std::uint8_t>((i / 24 + i % 7) % 6);
    for (unsigned r = 0; r < 4; ++r) {
        // x and y may be at most 20, or the square would run over the edge of the 24x24 picture.
        for (unsigned c = 0; c < 4; ++c) px[(y + r) * 24 + x + c] = square;
    }
    return px;
}

std::vector<ReframeCase> reframe_cases() {
    const Bytes t8 = GifBuilder::palette(8);
    const Bytes t4 = GifBuilder::palette(4);
    std::vector<ReframeCase> cases;

    // Whole-screen frames where only a square moves: each frame shrinks to
    // the area that changes.
    {
        GifBuilder b;
        b.header(24, 24, t8).loop(0);
        // The square goes from 2,3 to 6,4 in the first step. Columns 2 to 9 and rows 3 to 7 hold
        // the old and the new place, so 40 of 576 pixels are enough for the second frame.
        for (unsigned k = 0; k < 4; ++k) {
            b.control(1, 10).image(0, 0, 24, 24, picture_with_square(2 + 4 * k, 3 + k, 7), 3);
        }
        cases.push_back({"square_moves_over_a_still_picture", b.trailer().bytes(), true});
    }
    // Sprites restored to a non-zero background index, with transparency and
    // offsets: the background colour must stay what it is.
    {
        // Index 0 fills the four pixels in the centre and is declared transparent below, so the
        // sprite is a ring with a hole.
        const Bytes sprite{1, 2, 2, 1, 3, 0, 0, 3, 3, 0, 0, 3, 1, 2, 2, 1};
        GifBuilder b;
        b.header(24, 24, t8, 5).loop(3);
        // The sprites start 3 pixels apart and are 4 wide, so neighbours share a column. Each is
        // cleared before the next is drawn, and a sprite that was not cleared would leave a
        // visible trail.
        for (unsigned k = 0; k < 4; ++k) {
            b.control(2, 7, 0).image(static_cast<std::uint16_t>(3 * k),
                                     static_cast<std::uint16_t>(5 + k), 4, 4, sprite, 3);
        }
        cases.push_back({"sprites_restore_a_coloured_background", b.trailer().bytes(), false});
    }
    // A still picture with sprites that restore what was under them.
    {
        GifBuilder b;
        b.header(24, 24, t8)
            .loop(0)
            .control(1, 5)
            .image(0, 0, 24, 24, picture_with_square(0, 0, 6), 3);
        // Index 0 is a real colour in the stripes below but transparent in the sprites, so the two
        // meanings must not be merged. Disposal 3 has to bring the stripes back each time.
        for (unsigned k = 0; k < 3; ++k) {
            b.control(3, 5, 0).image(static_cast<std::uint16_t>(5 * k + 2), 10, 4, 4,
                                     Bytes{7, 7, 7, 7, 7, 0, 0, 7, 7, 0, 0, 7, 7, 7, 7, 7}, 3);
        }
        cases.push_back({"sprites_restore_the_previous_picture", b.trailer().bytes(), false});
    }
    // Frames with their own tables, one of them interlaced, at offsets.
    {
        // The products run past 255 and wrap, 40 * 7 + 7 = 287 becoming 31; they only serve to
        // make a table of its own for one frame.
        Bytes local(4 * 3);
        for (std::size_t i = 0; i < local.size(); ++i)
            local[i] = static_cast<std::uint8_t>(40 * i + 7);
        // One colour for each row, as in the interlaced pipeline case, so a wrong row order shows.
        Bytes tall(6 * 20);
        for (std::size_t i = 0; i < tall.size(); ++i)
            tall[i] = static_cast<std::uint8_t>(i / 6 % 4);
        cases.push_back({"local_tables_interlaced_and_offset",
                         GifBuilder()
                             .header(24, 24, t8)
                             .control(0, 4)
                             .image(0, 0, 24, 24, picture_with_square(8, 8, 5), 3)
                             .control(1, 4, std::nullopt, true)
                             .image(3, 2, 6, 20, tall, 2, local, true)
                             .control(0, 9)
                             .image(10, 1, 6, 20, tall, 2, t4)
                             .trailer()
                             .bytes(),
                         false});
    }
    // One picture framed by transparency, on a background of index 2.
    {
        // Index 4 fills the picture and is declared transparent; the visible part is 14 by 8
        // pixels, so cropping can leave 112 of 576.
        Bytes px(24 * 24, 4);
        for (unsigned y = 6; y < 14; ++y) {
            for (unsigned x = 5; x < 19; ++x)
                px[y * 24 + x] = static_cast<std::uint8_t>((x + y) % 4);
        }
        cases.push_back({"transparent_border_on_a_coloured_background",
                         GifBuilder()
                             .header(24, 24, t8, 2)
                             .control(0, 0, 4)
                             .image(0, 0, 24, 24, px, 3)
                             .trailer()
                             .bytes(),
                         true});
    }
    // A looping animation whose last frame clears its area, then a frame that
    // leaves part of the screen showing the background.
    {
        // The second frame clears an 8x8 area at 4,4. The third declares index 3 transparent, so
        // where its stripes have a 3 the background shows inside that area and the first picture
        // shows outside it. Its square also consists of index 3 and is a window onto the first
        // picture.
        cases.push_back({"loop_ends_cleared",
                         GifBuilder()
                             .header(24, 24, t8, 1)
                             .loop(0)
                             .control(1, 5)
                             .image(0, 0, 24, 24, picture_with_square(4, 4, 7), 3)
                             .control(2, 5)
                             .image(4, 4, 8, 8, Bytes(64, 6), 3)
                             .control(2, 5, 3)
                             .image(0, 0, 24, 24, picture_with_square(12, 12, 3), 3)
                             .trailer()
                             .bytes(),
                         false});
    }
    // Empty graphic control blocks on a single frame carry nothing.
    cases.push_back({"single_frame_with_an_empty_control_block",
                     GifBuilder()
                         .header(24, 24, t8)
                         .control(0, 0)
                         .image(0, 0, 24, 24, picture_with_square(1, 1, 7), 3)
                         .trailer()
                         .bytes(),
                     true});
    return cases;
}

class GifReframe : public ::testing::TestWithParam<ReframeCase> {};

// A missing gif:reframe fails at once, as there would be nothing to compare. The size is only held
// against gif:reencode where the case is marked, because elsewhere smaller frames are not promised
// to save bytes.
TEST_P(GifReframe, ShowsTheSameFramesToEveryReader) {
    const ReframeCase& c = GetParam();
    auto result = compress_gif(c.input, Effort::Max);
    ASSERT_TRUE(result) << result.error();
    const Candidate* reframed = find(*result, "gif:reframe");
    ASSERT_NE(reframed, nullptr);
    expect_reframe_lossless(c.input, reframed->bytes);
    if (c.smaller_than_reencode) {
        const Candidate* reencoded = find(*result, "gif:reencode");
        ASSERT_NE(reencoded, nullptr);
        EXPECT_LT(reframed->bytes.size(), reencoded->bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Animations, GifReframe, ::testing::ValuesIn(reframe_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GifReframe, MoreThan256ColoursLeaveTheOtherRewrites) {
    // Two frames with local tables of 256 colours each, all different.
    Bytes a(256 * 3), b(256 * 3);
    // The first table has only red, from 0 to 255, and the second has green from 0 to 255 with
    // blue at 1. That one step of blue keeps even their darkest entries apart, which makes 512
    // colours.
    for (std::size_t i = 0; i < 256; ++i) {
        a[i * 3] = static_cast<std::uint8_t>(i);
        b[i * 3 + 1] = static_cast<std::uint8_t>(i);
        b[i * 3 + 2] = 1;
    }
    Bytes px(16 * 16);
    // 256 pixels use each index once, so none of the colours can be left out as unused.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i);
    const Bytes input = GifBuilder()
                            .header(16, 16, {})
                            .control(1, 5)
                            .image(0, 0, 16, 16, px, 8, a)
                            .control(1, 5)
                            .image(0, 0, 16, 16, px, 8, b)
                            .trailer()
                            .bytes();
    auto result = compress_gif(input, Effort::Max);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(find(*result, "gif:reframe"), nullptr);
    EXPECT_NE(find(*result, "gif:reencode"), nullptr);
}

// Without --effort max the candidates stay what they were.
TEST(GifReframe, OnlyAtMaxEffort) {
    // Goes through the ordinary cases, including the one that has no candidate at normal effort,
    // where a deep rewrite would be most tempting.
    for (const PipelineCase& c : pipeline_cases()) {
        auto result = compress_gif(c.input);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(find(*result, "gif:reframe"), nullptr) << c.name;
    }
}

// The time one file takes at --effort max is bounded by the pixels of all its
// frames together; the default effort keeps taking such files.
TEST(GifPipeline, FramesPastTheMaxEffortBoundAreRefusedAtThatEffortOnly) {
    const Bytes input = two_same_frames(4, 3); // two 16×16 frames
    Limits limits;
    // Two frames of 256 pixels make 512. The bound itself is still accepted, and one pixel less is
    // refused, which pins the comparison exactly.
    limits.gif_max_effort_pixels = 2 * 16 * 16;
    auto within = compress_gif(input, Effort::Max, limits);
    ASSERT_TRUE(within) << within.error();
    limits.gif_max_effort_pixels = 2 * 16 * 16 - 1;
    auto past = compress_gif(input, Effort::Max, limits);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(),
              "GIF frames together hold 512 pixels, more than the limit of 511 at --effort max");
    // The same limits at normal effort: the bound is left unused there, so the file that was just
    // refused is taken.
    auto normal = compress_gif(input, Effort::Normal, limits);
    ASSERT_TRUE(normal) << normal.error();
    EXPECT_FALSE(normal->empty());
}

TEST(GifPipeline, MinPaletteKeepsUsedColoursInOrderInAPowerOfTwoTable) {
    const Bytes table = GifBuilder::palette(16);
    // The used indices 3, 9 and 12 become 0, 1 and 2 in their old order, so the pixels 3, 9, 3, 12
    // are written as 0, 1, 0, 2. The transparent index 9 moves along and becomes 1.
    const Bytes px{3, 9, 3, 12};
    const Bytes input = GifBuilder()
                            .header(2, 2, table)
                            .control(0, 0, 9)
                            .image(0, 0, 2, 2, px, 4)
                            .trailer()
                            .bytes();
    auto result = compress_gif(input);
    ASSERT_TRUE(result) << result.error();
    const Candidate* trimmed = find(*result, "gif:min-palette");
    ASSERT_NE(trimmed, nullptr);
    const gif::GifImage out = decode(trimmed->bytes);
    Bytes expected_table;
    for (int i : {3, 9, 12})
        expected_table.insert(expected_table.end(), &table[i * 3], &table[i * 3 + 3]);
    // Three colours do not fill a table whose size must be a power of two, so a fourth entry of
    // black is expected.
    expected_table.insert(expected_table.end(), {0, 0, 0});
    EXPECT_EQ(out.global_colour_table, expected_table);
    EXPECT_EQ(out.frames[0].pixels, (Bytes{0, 1, 0, 2}));
    EXPECT_EQ(out.frames[0].transparent_index, std::optional<std::uint8_t>(1));
}

TEST(GifPipeline, MinPaletteKeepsIndexZeroWhenFramesRestoreToBackground) {
    // Index 0 is unused by pixels but is the background colour restored by frame 1.
    const Bytes input = GifBuilder()
                            .header(4, 4, GifBuilder::palette(16), 0)
                            .control(2, 5)
                            .image(0, 0, 2, 2, {5, 6, 5, 6}, 4)
                            .control(1, 5)
                            .image(0, 0, 4, 4, Bytes(16, 7), 4)
                            .trailer()
                            .bytes();
    auto result = compress_gif(input);
    ASSERT_TRUE(result) << result.error();
    const Candidate* trimmed = find(*result, "gif:min-palette");
    ASSERT_NE(trimmed, nullptr);
    const gif::GifImage out = decode(trimmed->bytes);
    ASSERT_TRUE(out.global_colour_table);
    EXPECT_EQ(Bytes(out.global_colour_table->begin(), out.global_colour_table->begin() + 3),
              Bytes(GifBuilder::palette(1)));
    // Index 0 with 5, 6 and 7 makes exactly four entries. The size alone would not prove that
    // index 0 was kept, since three colours are padded to four as well; the comparison of the
    // first entry above does.
    EXPECT_EQ(out.global_colour_table->size(), 4u * 3);
}

TEST(GifPipeline, InterFrameUsesTheFreeEntryAsTransparency) {
    const Bytes input = two_same_frames(128, 127);
    auto result = compress_gif(input);
    ASSERT_TRUE(result) << result.error();
    const Candidate* layered = find(*result, "gif:inter-frame");
    ASSERT_NE(layered, nullptr);
    const gif::GifImage out = decode(layered->bytes);
    EXPECT_EQ(out.global_colour_table->size(), 128u * 3);
    // The first frame has no picture beneath it to show through, so it must stay without a
    // transparent index.
    EXPECT_FALSE(out.frames[0].transparent_index);
    EXPECT_EQ(out.frames[1].transparent_index, std::optional<std::uint8_t>(127));
    // The second frame repeats the first, so each of its 256 pixels can let the old picture
    // through. A run of one index is what LZW packs best.
    EXPECT_EQ(out.frames[1].pixels, Bytes(256, 127));
    EXPECT_EQ(out.frames[1].disposal, gif::Disposal::Keep);
    // The frame must not be dropped although it draws nothing new: its delay and its user-input
    // flag are part of what the animation does.
    EXPECT_EQ(out.frames[1].delay, 20);
    EXPECT_TRUE(out.frames[1].user_input);
}

TEST(GifPipeline, InterFrameAppendsBlackWhenEveryEntryIsUsed) {
    const Bytes input = two_same_frames(128, 128);
    auto result = compress_gif(input);
    ASSERT_TRUE(result) << result.error();
    const Candidate* layered = find(*result, "gif:inter-frame");
    ASSERT_NE(layered, nullptr);
    const gif::GifImage out = decode(layered->bytes);
    // One more entry than 128 forces the next power of two, so the table doubles. The old colours
    // keep their indices, and index 128, the first new entry, becomes the transparent one.
    ASSERT_EQ(out.global_colour_table->size(), 256u * 3);
    EXPECT_EQ(Bytes(out.global_colour_table->begin(), out.global_colour_table->begin() + 128 * 3),
              GifBuilder::palette(128));
    EXPECT_EQ(Bytes(out.global_colour_table->begin() + 128 * 3, out.global_colour_table->end()),
              Bytes(128 * 3, 0));
    EXPECT_EQ(out.frames[1].transparent_index, std::optional<std::uint8_t>(128));
    EXPECT_EQ(out.frames[1].pixels, Bytes(256, 128));
}

TEST(GifPipeline, LoopSettingIsWrittenOnlyWhenPresent) {
    const Bytes px = frame_pixels(4, 0, 2);
    // A missing loop setting, 0 and 3 are three different cases. In the loop extension 0 means to
    // repeat for ever, so it must not be treated like a missing value.
    for (std::optional<std::uint16_t> loop :
         {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
          std::optional<std::uint16_t>{3}}) {
        GifBuilder b;
        b.header(2, 2, GifBuilder::palette(4));
        if (loop) b.loop(*loop);
        const Bytes input = b.image(0, 0, 2, 2, px, 2).trailer().bytes();
        auto result = compress_gif(input);
        ASSERT_TRUE(result) << result.error();
        for (const Candidate& c : *result) {
            const std::string text(c.bytes.begin(), c.bytes.end());
            // This is the name under which the looping extension is stored. Searching the raw
            // bytes shows whether the block was written at all, and the decoded value below shows
            // that it holds the right count.
            EXPECT_EQ(text.find("NETSCAPE2.0") != std::string::npos, loop.has_value());
            EXPECT_EQ(decode(c.bytes).loop, loop);
        }
    }
}

TEST(GifPipeline, DropsCommentsAndOtherExtensions) {
    const Bytes input = GifBuilder()
                            .header(2, 2, GifBuilder::palette(4))
                            .comment("secret comment")
                            .image(0, 0, 2, 2, {0, 1, 2, 3}, 2)
                            .trailer()
                            .bytes();
    auto result = compress_gif(input);
    ASSERT_TRUE(result) << result.error();
    for (const Candidate& c : *result) {
        // Comment text is stored uncompressed in a GIF, so a plain search of the bytes would find
        // it if the block had been copied.
        const std::string text(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
}

TEST(GifPipeline, ReportsDecodeFailuresWithTheirStep) {
    const Bytes t4 = GifBuilder::palette(4);
    auto empty = compress_gif(GifBuilder().header(2, 2, t4).trailer().bytes());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "could not decode GIF: file does not contain any image data");

    Bytes truncated = GifBuilder().header(4, 4, t4).image(0, 0, 4, 4, Bytes(16, 1), 2).bytes();
    // Cuts off the end of the image data, the closing zero of the data blocks included; no trailer
    // was written after it.
    truncated.erase(truncated.end() - 2, truncated.end());
    auto broken = compress_gif(truncated);
    ASSERT_FALSE(broken);
    // Finding the text at position 0 means that the message starts with it; the rest comes from
    // the decoder and is not pinned.
    EXPECT_EQ(broken.error().rfind("GIF frame error: ", 0), 0u) << broken.error();

    // A hand-made image descriptor with width and height of 65535, over four thousand million
    // pixels, followed by code size 8 and an empty data block. The claimed size has to end in an
    // error.
    auto huge = compress_gif(GifBuilder()
                                 .header(4, 4, t4)
                                 .raw({0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 8, 0})
                                 .bytes());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().rfind("GIF frame error: ", 0), 0u) << huge.error();
}

// A broken file and a part of the message that must name the frame and the reason.
struct DamagedGif {
    const char* name;
    Bytes data;
    const char* message;
};

void PrintTo(const DamagedGif& c, std::ostream* os) {
    *os << c.name;
}

// Each file is complete and well framed, but its pixels cannot be known or
// common readers refuse it.
std::vector<DamagedGif> damaged_gifs() {
    const Bytes t4 = GifBuilder::palette(4);
    // A 2x1 frame at 0,0 on a 4x4 screen, then the given LZW data (code size 2:
    // clear 4, end 5, three-bit codes; the first entry made is 6).
    const auto with_data = [&](const Bytes& lzw) {
        // The first frame is sound and fills the screen, so the messages also show that frames are
        // counted from 1 and that the second is blamed. The raw bytes are the descriptor:
        // separator, left, top, width 2, height 1 and no flags.
        return GifBuilder()
            .header(4, 4, t4)
            .image(0, 0, 4, 4, Bytes(16, 1), 2)
            .raw({0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0})
            .raw(lzw)
            .trailer()
            .bytes();
    };
    // The codes are pairs of value and bit width. After clear and 1, the next code may be at most
    // 6, the entry about to be made, so 7 is out of range. Right after a clear even 6 is, because
    // there is no previous string to build it from. The next three cases give more or fewer pixels
    // than the two the frame holds, with and without an end code. The last three break the frame's
    // geometry: 3 + 2 columns on a screen of 4, a frame that starts below the last row, and a
    // width of 0.
    return {
        // What a flipped bit typically does: a code the table does not hold yet.
        {"code_out_of_range",
         with_data(GifBuilder::packed_codes(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}})),
         "frame 2: LZW code 7 out of range"},
        {"entry_code_right_after_clear",
         with_data(GifBuilder::packed_codes(2, {{4, 3}, {6, 3}, {5, 3}})),
         "frame 2: LZW code 6 out of range"},
        {"codes_past_the_last_pixel",
         with_data(GifBuilder::packed_codes(2, {{4, 3}, {1, 3}, {1, 3}, {1, 4}, {5, 4}})),
         "frame 2: more LZW data than the 2 pixels"},
        {"end_code_before_the_last_pixel",
         with_data(GifBuilder::packed_codes(2, {{4, 3}, {1, 3}, {5, 3}})),
         "frame 2: LZW data ended after 1 of 2 pixels"},
        {"codes_run_out_before_the_last_pixel",
         with_data(GifBuilder::packed_codes(2, {{4, 3}, {1, 3}})),
         "frame 2: LZW data ended after 1 of 2 pixels"},
        {"frame_past_the_right_edge",
         GifBuilder().header(4, 4, t4).image(3, 0, 2, 2, Bytes(4, 1), 2).trailer().bytes(),
         "frame 1 (2x2 at 3,0) reaches past the 4x4 screen"},
        {"frame_past_the_bottom",
         GifBuilder()
             .header(4, 4, t4)
             .image(0, 0, 4, 4, Bytes(16, 1), 2)
             .image(0, 4, 1, 1, Bytes(1, 1), 2)
             .trailer()
             .bytes(),
         "frame 2 (1x1 at 0,4) reaches past the 4x4 screen"},
        {"frame_of_no_pixels",
         GifBuilder()
             .header(4, 4, t4)
             .image(0, 0, 4, 4, Bytes(16, 1), 2)
             .raw({0x2C, 0, 0, 0, 0, 0, 0, 2, 0, 0})
             .raw(GifBuilder::packed_codes(2, {{4, 3}, {5, 3}}))
             .trailer()
             .bytes(),
         "frame 2 has no pixels (0x2)"},
    };
}

class GifDamage : public ::testing::TestWithParam<DamagedGif> {};

// Today a reader that guesses would give wrong pixels or an unreadable file
// reported as compressed; these must fail and be left as they are.
TEST_P(GifDamage, FailsAsDamagedAtEveryEffort) {
    const DamagedGif& c = GetParam();
    // Both efforts have to refuse, so the extra work at maximum effort cannot turn a damaged file
    // into a result.
    for (const Effort effort : {Effort::Normal, Effort::Max}) {
        auto result = compress_gif(c.data, effort);
        ASSERT_FALSE(result);
        // The prefix sets damage apart from the decoder errors tested above, and the second check
        // looks for the exact reason anywhere after it.
        EXPECT_EQ(result.error().rfind("damaged GIF: ", 0), 0u) << result.error();
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, GifDamage, ::testing::ValuesIn(damaged_gifs()),
                         [](const auto& info) { return std::string(info.param.name); });

// Real files from the benchmark corpus, when it has been built, each checked
// by `check` against what the pipeline made of it.
void for_each_corpus_gif(Effort effort,
                         const std::function<void(const Bytes&, const Candidates&)>& check) {
    const auto files = test::corpus_files("gif", ".gif");
    // Skipping returns from this helper and not from the test that called it, so a caller should
    // do nothing after the call that needs the corpus.
    if (files.empty()) GTEST_SKIP() << "benchmark corpus not built";
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses keep this from being read as the declaration of a function.
        const Bytes data((std::istreambuf_iterator<char>(in)), {});
        auto result = compress_gif(data, effort);
        if (!result) {
            // One file that fails is recorded and the loop goes on, so a single run reports the
            // whole corpus.
            ADD_FAILURE() << result.error();
            continue;
        }
        check(data, *result);
    }
}

TEST(GifPipeline, CorpusFilesStayLossless) {
    for_each_corpus_gif(Effort::Normal, [](const Bytes& data, const Candidates& result) {
        expect_lossless(data, result);
    });
}

TEST(GifPipeline, CorpusFilesStayLosslessAtMaxEffort) {
    for_each_corpus_gif(Effort::Max, [](const Bytes& data, const Candidates& result) {
        // Looks only at the deep rewrite. A file for which none is offered, such as one with more
        // than 256 colours, passes here without a comparison.
        if (const Candidate* reframed = find(result, "gif:reframe")) {
            expect_reframe_lossless(data, reframed->bytes);
        }
    });
}

} // namespace
} // namespace crunchwell
