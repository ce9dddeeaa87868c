// JPEG XL: recompressed JPEGs give back every byte, lossless results every
// sample and frame, damaged and oversized files fail with a message.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jxl/decode.h>
#include <turbojpeg.h>

#include "codecs/gif.h"
#include "codecs/jxl.h"
#include "crunchwell/handlers.h"
#include "memory_estimate.h"
#include "metadata.h"
#include "pipelines/jxl.h"
#include "pngopt/format.h"
#include "pngopt/png_fixture.h"
#include "process.h"
#include "support/gif_builder.h"
#include "support/gif_view.h"
#include "support/temp_dir.h"
#include "support/tj_encode.h"

// Recipes name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using testing::GifBuilder;

// Tests the path from JPEG, PNG, GIF and other images into JPEG XL and back out, comparing the
// results with bytes or samples obtained separately. Most inputs are built in memory by the
// helpers at the top, go through to_jxl, and are then read back with decoded, box or the
// reconstruction calls. The later tests start from finished JPEG XL files, which they recompress,
// cut short or decode under tight limits. The tests share no mutable state and can run in any
// order; the one that needs files on disk makes its own temporary directory.
Bytes fixture(const std::string& name) {
    return test::read_file(fs::path(CRUNCHWELL_FIXTURES) / "jpeg" / name);
}

// A photo-like JPEG large enough for recompression to pay.
Bytes photo_jpeg(int subsampling = TJSAMP_420) {
    // Other tests rely on this size: the upright test expects 64x96 after the turn, and the limits
    // test computes its budget from 96 * 64 * 4.
    const int w = 96, h = 64;
    Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            // The factors keep each sample within a byte, so no gradient wraps into a hard edge.
            // With x at most 95 and y at most 63, red reaches 190 + 23 = 213, green 189 + 23 =
            // 212, and blue 127 * 2 = 254.
            p[0] = static_cast<std::uint8_t>(x * 2 + testpng::mix(x, y, 0) % 24);
            p[1] = static_cast<std::uint8_t>(y * 3 + testpng::mix(x, y, 1) % 24);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 2);
        }
    return test::tj_encode(rgb, w, h, TJPF_RGB, subsampling, 85);
}

// Declared ahead because photo_with_metadata needs a real profile, while the definition sits with
// the colour profile tests further down.
Bytes srgb_icc();

// The photo with an orientation, artist and copyright in its EXIF, a
// comment and a colour profile.
Bytes photo_with_metadata() {
    const Bytes exif = build_minimal_exif({{0x0112, std::uint16_t{6}},
                                           {0x013B, Bytes{'A', 'n', 'n'}},
                                           {0x8298, Bytes{'(', 'c', ')'}}});
    // A profile in a JPEG segment starts with this NUL-terminated name, then the number of the
    // piece and the count of pieces. The 1, 1 says that the whole profile sits in this one
    // segment.
    Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    const Bytes profile = srgb_icc();
    icc.insert(icc.end(), profile.begin(), profile.end());
    // 0xE1 is the APP1 segment that carries EXIF, 0xE2 the APP2 segment for the profile, and 0xFE
    // a comment.
    return insert_jpeg_segments(photo_jpeg(), {{0xE1, exif}, {0xE2, icc}, {0xFE, Bytes{'h', 'i'}}});
}

// The result has two layers: the optional may be empty, and when it is filled it holds either a
// conversion or a FileError. Tests therefore check converted && *converted before they reach the
// bytes. Leaving out the quality asks for a lossless result.
std::optional<std::expected<JxlConversion, FileError>>
to_jxl(ByteView bytes, ImageKind kind, std::optional<std::uint8_t> quality = std::nullopt,
       MetadataPolicy policy = MetadataPolicy::StripAll) {
    return convert_to_jxl(bytes, kind, quality, policy, Effort::Normal);
}

