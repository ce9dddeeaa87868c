/*
 * Tests convert_file from source bytes to the file it writes, along with the path and flattening
 * helpers it is checked against. Small images are generated, encoded into a source format and
 * converted inside a temporary directory. Results are then read back, by outside programs in the
 * round trips and by the project's own decoders elsewhere. Refusal cases check the error kind and
 * message, and that the directory is left as it was. Several helpers patch header bytes, and their
 * offsets hold only for the layouts the encoders here produce.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "codecs/bmp.h"
#include "codecs/gif.h"
#include "codecs/ico.h"
#include "codecs/spng.h"
#include "codecs/tiff.h"
#include "codecs/turbojpeg.h"
#include "codecs/webp.h"
#include "convert.h"
#include "metadata.h"
#include "output.h"
#include "support/temp_dir.h"
#include "support/webp_builder.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Smooth colours over four alpha bands: opaque, a ramp, fully transparent
// (with colours that must not matter) and half transparent.
RgbaImage sample(std::uint32_t w = 24, std::uint32_t h = 16) {
    // The width must be at least 2 once the height gives rows in the ramp band, because the ramp
    // divides by w - 1. A height of 1 has only the opaque band.
    RgbaImage image{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(40 + x * 180 / w);
            p[1] = static_cast<std::uint8_t>(30 + y * 200 / h);
            // At 24x16 this runs from 200 down to 200 - 38 * 4 = 48. Larger samples wrap around in
            // the cast, which is harmless where only their size matters.
            p[2] = static_cast<std::uint8_t>(200 - (x + y) * 4);
            // With h = 16, rows 0-3 give band 0, rows 4-7 band 1, rows 8-11 band 2 and rows 12-15
            // band 3.
            const std::uint32_t band = y * 4 / h;
            p[3] = band == 0   ? 255
                   : band == 1 ? static_cast<std::uint8_t>(x * 255 / (w - 1))
                   : band == 2 ? 0
                               : 128;
        }
    }
    return image;
}

// Works on its own copy, so the caller's image keeps its alpha. The colours of the transparent
// band become visible and start to count in comparisons.
RgbaImage opaque(RgbaImage image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

Bytes png_of(const RgbaImage& image) {
    return spng::encode_rgba8(image).value();
}

// Pixels compare equal when both are fully transparent, whatever their colour.
bool same_visible_pixels(const RgbaImage& a, const RgbaImage& b) {
    // Checking the buffer sizes as well keeps the loop below inside both images.
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
        return false;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
        // Alpha must match exactly, even where the colour is ignored.
        if (a.pixels[i + 3] != b.pixels[i + 3]) return false;
        if (a.pixels[i + 3] != 0 && std::memcmp(&a.pixels[i], &b.pixels[i], 3) != 0) return false;
    }
    return true;
}

// Mean and largest absolute difference over single channel values, not over whole pixels.
struct Error {
    double mean = 0;
    int max = 0;
};

// Colour error of `got` (RGBA) against `want` (RGB).
Error colour_error(const RgbaImage& got, const Bytes& want) {
    Error e;
    std::uint64_t sum = 0;
    // The length of want drives the loop, so got needs at least want.size() / 3 pixels. Its width
    // and height are not read, and its alpha is stepped over.
    for (std::size_t i = 0, j = 0; j < want.size(); i += 4, j += 3) {
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs(int(got.pixels[i + c]) - int(want[j + c]));
            sum += d;
            e.max = std::max(e.max, d);
        }
    }
    e.mean = want.empty() ? 0 : double(sum) / double(want.size());
    return e;
}

// Looks through PATH in order, as a shell would, and returns the first executable match. An unset
// or empty PATH finds nothing.
std::optional<std::string> find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        // This was the last entry. Without the break, npos + 1 would wrap to 0, erase nothing and
        // loop for ever.
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return std::nullopt;
}

// True only when the command exits with status 0. Single quotes protect spaces in the paths, so an
// argument must not contain a single quote itself.
bool run_quiet(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    return std::system((command + ">/dev/null 2>&1").c_str()) == 0;
}

// A PAM file (as ImageMagick and dwebp write it) as RGBA.
std::optional<RgbaImage> read_pam(const fs::path& path) {
    const Bytes bytes = test::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    const auto end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return std::nullopt;
    // The leading newline ties the name to the start of a line. A missing field gives npos, which
    // is not below end, and so reads as 0, as does a match inside the pixel data.
    const auto field = [&](const std::string& name) {
        const auto at = text.find("\n" + name + " ");
        return at < end ? std::atoi(text.c_str() + at + name.size() + 2) : 0;
    };
    const int w = field("WIDTH"), h = field("HEIGHT"), depth = field("DEPTH");
    // The zeros from missing fields are rejected here, together with samples that are not 8 bits
    // wide.
    if (w <= 0 || h <= 0 || depth < 1 || depth > 4 || field("MAXVAL") != 255) return std::nullopt;
    const std::size_t count = std::size_t(w) * h;
    // Pixels start right after "ENDHDR\n", which is 7 bytes long.
    const std::size_t data = end + 7;
    if (bytes.size() < data + count * depth) return std::nullopt;
    RgbaImage image{std::uint32_t(w), std::uint32_t(h), Bytes(count * 4)};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = bytes.data() + data + i * depth;
        std::uint8_t* d = image.pixels.data() + i * 4;
        // Depth 1 is grey, 2 grey with alpha, 3 RGB and 4 RGBA. Grey is copied to all three
        // colours, and depths without alpha become opaque.
        const bool grey = depth <= 2;
        d[0] = s[0];
        d[1] = grey ? s[0] : s[1];
        d[2] = grey ? s[0] : s[2];
        d[3] = depth == 2 ? s[1] : depth == 4 ? s[3] : 255;
    }
    return image;
}

// Decodes a converted file with a program that shares no code with ours; none
// when that program is not installed.
std::optional<RgbaImage> decode_independently(const fs::path& file, ImageKind kind,
                                              std::string& missing) {
    // Intermediate files sit next to the converted one, so they vanish with the test's temporary
    // directory.
    const fs::path pam = file.string() + ".pam";
    if (kind == ImageKind::WebP) {
        const auto dwebp = find_tool("dwebp");
        // The comma stores the tool's name first and then returns nullopt. Only this path sets
        // missing, which lets the caller skip for an absent tool but fail when an installed one
        // cannot decode the file.
        if (!dwebp) return missing = "dwebp", std::nullopt;
        if (!run_quiet({*dwebp, file.string(), "-pam", "-o", pam.string()})) return std::nullopt;
        return read_pam(pam);
    }
    const auto magick = find_tool("convert");
    if (!magick) return missing = "ImageMagick convert", std::nullopt;
    fs::path input = file;
    // AVIF takes two steps: avifdec writes a PNG, which ImageMagick then turns into PAM like the
    // other formats.
    if (kind == ImageKind::Avif) {
        const auto avifdec = find_tool("avifdec");
        if (!avifdec) return missing = "avifdec", std::nullopt;
        input = file.string() + ".png";
        if (!run_quiet({*avifdec, file.string(), input.string()})) return std::nullopt;
    }
    if (!run_quiet({*magick, input.string(), "-depth", "8", "pam:" + pam.string()}))
        return std::nullopt;
    return read_pam(pam);
}

// ---------------------------------------------------------------------------

TEST(FlattenOnWhite, CompositesOverWhiteWithRounding) {
    struct Case {
        std::uint8_t colour, alpha, want;
    };
    // For example, 100 at alpha 128 gives (100 * 128 + 255 * 127) / 255 = 177.2, so 177. Colour 10
    // at alpha 254 gives 10.96, so 11: cutting off the fraction would give 10.
    const Case cases[] = {
        {0, 255, 0},     {200, 255, 200}, {0, 0, 255}, {77, 0, 255},  {0, 128, 127},
        {100, 128, 177}, {255, 1, 255},   {0, 1, 254}, {10, 254, 11},
    };
    for (const Case& c : cases) {
        const Bytes rgba = {c.colour, c.colour, c.colour, c.alpha};
        EXPECT_EQ(flatten_on_white(rgba), Bytes(3, c.want))
            << int(c.colour) << " at alpha " << int(c.alpha);
    }
    // A trailing partial pixel is dropped.
    EXPECT_EQ(flatten_on_white(Bytes{1, 2, 3, 255, 9, 9, 9}), (Bytes{1, 2, 3}));
}

TEST(ConvertedPath, ReplacesTheLastExtensionOrAppendsOne) {
    struct Case {
        const char* source;
        ImageKind target;
        const char* want;
    };
    // A leading dot does not start an extension, a dot in a folder name does not count, and a bare
    // trailing dot is replaced. Jpeg is written as "jpg", so even "photo.jpeg" gets a new name.
    const Case cases[] = {
        {"photo.png", ImageKind::WebP, "photo.webp"},
        {"a.b.png", ImageKind::WebP, "a.b.webp"},
        {"photo", ImageKind::WebP, "photo.webp"},
        {".profile", ImageKind::WebP, ".profile.webp"},
        {"name.", ImageKind::Avif, "name.avif"},
        {"dir.d/photo.jpeg", ImageKind::Jpeg, "dir.d/photo.jpg"},
        {"dir.d/photo", ImageKind::Tiff, "dir.d/photo.tiff"},
        {"/abs/photo.PNG", ImageKind::Png, "/abs/photo.png"},
        {"x.tif", ImageKind::Bmp, "x.bmp"},
        {"x.bmp", ImageKind::Gif, "x.gif"},
        {"x.gif", ImageKind::Ico, "x.ico"},
    };
    for (const Case& c : cases) EXPECT_EQ(converted_path(c.source, c.target), c.want) << c.source;
}

// ---------------------------------------------------------------------------

struct RoundTrip {
    ImageKind target;
    const char* extension;
    bool flattened;    // blended over white: alpha is gone
    double mean_error; // 0: exactly the source's visible pixels
    // Not used when mean_error is 0, because those targets are compared exactly.
    int max_error;
};

class ConvertRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Each target converts the same four-band sample. The result is then judged in one of three ways:
// against the source blended over white, exactly, or with lossy colour but exact alpha.
TEST_P(ConvertRoundTrip, DecodesBackToTheSourcePixels) {
    const RoundTrip& c = GetParam();
    TempDir dir;
    const RgbaImage source = sample();
    const Bytes png = png_of(source);
    // No extension: even the PNG target gets a name of its own.
    test::write_file(dir / "in", png);

    const FileOutcome outcome =
        convert_file(dir / "in", png, ImageKind::Png, c.target, std::nullopt);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.method, std::string("convert:") + std::string(kind_name(c.target)));
    const fs::path written = dir / (std::string("in.") + c.extension);
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(outcome.original_size, png.size());
    EXPECT_EQ(outcome.output_size, fs::file_size(written));

    // Filled in only when a decoder is not installed. It has to be checked before decoded, which
    // is empty in that case too.
    std::string missing;
    const auto decoded = decode_independently(written, c.target, missing);
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    ASSERT_TRUE(decoded) << "the converted file does not decode";
    ASSERT_EQ(decoded->width, source.width);
    ASSERT_EQ(decoded->height, source.height);

    if (c.flattened) {
        // The reference comes from flatten_on_white, so a wrong blend there could hide here. The
        // CompositesOverWhiteWithRounding test pins its values separately.
        const Error e = colour_error(*decoded, flatten_on_white(source.pixels));
        EXPECT_LE(e.mean, c.mean_error);
        EXPECT_LE(e.max, c.max_error);
        for (std::size_t i = 3; i < decoded->pixels.size(); i += 4)
            ASSERT_EQ(decoded->pixels[i], 255) << "pixel " << i / 4 << " kept alpha";
        return;
    }
    if (c.mean_error == 0) {
        EXPECT_TRUE(same_visible_pixels(*decoded, source));
        return;
    }
    // Lossy colour, exact alpha.
    Bytes visible_source, visible_colours;
    // Only a carrier for the pixels: colour_error does not look at the size, so 0x0 does no harm.
    RgbaImage visible{0, 0, {}};
    for (std::size_t i = 0; i < source.pixels.size(); i += 4) {
        EXPECT_EQ(decoded->pixels[i + 3], source.pixels[i + 3]) << "alpha of pixel " << i / 4;
        // An encoder may change the colour under full transparency, so such pixels would distort
        // the error.
        if (source.pixels[i + 3] == 0) continue;
        // The reference gets three bytes per pixel and the decoded side four, matching the RGB and
        // RGBA strides of colour_error.
        visible_source.insert(visible_source.end(), &source.pixels[i], &source.pixels[i + 3]);
        visible.pixels.insert(visible.pixels.end(), &decoded->pixels[i], &decoded->pixels[i + 4]);
    }
    const Error e = colour_error(visible, visible_source);
    EXPECT_LE(e.mean, c.mean_error);
    EXPECT_LE(e.max, c.max_error);
}

// JPEG and GIF are the flattened targets. AVIF is lossy in colour but must keep alpha. The
// extension doubles as the test's name.
INSTANTIATE_TEST_SUITE_P(Targets, ConvertRoundTrip,
                         ::testing::Values(RoundTrip{ImageKind::Png, "png", false, 0, 0},
                                           RoundTrip{ImageKind::WebP, "webp", false, 0, 0},
                                           RoundTrip{ImageKind::Tiff, "tiff", false, 0, 0},
                                           RoundTrip{ImageKind::Bmp, "bmp", false, 0, 0},
                                           RoundTrip{ImageKind::Ico, "ico", false, 0, 0},
                                           RoundTrip{ImageKind::Jpeg, "jpg", true, 6.0, 48},
                                           RoundTrip{ImageKind::Gif, "gif", true, 3.0, 24},
                                           RoundTrip{ImageKind::Avif, "avif", false, 3.0, 24}),
                         [](const auto& info) { return std::string(info.param.extension); });

// ---------------------------------------------------------------------------

// A GIF of the opaque sample: its few colours fit one palette exactly.
Bytes gif_of(const RgbaImage& image, int frames = 1) {
    // Colours enter the palette in the order they are first seen, and each pixel stores the index
    // of its colour. Alpha is ignored.
    Bytes palette;
    Bytes indices;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        std::size_t entry = 0;
        for (; entry < palette.size() / 3; ++entry)
            if (std::memcmp(&palette[entry * 3], &image.pixels[i], 3) == 0) break;
        // The search ran off the end, so the colour is new. It is appended at exactly the index
        // that entry already holds.
        if (entry == palette.size() / 3)
            palette.insert(palette.end(), &image.pixels[i], &image.pixels[i + 3]);
        indices.push_back(static_cast<std::uint8_t>(entry));
    }
    // Beyond 256 colours the one-byte indices would wrap and point to wrong entries.
    EXPECT_LE(palette.size(), 256u * 3);
    gif::GifFrame frame;
    frame.width = static_cast<std::uint16_t>(image.width);
    frame.height = static_cast<std::uint16_t>(image.height);
    frame.pixels = indices;
    // With more than one frame the same picture is repeated, which is enough to make the file
    // count as animated.
    return gif::encode_gif(frame.width, frame.height, palette, std::uint16_t{0},
                           std::vector<gif::GifFrame>(frames, frame))
        .value();
}

// Few colours, opaque: every source format holds it exactly.
RgbaImage posterised() {
    RgbaImage image = opaque(sample(20, 12));
    // Setting the low six bits leaves four levels per channel, 63, 127, 191 and 255, so at most 64
    // colours. For example, 40 becomes 63 and 70 becomes 127. Alpha stays 255.
    for (auto& v : image.pixels) v = static_cast<std::uint8_t>(v | 0x3F);
    return image;
}

// Lays out a chunk as PNG defines it: big-endian length, type, data, CRC.
Bytes with_png_chunk(const Bytes& png, const char* type, const Bytes& data) {
    Bytes chunk;
    // The length counts the data alone, not the type or the CRC.
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(n >> s));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(type[i]));
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC covers type and data, so the four length bytes are skipped.
    const std::uint32_t crc = libdeflate_crc32(0, chunk.data() + 4, chunk.size() - 4);
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
    return insert_png_chunks(png, {chunk});
}

Bytes png16_of(const RgbaImage& image) {
    Bytes rows;
    for (std::uint8_t v : image.pixels) {
        rows.push_back(v);
        rows.push_back(v); // v * 257: reduces back to v exactly
    }
    // Colour type 6 with 16 bits is RGBA at 8 bytes per pixel, which matches the doubled rows. A
    // byte such as 0x2A is stored as 0x2A2A.
    spng::EncodeRequest request{image.width, image.height, 6, 16, {}, {}};
    return spng::encode(request, rows, "PNG ").value();
}

TEST(ConvertSource, EverySupportedFormatDecodesToItsPixels) {
    const RgbaImage alpha = sample(20, 12);
    const RgbaImage flat = posterised();
    // 20 * 12 = 240 samples with the values 0 to 239, so each one fits a byte and is unique. A
    // swapped or shifted sample would show up in the comparison.
    TiffImage grey;
    grey.width = 20;
    grey.height = 12;
    grey.samples.resize(240);
    for (std::size_t i = 0; i < grey.samples.size(); ++i) grey.samples[i] = std::uint8_t(i);
    RgbaImage grey_rgba{20, 12, Bytes(240 * 4)};
    for (std::size_t i = 0; i < 240; ++i) {
        std::memset(&grey_rgba.pixels[i * 4], int(i), 3);
        grey_rgba.pixels[i * 4 + 3] = 255;
    }
    struct Case {
        const char* name;
        ImageKind kind;
        Bytes bytes;
        RgbaImage want;
    };
    // Loses the last quarter of a two-frame GIF. The case expects the picture of the first frame,
    // whereas an intact two-frame GIF is refused as animated.
    Bytes gif_damaged_after_first_frame = gif_of(flat, 2);
    gif_damaged_after_first_frame.resize(gif_damaged_after_first_frame.size() * 3 / 4);
    const Case cases[] = {
        {"png", ImageKind::Png, png_of(alpha), alpha},
        {"png16", ImageKind::Png, png16_of(alpha), alpha},
        {"bmp", ImageKind::Bmp, bmp_encode(alpha).value(), alpha},
        {"tiff", ImageKind::Tiff, tiff_encode_rgba(alpha).value(), alpha},
        {"tiff-grey", ImageKind::Tiff, tiff_encode(grey, TiffCompression::Deflate).value(),
         grey_rgba},
        {"ico", ImageKind::Ico, ico_encode_rgba(alpha).value(), alpha},
        {"webp", ImageKind::WebP, webp_encode_rgba_lossless(alpha).value(), alpha},
        {"webp-opaque", ImageKind::WebP, webp_encode_rgba_lossless(flat).value(), flat},
        {"gif", ImageKind::Gif, gif_of(flat), flat},
        {"gif-damaged-second-frame", ImageKind::Gif, gif_damaged_after_first_frame, flat},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path path = dir / "in.src";
        test::write_file(path, c.bytes);
        const FileOutcome outcome =
            convert_file(path, c.bytes, c.kind, ImageKind::Png, std::nullopt);
        ASSERT_FALSE(outcome.error) << c.name << ": " << *outcome.error;
        // Each source is converted to PNG, which is lossless, so any difference in visible pixels
        // comes from reading the source.
        const auto decoded = spng::decode_rgba8(test::read_file(dir / "in.png"));
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_TRUE(same_visible_pixels(*decoded, c.want)) << c.name;
    }
}

// A JPEG whose EXIF says "turn 90° clockwise to show": left half red, right half blue.
Bytes jpeg_oriented_6() {
    const std::uint32_t w = 32, h = 16;
    Bytes rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            p[0] = x < w / 2 ? 220 : 20;
            p[1] = 20;
            p[2] = x < w / 2 ? 20 : 220;
        }
    // The picture is stored lying on its side at 32x16, and only the tag added below says how to
    // show it.
    const Bytes jpeg = turbojpeg::encode_rgb(rgb, w, h, 90).value();
    // 0x0112 is the EXIF orientation tag, and 0xE1 is the APP1 marker that carries EXIF in a JPEG.
    const Bytes exif = build_minimal_exif({ExifEntry{0x0112, std::uint16_t{6}}});
    return insert_jpeg_segments(jpeg, {JpegSegment{0xE1, exif}});
}

TEST(ConvertJpeg, OrientationIsTurnedIntoThePixels) {
    TempDir dir;
    const Bytes jpeg = jpeg_oriented_6();
    // Makes sure the fixture really carries the tag. Without it, a later failure could be blamed
    // on the conversion.
    ASSERT_EQ(read_jpeg_orientation(jpeg), 6);
    test::write_file(dir / "photo.jpg", jpeg);
    const FileOutcome outcome =
        convert_file(dir / "photo.jpg", jpeg, ImageKind::Jpeg, ImageKind::Png, std::nullopt);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const Bytes png = test::read_file(dir / "photo.png");
    const auto image = spng::decode_rgba8(png);
    ASSERT_TRUE(image);
    // A quarter turn swaps the sides, so 32x16 becomes 16x32.
    ASSERT_EQ(image->width, 16u);
    ASSERT_EQ(image->height, 32u);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        return &image->pixels[(std::size_t{y} * image->width + x) * 4];
    };
    // Red was stored as 220 and blue likewise. The limit of 180 leaves room for JPEG loss, and
    // rows 4 and 28 lie well away from the colour edge at row 16.
    EXPECT_GT(at(8, 4)[0], 180) << "the left half belongs on top";
    EXPECT_GT(at(8, 28)[2], 180);
    // If the orientation were carried along as well, a viewer would turn the upright pixels a
    // second time.
    EXPECT_EQ(std::string(png.begin(), png.end()).find("eXIf"), std::string::npos);
}

TEST(ConvertJpeg, JpegToJpegIsReencodedUnderTheShortExtension) {
    TempDir dir;
    const Bytes jpeg = jpeg_oriented_6();
    test::write_file(dir / "photo.jpeg", jpeg);
    // Source and target are both JPEG, but photo.jpeg becomes photo.jpg. The names differ, so this
    // does not count as overwriting the source.
    const FileOutcome outcome =
        convert_file(dir / "photo.jpeg", jpeg, ImageKind::Jpeg, ImageKind::Jpeg, std::nullopt);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.method, "convert:jpeg");
    const Bytes written = test::read_file(dir / "photo.jpg");
    EXPECT_EQ(test::read_file(dir / "photo.jpeg"), jpeg);
    const auto header = turbojpeg::read_header(written);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 16u) << "turned upright";
    // The pixels have been turned already, so the tag has to be gone.
    EXPECT_EQ(read_jpeg_orientation(written), std::nullopt);
}

TEST(ConvertTiff, OrientationTagIsTurnedIntoThePixels) {
    TempDir dir;
    TiffImage stored;
    stored.width = 2;
    stored.height = 1;
    stored.layout = TiffLayout::Rgb;
    stored.samples = {255, 0, 0, 0, 0, 255}; // red, blue
    stored.orientation = 6;                  // shown turned 90° clockwise
    const Bytes tiff = tiff_encode(stored, TiffCompression::None).value();
    test::write_file(dir / "scan.tif", tiff);
    const FileOutcome outcome =
        convert_file(dir / "scan.tif", tiff, ImageKind::Tiff, ImageKind::Png, std::nullopt);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const auto image = spng::decode_rgba8(test::read_file(dir / "scan.png"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1u);
    EXPECT_EQ(image->height, 2u);
    // Turned clockwise, the left pixel ends up on top: red first, then blue, both opaque. Nothing
    // is lossy here, so the bytes are compared exactly.
    EXPECT_EQ(image->pixels, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
}

// ---------------------------------------------------------------------------

using test::animated_webp;

// Gives the PNG whose signature starts at `at` another declared size.
void declare_png_size(Bytes& png, std::size_t at, std::uint32_t w, std::uint32_t h) {
    // Width and height are big-endian and open the IHDR data, which follows 8 signature bytes, 4
    // length bytes and 4 type bytes: offsets 16 and 20.
    for (int i = 0; i < 4; ++i) {
        png[at + 16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        png[at + 20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    // Covers the IHDR type and its 13 data bytes, 17 in all, and is stored right behind them at 16
    // + 13 = 29. With the old CRC the file could be refused as damaged before its size mattered.
    const std::uint32_t crc = libdeflate_crc32(0, png.data() + at + 12, 17);
    for (int i = 0; i < 4; ++i) png[at + 29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// Sets a little-endian TIFF's ImageWidth and ImageLength in its first directory.
void declare_tiff_size(Bytes& tiff, std::uint32_t w, std::uint32_t h) {
    const auto u16 = [&](std::size_t at) { return tiff[at] | tiff[at + 1] << 8; };
    // Bytes 4 to 7 of the header hold the directory's offset, read here as two 16-bit halves.
    const std::size_t ifd = u16(4) | std::size_t(u16(6)) << 16;
    for (int i = 0; i < u16(ifd); ++i) {
        // The directory opens with a 2-byte count, followed by entries of 12 bytes each.
        const std::size_t entry = ifd + 2 + 12 * std::size_t(i);
        const int tag = u16(entry);
        if (tag != 256 && tag != 257) continue;
        const std::uint32_t v = tag == 256 ? w : h;
        // The value sits 8 bytes into the entry. In little-endian order the low bytes come first,
        // so the 20000 used here reads the same from a 16-bit or a 32-bit field.
        for (int b = 0; b < 4; ++b) tiff[entry + 8 + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
}

// Each file holds a tiny image whose header claims a huge one. The conversion has to fail on the
// declared size, and the message check below tells that apart from an error about missing data.
TEST(ConvertLimit, ImagesDeclaringHugeSizesAreRefusedBeforeDecoding) {
    const RgbaImage one{1, 1, {1, 2, 3, 255}};
    TiffImage grey;
    grey.width = grey.height = 1;
    grey.samples = {9};
    struct Case {
        const char* name;
        ImageKind kind;
        // Built only when the case runs. The lambdas refer to one and grey above, which outlive
        // the loop.
        std::function<Bytes()> bytes;
    };
    const Case cases[] = {
        {"png", ImageKind::Png,
         [&] {
             Bytes png = png_of(one);
             declare_png_size(png, 0, 20000, 20000);
             return png;
         }},
        {"bmp", ImageKind::Bmp,
         [&] {
             Bytes bmp = bmp_encode(one).value();
             bmp[18] = bmp[22] = 0;
             bmp[19] = bmp[23] = 0x4E; // 19968 x 19968
             return bmp;
         }},
        // Grey: the stored samples would fit the limit, their RGBA form not.
        {"tiff-grey", ImageKind::Tiff,
         [&] {
             // 20000 * 20000 is 400 million bytes as grey, below 1 GiB, but 1.6 billion as RGBA,
             // above it.
             Bytes tiff = tiff_encode(grey, TiffCompression::None).value();
             declare_tiff_size(tiff, 20000, 20000);
             return tiff;
         }},
        {"ico-grey-png", ImageKind::Ico,
         [&] {
             Bytes ico = ico_encode(IconImage{1, 1, 1, 8, {9}}).value();
             // The PNG inside the icon starts after the 6-byte header and one 16-byte directory
             // entry.
             declare_png_size(ico, 22, 20000, 20000);
             return ico;
         }},
        {"gif", ImageKind::Gif,
         [&] {
             Bytes gif = gif_of(opaque(RgbaImage{1, 1, {1, 2, 3, 255}}));
             gif[6] = gif[7] = gif[8] = gif[9] = 0xFF; // a 65535 x 65535 screen
             return gif;
         }},
        {"jpeg", ImageKind::Jpeg,
         [&] {
             Bytes jpeg = turbojpeg::encode_rgb(Bytes(8 * 8 * 3, 100), 8, 8, 90).value();
             // Searches for the baseline frame header, 0xFF 0xC0. After the marker come two length
             // bytes and one for precision, so the height is at i + 5 and the width at i + 7, both
             // big-endian.
             for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
                 if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
                     jpeg[i + 5] = jpeg[i + 7] = 0xEA; // 60000 x 60000
                     jpeg[i + 6] = jpeg[i + 8] = 0x60;
                     break;
                 }
             }
             return jpeg;
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Bytes bytes = c.bytes();
        const FileOutcome outcome =
            convert_file(dir / "in", bytes, c.kind, ImageKind::Bmp, std::nullopt);
        ASSERT_TRUE(outcome.error) << c.name;
        EXPECT_EQ(outcome.error->kind, ErrorKind::Decode) << c.name;
        const std::string message = outcome.error_message();
        EXPECT_TRUE(message.starts_with("could not decode image: ")) << message;
        // The codecs word this refusal differently, so either phrase will do.
        EXPECT_TRUE(std::regex_search(message, std::regex("too large|exceeds the 1 GiB")))
            << c.name << ": " << message;
        // The source was only passed as bytes and not written to disk, so any name found here
        // would be a leftover of the conversion.
        EXPECT_TRUE(dir.names().empty());
    }
}

struct Refusal {
    const char* name;
    const char* file;
    ImageKind source;
    ImageKind target;
    std::function<Bytes()> bytes;
    ErrorKind kind;
    std::string message; // exact, or a prefix when it ends in "…"
};

// The offset of the first chunk of the type in a PNG (its length field).
std::size_t png_chunk_at(const Bytes& png, std::string_view type) {
    // Chunks start after the 8-byte signature.
    std::size_t at = 8;
    while (at + 8 <= png.size()) {
        const std::uint32_t n =
            std::uint32_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4) == type) return at;
        // Length, type and CRC take 12 bytes on top of the n data bytes. If the type is not found,
        // the function returns the file's size, which is no valid chunk offset.
        at += 12 + n;
    }
    return png.size();
}

// A PNG whose pixels all decode but whose file is damaged: what compression refuses.
Bytes damaged_png(bool bad_idat_crc) {
    Bytes png = png_of(sample());
    if (bad_idat_crc) {
        const std::size_t idat = png_chunk_at(png, "IDAT");
        const std::uint32_t n = std::uint32_t{png[idat]} << 24 | png[idat + 1] << 16 |
                                png[idat + 2] << 8 | png[idat + 3];
        // The CRC follows 8 header bytes and n data bytes, and this flips one bit in its last
        // byte. The compressed data itself stays intact.
        png[idat + 8 + n + 3] ^= 0x01;
    } else {
        png.resize(png_chunk_at(png, "IEND")); // cut off after the image data
    }
    return png;
}

class ConvertRefusal : public ::testing::TestWithParam<Refusal> {};

// Beyond the message, this fixes what a failed outcome reports: the source's kind, no method, and
// an output size equal to the original, as if nothing had been saved or lost.
TEST_P(ConvertRefusal, FailsWithItsMessageAndWritesNothing) {
    const Refusal& c = GetParam();
    TempDir dir;
    const Bytes bytes = c.bytes();
    test::write_file(dir / c.file, bytes);
    const FileOutcome outcome = convert_file(dir / c.file, bytes, c.source, c.target, std::nullopt);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, c.kind);
    EXPECT_EQ(outcome.kind, c.source);
    const std::string message = outcome.error_message();
    if (c.message.ends_with("…")) {
        // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken
        // as 1.
        const std::string prefix = c.message.substr(0, c.message.size() - std::strlen("…"));
        EXPECT_TRUE(message.starts_with(prefix)) << message;
    } else {
        EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(outcome.method, "");
    EXPECT_EQ(outcome.original_size, bytes.size());
    EXPECT_EQ(outcome.output_size, bytes.size());
    // Rules out both a partial result and a leftover temporary file.
    EXPECT_EQ(dir.names(), std::vector<std::string>{c.file});
    EXPECT_EQ(test::read_file(dir / c.file), bytes);
}

const std::string overwrite_message =
    "conversion would overwrite the source file; choose a different target format";

// The size cases sit just past each format's limit: 257 for a side in ICO, 65536 for GIF's 16-bit
// width and 16384 for WebP. The two damaged PNGs must be refused although their pixels would
// decode. PngToPng keeps the name photo.png, so its target is the source itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertRefusal,
    ::testing::Values(
        Refusal{"AnimatedGif", "a.gif", ImageKind::Gif, ImageKind::Png,
                [] { return gif_of(posterised(), 2); }, ErrorKind::AnimatedConversion,
                "animated Gif conversion is not supported yet (would drop frames)"},
        Refusal{"AnimatedWebp", "a.webp", ImageKind::WebP, ImageKind::Png, animated_webp,
                ErrorKind::AnimatedConversion,
                "animated WebP conversion is not supported yet (would drop frames)"},
        Refusal{"Apng", "a.png", ImageKind::Png, ImageKind::Gif,
                [] { return with_png_chunk(png_of(sample()), "acTL", Bytes(8, 0)); },
                ErrorKind::AnimatedConversion,
                "animated Png conversion is not supported yet (would drop frames)"},
        Refusal{"Svg", "a.svg", ImageKind::Svg, ImageKind::Png,
                [] {
                    const std::string_view svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
                    return Bytes(svg.begin(), svg.end());
                },
                ErrorKind::Decode, "conversion source not supported: Svg"},
        Refusal{"IcoTooLarge", "a.png", ImageKind::Png, ImageKind::Ico,
                [] { return png_of(opaque(sample(300, 200))); }, ErrorKind::Encode,
                "ICO supports images up to 256x256 only (got 300x200)"},
        Refusal{"IcoTooTall", "a.png", ImageKind::Png, ImageKind::Ico,
                [] { return png_of(opaque(sample(2, 257))); }, ErrorKind::Encode,
                "ICO supports images up to 256x256 only (got 2x257)"},
        Refusal{"PngToPng", "photo.png", ImageKind::Png, ImageKind::Png,
                [] { return png_of(sample()); }, ErrorKind::OverwritesSource, overwrite_message},
        Refusal{"GifTooWide", "a.png", ImageKind::Png, ImageKind::Gif,
                [] { return png_of(opaque(sample(65536, 1))); }, ErrorKind::Encode,
                "image size 65536x1 not valid for GIF"},
        Refusal{"WebpTooWide", "a.png", ImageKind::Png, ImageKind::WebP,
                [] { return png_of(opaque(sample(16384, 2))); }, ErrorKind::Encode,
                "WebP encoding failed: …"},
        Refusal{"TruncatedPng", "a.png", ImageKind::Png, ImageKind::Jpeg,
                [] {
                    Bytes png = png_of(sample());
                    // Half the file keeps the signature and header but loses the end.
                    png.resize(png.size() / 2);
                    return png;
                },
                ErrorKind::Decode, "could not decode image: …"},
        Refusal{"PngWithIdatCrcError", "a.png", ImageKind::Png, ImageKind::Jpeg,
                [] { return damaged_png(true); }, ErrorKind::Decode, "could not decode image: …"},
        Refusal{"PngCutAfterItsImageData", "a.png", ImageKind::Png, ImageKind::WebP,
                [] { return damaged_png(false); }, ErrorKind::Decode, "could not decode image: …"},
        Refusal{"BrokenWebp", "a.webp", ImageKind::WebP, ImageKind::Png,
                [] { return Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}; },
                ErrorKind::Decode, "could not decode WebP"},
        Refusal{"UnsupportedTarget", "a.png", ImageKind::Png, ImageKind::Heic,
                [] { return png_of(sample()); }, ErrorKind::Encode,
                "conversion target not supported: Heic"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(ConvertWrite, LargestIconSideConverts) {
    TempDir dir;
    const Bytes png = png_of(opaque(sample(256, 256)));
    test::write_file(dir / "big.png", png);
    const FileOutcome outcome =
        convert_file(dir / "big.png", png, ImageKind::Png, ImageKind::Ico, std::nullopt);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const auto icon = ico_decode_rgba(test::read_file(dir / "big.ico"));
    ASSERT_TRUE(icon);
    // An ICO directory stores each side in one byte and writes 256 as 0, so this also checks that
    // the 0 is read back as 256.
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);
}

TEST(ConvertWrite, ReplacesAnOlderResultAndCarriesTheSourceDatesAndMode) {
    TempDir dir;
    const Bytes png = png_of(sample());
    const fs::path source = dir / "in.png";
    test::write_file(source, png);
    // An older file under the result's name must be replaced, not refused or kept.
    test::write_file(dir / "in.tiff", std::string_view("stale"));
    // A mode without access for others differs from the usual 0644 of a new file, so a match shows
    // that it was carried over.
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    SourceTimes times;
    // Made-up dates that differ from the file's own, so a match below can only come from this
    // argument.
    times.accessed = {1'500'000'000, 123};
    times.modified = {1'600'000'000, 456'000};

    const FileOutcome outcome = convert_file(source, png, ImageKind::Png, ImageKind::Tiff, times);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const fs::path written = dir / "in.tiff";
    // Uncompressed: larger than its source, and written all the same.
    EXPECT_GT(outcome.output_size, outcome.original_size);
    EXPECT_EQ(outcome.output_size, fs::file_size(written));
    EXPECT_EQ(test::read_file(source), png);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.png", "in.tiff"}));

    // Nothing has read the written file's content up to here. A read could move its access time
    // and break the last check.
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 456'000);
    EXPECT_EQ(st.st_atim.tv_sec, 1'500'000'000);
}

TEST(ConvertWrite, AFailedWriteLeavesNothingBehind) {
    TempDir dir;
    const Bytes png = png_of(sample());
    test::write_file(dir / "in.png", png);
    // A folder where the result belongs: the rename cannot replace it.
    fs::create_directory(dir / "in.bmp");
    // The conversion itself succeeds, so the failure comes from the last step and is reported as a
    // write error, not as a decode or encode error.
    const FileOutcome outcome =
        convert_file(dir / "in.png", png, ImageKind::Png, ImageKind::Bmp, std::nullopt);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, ErrorKind::Write);
    EXPECT_TRUE(outcome.error_message().starts_with("could not write: ")) << *outcome.error;
    EXPECT_EQ(outcome.original_size, png.size());
    // The names are the folder and the source alone, so the temporary output has been removed.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bmp", "in.png"}));
    // Nor was the result dropped inside the folder that stood in its way.
    EXPECT_TRUE(fs::is_empty(dir / "in.bmp"));
}

} // namespace
} // namespace crunchwell
