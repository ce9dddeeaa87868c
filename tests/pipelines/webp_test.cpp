/*
 * Checks that webp_kind classifies a container by its chunk codes and that compress_webp offers
 * the right candidates for each kind of input. Most tests build pixels, turn them into an input
 * file with encode, pass that to compress_webp and decode the candidates with libwebp itself, so
 * the result is judged by pixels and not by the pipeline's own word. Hand-made containers cover
 * headers no encoder would write. A result can hold no candidates and still be a success, while
 * input that cannot be decoded is an error, and the tests keep the two apart.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "codecs/webp.h"
#include "pipelines/webp.h"
#include "support/temp_dir.h"
#include "support/webp_builder.h"

namespace crunchwell {
namespace {

// Gradient with a transparent band whose colour values must survive.
WebpPixels sample_rgba(std::uint32_t w = 24, std::uint32_t h = 16) {
    // The true flag goes with four bytes per pixel here; an opaque image uses false and three.
    // Widening w before multiplying keeps the size out of 32-bit arithmetic.
    WebpPixels image{w, h, true, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
            // At the default 24 by 16 the ramps stop at 230 and 225, so they do not wrap; larger
            // sizes wrap modulo 256.
            p[0] = static_cast<std::uint8_t>(x * 10);
            p[1] = static_cast<std::uint8_t>(y * 15);
            p[2] = static_cast<std::uint8_t>((x * y) & 0xFF);
            // Rows 0 to 3 get alpha 0 but keep their gradient colours. Below them alpha runs from
            // 255 down to 232 at the default width, so partly transparent pixels are covered too.
            p[3] = y < 4 ? 0 : static_cast<std::uint8_t>(255 - x);
        }
    return image;
}

// Makes the input files. With exact set, colours under alpha 0 are kept, which the pixel
// comparisons rely on. A failed encode is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value, and the caller then gets empty bytes.
Bytes encode(const WebpPixels& image, bool lossless) {
    WebpEncodeSettings settings;
    settings.lossless = lossless;
    // In lossless mode libwebp reads quality as effort, so 20 affects the file size and not the
    // pixels.
    settings.quality = lossless ? 20.0f : 60.0f;
    settings.method = 0;
    settings.exact = true;
    auto out = webp_encode(image, settings);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(Bytes{});
}

// Returns four bytes per pixel even for an opaque file, whose alpha then reads 255. On failure the
// result is empty and width and height are left untouched.
Bytes decode_rgba(const Bytes& webp, int* width = nullptr, int* height = nullptr) {
    int w = 0, h = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
    if (!pixels) return {};
    // The buffer belongs to libwebp and must go back through WebPFree, so the pixels are copied
    // out first.
    Bytes out(pixels, pixels + std::size_t(w) * h * 4);
    WebPFree(pixels);
    if (width) *width = w;
    if (height) *height = h;
    return out;
}

// RIFF/WEBP container around the given chunks (fourcc, payload).
Bytes container(std::initializer_list<std::pair<std::string, Bytes>> chunks) {
    // The form type is part of the body because the RIFF size counts it. One VP8L chunk of 5 bytes
    // gives 4 + 8 + 5 + 1 = 18 as the size and a file of 26 bytes.
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const auto& [code, payload] : chunks) {
        body.insert(body.end(), code.begin(), code.end());
        const auto n = static_cast<std::uint32_t>(payload.size());
        // RIFF sizes are little-endian: 5 is written as 05 00 00 00.
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        body.insert(body.end(), payload.begin(), payload.end());
        // The size field holds the unpadded length, so a reader has to add the pad byte itself to
        // find the next chunk.
        if (n % 2) body.push_back(0);
    }
    Bytes out = {'R', 'I', 'F', 'F'};
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Sets the WebP quality and leaves the other options at their defaults. Values above 100 pass
// through unchanged, which the candidate test uses.
LossyOptions lossy_at(std::uint8_t quality) {
    LossyOptions options;
    options.webp_quality = quality;
    return options;
}

// The payloads are zeros, so the kind has to come from the chunk codes and sizes alone.
TEST(WebpKind, ChunkWalk) {
    const Bytes three(3, 0);
    struct Case {
        const char* name;
        Bytes data;
        WebpKind kind;
    };
    // The RIFF size was fixed at 16 before the extra header is appended, so the oversized chunk
    // also lies past the declared end. The VP8L chunk found earlier must still decide the kind.
    Bytes huge_size = container({{"VP8L", Bytes(4, 0)}});
    // A chunk claiming 4 GiB ends the walk without reading past the data.
    huge_size.insert(huge_size.end(), {'X', 'Y', 'Z', 'W', 0xFF, 0xFF, 0xFF, 0xFF});
    // An animation chunk outranks an image chunk that came before it, so a walk cannot stop at
    // VP8L. A container with no image chunk counts as lossy, and the 11-byte input is one byte
    // short of a full header.
    const Case cases[] = {
        {"lossless", container({{"VP8L", Bytes(5, 0)}}), WebpKind::Lossless},
        {"lossy", container({{"VP8 ", Bytes(4, 0)}}), WebpKind::Lossy},
        {"extended lossless", container({{"VP8X", Bytes(10, 0)}, {"VP8L", Bytes(4, 0)}}),
         WebpKind::Lossless},
        {"no image chunk", container({{"VP8X", Bytes(10, 0)}}), WebpKind::Lossy},
        {"animation after the image", container({{"VP8L", Bytes(4, 0)}, {"ANIM", Bytes(6, 0)}}),
         WebpKind::Animated},
        {"frame only", container({{"VP8X", Bytes(10, 0)}, {"ANMF", Bytes(16, 0)}}),
         WebpKind::Animated},
        // Without skipping the pad byte the walk would miss the VP8L chunk.
        {"odd chunk padded", container({{"ICCP", three}, {"VP8L", Bytes(4, 0)}}),
         WebpKind::Lossless},
        {"huge chunk size", huge_size, WebpKind::Lossless},
        {"short", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B'}, WebpKind::NotWebp},
        {"not riff", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, WebpKind::NotWebp},
        {"riff of another kind", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
         WebpKind::NotWebp},
    };
    for (const auto& c : cases) EXPECT_EQ(webp_kind(c.data), c.kind) << c.name;
}

TEST(WebpPipeline, LosslessKeepsEveryPixelIncludingHiddenColours) {
    const WebpPixels source = sample_rgba();
    const Bytes input = encode(source, true);
    // Without this check a loss in the fixture would look like a loss in compress_webp.
    ASSERT_EQ(decode_rgba(input), source.pixels) << "fixture must itself be exact";

    auto result = compress_webp(input, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    // With no lossy options a lossless input gives just the lossless candidate.
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].method, "libwebp:lossless");
    int w = 0, h = 0;
    EXPECT_EQ(decode_rgba((*result)[0].bytes, &w, &h), source.pixels);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(webp_kind((*result)[0].bytes), WebpKind::Lossless);
}

TEST(WebpPipeline, AlphaSurvivesAWrongNoAlphaHint) {
    const WebpPixels source = sample_rgba();
    Bytes input = encode(source, true);
    // The edit below needs VP8L as the first chunk. The RIFF header takes 12 bytes and the chunk
    // header 8, so the signature is byte 20 and the 32 header bits fill bytes 21 to 24. Bit 28 is
    // therefore bit 4 of byte 24, mask 0x10.
    ASSERT_EQ(std::string(input.begin() + 12, input.begin() + 16), "VP8L");
    // Clear the header's "alpha is used" bit (bit 28 after the 0x2f signature).
    input[24] &= static_cast<std::uint8_t>(~0x10);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(input.data(), input.size(), &features), VP8_STATUS_OK);
    // Confirms that the edit hit the right bit: libwebp now reports no alpha although the pixel
    // data still has it.
    ASSERT_FALSE(features.has_alpha);

    auto result = compress_webp(input, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    // Comparing with the source including alpha fails if the pipeline takes the header's word and
    // encodes the image as opaque.
    EXPECT_EQ(decode_rgba((*result)[0].bytes), source.pixels);
}

TEST(WebpPipeline, OpaqueLosslessStaysExact) {
    // Three bytes per pixel, 189 in all, with odd dimensions.
    WebpPixels rgb{9, 7, false, Bytes(9 * 7 * 3)};
    for (std::size_t i = 0; i < rgb.pixels.size(); ++i)
        rgb.pixels[i] = static_cast<std::uint8_t>(i * 37);
    const Bytes input = encode(rgb, true);
    auto result = compress_webp(input, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    const Bytes rgba = decode_rgba((*result)[0].bytes);
    // The decoder adds an alpha byte, so the 63 pixels take 252 bytes and the loop below steps by
    // 4 on one side and by 3 on the other.
    ASSERT_EQ(rgba.size(), 9u * 7 * 4);
    for (std::size_t i = 0; i < 9 * 7; ++i) {
        ASSERT_EQ(0, std::memcmp(&rgba[i * 4], &rgb.pixels[i * 3], 3)) << "pixel " << i;
        ASSERT_EQ(rgba[i * 4 + 3], 255);
    }
}

TEST(WebpPipeline, CandidatesByInputKindAndOptions) {
    const Bytes lossless = encode(sample_rgba(), true);
    const Bytes lossy = encode(sample_rgba(), false);
    const Bytes animated = test::animated_webp();
    ASSERT_EQ(webp_kind(animated), WebpKind::Animated);

    struct Case {
        const char* name;
        // A reference, so the input buffers have to outlive the table; they are all declared
        // before it.
        const Bytes& data;
        std::optional<LossyOptions> options;
        // Expected labels in order, the lossless candidate ahead of the lossy one.
        std::vector<std::string> labels;
    };
    const Bytes not_webp = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    // An empty label list stands for success with nothing to offer, as for animations and for data
    // that is not WebP. The label shows the quality in use, so 250 must read q100.
    const Case cases[] = {
        {"lossy input without lossy options", lossy, std::nullopt, {}},
        {"lossy input with lossy options", lossy, lossy_at(80), {"libwebp:lossy:q80"}},
        {"lossless input with lossy options",
         lossless,
         lossy_at(80),
         {"libwebp:lossless", "libwebp:lossy:q80"}},
        {"quality 0", lossy, lossy_at(0), {"libwebp:lossy:q0"}},
        {"quality above 100 is used as 100", lossy, lossy_at(250), {"libwebp:lossy:q100"}},
        {"animated", animated, lossy_at(80), {}},
        {"not a container", not_webp, lossy_at(80), {}},
    };
    for (const auto& c : cases) {
        auto result = compress_webp(c.data, c.options);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
        std::vector<std::string> labels;
        for (const auto& candidate : *result) {
            labels.push_back(candidate.method);
            // A label alone proves little, so each candidate must also decode.
            EXPECT_FALSE(decode_rgba(candidate.bytes).empty()) << c.name;
        }
        EXPECT_EQ(labels, c.labels) << c.name;
    }
}

TEST(WebpPipeline, LossyEncodeKeepsAlphaAtFullQuality) {
    const WebpPixels source = sample_rgba();
    // The input is lossy already, so the lossy candidate is the only one expected.
    auto result = compress_webp(encode(source, false), lossy_at(50));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 1u);
    const Bytes decoded = decode_rgba((*result)[0].bytes);
    // Only the alpha bytes are compared, as colours may change. Alpha passes through two lossy
    // encodes here, the fixture's and the pipeline's, and must come out of both intact.
    ASSERT_EQ(decoded.size(), source.pixels.size());
    // alpha_quality 100 keeps the alpha plane lossless even in a lossy file.
    for (std::size_t i = 3; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], source.pixels[i]);
}

TEST(WebpPipeline, MetadataChunksAreNotCarried) {
    const Bytes plain = encode(sample_rgba(), true);
    using MuxPtr = std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)>;
    // The deleter frees the mux even when an ASSERT below leaves the test early.
    MuxPtr mux(WebPMuxNew(), &WebPMuxDelete);
    ASSERT_TRUE(mux);
    // A view of plain, not a copy; the 1 passed to WebPMuxSetImage makes the mux copy the data.
    const WebPData image{plain.data(), plain.size()};
    ASSERT_EQ(WebPMuxSetImage(mux.get(), &image, 1), WEBP_MUX_OK);
    using namespace std::string_literals;
    // The s suffix keeps the two zero bytes. Built from a plain char pointer the string would end
    // after "Exif" and the marker text would be lost.
    const std::string exif = "Exif\0\0MM-private-camera-data"s;
    const std::string icc = "fake-icc-profile";
    const WebPData exif_data{reinterpret_cast<const std::uint8_t*>(exif.data()), exif.size()};
    const WebPData icc_data{reinterpret_cast<const std::uint8_t*>(icc.data()), icc.size()};
    ASSERT_EQ(WebPMuxSetChunk(mux.get(), "EXIF", &exif_data, 1), WEBP_MUX_OK);
    ASSERT_EQ(WebPMuxSetChunk(mux.get(), "ICCP", &icc_data, 1), WEBP_MUX_OK);
    WebPData assembled;
    WebPDataInit(&assembled);
    ASSERT_EQ(WebPMuxAssemble(mux.get(), &assembled), WEBP_MUX_OK);
    // The assembled buffer is libwebp's memory, so it is copied before WebPDataClear releases it.
    const Bytes input(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);

    auto result = compress_webp(input, lossy_at(80));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), 2u);
    for (const auto& candidate : *result) {
        // Built from a byte range, so the search runs past zero bytes. Looking for the payload
        // text as well as the codes catches metadata stored under another chunk name.
        const std::string text(candidate.bytes.begin(), candidate.bytes.end());
        EXPECT_EQ(text.find("EXIF"), std::string::npos) << candidate.method;
        EXPECT_EQ(text.find("ICCP"), std::string::npos) << candidate.method;
        EXPECT_EQ(text.find("private-camera"), std::string::npos) << candidate.method;
    }
}

// The lossless candidate is what the peer recipe makes from the same pixels,
// byte for byte: same library, same settings.
TEST(WebpPipeline, LosslessMatchesThePeerRecipe) {
    // A non-zero status means that at least one of the tools is missing.
    if (std::system("command -v dwebp >/dev/null 2>&1 && command -v cwebp >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dwebp and cwebp (package webp) are not installed";
    const test::TempDir dir;
    for (const bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "with alpha" : "opaque");
        // Rich enough that the encoder's effort settings change its output.
        WebpPixels source = sample_rgba(64, 40);
        std::uint32_t seed = 12345;
        for (std::size_t i = 0; i < source.pixels.size(); ++i) {
            // The unsigned arithmetic wraps by definition, so the noise is the same on each run.
            // The seed advances for each byte, even where it is not used.
            seed = seed * 1664525u + 1013904223u;
            // The column is (i / 4) % 64, so columns 33 to 63 get noise and the rest stay smooth.
            // The shift leaves a value from 0 to 7, which flips just the low three bits, alpha
            // included.
            if ((i / 4) % 64 > 32) source.pixels[i] ^= static_cast<std::uint8_t>(seed >> 29);
        }
        if (!alpha) {
            Bytes rgb;
            for (std::size_t i = 0; i < source.pixels.size(); i += 4)
                rgb.insert(rgb.end(), source.pixels.begin() + i, source.pixels.begin() + i + 3);
            source = WebpPixels{64, 40, false, rgb};
        }
        const Bytes input = encode(source, true);
        test::write_file(dir / "in.webp", input);
        const std::string d = dir.path().string();
        // The tools are chained with &&, so a failed dwebp fails the whole command. The quotes
        // protect a temporary path that contains spaces, and -exact keeps the colours under alpha
        // 0.
        const std::string command = "dwebp -quiet '" + d + "/in.webp' -o '" + d +
                                    "/in.png' && cwebp -quiet -lossless -m 6 -q 100 -exact '" + d +
                                    "/in.png' -o '" + d + "/peer.webp'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Bytes peer = test::read_file(dir / "peer.webp");

        auto result = compress_webp(input, std::nullopt);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->size(), 1u);
        // Comparing inside EXPECT_TRUE keeps a failure down to two sizes instead of printing both
        // files.
        EXPECT_TRUE((*result)[0].bytes == peer)
            << "ours " << (*result)[0].bytes.size() << " bytes, peer " << peer.size();
    }
}

TEST(WebpPipeline, UndecodableInputIsAnError) {
    const Bytes lossless = encode(sample_rgba(), true);
    const Bytes truncated(lossless.begin(), lossless.begin() + lossless.size() / 2);
    // The first half keeps the chunk header, so the file still counts as lossless and the failure
    // has to come from decoding.
    ASSERT_EQ(webp_kind(truncated), WebpKind::Lossless);
    // With lossy options the whole call must fail too, not return a shorter list of candidates.
    for (const auto& options : {std::optional<LossyOptions>{}, std::optional(lossy_at(80))}) {
        auto result = compress_webp(truncated, options);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "could not decode WebP");
    }
    // A header that promises a lossless image and nothing else.
    auto empty = compress_webp(container({{"VP8L", Bytes(5, 0)}}), std::nullopt);
    // Five zero bytes do not begin with the 0x2f signature, so the chunk code promises an image
    // that libwebp cannot read.
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "could not decode WebP");
}

} // namespace
} // namespace crunchwell