// A metadata box's content, whether stored plain or brotli-compressed, as
// libjxl's own box reader gives it.
std::optional<Bytes> box(ByteView jxl_bytes, const std::string& type) {
    // The deleter frees the decoder on each of the return paths below.
    std::unique_ptr<JxlDecoder, decltype(&JxlDecoderDestroy)> dec(JxlDecoderCreate(nullptr),
                                                                  &JxlDecoderDestroy);
    // Only box events are subscribed to, so the loop never has to handle pixel or frame events.
    JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BOX);
    JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE);
    JxlDecoderSetInput(dec.get(), jxl_bytes.data(), jxl_bytes.size());
    // Tells the decoder that no more input will come, so a truncated file ends the loop instead of
    // leaving it waiting for more bytes.
    JxlDecoderCloseInput(dec.get());
    std::optional<Bytes> found;
    // Upper bound for the content returned: 65536 bytes, far more than the small EXIF blocks the
    // tests store.
    Bytes buffer(1 << 16);
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        // A set found means the previous round attached the buffer, so the call just made has
        // written the box into it. Releasing the buffer returns the number of bytes left unused:
        // for a box of 100 bytes that is 65436, and the first 100 are kept.
        if (found) {
            found->assign(buffer.begin(),
                          buffer.end() -
                              static_cast<std::ptrdiff_t>(JxlDecoderReleaseBoxBuffer(dec.get())));
            return found;
        }
        // Reaching the end of the file and failing to read it both land here, so an empty result
        // means that no such box was found, not that the file is valid.
        if (status != JXL_DEC_BOX) return std::nullopt;
        JxlBoxType name;
        // JXL_TRUE asks for the type of the content inside, so a brotli-compressed Exif box is
        // reported as "Exif" and not under the name of its wrapper.
        JxlDecoderGetBoxType(dec.get(), name, JXL_TRUE);
        // The type is four characters without a terminating NUL, hence the explicit length.
        if (std::string(name, 4) == type) {
            found.emplace();
            JxlDecoderSetBoxBuffer(dec.get(), buffer.data(), buffer.size());
        }
    }
}

// Orientation is left as the file states it, so width, height and samples are those stored. Pass
// rgba = false to see the file's own channel count and profile handling. A failed decode is
// recorded as a test failure and gives an empty Image, so the calling test goes on running.
jxl::Image decoded(ByteView jxl_bytes, bool rgba = true) {
    auto image =
        jxl::decode(jxl_bytes, {.all_frames = true, .keep_orientation = true, .force_rgba = rgba});
    EXPECT_TRUE(image) << image.error();
    return image ? std::move(*image) : jxl::Image{};
}

// The samples a PNG holds as RGBA, at its own depth (native 16-bit words).
Bytes png_samples(ByteView png, std::uint32_t& bits) {
    // The depth goes out through bits, because the returned bytes alone don't tell 8-bit samples
    // from 16-bit ones. Wide samples are copied as they lie in memory, two bytes each, which is
    // the layout the decoded JPEG XL samples are compared in.
    auto parsed = pngopt::parse_png(png);
    auto raster = pngopt::decode_raster(parsed.value());
    bits = raster->wide ? 16 : 8;
    if (!raster->wide) return raster->px8;
    Bytes out(raster->px16.size() * 2);
    std::memcpy(out.data(), raster->px16.data(), out.size());
    return out;
}

// For tests whose outcome must not depend on the policy, such as JPEG reconstruction and the
// colour profile of a PNG.
const MetadataPolicy all_policies[] = {MetadataPolicy::StripAll, MetadataPolicy::KeepColor,
                                       MetadataPolicy::KeepCopyright, MetadataPolicy::KeepAll};

// ---- JPEG sources ----

