/*
 * Tests GIF writing, reading and LZW coding against each other and against independent evidence.
 * Generated pixels go through encode_gif and decode_gif and, when ImageMagick is installed,
 * through that as well. Decoder tests mostly use streams assembled block by block with GifBuilder,
 * which lets them hold layouts and errors that the encoder would not produce. Errors are told
 * apart by step: Open for trouble met before the first image, Frame for trouble from there on. The
 * random generators have fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <random>

#include "codecs/gif.h"
#include "support/gif_builder.h"
#include "support/gif_view.h"

namespace crunchwell::gif {
namespace {

using testing::GifBuilder;

// The colour count must be from 1 to 256: zero would wrap in the subtraction below, and larger
// values would not fit in a byte. The distribution's output may differ between standard libraries,
// so tests compare what comes back with what went in and do not expect particular pixels.
Bytes random_pixels(std::size_t n, unsigned colours, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> pick(0, colours - 1);
    Bytes px(n);
    for (auto& p : px) p = static_cast<std::uint8_t>(pick(rng));
    return px;
}

// Runs of one colour with occasional noise: long strings fill the code table.
Bytes banded_pixels(std::size_t n, unsigned colours, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The colour changes every 97 pixels, whatever the image width, and about one pixel in 50
        // is then replaced by a random one.
        px[i] = static_cast<std::uint8_t>((i / 97) % colours);
        if (rng() % 50 == 0) px[i] = static_cast<std::uint8_t>(rng() % colours);
    }
    return px;
}

// Short repeating runs and a dithered gradient: where a non-greedy parse can win.
Bytes patterned_pixels(std::size_t n, unsigned colours, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The ramp climbs from 0 to colours - 1 across the image. Up to 2 is added to it below, so
        // the sum is wrapped to stay a valid index. With no pixels the loop does not run, and the
        // division by n is not reached.
        const unsigned ramp = static_cast<unsigned>(i * colours / n);
        px[i] = static_cast<std::uint8_t>((ramp + (i % 3 == 0) + (rng() % 4 == 0)) % colours);
    }
    return px;
}

// Position, delay, disposal and transparency keep their defaults. The pixel count is not checked
// against the size, which the refusal test uses to build a frame that is too short.
GifFrame make_frame(std::uint16_t w, std::uint16_t h, Bytes pixels) {
    GifFrame f;
    f.width = w;
    f.height = h;
    f.pixels = std::move(pixels);
    return f;
}

// The name becomes part of the googletest name, so it must be unique and made of letters, digits
// and underscores.
struct RoundTripCase {
    const char* name;
    std::uint16_t width;
    std::uint16_t height;
    unsigned colours;
    enum class Fill { Noise, Bands, Pattern } fill;
};

class GifRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// What the writer stores, giflib reads back index for index (and so does
// ImageMagick when it is installed).
TEST_P(GifRoundTrip, PixelsSurviveWriteAndRead) {
    const RoundTripCase& c = GetParam();
    const std::size_t n = std::size_t{c.width} * c.height;
    using Fill = RoundTripCase::Fill;
    const Bytes pixels = c.fill == Fill::Bands     ? banded_pixels(n, c.colours, 7)
                         : c.fill == Fill::Pattern ? patterned_pixels(n, c.colours, 7)
                                                   : random_pixels(n, c.colours, 7);
    GifFrame frame = make_frame(c.width, c.height, pixels);
    // A full table of 256 colours makes each generated index valid, whatever the case's own colour
    // count.
    const Bytes table = GifBuilder::palette(256);
    auto bytes = encode_gif(c.width, c.height, table, std::nullopt, {frame});
    ASSERT_TRUE(bytes) << bytes.error();

    // The decoder must return the stored indices themselves, not colours that merely look the
    // same.
    auto decoded = decode_gif(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->frames.size(), 1u);
    EXPECT_EQ(decoded->frames[0].pixels, frame.pixels);

    // The empty frame has no picture to compare, so it ends after the round trip.
    if (n == 0) return;
    auto shown = testing::magick_frames(*bytes);
    // The round trip above has already been checked by now; a skip means just that the second
    // opinion was unavailable.
    if (!shown) GTEST_SKIP() << "ImageMagick convert not installed";
    const auto expected = testing::shown_frames(*decoded);
    EXPECT_EQ(*shown, expected[0].rgba);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GifRoundTrip,
    ::testing::Values(
        RoundTripCase{"one_pixel", 1, 1, 1, RoundTripCase::Fill::Noise},
        RoundTripCase{"two_colours", 37, 5, 2, RoundTripCase::Fill::Noise},
        RoundTripCase{"noise_256", 300, 200, 256, RoundTripCase::Fill::Noise},
        RoundTripCase{"noise_5_colours", 64, 64, 5, RoundTripCase::Fill::Noise},
        RoundTripCase{"long_runs", 1000, 700, 3, RoundTripCase::Fill::Bands},
        RoundTripCase{"single_colour", 2000, 1000, 1, RoundTripCase::Fill::Noise},
        RoundTripCase{"bands_200_colours", 511, 300, 200, RoundTripCase::Fill::Bands},
        RoundTripCase{"pattern_16_colours", 400, 300, 16, RoundTripCase::Fill::Pattern},
        RoundTripCase{"pattern_256_colours", 640, 480, 256, RoundTripCase::Fill::Pattern},
        RoundTripCase{"empty_frame", 0, 0, 1, RoundTripCase::Fill::Noise}),
    [](const auto& info) { return std::string(info.param.name); });

// The first byte of the output is the minimum code size: the bits needed for the largest index
// present, but at least 2. Index 4 needs 3 bits and 200 needs 8, while an empty input still gives
// 2.
TEST(GifLzw, CodeSizeHoldsTheLargestIndex) {
    EXPECT_EQ(lzw_compress(Bytes{0, 1, 0})[0], 2);
    EXPECT_EQ(lzw_compress(Bytes{4})[0], 3);
    EXPECT_EQ(lzw_compress(Bytes{0, 200})[0], 8);
    EXPECT_EQ(lzw_compress(Bytes{})[0], 2);
}

TEST(GifEncoder, WritesTheFixedStreamStructure) {
    GifFrame frame = make_frame(2, 1, {1, 0});
    frame.left = 3;
    frame.top = 4;
    // The two bytes of the delay differ, so the expected 2, 1 in the control block proves that the
    // low byte is written first.
    frame.delay = 0x0102;
    frame.user_input = true;
    frame.disposal = Disposal::Previous;
    frame.transparent_index = 1;
    const Bytes table{10, 20, 30, 40, 50, 60, 70, 80, 90}; // 3 entries -> padded to 4
    auto bytes = encode_gif(5, 6, table, std::uint16_t{3}, {frame});
    ASSERT_TRUE(bytes) << bytes.error();
    const Bytes& b = *bytes;

    // In 0x91 the top bit announces a global table and the low three bits hold 1, meaning 2^(1+1)
    // = 4 entries. The three given colours are therefore followed by one black entry.
    const Bytes head{'G', 'I', 'F', '8', '9', 'a', 5,  0,  6,  0, 0x91, 0, 0,
                     10,  20,  30,  40,  50,  60,  70, 80, 90, 0, 0,    0};
    ASSERT_GE(b.size(), head.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + head.size()), head);
    const Bytes loop{0x21, 0xFF, 11,  'N', 'E', 'T', 'S', 'C', 'A', 'P',
                     'E',  '2',  '.', '0', 3,   1,   3,   0,   0};
    // The flags combine disposal 3 in bits 2 to 4, user input in bit 1 and transparency in bit 0,
    // which gives 15.
    const Bytes control{0x21, 0xF9, 4, 3 << 2 | 2 | 1, 2, 1, 1, 0};
    const Bytes descriptor{0x2C, 3, 0, 4, 0, 2, 0, 1, 0, 0x00};
    Bytes expected = head;
    for (const Bytes* part : {&loop, &control, &descriptor})
        expected.insert(expected.end(), part->begin(), part->end());
    // The length is checked first because forming an iterator beyond the end of the vector would
    // be undefined. The compressed data after the descriptor is not compared; just the final
    // trailer byte is.
    ASSERT_GE(b.size(), expected.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + expected.size()), expected);
    EXPECT_EQ(b.back(), 0x3B);
}

struct TableCase {
    std::size_t entries;
    std::uint8_t flags;
    std::size_t written_entries;
};

class GifEncoderTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(GifEncoderTable, PadsToAPowerOfTwoWithBlack) {
    const TableCase& c = GetParam();
    const Bytes table(c.entries * 3, 0x55);
    auto bytes = encode_gif(1, 1, table, std::nullopt, {make_frame(1, 1, {0})});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ((*bytes)[10], c.flags);
    // The signature takes 6 bytes and the screen descriptor 7, so the table starts at byte 13. The
    // flags are at byte 10.
    const std::size_t end = 13 + c.written_entries * 3;
    ASSERT_GT(bytes->size(), end);
    for (std::size_t i = 13; i < end; ++i) {
        EXPECT_EQ((*bytes)[i], i < 13 + table.size() ? 0x55 : 0) << "byte " << i;
    }
    // No loop extension without a loop setting: the graphic control block follows.
    EXPECT_EQ((*bytes)[end], 0x21);
    EXPECT_EQ((*bytes)[end + 1], 0xF9);
}

// The smallest table the format can express has two entries, so zero or one colour is padded to
// two. 129 colours no longer fit in 128 and grow to 256.
INSTANTIATE_TEST_SUITE_P(Sizes, GifEncoderTable,
                         ::testing::Values(TableCase{0, 0x80, 2}, TableCase{1, 0x80, 2},
                                           TableCase{2, 0x80, 2}, TableCase{3, 0x91, 4},
                                           TableCase{129, 0xF7, 256}, TableCase{256, 0xF7, 256}));

TEST(GifEncoder, RefusesBadInput) {
    // rfind with position 0 looks for the text at the start alone, so a result of 0 means the
    // message begins with this prefix. The table has 257 entries, one more than an index byte can
    // address.
    EXPECT_EQ(
        encode_gif(1, 1, Bytes(257 * 3, 0), std::nullopt, {}).error().rfind("GIF encode init: ", 0),
        0u);
    // A 2x2 frame needs four indices and gets three.
    auto short_frame = encode_gif(2, 2, Bytes(6, 0), std::nullopt, {make_frame(2, 2, {0, 0, 0})});
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().rfind("GIF write_frame: ", 0), 0u);
}

TEST(GifEncoder, IndexedImageLoopsForeverWithOneKeptFrame) {
    const Bytes palette = GifBuilder::palette(3);
    auto bytes = encode_indexed_gif(3, 2, palette, Bytes{0, 1, 2, 2, 1, 0});
    ASSERT_TRUE(bytes) << bytes.error();
    auto decoded = decode_gif(*bytes);
    ASSERT_TRUE(decoded);
    // A stored loop count of 0 means repeat forever, which differs from having no loop setting.
    EXPECT_EQ(decoded->loop, std::optional<std::uint16_t>(0));
    ASSERT_EQ(decoded->frames.size(), 1u);
    EXPECT_EQ(decoded->frames[0].disposal, Disposal::Keep);
    EXPECT_FALSE(decoded->frames[0].transparent_index);
    EXPECT_EQ(decoded->frames[0].pixels, (Bytes{0, 1, 2, 2, 1, 0}));
    EXPECT_FALSE(encode_indexed_gif(0, 5, palette, {}));
    // Width is a 16-bit field, so the limit is 65535. The pixel data has the matching length,
    // which leaves the width as the reason for refusal.
    EXPECT_FALSE(encode_indexed_gif(70000, 1, palette, Bytes(70000, 0)));
}

TEST(GifDecoder, ReadsControlDataLoopAndInterlacedRows) {
    const Bytes table = GifBuilder::palette(8);
    Bytes pixels(5 * 11);
    // Each row is filled with its own number modulo 8, so a row put back in the wrong place shows
    // up in the comparison.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i / 5 % 8);
    const Bytes data = GifBuilder()
                           .header(5, 11, table, 3)
                           .comment("made by hand")
                           .loop(3)
                           .control(2, 250, 6, true)
                           .image(0, 0, 5, 11, pixels, 3, {}, true)
                           .loop(9) // after the first image: not the loop setting
                           .control(1, 7)
                           .image(1, 2, 2, 2, {1, 2, 3, 4}, 3, GifBuilder::palette(4))
                           .trailer()
                           .bytes();
    auto decoded = decode_gif(data);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->screen_width, 5);
    EXPECT_EQ(decoded->screen_height, 11);
    EXPECT_EQ(decoded->global_colour_table, table);
    EXPECT_EQ(decoded->background_index, std::optional<std::uint8_t>(3));
    EXPECT_EQ(decoded->loop, std::optional<std::uint16_t>(3));
    ASSERT_EQ(decoded->frames.size(), 2u);

    const GifFrame& first = decoded->frames[0];
    EXPECT_EQ(first.pixels, pixels);
    // The image was stored interlaced, but its rows come back in display order, so the frame no
    // longer counts as interlaced.
    EXPECT_FALSE(first.interlaced);
    EXPECT_EQ(first.disposal, Disposal::Background);
    EXPECT_EQ(first.delay, 250);
    EXPECT_TRUE(first.user_input);
    EXPECT_EQ(first.transparent_index, std::optional<std::uint8_t>(6));
    EXPECT_FALSE(first.local_colour_table);

    const GifFrame& second = decoded->frames[1];
    EXPECT_EQ(second.left, 1);
    EXPECT_EQ(second.top, 2);
    // A control block applies to the image after it. The second one sets neither transparency nor
    // user input, and the first image's values must not carry over.
    EXPECT_EQ(second.disposal, Disposal::Keep);
    EXPECT_EQ(second.delay, 7);
    EXPECT_FALSE(second.transparent_index);
    EXPECT_EQ(second.local_colour_table, GifBuilder::palette(4));
}

// The table has four entries, so index 9 names no colour. The file still decodes; just the
// background is dropped.
TEST(GifDecoder, BackgroundIndexOutsideTheTableIsAbsent) {
    const Bytes data = GifBuilder()
                           .header(1, 1, GifBuilder::palette(4), 9)
                           .image(0, 0, 1, 1, {0}, 2)
                           .trailer()
                           .bytes();
    auto decoded = decode_gif(data);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->background_index);
    EXPECT_FALSE(decoded->loop);
}

TEST(GifDecoder, StreamEndingAfterACompleteImageNeedsNoTrailer) {
    const Bytes data =
        GifBuilder().header(2, 1, GifBuilder::palette(2)).image(0, 0, 2, 1, {1, 0}, 2).bytes();
    auto decoded = decode_gif(data);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->frames.size(), 1u);
}

// The message is a fragment that must occur somewhere in the real error text, so surrounding
// wording may change.
struct BadGif {
    const char* name;
    Bytes data;
    DecodeError::Step step;
    const char* message;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const BadGif& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<BadGif> bad_gifs() {
    const Bytes table = GifBuilder::palette(4);
    // Each call starts a fresh builder, so blocks added for one case do not leak into the next.
    const auto head = [&] { return GifBuilder().header(4, 4, table); };
    const Bytes good_image = head().image(0, 0, 4, 4, Bytes(16, 1), 2).bytes();

    Bytes truncated_lzw = good_image;
    // The stream has no trailer, so the three bytes removed are the end of the image data, its
    // block terminator included.
    truncated_lzw.erase(truncated_lzw.end() - 3, truncated_lzw.end());

    // An image whose data ends (block terminator) before its pixels do.
    Bytes short_lzw = head().raw({0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0}).bytes();
    // Two pixels of valid LZW data are placed after a descriptor that promises 16, so the data
    // ends properly but too early.
    const Bytes two_pixels = GifBuilder::literal_lzw({1, 2}, 2);
    short_lzw.insert(short_lzw.end(), two_pixels.begin(), two_pixels.end());
    short_lzw.push_back(0x3B);

    // The descriptor is sound and the byte after it, the minimum code size, is 12. Pixel indices
    // are bytes, so 8 is the most a GIF can use.
    Bytes code_size_12 = head().raw({0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0, 12, 1, 0, 0, 0x3B}).bytes();

    // The step follows from where the fault lies. An unknown introducer is an Open error when it
    // comes before an image and a Frame error after one. The huge frame claims 65535 x 65535
    // pixels, over four thousand million, and is refused on its descriptor, as hardly any data
    // follows.
    return {
        {"no_image", head().comment("x").trailer().bytes(), DecodeError::Step::Open,
         "file does not contain any image data"},
        {"header_only", head().bytes(), DecodeError::Step::Open,
         "file does not contain any image data"},
        {"not_gif", Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DecodeError::Step::Open,
         "not a GIF file"},
        {"truncated_header", Bytes{'G', 'I', 'F', '8', '9', 'a', 1}, DecodeError::Step::Open,
         "incomplete logical screen descriptor"},
        {"truncated_table", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x81, 0, 0, 1, 2},
         DecodeError::Step::Open, "incomplete logical screen descriptor or global colour table"},
        {"unknown_extension_label", head().raw({0x21, 0x99, 1, 0, 0}).trailer().bytes(),
         DecodeError::Step::Open, "unknown extension label 0x99"},
        {"unknown_introducer", head().raw({0x42}).bytes(), DecodeError::Step::Open,
         "unknown block introducer 0x42"},
        {"unknown_introducer_after_image", head().image(0, 0, 1, 1, {0}, 2).raw({0x00}).bytes(),
         DecodeError::Step::Frame, "unknown block introducer 0x00"},
        {"truncated_lzw", truncated_lzw, DecodeError::Step::Frame, "unexpected end of file"},
        {"lzw_shorter_than_frame", short_lzw, DecodeError::Step::Frame, "LZW"},
        {"huge_frame", head().raw({0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 8, 0}).bytes(),
         DecodeError::Step::Frame, "exceeds the limit of 50000000 pixels"},
        {"code_size_12", code_size_12, DecodeError::Step::Frame,
         "invalid LZW minimum code size 12"},
        {"no_colour_table",
         GifBuilder().header(1, 1, {}).image(0, 0, 1, 1, {0}, 2).trailer().bytes(),
         DecodeError::Step::Frame, "neither a local nor a global colour table"},
        {"short_graphic_control", head().raw({0x21, 0xF9, 2, 0, 0, 0}).bytes(),
         DecodeError::Step::Open, "graphic control extension is too short"},
    };
}

class GifDecoderErrors : public ::testing::TestWithParam<BadGif> {};

TEST_P(GifDecoderErrors, FailWithAMessageAtTheRightStep) {
    const BadGif& c = GetParam();
    auto decoded = decode_gif(c.data);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().step, c.step) << decoded.error().message;
    EXPECT_NE(decoded.error().message.find(c.message), std::string::npos)
        << decoded.error().message;
}

INSTANTIATE_TEST_SUITE_P(Hostile, GifDecoderErrors, ::testing::ValuesIn(bad_gifs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GifDecoder, BoundsThePixelsOfAllFramesTogether) {
    const Bytes table = GifBuilder::palette(4);
    GifBuilder b;
    b.header(10, 10, table);
    for (int i = 0; i < 3; ++i) b.image(0, 0, 10, 10, Bytes(100, 1), 2);
    const Bytes data = b.trailer().bytes();
    Limits limits;
    // Three frames of 100 pixels add up to exactly 300, which is allowed; one less and the stream
    // is refused. No single frame comes near the limit, so it is the sum that counts.
    limits.gif_stream_pixels = 300;
    EXPECT_TRUE(decode_gif(data, limits));
    limits.gif_stream_pixels = 299;
    auto refused = decode_gif(data, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, DecodeError::Step::Frame);
    EXPECT_NE(refused.error().message.find("more than 299 pixels in total"), std::string::npos);
}

// The frame starts at 1,1 and extends past the 2x2 screen on both sides. Decoding keeps its full
// 3x3 size and all nine indices, without clipping.
TEST(GifDecoder, FrameLargerThanTheScreenIsKept) {
    const Bytes data = GifBuilder()
                           .header(2, 2, GifBuilder::palette(4))
                           .image(1, 1, 3, 3, Bytes(9, 2), 2)
                           .trailer()
                           .bytes();
    auto decoded = decode_gif(data);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->frames[0].width, 3);
    EXPECT_EQ(decoded->frames[0].pixels, Bytes(9, 2));
}

TEST(GifDecoder, CountsFramesWithoutDecodingThem) {
    const Bytes table = GifBuilder::palette(4);
    const Bytes one =
        GifBuilder().header(2, 2, table).image(0, 0, 2, 2, Bytes(4, 1), 2).trailer().bytes();
    Bytes two = GifBuilder().header(2, 2, table).image(0, 0, 2, 2, Bytes(4, 1), 2).bytes();
    // No header is written here, so these bytes are a bare image and trailer that can be appended
    // to the stream above, which was left without a trailer.
    const Bytes second = GifBuilder().image(0, 0, 2, 2, Bytes(4, 3), 2).trailer().bytes();
    two.insert(two.end(), second.begin(), second.end());
    // Comparing with false requires a successful answer of "one frame". The last check is
    // different: there the result itself is a failure, because the data breaks off after three
    // bytes.
    EXPECT_EQ(gif_has_multiple_frames(one), false);
    EXPECT_EQ(gif_has_multiple_frames(two), true);
    EXPECT_FALSE(gif_has_multiple_frames(Bytes{'G', 'I', 'F'}));
}

TEST(GifDecoder, FirstFrameAsRgbaOnTheScreen) {
    // Index 1 is green but is marked transparent, so it comes out as four zero bytes. The first
    // frame sits one column to the right, which leaves the left column transparent too. The second
    // frame would paint the whole screen blue, so blue outside the frame would mean it had been
    // drawn.
    const Bytes table{255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    const Bytes data = GifBuilder()
                           .header(3, 2, table)
                           .control(0, 0, 1)
                           .image(1, 0, 2, 2, {0, 1, 2, 3}, 2)
                           .image(0, 0, 3, 2, Bytes(6, 2), 2)
                           .trailer()
                           .bytes();
    auto rgba = decode_gif_first_frame_rgba(data);
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->width, 3u);
    EXPECT_EQ(rgba->height, 2u);
    const Bytes expected{0, 0, 0, 0, 255, 0, 0,   255, 0, 0, 0, 0,
                         0, 0, 0, 0, 0,   0, 255, 255, 9, 9, 9, 255};
    EXPECT_EQ(rgba->pixels, expected);
}

// With a 0x0 screen the size comes from the frame's far edge: left 1 plus width 1 gives 2 columns.
// Byte 3 is the alpha of the uncovered pixel and byte 7 that of the painted one.
TEST(GifDecoder, FirstFrameOfAZeroSizedScreenUsesTheFrameExtent) {
    const Bytes data = GifBuilder()
                           .header(0, 0, GifBuilder::palette(2))
                           .image(1, 0, 1, 1, {1}, 2)
                           .trailer()
                           .bytes();
    auto rgba = decode_gif_first_frame_rgba(data);
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->width, 2u);
    EXPECT_EQ(rgba->height, 1u);
    EXPECT_EQ(rgba->pixels[3], 0);
    EXPECT_EQ(rgba->pixels[7], 255);
}

// Pictures long enough to fill the string table many times, whose statistics
// change part-way (so that a kept full table stops serving), coded by both
// coders: the strict reader and ImageMagick must read back the same indices.
TEST(GifLzw, BothCodersReadBackWhenTheTableFills) {
    std::mt19937 random(7);
    constexpr std::uint16_t w = 300, h = 200;
    std::vector<Bytes> pictures;
    Bytes mixed(std::size_t{w} * h);
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        // Smooth stripes, then noise over 16 colours, then one colour.
        mixed[i] = i < mixed.size() / 3       ? static_cast<std::uint8_t>(i / 7 % 5)
                   : i < mixed.size() * 2 / 3 ? static_cast<std::uint8_t>(random() % 16)
                                              : 3;
    }
    pictures.push_back(mixed);
    Bytes noise(std::size_t{w} * h);
    for (auto& v : noise) v = static_cast<std::uint8_t>(random() % 4);
    pictures.push_back(noise);

    for (const Bytes& picture : pictures) {
        const Bytes plain = lzw_compress(picture);
        const Bytes deep = lzw_compress_deep(picture);
        // The deep coder may spend more effort but must not produce a longer stream than the plain
        // one for these pictures.
        EXPECT_LE(deep.size(), plain.size());
        for (const Bytes* lzw : {&plain, &deep}) {
            // The image descriptor is written by hand so that the coder's own bytes, starting with
            // the minimum code size, go into the file unchanged. Its 16-bit sizes are split low
            // byte first: 300 becomes 44, 1.
            const Bytes file = GifBuilder()
                                   .header(w, h, GifBuilder::palette(16))
                                   .raw({0x2C, 0, 0, 0, 0, w & 0xFF, w >> 8, h & 0xFF, h >> 8, 0})
                                   .raw(*lzw)
                                   .trailer()
                                   .bytes();
            auto decoded = decode_gif(file);
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(decoded->frames.at(0).pixels, picture);
            if (auto magick = testing::magick_frames(file)) {
                const Bytes table = GifBuilder::palette(16);
                // ImageMagick returns four bytes per pixel, so indices are looked up in the
                // palette before comparing. The size is asserted first because the loop reads by
                // position.
                ASSERT_EQ(magick->size(), picture.size() * 4);
                for (std::size_t i = 0; i < picture.size(); ++i) {
                    ASSERT_EQ((*magick)[i * 4], table[picture[i] * 3]) << i;
                    ASSERT_EQ((*magick)[i * 4 + 1], table[picture[i] * 3 + 1]) << i;
                }
            }
        }
    }
}

} // namespace
} // namespace crunchwell::gif
