/*
 * Checks the TIFF rewrite, the RGBA codec and the refusal to convert multi-page files, using
 * inputs built on the spot. make_tiff turns a Spec and raw samples into the bytes of a file, the
 * code under test takes those bytes, and read_back opens the result with plain libtiff, so a
 * mistake in the project's decoder cannot hide one in its encoder. Damaged inputs are good files
 * patched in place: entry_value finds a directory field and put32 overwrites it, both on
 * little-endian files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <tiffio.h>

#include "codecs/tiff.h"
#include "convert.h"
#include "pipelines/tiff.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr close the handle on every way out of a scope. TIFFClose also writes out what
// libtiff still holds in memory, so a new file is complete on disk only after this has run.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

using test::read_file;
using test::TempDir;
using test::write_file;

// A source file as another program would write it, made with libtiff directly.
struct Spec {
    std::uint32_t width = 7;
    std::uint32_t height = 5;
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    // Cases with one or two samples have to override this, since RGB needs three colour samples.
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    // One entry per sample beyond the colour samples. Left empty, no ExtraSamples tag is written.
    std::vector<std::uint16_t> extras = {};
    // Ignored for tiled files, which are cut by tile size instead.
    std::uint32_t rows_per_strip = 2;
    bool tiled = false;
    std::vector<std::uint16_t> colormap = {}; // red, green, blue tables one after another
    // Every page is written from the same samples.
    int pages = 1;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    // Sets the byte order of the file, not of the samples passed to make_tiff: those are in host
    // order, and libtiff swaps them where the two differ.
    bool big_endian = false;
};

// Samples are packed without gaps and each row is rounded up to a whole byte: 7 RGB pixels of 8
// bits take 21 bytes, 3 palette pixels of 4 bits take 12 bits and so 2 bytes. Widening the width
// first keeps the product in 64 bits.
std::uint64_t row_bytes(const Spec& s) {
    return (std::uint64_t{s.width} * s.samples * s.bits + 7) / 8;
}

// Deterministic contents that differ per sample, per row and per byte.
Bytes pattern(const Spec& s) {
    Bytes data(row_bytes(s) * s.height);
    // Bytes 0, 1 and 2 come out as 3, 32 and 61. The multiple of 29 alone would repeat every 256
    // bytes; the second term moves each further block by 7, so blocks that change places are
    // noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 29 + (i >> 8) * 7 + 3);
    // Arbitrary bytes could form NaNs or huge values, so float files get numbers from 0 to 96/97.
    // The bound i + 4 keeps the last copy inside the buffer.
    if (s.format == SAMPLEFORMAT_IEEEFP) {
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            const float v = static_cast<float>(i % 97) / 97.0f;
            std::memcpy(&data[i], &v, 4);
        }
    }
    return data;
}

// Takes interleaved rows of row_bytes() each and returns the finished file, or nothing if libtiff
// cannot open it, which a caller can test for. The check inside is an EXPECT because a fatal
// ASSERT needs a function returning void.
Bytes make_tiff(const Spec& s, const Bytes& samples, const std::string& name) {
    // The handler belongs to the whole process and stays off after this function returns.
    TIFFSetWarningHandler(nullptr);
    const TempDir dir;
    const fs::path path = dir / (name + ".tif");
    {
        // The second letter forces the byte order, b for big-endian and l for little-endian,
        // whatever the host uses.
        TiffPtr tif(TIFFOpen(path.c_str(), s.big_endian ? "wb" : "wl"));
        EXPECT_TRUE(tif);
        if (!tif) return {};
        for (int page = 0; page < s.pages; ++page) {
            TIFF* t = tif.get();
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
            // Has to come before ExtraSamples, whose count libtiff checks against the samples per
            // pixel. In the same way BitsPerSample comes before ColorMap, as libtiff takes 1 <<
            // bits entries from each table.
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
            TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
            // Top-left is what TIFF assumes without the tag, so those sources carry none and a
            // reader has to supply the default.
            if (s.orientation != ORIENTATION_TOPLEFT)
                TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
            if (!s.extras.empty())
                TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(s.extras.size()),
                             s.extras.data());
            if (!s.colormap.empty()) {
                // Three tables of equal length: 48 entries give n = 16, so red starts at 0, green
                // at 16 and blue at 32.
                const std::size_t n = s.colormap.size() / 3;
                TIFFSetField(t, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n,
                             s.colormap.data() + 2 * n);
            }
            const std::uint64_t row = row_bytes(s);
            if (s.tiled) {
                // 16x16 tiles, contiguous samples.
                TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
                TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
                // Whole bytes per pixel, 3 for 8-bit RGB. Pixels smaller than a byte cannot take
                // the tiled path.
                const std::uint64_t pixel = std::uint64_t{s.samples} * s.bits / 8;
                Bytes tile(TIFFTileSize(t));
                // Tiles at the right and bottom edges stick out of the image. At 37x20 they start
                // at x = 0, 16, 32 and y = 0, 16; the last column holds 37 - 32 = 5 real pixels
                // per row and the lower tiles hold 4 real rows.
                for (std::uint32_t y = 0; y < s.height; y += 16)
                    for (std::uint32_t x = 0; x < s.width; x += 16) {
                        // The buffer is reused, so without this the padding of an edge tile would
                        // hold pixels of the tile before it.
                        std::fill(tile.begin(), tile.end(), 0);
                        for (std::uint32_t r = 0; r < 16 && y + r < s.height; ++r) {
                            const std::uint32_t cols = std::min(16u, s.width - x);
                            // Rows lie 16 pixels apart in the tile even where fewer are copied,
                            // but a full image row apart in the source.
                            std::memcpy(&tile[r * 16 * pixel], &samples[(y + r) * row + x * pixel],
                                        cols * pixel);
                        }
                        TIFFWriteTile(t, tile.data(), x, y, 0, 0);
                    }
            } else if (s.planar == PLANARCONFIG_SEPARATE) {
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
                const std::uint64_t bytes = s.bits / 8;
                // One row of a single plane, so one sample per pixel.
                Bytes line(std::uint64_t{s.width} * bytes);
                // Each plane is written from top to bottom before the next. Sample c is picked out
                // of the interleaved pixels: with 3 samples of 2 bytes, x = 2 and c = 1 read from
                // byte (2 * 3 + 1) * 2 = 14 of the row.
                for (std::uint16_t c = 0; c < s.samples; ++c)
                    for (std::uint32_t y = 0; y < s.height; ++y) {
                        for (std::uint32_t x = 0; x < s.width; ++x)
                            std::memcpy(
                                &line[x * bytes],
                                &samples[y * row + (std::uint64_t{x} * s.samples + c) * bytes],
                                bytes);
                        TIFFWriteScanline(t, line.data(), y, c);
                    }
            } else {
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
                // libtiff swaps bytes inside the buffer it is given when the file's order is not
                // the host's. It gets a copy, because the caller still compares the samples with
                // the output.
                Bytes line(row);
                for (std::uint32_t y = 0; y < s.height; ++y) {
                    std::memcpy(line.data(), &samples[y * row], row);
                    TIFFWriteScanline(t, line.data(), y, 0);
                }
            }
            // Ends the page and starts an empty directory, which is why all tags are set again for
            // each page.
            TIFFWriteDirectory(t);
        }
    }
    // The block above has closed the handle by now; read any earlier, the file could lack data not
    // yet flushed.
    return read_file(path);
}

// What an independent reader (libtiff's scanline interface) sees in a file.
struct Readback {
    std::uint16_t compression = 0, predictor = 0, samples = 0, bits = 0, photometric = 0;
    // Holds the type of the first extra sample alone. The unspecified type is 0 as well, so it
    // takes extra_count to tell it from having no extra samples.
    std::uint16_t extra_count = 0, extra = 0;
    std::uint32_t rows_per_strip = 0;
    std::uint16_t orientation = 0;
    // Set when the first directory is also the last, so the file has a single page.
    bool last_directory = false;
    Bytes data;
};

// Decodes the first page row by row into host byte order. It reads plane 0 only, which is the
// whole image just when samples are contiguous. If the file does not open, the test is marked
// failed and the fields stay zero.
Readback read_back(const Bytes& file, const std::string& name) {
    const TempDir dir;
    const fs::path path = dir / (name + ".tif");
    write_file(path, file);
    Readback r;
    {
        TiffPtr tif(TIFFOpen(path.c_str(), "r"));
        EXPECT_TRUE(tif);
        if (!tif) return r;
        TIFF* t = tif.get();
        std::uint32_t width = 0, height = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        // The Defaulted calls supply the value TIFF assumes where a tag is absent, such as
        // top-left for Orientation.
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &r.compression);
        TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &r.predictor);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &r.samples);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &r.bits);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &r.photometric);
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &r.rows_per_strip);
        TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &r.orientation);
        std::uint16_t* types = nullptr;
        // The pointer leads into memory owned by libtiff, so the value is copied out while the
        // file is open.
        if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &r.extra_count, &types) && r.extra_count)
            r.extra = types[0];
        r.last_directory = TIFFLastDirectory(t) != 0;
        const tmsize_t line = TIFFScanlineSize(t);
        // A scanline covers all interleaved samples of a row, so the buffer has the layout of
        // pattern() and can be compared byte for byte.
        r.data.resize(static_cast<std::size_t>(line) * height);
        for (std::uint32_t y = 0; y < height; ++y)
            EXPECT_EQ(TIFFReadScanline(t, &r.data[y * line], y, 0), 1);
    }
    return r;
}

std::uint16_t little_endian(std::uint16_t v) {
    return std::endian::native == std::endian::little ? v
                                                      : static_cast<std::uint16_t>(v << 8 | v >> 8);
}

// Each source layout goes through make_tiff, compress_tiff and read_back, and the pixels have to
// come back identical whatever compression, tiling, plane order or byte order the source had.
TEST(TiffPipeline, DeflateOutputKeepsEverySample) {
    struct Case {
        std::string name;
        Spec spec;
        std::uint16_t extra_samples; // expected ExtraSamples value, 0 when absent
    };
    Spec gray8{.samples = 1, .photometric = PHOTOMETRIC_MINISBLACK};
    Spec gray16{.samples = 1, .bits = 16, .photometric = PHOTOMETRIC_MINISBLACK};
    Spec rgb8{};
    Spec rgb16{.bits = 16};
    Spec rgba8{.samples = 4, .extras = {EXTRASAMPLE_UNASSALPHA}};
    Spec rgba16{.samples = 4, .bits = 16, .extras = {EXTRASAMPLE_UNASSALPHA}};
    Spec premultiplied{.samples = 4, .extras = {EXTRASAMPLE_ASSOCALPHA}};
    Spec lzw{.width = 40, .height = 30, .compression = COMPRESSION_LZW};
    Spec tiled{.width = 37, .height = 20, .tiled = true};
    // Passes only if the output interleaves the planes, since read_back reads one plane and the
    // result is compared with interleaved samples.
    Spec planar{.bits = 16, .planar = PLANARCONFIG_SEPARATE};
    // Rows of 2100 bytes give 477 rows per strip, so the 600 rows are split into 477 and 123.
    Spec wide{.width = 700, .height = 600}; // several output strips
    // Readers turn the image by this tag; dropping it would change how it looks.
    Spec rotated{.orientation = ORIENTATION_RIGHTTOP};
    Spec big_endian{
        .samples = 4, .bits = 16, .extras = {EXTRASAMPLE_UNASSALPHA}, .big_endian = true};
    const Case cases[] = {
        {"gray8", gray8, 0},
        {"gray16", gray16, 0},
        {"rgb8", rgb8, 0},
        {"rgb16", rgb16, 0},
        {"rgba8", rgba8, EXTRASAMPLE_UNASSALPHA},
        {"rgba16", rgba16, EXTRASAMPLE_UNASSALPHA},
        {"associated alpha", premultiplied, EXTRASAMPLE_ASSOCALPHA},
        {"lzw source", lzw, 0},
        {"tiled source", tiled, 0},
        {"separate planes", planar, 0},
        {"several strips", wide, 0},
        {"rotated", rotated, 0},
        {"big-endian 16-bit source", big_endian, EXTRASAMPLE_UNASSALPHA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes samples = pattern(c.spec);
        const Bytes input = make_tiff(c.spec, samples, c.name);
        ASSERT_FALSE(input.empty());
        // TIFF files open with II or MM for their byte order. This makes sure the source has the
        // order its case is about.
        ASSERT_EQ(input[0], c.spec.big_endian ? 'M' : 'I');

        auto result = compress_tiff(input);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->size(), 1u);
        const Candidate& out = (*result)[0];
        EXPECT_EQ(out.method, "tiff:deflate");
        ASSERT_GE(out.bytes.size(), 4u);
        // The output is little-endian for the big-endian source too. The 42 marks classic TIFF;
        // BigTIFF has 43 there.
        EXPECT_EQ(out.bytes[0], 'I');
        EXPECT_EQ(out.bytes[1], 'I');
        EXPECT_EQ(out.bytes[2], 42);

        const Readback back = read_back(out.bytes, c.name);
        EXPECT_EQ(back.compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(back.predictor, PREDICTOR_HORIZONTAL);
        EXPECT_EQ(back.samples, c.spec.samples);
        EXPECT_EQ(back.bits, c.spec.bits);
        EXPECT_EQ(back.photometric, c.spec.photometric);
        EXPECT_EQ(back.extra, c.extra_samples);
        // The fewest rows that hold 1,000,000 bytes: rows of 21 bytes give (1,000,000 + 20) / 21 =
        // 47,620. That is far more than the 5 rows of the image, which therefore sits in one
        // strip.
        EXPECT_EQ(back.rows_per_strip, (1'000'000 + row_bytes(c.spec) - 1) / row_bytes(c.spec));
        EXPECT_EQ(back.orientation, c.spec.orientation);
        EXPECT_TRUE(back.last_directory);
        // Comparing inside EXPECT_TRUE makes a mismatch print this short text and not up to
        // 1,260,000 byte values.
        EXPECT_TRUE(back.data == samples) << "samples differ";
    }
}

// These layouts change on the way: the output holds plain 8-bit samples without padding, so it is
// compared with values worked out here and not with the source bytes.
TEST(TiffPipeline, ExpandedLayouts) {
    struct Case {
        std::string name;
        Spec spec;
        Bytes data;
        // Samples per pixel in the output, which can differ from the source's.
        std::uint16_t samples;
        Bytes expected;
    };
    // 4-bit palette, 3x2: indices 0..5 into a 16-bit colour map.
    std::vector<std::uint16_t> map(48, 0);
    // Each channel follows its own rule, so tables that change places are noticed. Index 2 has
    // 0x2222, 0xDFFF and 0, which become 0x22, 0xDF and 0 in 8 bits.
    for (int i = 0; i < 16; ++i) {
        map[i] = static_cast<std::uint16_t>(i * 0x1111);               // red
        map[16 + i] = static_cast<std::uint16_t>(0xFFFF - i * 0x1000); // green
        map[32 + i] = static_cast<std::uint16_t>(i % 2 ? 0xFFFF : 0);  // blue
    }
    Spec palette{.width = 3,
                 .height = 2,
                 .samples = 1,
                 .bits = 4,
                 .photometric = PHOTOMETRIC_PALETTE,
                 .colormap = map};
    Bytes palette_expected;
    for (int i : {0, 1, 2, 3, 4, 5})
        palette_expected.insert(palette_expected.end(),
                                {static_cast<std::uint8_t>(map[i] >> 8),
                                 static_cast<std::uint8_t>(map[16 + i] >> 8),
                                 static_cast<std::uint8_t>(map[32 + i] >> 8)});
    // Bilevel where 1 is black: 10100000 and 01000000 over a 3x2 image.
    Spec bilevel{
        .width = 3, .height = 2, .samples = 1, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE};
    // A fourth sample declared unspecified is padding, not alpha: zero padding
    // must not make the picture transparent.
    Spec rgbx{.width = 2, .height = 2, .samples = 4, .extras = {EXTRASAMPLE_UNSPECIFIED}};
    Spec grey_padded{.width = 3,
                     .height = 1,
                     .samples = 2,
                     .photometric = PHOTOMETRIC_MINISBLACK,
                     .extras = {EXTRASAMPLE_UNSPECIFIED}};
    // Palette rows are padded to whole bytes: 0x01 0x20 holds indices 0, 1, 2 and a spare zero,
    // 0x34 0x50 holds 3, 4, 5. In the bilevel image 0xA0 starts with bits 1 0 1, so black, white,
    // black.
    const Case cases[] = {
        {"palette", palette, {0x01, 0x20, 0x34, 0x50}, 3, palette_expected},
        {"min-is-white bilevel", bilevel, {0xA0, 0x40}, 1, {0, 255, 0, 255, 0, 255}},
        {"rgb with padding",
         rgbx,
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0},
         3,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"grey with padding", grey_padded, {10, 0, 20, 0, 30, 0}, 1, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = make_tiff(c.spec, c.data, c.name);
        auto result = compress_tiff(input);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->size(), 1u);
        const Readback back = read_back((*result)[0].bytes, c.name);
        EXPECT_EQ(back.samples, c.samples);
        EXPECT_EQ(back.bits, 8);
        // The padding sample has to be gone, not merely labelled in another way.
        EXPECT_EQ(back.extra_count, 0);
        EXPECT_EQ(back.data, c.expected);
        // Conversion sees the same colours, every pixel opaque.
        auto rgba = tiff_decode_rgba(input);
        ASSERT_TRUE(rgba.has_value()) << rgba.error();
        ASSERT_EQ(rgba->pixels.size(), std::size_t{c.spec.width} * c.spec.height * 4);
        for (std::size_t i = 0; i < c.expected.size() / c.samples; ++i) {
            // With one sample per pixel k % 1 is 0, so red, green and blue are all compared with
            // the grey value; with three, k % 3 is k.
            for (std::size_t k = 0; k < 3; ++k)
                EXPECT_EQ(rgba->pixels[i * 4 + k], c.expected[i * c.samples + k % c.samples]);
            EXPECT_EQ(rgba->pixels[i * 4 + 3], 255) << "pixel " << i;
        }
    }
}

// Intact files of a kind the rewrite does not take give success with an empty list, unlike damaged
// files, which give an error.
TEST(TiffPipeline, LeavesAloneWhatItCannotRewriteWhole) {
    struct Case {
        std::string name;
        Spec spec;
    };
    const Case cases[] = {
        {"two pages", Spec{.pages = 2}},
        {"grey with alpha", Spec{.samples = 2,
                                 .photometric = PHOTOMETRIC_MINISBLACK,
                                 .extras = {EXTRASAMPLE_UNASSALPHA}}},
        {"floating point", Spec{.bits = 32, .format = SAMPLEFORMAT_IEEEFP}},
    };
    for (const auto& c : cases) {
        const Bytes input = make_tiff(c.spec, pattern(c.spec), c.name);
        ASSERT_FALSE(input.empty()) << c.name;
        auto result = compress_tiff(input);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        EXPECT_TRUE(result->empty()) << c.name;
    }
}

// A conversion writes one image: a multi-page source is refused for every
// target, TIFF included, and nothing is written.
TEST(TiffPipeline, MultiPageFilesAreNotConvertedToOneImage) {
    const Spec three_pages{.pages = 3};
    const Bytes input = make_tiff(three_pages, pattern(three_pages), "pages");
    ASSERT_FALSE(input.empty());
    for (const ImageKind target : {ImageKind::Png, ImageKind::Tiff, ImageKind::WebP}) {
        SCOPED_TRACE(kind_debug_name(target));
        // A new directory per target, so a file left by one conversion cannot be blamed on the
        // next.
        const TempDir dir;
        write_file(dir / "scan.tif", input);
        const FileOutcome outcome =
            convert_file(dir / "scan.tif", input, ImageKind::Tiff, target, std::nullopt);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error_message(), "multi-page TIFF (3 pages) cannot be converted: the "
                                           "result would keep only the first page");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"scan.tif"});
    }
}

// Offset of the value field of `tag` in the first directory of a little-endian file.
std::size_t entry_value(const Bytes& file, std::uint16_t tag) {
    // Header bytes 4 to 7 say where the first directory lies. It starts with a 2-byte entry count,
    // followed by 12-byte entries: tag (2), type (2), count (4), value (4).
    const std::uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
    const std::uint16_t count = static_cast<std::uint16_t>(file[ifd] | file[ifd + 1] << 8);
    for (std::uint16_t i = 0; i < count; ++i) {
        // With the directory at 8, entry 1 starts at 8 + 2 + 12 = 22 and its value field at 30.
        // The field holds the value itself only if that fits in 4 bytes, else an offset to it.
        const std::size_t at = ifd + 2 + i * 12;
        if ((file[at] | file[at + 1] << 8) == tag) return at + 8;
    }
    ADD_FAILURE() << "tag " << tag << " not found";
    return 0;
}

// Writes the low byte first and leaves the file's length alone. A field of the 16-bit type is read
// from its first two bytes, so it receives the low half of v.
void put32(Bytes& file, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(TiffPipeline, MalformedFilesFailWithMessages) {
    // One strip, so StripOffsets and the sizes sit inline in the directory.
    const Spec one_strip{
        .width = 8, .height = 4, .compression = COMPRESSION_LZW, .rows_per_strip = 4};
    const Bytes good = make_tiff(one_strip, pattern(one_strip), "good");
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(good[0], 'I') << "helper assumes a little-endian host";

    Bytes far_strip = good;
    put32(far_strip, entry_value(far_strip, TIFFTAG_STRIPOFFSETS), 0xFFFFFF00u);
    Bytes huge = good;
    // Even if the field is read as 16 bits, and so as 65535, the 65535 x 65535 pixels are over 1
    // GiB at one byte each.
    put32(huge, entry_value(huge, TIFFTAG_IMAGEWIDTH), 0x00FFFFFFu);
    put32(huge, entry_value(huge, TIFFTAG_IMAGELENGTH), 0x00FFFFFFu);
    Bytes long_strip = good;
    put32(long_strip, entry_value(long_strip, TIFFTAG_STRIPBYTECOUNTS), 0x7FFFFFFFu);
    // Keeps the 8-byte header and 4 bytes more, too few for a directory.
    const Bytes truncated(good.begin(), good.begin() + 12);
    // The directory offset is 8, exactly the end of these 8 bytes.
    const Bytes header_only = {'I', 'I', 42, 0, 8, 0, 0, 0};

    struct Case {
        const char* name;
        // A reference, so the buffers above have to outlive the table.
        const Bytes& data;
        const char* detail; // expected inside the message, if any
    };
    const Case cases[] = {
        {"strip offset past the end", far_strip, "Read error"},
        {"absurd dimensions", huge, "exceeds the 1 GiB decoding limit"},
        {"absurd strip length", long_strip, "strip byte count"},
        {"truncated", truncated, "directory"},
        {"directory missing", header_only, "directory"},
    };
    for (const auto& c : cases) {
        auto result = compress_tiff(c.data);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().starts_with("could not decode TIFF: ")) << result.error();
        // Some reason has to follow the prefix.
        EXPECT_GT(result.error().size(), std::string("could not decode TIFF: ").size()) << c.name;
        EXPECT_NE(result.error().find(c.detail), std::string::npos) << result.error();
    }
}

// Files libtiff reads to the end but only by guessing past a warning: a rewrite
// (or a conversion) would make the guess permanent.
TEST(TiffPipeline, DataReadPastAWarningIsDamage) {
    const Spec packbits{.width = 8,
                        .height = 2,
                        .samples = 1,
                        .photometric = PHOTOMETRIC_MINISBLACK,
                        .compression = COMPRESSION_PACKBITS,
                        .rows_per_strip = 2};
    // The first row has eight different bytes, which PackBits stores as a literal run: a count
    // byte of 7, meaning 7 + 1 bytes, and then the bytes themselves.
    Bytes overrun = make_tiff(packbits, pattern(packbits), "packbits");
    ASSERT_FALSE(overrun.empty());
    // The low 16 bits of the offset are enough in a file this small.
    const std::size_t strip = overrun[entry_value(overrun, TIFFTAG_STRIPOFFSETS)] |
                              overrun[entry_value(overrun, TIFFTAG_STRIPOFFSETS) + 1] << 8;
    ASSERT_EQ(overrun[strip], 0x07) << "a literal run of the eight bytes of the first row";
    overrun[strip] = 0x7F; // a run of 128 bytes in a 16-byte strip

    const Spec plain{.width = 8,
                     .height = 4,
                     .samples = 1,
                     .photometric = PHOTOMETRIC_MINISBLACK,
                     .rows_per_strip = 4};
    Bytes bogus_counts = make_tiff(plain, pattern(plain), "bogus-counts");
    ASSERT_FALSE(bogus_counts.empty());
    // The strip holds 8 * 4 = 32 bytes. Both this 0 and the 5 below contradict that, although the
    // pixels are still in the file.
    put32(bogus_counts, entry_value(bogus_counts, TIFFTAG_STRIPBYTECOUNTS), 0);
    Bytes short_counts = make_tiff(plain, pattern(plain), "short-counts");
    put32(short_counts, entry_value(short_counts, TIFFTAG_STRIPBYTECOUNTS), 5);

    struct Case {
        const char* name;
        const Bytes& data;
    };
    const Case cases[] = {
        {"PackBits run past the strip", overrun},
        {"StripByteCounts of zero", bogus_counts},
        {"StripByteCounts shorter than the strip", short_counts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = compress_tiff(c.data);
        ASSERT_FALSE(result.has_value()) << "rewritten from a guess";
        EXPECT_TRUE(result.error().starts_with("could not decode TIFF: damaged")) << result.error();
        // compress_tiff puts its own prefix before the reason, while the decoder used for
        // conversion returns the bare reason. Both have to refuse the file.
        auto converted = tiff_decode_rgba(c.data);
        ASSERT_FALSE(converted.has_value());
        EXPECT_TRUE(converted.error().starts_with("damaged")) << converted.error();
    }
}

TEST(TiffCodec, RgbaForConversionIsUncompressedAndMarksAlpha) {
    RgbaImage image{3, 2, Bytes(24)};
    // The values run from 0 to 230 without wrapping. Alpha goes from 30 to 230 and is never 0 or
    // 255, so losing it or multiplying it into the colours would change the bytes.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>(i * 10);
    auto encoded = tiff_encode_rgba(image);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    const Readback back = read_back(*encoded, "rgba");
    EXPECT_EQ(back.compression, COMPRESSION_NONE);
    EXPECT_EQ(back.extra, EXTRASAMPLE_UNASSALPHA);
    EXPECT_EQ(back.data, image.pixels);
    auto decoded = tiff_decode_rgba(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->pixels, image.pixels);
}

TEST(TiffCodec, SixteenBitSamplesStayInHostOrder) {
    Spec gray16{.width = 2,
                .height = 1,
                .samples = 1,
                .bits = 16,
                .photometric = PHOTOMETRIC_MINISBLACK,
                .rows_per_strip = 1};
    Bytes data(4);
    const std::uint16_t values[2] = {little_endian(0x1234), little_endian(0xFEDC)};
    std::memcpy(data.data(), values, 4);
    auto decoded = tiff_decode(make_tiff(gray16, data, "gray16-order"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    std::uint16_t first = 0;
    // Read as a host integer, bytes left in the wrong order would give 0x3412.
    std::memcpy(&first, decoded->samples.data(), 2);
    EXPECT_EQ(first, 0x1234);
    auto rgba = tiff_decode_rgba(make_tiff(gray16, data, "gray16-rgba"));
    ASSERT_TRUE(rgba.has_value());
    // Each 16-bit grey becomes three equal 8-bit colours, 0x1234 giving 0x12 and 0xFEDC giving
    // 0xFE. Alpha is 255 because the source has none.
    EXPECT_EQ(rgba->pixels, (Bytes{0x12, 0x12, 0x12, 255, 0xFE, 0xFE, 0xFE, 255}));
}

} // namespace
} // namespace crunchwell