TEST(JxlJpeg, RecompressedJpegGivesBackEveryByteWhateverThePolicy) {
    // Covers a stored file, one with metadata segments, and three chroma layouts, since
    // reconstruction has to restore the headers and the coefficients alike.
    const struct {
        std::string name;
        Bytes jpeg;
    } sources[] = {
        {"gradient-420", fixture("gradient-420.jpg")}, {"exif-icc-comment", photo_with_metadata()},
        {"photo-420", photo_jpeg(TJSAMP_420)},         {"photo-444", photo_jpeg(TJSAMP_444)},
        {"photo-grey", photo_jpeg(TJSAMP_GRAY)},
    };
    for (const auto& [name, jpeg] : sources) {
        ASSERT_FALSE(jpeg.empty()) << name;
        for (const MetadataPolicy policy : all_policies) {
            auto converted = to_jxl(jpeg, ImageKind::Jpeg, std::nullopt, policy);
            ASSERT_TRUE(converted && *converted) << name << ": " << (*converted).error();
            EXPECT_EQ((*converted)->method, "jxl:jpeg-recompressed") << name;
            const Bytes& jxl_bytes = (*converted)->bytes;
            // The file is turned back twice, once by the codec directly and once by the pipeline
            // function that also labels its result, so a fault in either shows up by itself.
            EXPECT_EQ(jxl::reconstruct_jpeg(jxl_bytes).value(), jpeg) << name;
            auto back = jxl_to_original_jpeg(jxl_bytes);
            ASSERT_TRUE(back && *back) << name;
            EXPECT_EQ((*back)->method, "jpeg:reconstructed");
            EXPECT_EQ((*back)->bytes, jpeg) << name;
        }
    }
    // Recompression pays on a real picture.
    const Bytes photo = photo_jpeg();
    EXPECT_LT((*to_jxl(photo, ImageKind::Jpeg))->bytes.size(), photo.size());
}

// The reconstruction carries the JPEG's EXIF (orientation included) under
// every policy: nothing of the source is lost, so none is dropped.
TEST(JxlJpeg, ExifTravelsWithTheReconstruction) {
    const Bytes jpeg = photo_with_metadata();
    const auto exif = read_jpeg_exif(jpeg);
    ASSERT_TRUE(exif);
    // StripAll is the strictest test here: if the EXIF survives this policy, it is there because
    // the reconstruction needs it.
    auto converted = to_jxl(jpeg, ImageKind::Jpeg, std::nullopt, MetadataPolicy::StripAll);
    ASSERT_TRUE(converted && *converted);
    const auto stored = box((*converted)->bytes, "Exif");
    ASSERT_TRUE(stored);
    // The box holds a 4-byte offset, then the TIFF block after "Exif\0\0".
    EXPECT_EQ(Bytes(stored->begin() + 4, stored->end()), Bytes(exif->begin() + 6, exif->end()));
}

// Arithmetic coding, and a colour profile too short to be one.
TEST(JxlJpeg, JpegTheRecompressorCannotTakeFailsUnlessLossyWasAsked) {
    for (const std::string name : {"arithmetic-coded.jpg", "oriented-6-exif-icc.jpg"}) {
        const Bytes jpeg = fixture(name);
        auto lossless = to_jxl(jpeg, ImageKind::Jpeg);
        // The optional must be filled and hold an error: the refusal has to reach the user as a
        // failure with a reason, not as a missing result.
        ASSERT_TRUE(lossless);
        ASSERT_FALSE(*lossless) << name;
        EXPECT_EQ(lossless->error().kind, ErrorKind::Encode);
        EXPECT_NE(lossless->error().detail.find("cannot be recompressed losslessly"),
                  std::string::npos)
            << lossless->error().detail;
        // The message must also name the option that gets the user past the refusal, which the
        // second half of this loop then tries through the quality argument.
        EXPECT_NE(lossless->error().detail.find("--convert-quality"), std::string::npos);

        auto lossy = to_jxl(jpeg, ImageKind::Jpeg, 80);
        ASSERT_TRUE(lossy && *lossy) << name << ": " << lossy->error();
        EXPECT_EQ((*lossy)->method, "jxl:quality 80");
        // The expected size comes from the JPEG handler's decoded pixels, since the lossy route
        // also starts from pixels.
        auto source = handler_for(ImageKind::Jpeg)->decode(jpeg, default_limits);
        ASSERT_TRUE(source);
        const jxl::Image image = decoded((*lossy)->bytes);
        EXPECT_EQ(image.width, source->width) << name;
        EXPECT_EQ(image.height, source->height) << name;
        // A file made from pixels has no data to rebuild the JPEG from and must not claim that it
        // does.
        EXPECT_FALSE(jxl::read_info((*lossy)->bytes)->jpeg_reconstruction);
    }
}

// A lossy conversion of a JPEG works from its pixels turned upright.
TEST(JxlJpeg, LossyConversionIsTurnedUpright) {
    // 96x64 stored, orientation 6: 64x96 as shown.
    auto lossy = to_jxl(photo_with_metadata(), ImageKind::Jpeg, 90);
    ASSERT_TRUE(lossy && *lossy);
    const jxl::Image image = decoded((*lossy)->bytes);
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 96u);
    // The turn is already in the pixels, so the stored orientation has to be 1; a leftover 6 would
    // make viewers turn the picture a second time.
    EXPECT_EQ(image.orientation, 1u);
}

// ---- pixel sources ----

TEST(JxlPixels, LosslessResultKeepsEverySampleAtItsDepth) {
    using testpng::Recipe;
    // Gives full 16-bit noise. Cases with fewer bits cut it down themselves: & 0xFF for 8 bits, &
    // 1 for one bit, and % 5 for the palette, which has 15 bytes and so five entries.
    const auto noise = [](std::uint32_t x, std::uint32_t y, unsigned c) {
        return static_cast<std::uint16_t>(testpng::mix(x, y, c));
    };
    const struct {
        std::string name;
        Recipe recipe;
    } cases[] = {
        {"rgba8",
         {.colour_type = 6,
          .depth = 8,
          .sample = [&](auto x, auto y,
                        unsigned c) { return static_cast<std::uint16_t>(noise(x, y, c) & 0xFF); }}},
        // Alpha whose low byte matters: stored at 8 bits it would change.
        {"rgba16", {.colour_type = 6, .depth = 16, .sample = noise}},
        {"grey_alpha16", {.colour_type = 4, .depth = 16, .sample = noise}},
        {"rgb16_opaque", {.colour_type = 2, .depth = 16, .sample = noise}},
        {"grey1",
         {.colour_type = 0,
          .depth = 1,
          .sample = [&](auto x, auto y,
                        unsigned c) { return static_cast<std::uint16_t>(noise(x, y, c) & 1); }}},
        {"palette4_trns",
         {.colour_type = 3,
          .depth = 4,
          .palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 90, 90, 90},
          .trns = {0, 128},
          .sample = [&](auto x, auto y,
                        unsigned c) { return static_cast<std::uint16_t>(noise(x, y, c) % 5); }}},
        {"rgba8_interlaced",
         {.colour_type = 6,
          .depth = 8,
          .interlaced = true,
          .sample =
              [&](auto x, auto y, unsigned c) {
                  // Alpha is 255 throughout, so this case covers a file that declares an alpha
                  // channel but is fully opaque, along with interlacing.
                  return static_cast<std::uint16_t>(c == 3 ? 255 : noise(x, y, c) & 0xFF);
              }}},
    };
    for (const auto& [name, recipe] : cases) {
        const Bytes png = testpng::write(recipe);
        auto converted = to_jxl(png, ImageKind::Png);
        ASSERT_TRUE(converted && *converted) << name << ": " << (*converted).error();
        EXPECT_EQ((*converted)->method, "jxl:lossless") << name;
        // png_samples fills this in as 8 or 16, and it must run before the checks that use it. The
        // one-bit grey and four-bit palette cases are thus compared as 8-bit RGBA.
        std::uint32_t bits = 0;
        const Bytes expected = png_samples(png, bits);
        EXPECT_EQ(jxl::read_info((*converted)->bytes)->bits, bits) << name;
        const jxl::Image image = decoded((*converted)->bytes);
        ASSERT_EQ(image.frames.size(), 1u) << name;
        EXPECT_EQ(image.bits, bits) << name;
        EXPECT_TRUE(image.frames[0].samples == expected) << name;
    }
}

// Sources read through the registry (BMP, TIFF, WebP, ICO, still GIF) keep
// their RGBA exactly, transparent pixels' colour included.
TEST(JxlPixels, RegistrySourcesKeepTheirRgba) {
    // Noise fills all four channels, 7 * 5 * 4 = 140 bytes, so alpha varies from pixel to pixel
    // too.
    RgbaImage picture{7, 5, Bytes(7 * 5 * 4)};
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = static_cast<std::uint8_t>(testpng::mix(i, 3, 1));
    for (const ImageKind kind :
         {ImageKind::Bmp, ImageKind::Tiff, ImageKind::WebP, ImageKind::Ico}) {
        const FormatHandler* handler = handler_for(kind);
        auto file = handler->encode(picture, std::nullopt, default_limits);
        ASSERT_TRUE(file) << kind_name(kind) << ": " << file.error();
        // The reference is what the handler reads back from its own file, not the picture above,
        // so a change made by that format's encoder is not blamed on the JPEG XL step.
        auto source = handler->decode(*file, default_limits);
        ASSERT_TRUE(source);
        auto converted = to_jxl(*file, kind);
        ASSERT_TRUE(converted && *converted) << kind_name(kind);
        EXPECT_EQ((*converted)->method, "jxl:lossless");
        EXPECT_TRUE(decoded((*converted)->bytes).frames.at(0).samples == source->pixels)
            << kind_name(kind);
    }
}

// A valid ICC profile: the sRGB description libjxl writes out for a file
// that has no profile of its own.
Bytes srgb_icc() {
    jxl::Image image;
    image.width = image.height = 2;
    image.channels = 3;
    // Twelve samples are 2 * 2 pixels of three channels, all mid-grey, in a single frame with
    // duration 0.
    image.frames.push_back({Bytes(12, 128), 0});
    return jxl::decode(jxl::encode(image, {}).value(), {}).value().icc;
}

TEST(JxlPixels, ColourProfileOfAPngIsKept) {
    const Bytes icc = srgb_icc();
    // An ICC header alone takes 128 bytes, so a longer result shows that there is a real profile
    // to embed.
    ASSERT_GT(icc.size(), 128u);
    // An iCCP chunk holds the profile's name, a NUL, a compression method of 0, and then the zlib
    // stream added below.
    Bytes iccp = {'c', 'a', 'm', 0, 0};
    const Bytes z = testpng::zlib(icc);
    iccp.insert(iccp.end(), z.begin(), z.end());
    for (const MetadataPolicy policy : all_policies) {
        const Bytes png = testpng::write({.colour_type = 2,
                                          .before = {testpng::chunk("iCCP", iccp)},
                                          .sample = [](auto x, auto y, unsigned) {
                                              // Grey pixels: the profile keeps them RGB.
                                              return static_cast<std::uint16_t>(x * 9 + y);
                                          }});
        auto converted = to_jxl(png, ImageKind::Png, std::nullopt, policy);
        ASSERT_TRUE(converted && *converted) << (*converted).error();
        // Forcing RGBA would hide the channel count. Three channels show that the grey pixels were
        // not reduced to one, which would no longer fit an RGB profile.
        const jxl::Image image = decoded((*converted)->bytes, false);
        EXPECT_EQ(image.icc, icc);
        EXPECT_EQ(image.channels, 3u);
    }
}

// A profile libjxl cannot read is dropped, as the PNG writer drops one that
// does not fit; the samples are kept.
TEST(JxlPixels, UnreadableColourProfileIsDropped) {
    // Longer than the 128-byte ICC header, so it is the content and not merely the length that
    // makes it unreadable.
    Bytes garbage(300);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(testpng::mix(i, 1, 2));
    Bytes iccp = {'b', 'a', 'd', 0, 0};
    const Bytes z = testpng::zlib(garbage);
    iccp.insert(iccp.end(), z.begin(), z.end());
    const Bytes png = testpng::write({.colour_type = 2,
                                      .before = {testpng::chunk("iCCP", iccp)},
                                      .sample = [](auto x, auto y, unsigned c) {
                                          return static_cast<std::uint16_t>(x * 9 + y * c);
                                      }});
    auto converted = to_jxl(png, ImageKind::Png);
    ASSERT_TRUE(converted && *converted) << (*converted).error();
    EXPECT_EQ((*converted)->method, "jxl:lossless");
    std::uint32_t bits = 0;
    EXPECT_TRUE(decoded((*converted)->bytes).frames.at(0).samples == png_samples(png, bits));
    // The decoder describes the colours even when a file has no profile of its own, so the check
    // is that the result differs from the garbage, not that it is empty.
    EXPECT_NE(decoded((*converted)->bytes, false).icc, garbage);
}

TEST(JxlPixels, PngExifFollowsThePolicy) {
    const Bytes exif = build_minimal_exif({{0x0131, Bytes{'e', 'd', 'i', 't'}},
                                           {0x013B, Bytes{'A', 'n', 'n'}},
                                           {0x8298, Bytes{'(', 'c', ')', ' ', 'A', 'n', 'n'}}});
    // A PNG eXIf chunk holds the bare TIFF block, so the six bytes "Exif\0\0" that a JPEG puts in
    // front are left out.
    const Bytes tiff(exif.begin() + 6, exif.end());
    const Bytes png =
        testpng::write({.colour_type = 2,
                        .after = {testpng::chunk("eXIf", tiff)},
                        .sample = [](auto x, auto y, unsigned c) {
                            return static_cast<std::uint16_t>(testpng::mix(x, y, c) & 0xFF);
                        }});
    const auto stored = [&](MetadataPolicy policy) {
        auto converted = to_jxl(png, ImageKind::Png, std::nullopt, policy);
        EXPECT_TRUE(converted && *converted);
        return box((*converted)->bytes, "Exif");
    };
    EXPECT_FALSE(stored(MetadataPolicy::StripAll));
    EXPECT_FALSE(stored(MetadataPolicy::KeepColor));
    const auto all = stored(MetadataPolicy::KeepAll);
    ASSERT_TRUE(all);
    EXPECT_EQ(Bytes(all->begin() + 4, all->end()), tiff);
    const auto copyright = stored(MetadataPolicy::KeepCopyright);
    ASSERT_TRUE(copyright);
    const ByteView block = ByteView(*copyright).subspan(4);
    EXPECT_EQ(read_exif_ascii(block, ByteOrder::Big, 0x013B), (Bytes{'A', 'n', 'n'}));
    EXPECT_TRUE(read_exif_ascii(block, ByteOrder::Big, 0x8298));
    EXPECT_FALSE(read_exif_ascii(block, ByteOrder::Big, 0x0131));
}

TEST(JxlPixels, QualityGivesALossyFileWithItsLabel) {
    const Bytes png = testpng::write(
        {.width = 64, .height = 48, .colour_type = 2, .sample = [](auto x, auto y, unsigned c) {
             return static_cast<std::uint16_t>((x * 4 + y * c) & 0xFF);
         }});
    auto lossy = to_jxl(png, ImageKind::Png, 60);
    ASSERT_TRUE(lossy && *lossy);
    EXPECT_EQ((*lossy)->method, "jxl:quality 60");
    // Lossless coding in libjxl needs the original profile, so a false flag shows that the quality
    // really selected lossy coding.
    EXPECT_FALSE(jxl::read_info((*lossy)->bytes)->original_profile);
    // The documented scale.
    EXPECT_EQ(jxl::distance_for_quality(100), 0.0f);
    // From quality 90 to 30 the distance grows by 0.09 a point: 1.0 + 60 * 0.09 = 6.4. Below 30
    // the test pins down only the direction and the ceiling of 25, the largest distance libjxl
    // takes.
    EXPECT_NEAR(jxl::distance_for_quality(90), 1.0f, 1e-5);
    EXPECT_NEAR(jxl::distance_for_quality(30), 6.4f, 1e-5);
    EXPECT_GT(jxl::distance_for_quality(10), jxl::distance_for_quality(29));
    EXPECT_LE(jxl::distance_for_quality(1), 25.0f);
}

// ---- animations ----

TEST(JxlAnimation, GifFramesAndDelaysAreKept) {
    const Bytes table = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    // The first image fills the 6x5 screen, while the later ones cover just 3x2 and 2x2 pixels of
    // it. Their full frames therefore depend on how the earlier ones were cleared or left, and the
    // JPEG XL file must hold the composed result.
    const Bytes gif = GifBuilder()
                          .header(6, 5, table)
                          .loop(3)
                          .control(2, 10)
                          .image(0, 0, 6, 5, Bytes(30, 1), 2)
                          .control(3, 0, 0)
                          .image(1, 1, 3, 2, {2, 0, 3, 3, 0, 2}, 2)
                          .control(1, 0)
                          .image(2, 2, 2, 2, {3, 1, 1, 3}, 2)
                          .trailer()
                          .bytes();
    auto converted = to_jxl(gif, ImageKind::Gif);
    ASSERT_TRUE(converted && *converted) << (*converted).error();
    EXPECT_EQ((*converted)->method, "jxl:lossless");
    const jxl::Image image = decoded((*converted)->bytes);
    EXPECT_TRUE(image.animated);
    EXPECT_EQ(image.loops, 3u);
    // GIF counts delays in hundredths of a second, so 100 ticks a second carry them over without
    // rounding.
    EXPECT_EQ(image.ticks_per_second, 100u);

    const auto source = gif::decode_gif(gif).value();
    const auto shown = testing::shown_frames(source);
    ASSERT_EQ(image.frames.size(), shown.size());
    Bytes all_shown;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_TRUE(image.frames[i].samples == shown[i].rgba) << "frame " << i;
        // No delay is what browsers show: a tenth of a second.
        EXPECT_EQ(image.frames[i].duration, shown[i].delay == 0 ? 10 : shown[i].delay)
            << "frame " << i;
        all_shown.insert(all_shown.end(), shown[i].rgba.begin(), shown[i].rgba.end());
    }
    // Runs only when magick_frames returns something. It compares all the composed frames, joined
    // in order, and so checks the reference that the loop above relied on.
    if (const auto magick = testing::magick_frames(gif)) {
        EXPECT_TRUE(*magick == all_shown);
    }
}

// ---- JPEG XL files in compress mode ----

TEST(JxlCompress, RecompressedAndLosslessFilesAreRewrittenOnlyWhenTheCheckHolds) {
    const Bytes jpeg = photo_jpeg();
    // The size checks below need starting files that Effort::Normal can still shrink, so this one
    // and quick_lossless are written directly through the codec with a setting of 1.
    const Bytes quick_jpeg = jxl::recompress_jpeg(jpeg, 1).value();
    const Bytes png = testpng::write(
        {.width = 48, .height = 40, .colour_type = 6, .sample = [](auto x, auto y, unsigned c) {
             return static_cast<std::uint16_t>((x * y + c * 40) & 0xFF);
         }});
    const Bytes first = (*to_jxl(png, ImageKind::Png))->bytes;
    auto image = jxl::decode(first, {.all_frames = true, .keep_orientation = true});
    ASSERT_TRUE(image);
    const Bytes quick_lossless = jxl::encode(*image, {1, 0}).value();

    auto again = compress_jxl(quick_jpeg, Effort::Normal);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].method, "jxl:jpeg-recompressed");
    EXPECT_LT((*again)[0].bytes.size(), quick_jpeg.size());
    // Compared with the first JPEG, not just with what the quick file gives back, so neither of
    // the two recompressions may have lost a byte.
    EXPECT_EQ(jxl::reconstruct_jpeg((*again)[0].bytes).value(), jpeg);

    auto lossless = compress_jxl(quick_lossless, Effort::Normal);
    ASSERT_TRUE(lossless) << lossless.error();
    ASSERT_EQ(lossless->size(), 1u);
    EXPECT_EQ((*lossless)[0].method, "jxl:lossless");
    EXPECT_LT((*lossless)[0].bytes.size(), quick_lossless.size());
    // Decoded without forcing RGBA, as image was, so both sides have the same channel layout.
    EXPECT_TRUE(decoded((*lossless)[0].bytes, false).frames[0].samples == image->frames[0].samples);

    const Bytes lossy = (*to_jxl(png, ImageKind::Png, 70))->bytes;
    auto kept = compress_jxl(lossy, Effort::Normal);
    // Leaving a lossy file alone counts as success: the result is present but has no candidates,
    // and kept says why.
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
    EXPECT_EQ(kept->kept, KeptReason::JxlNotRecompressed);
}

// ---- damaged and oversized files ----

TEST(JxlDamaged, TruncatedFilesFailWithAMessage) {
    const Bytes recompressed = (*to_jxl(photo_jpeg(), ImageKind::Jpeg))->bytes;
    const Bytes png = testpng::write(
        {.width = 40, .height = 30, .colour_type = 2, .sample = [](auto x, auto y, unsigned c) {
             return static_cast<std::uint16_t>(testpng::mix(x, y, c) & 0xFF);
         }});
    const Bytes lossless = (*to_jxl(png, ImageKind::Png))->bytes;
    for (const Bytes* whole : {&recompressed, &lossless}) {
        // The cuts run from a bare 3 bytes to a file that lacks just its last byte, which is the
        // hardest damage to notice.
        for (const std::size_t keep :
             {std::size_t{3}, std::size_t{20}, whole->size() / 2, whole->size() - 1}) {
            const Bytes cut(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(keep));
            const std::string where = std::to_string(keep) + " of " + std::to_string(whole->size());
            auto compressed = compress_jxl(cut, Effort::Normal);
            if (compressed) {
                // Only a file whose header survived may be left as it is; none is rewritten.
                EXPECT_TRUE(compressed->empty()) << where;
            } else {
                EXPECT_NE(compressed.error().find("damaged JPEG XL"), std::string::npos) << where;
            }
            auto rgba = decode_jxl_rgba(cut);
            // Decoding to pixels has no lenient case: even with one byte missing it must fail, and
            // must not hand back a partial picture.
            ASSERT_FALSE(rgba) << where;
            EXPECT_EQ(rgba.error().kind, ErrorKind::Decode);
            // An empty optional is accepted here, since a cut file may no longer show that it came
            // from a JPEG. If there is a result, it has to be an error.
            if (auto jpeg = jxl_to_original_jpeg(cut)) {
                EXPECT_FALSE(*jpeg) << where;
            }
        }
    }
}

TEST(JxlDamaged, ProcessingReportsTheFileAsDamaged) {
    const Bytes recompressed = (*to_jxl(photo_jpeg(), ImageKind::Jpeg))->bytes;
    test::TempDir dir;
    test::write_file(dir / "cut.jxl", ByteView(recompressed).first(recompressed.size() / 2));
    const FileOutcome compressed = process_file(dir / "cut.jxl", CompressSettings{});
    EXPECT_EQ(compressed.status, OutcomeStatus::Failed);
    EXPECT_NE(compressed.error_message().find("damaged JPEG XL"), std::string::npos)
        << compressed.error_message();
    CompressSettings to_jpeg;
    to_jpeg.operation = ConvertTo{ImageKind::Jpeg};
    const FileOutcome converted = process_file(dir / "cut.jxl", to_jpeg);
    EXPECT_EQ(converted.status, OutcomeStatus::Failed);
    // A failed conversion must leave no output file next to the source.
    EXPECT_FALSE(fs::exists(dir / "cut.jpg"));
}

TEST(JxlLimits, DecodersKeepWithinTheLimits) {
    const Bytes png = testpng::write(
        {.width = 64, .height = 64, .colour_type = 2, .sample = [](auto x, auto y, unsigned c) {
             return static_cast<std::uint16_t>((x + y + c) & 0xFF);
         }});
    const Bytes lossless = (*to_jxl(png, ImageKind::Png))->bytes;
    const Bytes recompressed = (*to_jxl(photo_jpeg(), ImageKind::Jpeg))->bytes;
    Limits small;
    // One byte less than the picture needs as RGBA: 64 * 64 * 4 = 16384, so the limit is 16383.
    // The RGB samples alone, 12288 bytes, would fit, so a count of three bytes a pixel would let
    // the file through.
    small.decoded_bytes = 64 * 64 * 4 - 1;
    EXPECT_FALSE(jxl::decode(lossless, {}, small));
    EXPECT_FALSE(decode_jxl_rgba(lossless, small));
    // The same edge for the 96x64 photo, 24576 - 1. Rebuilding a JPEG yields a small file, yet it
    // is held to the size of the decoded picture.
    small.decoded_bytes = 96 * 64 * 4 - 1;
    EXPECT_FALSE(jxl::reconstruct_jpeg(recompressed, small));

    // The estimate grows with the declared image, before anything is decoded.
    const auto declared = declared_image(lossless, ImageKind::Jxl);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->width, 64u);
    EXPECT_EQ(declared->height, 64u);
    // The floor is 96 bytes for each declared pixel, 393216 in all, well above the 16384 bytes of
    // the RGBA picture, because decoding and encoding again need working memory of their own.
    EXPECT_GE(estimate_working_bytes(lossless, ImageKind::Jxl, CompressSettings{}),
              64u * 64u * 96u);
}

} // namespace
} // namespace crunchwell
