/*
 * Converts images to JPEG XL, gives back a JPEG stored inside one, and recompresses existing JPEG
 * XL files. Except for a JPEG recompressed losslessly, every source is first brought to a
 * jxl::Image by from_rgba, png_pixels or gif_frames, and encode_pixels then trims channels,
 * encodes, and decodes a lossless result again to compare it. A JPEG without a quality keeps its
 * own coding, and the result counts only if the JPEG rebuilt from it equals the input byte for
 * byte. The functions share no state; an image passes from one step to the next by value.
 */
#include "jxl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "codecs/gif.h"
#include "codecs/jxl.h"
#include "crunchwell/handlers.h"
#include "metadata.h"
#include "pngopt/deflate.h"
#include "pngopt/format.h"

namespace crunchwell {

namespace {

using Converted = std::expected<JxlConversion, FileError>;

FileError decode_error(std::string detail) {
    return FileError{ErrorKind::Decode, std::move(detail)};
}
// Adds the common prefix, so callers pass only the detail, which may itself come from libjxl or
// from a failed check.
FileError encode_error(std::string detail) {
    return FileError{ErrorKind::Encode, "JPEG XL encoding failed: " + std::move(detail)};
}

// Takes the pixels by value so that a caller done with them can move them in without a copy. The
// result is one 8-bit RGBA frame, and no profile or EXIF is set on it.
jxl::Image from_rgba(RgbaImage rgba) {
    jxl::Image image;
    image.width = rgba.width;
    image.height = rgba.height;
    image.channels = 4;
    image.bits = 8;
    image.frames.push_back(jxl::Frame{std::move(rgba.pixels), 0});
    return image;
}

// Views the bytes as samples in the machine's own byte order, the order in which png_pixels copies
// 16-bit samples in. The pointer lasts only as long as the buffer is neither freed nor resized.
template <typename Sample> const Sample* samples_of(const Bytes& bytes) {
    return reinterpret_cast<const Sample*>(bytes.data());
}

// Drops channels the pixels do not need: an alpha that is opaque everywhere,
// colour that is grey everywhere (only where no profile says otherwise).
template <typename Sample> void drop_unused_channels(jxl::Image& image, Sample opaque) {
    const std::size_t pixels = std::size_t{image.width} * image.height;
    bool needs_alpha = false;
    bool grey = image.icc.empty();
    // The channel count belongs to the whole image, so all frames are looked at before any is
    // changed: one transparent pixel in one frame keeps alpha in every frame. The inner loop stops
    // early once alpha is needed and colour has been found, since nothing can be dropped then.
    for (const jxl::Frame& frame : image.frames) {
        const Sample* s = samples_of<Sample>(frame.samples);
        for (std::size_t i = 0; i < pixels && (!needs_alpha || grey); ++i, s += 4) {
            needs_alpha = needs_alpha || s[3] != opaque;
            grey = grey && s[0] == s[1] && s[1] == s[2];
        }
    }
    // Opaque grey gives 1 channel, grey with alpha 2, opaque colour 3 and colour with alpha 4. A
    // 10x10 opaque grey image at 8 bits thus shrinks from 400 to 100 bytes.
    const std::uint32_t channels = (grey ? 1 : 3) + (needs_alpha ? 1 : 0);
    if (channels == 4) return;
    for (jxl::Frame& frame : image.frames) {
        Bytes packed(pixels * channels * sizeof(Sample));
        auto* out = reinterpret_cast<Sample*>(packed.data());
        const Sample* s = samples_of<Sample>(frame.samples);
        for (std::size_t i = 0; i < pixels; ++i, s += 4) {
            if (grey) {
                *out++ = s[0];
            } else {
                *out++ = s[0];
                *out++ = s[1];
                *out++ = s[2];
            }
            if (needs_alpha) *out++ = s[3];
        }
        // Replaced only after the copy is complete, because s still points into the old samples
        // until then.
        frame.samples = std::move(packed);
    }
    image.channels = channels;
}

// Picks the sample type from the bit depth, and with it the value that counts as opaque. Other
// channel counts are left alone because the template steps through the samples four at a time.
void drop_unused_channels(jxl::Image& image) {
    if (image.channels != 4) return;
    if (image.bits > 8)
        drop_unused_channels<std::uint16_t>(image, 0xFFFF);
    else
        drop_unused_channels<std::uint8_t>(image, 0xFF);
}

// The encoding, decoded again: a lossless result must hold exactly the
// samples it was made from, frame by frame.
std::optional<std::string> check_lossless(ByteView encoded, const jxl::Image& image,
                                          const Limits& limits) {
    // These are the same options compress_jxl decodes its input with, so both sides of the
    // comparison have their pixels in the same orientation and hold every frame.
    auto back = jxl::decode(encoded, {.all_frames = true, .keep_orientation = true}, limits);
    if (!back) return "the result does not decode: " + back.error();
    // The channel count and bit depth must match too, so image has to be the one handed to the
    // encoder, after any channels were dropped. Equal frame counts also make the indexing below
    // valid.
    if (back->width != image.width || back->height != image.height ||
        back->channels != image.channels || back->bits != image.bits ||
        back->frames.size() != image.frames.size())
        return std::string("the result decodes to another layout");
    for (std::size_t i = 0; i < image.frames.size(); ++i) {
        if (back->frames[i].samples != image.frames[i].samples)
            return fmt::format("frame {} decodes to other pixels", i + 1);
        if (image.animated && back->frames[i].duration != image.frames[i].duration)
            return fmt::format("frame {} decodes with another delay", i + 1);
    }
    // No value means a match; a value is the reason for the mismatch.
    return std::nullopt;
}

// Takes its own copy of the image, since it may drop channels and the profile. Without a quality
// the distance stays 0, which is lossless; with one, libjxl's distance is derived from it.
Converted encode_pixels(jxl::Image image, std::optional<std::uint8_t> quality, Effort effort,
                        const Limits& limits) {
    // Must come before both the encoding and the check, which compares the decoded samples with
    // the reduced ones.
    drop_unused_channels(image);
    jxl::EncodeSettings settings{jxl_effort(effort), 0};
    if (quality) settings.distance = jxl::distance_for_quality(*quality);
    auto encoded = jxl::encode(image, settings);
    if (!encoded && !image.icc.empty() && encoded.error().starts_with(jxl::unusable_profile)) {
        // A profile libjxl cannot read (of another colour family, or damaged)
        // is dropped, as the PNG writer drops one that does not fit.
        image.icc.clear();
        // The channels were chosen while the profile was still there, so a grey image keeps its
        // colour channels in this second attempt. The check below then compares against the image
        // without its profile.
        encoded = jxl::encode(image, settings);
    }
    if (!encoded) return std::unexpected(encode_error(std::move(encoded.error())));
    // Tests the distance and not the quality, so a quality that maps to distance 0 is checked like
    // a lossless request. A lossy result is not compared, as its samples are expected to differ.
    if (settings.distance <= 0) {
        if (auto mismatch = check_lossless(*encoded, image, limits))
            return std::unexpected(encode_error("lossless check failed: " + *mismatch));
    }
    return JxlConversion{std::move(*encoded),
                         quality ? fmt::format("jxl:quality {}", *quality) : "jxl:lossless"};
}

// An ICC profile from a PNG's iCCP chunk: name, NUL, method 0, zlib data.
Bytes png_icc(const pngopt::ParsedPng& png, const Limits& limits) {
    // The first iCCP chunk decides. If it is malformed or does not inflate within
    // limits.png_chunk_bytes, the result is empty and the conversion goes on without a profile.
    for (const pngopt::Chunk& chunk : png.before_data) {
        if (chunk.name() != "iCCP") continue;
        const ByteView data = chunk.data;
        const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
        if (nul == data.end() || nul + 2 > data.end() || *(nul + 1) != 0) return {};
        // The compressed data starts two bytes after the NUL, past the method byte: with a
        // three-letter name the NUL is at 3 and the zlib data at 5.
        auto profile =
            pngopt::inflate_bounded(data.subspan(static_cast<std::size_t>(nul + 2 - data.begin())),
                                    static_cast<std::size_t>(limits.png_chunk_bytes));
        return profile ? std::move(*profile) : Bytes{};
    }
    return {};
}

// The EXIF a PNG's eXIf chunk holds, as far as the policy keeps it: all of
// it under keep-all, the artist and copyright under keep-copyright.
Bytes png_exif_box(const pngopt::ParsedPng& png, MetadataPolicy policy) {
    if (policy != MetadataPolicy::KeepAll && policy != MetadataPolicy::KeepCopyright) return {};
    // PNG allows eXIf on either side of the image data, so both lists are searched, and the first
    // chunk long enough to hold the 8-byte TIFF header is used.
    for (const auto* chunks : {&png.before_data, &png.after_data}) {
        for (const pngopt::Chunk& chunk : *chunks) {
            if (chunk.name() != "eXIf" || chunk.data.size() < 8) continue;
            Bytes tiff;
            if (policy == MetadataPolicy::KeepAll) {
                tiff.assign(chunk.data.begin(), chunk.data.end());
            } else {
                // A TIFF header starts with "II" for little-endian or "MM" for big-endian, so its
                // first byte settles the order.
                const ByteOrder order = chunk.data[0] == 'I' ? ByteOrder::Little : ByteOrder::Big;
                std::vector<ExifEntry> entries;
                for (const std::uint16_t tag : {std::uint16_t{0x013B}, std::uint16_t{0x8298}})
                    if (auto text = read_exif_ascii(chunk.data, order, tag))
                        entries.push_back({tag, std::move(*text)});
                if (entries.empty()) return {};
                const Bytes exif = build_minimal_exif(entries);
                // Past the "Exif\0\0" of a JPEG segment.
                tiff.assign(exif.begin() + 6, exif.end());
            }
            // The Exif box of JPEG XL begins with a four-byte offset to the TIFF header; zero
            // means the header follows at once.
            Bytes box(4, 0);
            box.insert(box.end(), tiff.begin(), tiff.end());
            return box;
        }
    }
    return {};
}

// A PNG read as strictly as every other conversion reads it, keeping its
// 16-bit samples and its colour profile.
std::expected<jxl::Image, FileError> png_pixels(ByteView bytes, MetadataPolicy policy,
                                                const Limits& limits) {
    auto parsed = pngopt::parse_png(bytes);
    if (!parsed)
        return std::unexpected(
            decode_error("could not decode image: damaged PNG: " + parsed.error()));
    if (parsed->animated) return std::unexpected(FileError{ErrorKind::AnimatedConversion, "Png"});
    auto raster = pngopt::decode_raster(*parsed, limits);
    if (!raster)
        return std::unexpected(
            decode_error("could not decode image: damaged PNG: " + raster.error()));
    jxl::Image image;
    image.width = raster->width;
    image.height = raster->height;
    image.channels = 4;
    if (raster->wide) {
        image.bits = 16;
        // px16 holds two bytes per sample, copied in native order as samples_of later reads them.
        Bytes samples(raster->px16.size() * 2);
        std::memcpy(samples.data(), raster->px16.data(), samples.size());
        image.frames.push_back(jxl::Frame{std::move(samples), 0});
    } else {
        image.frames.push_back(jxl::Frame{std::move(raster->px8), 0});
    }
    // The profile is kept under every metadata policy, as it says how the samples are to be read;
    // only the EXIF depends on the policy. It must be set before encode_pixels, where its presence
    // rules out dropping to grey.
    image.icc = png_icc(*parsed, limits);
    image.exif = png_exif_box(*parsed, policy);
    return image;
}

// Hundredths of a second browsers show a GIF frame without a delay for.
constexpr std::uint32_t gif_no_delay = 10;

// An animated GIF as the frames a viewer shows, each on the whole screen,
// with its delays in hundredths of a second.
std::expected<jxl::Image, FileError> gif_frames(const gif::GifImage& gif, const Limits& limits) {
    const std::uint32_t width = gif.screen_width;
    const std::uint32_t height = gif.screen_height;
    const std::uint64_t canvas_bytes = std::uint64_t{width} * height * 4;
    if (width == 0 || height == 0)
        return std::unexpected(decode_error("could not decode image: the GIF screen is empty"));
    // Every frame is stored as a full canvas, however small its own area, so the limit applies to
    // the product: 100 frames on a 500x400 screen take 80,000,000 bytes.
    if (canvas_bytes * gif.frames.size() > limits.decoded_bytes)
        return std::unexpected(decode_error(
            fmt::format("could not decode image: {} frames of {}x{} pixels are too large",
                        gif.frames.size(), width, height)));
    jxl::Image image;
    image.width = width;
    image.height = height;
    image.animated = true;
    image.ticks_per_second = 100;
    image.loops = gif.loop.value_or(1);
    // All zero is transparent black, so areas no frame has painted stay transparent.
    Bytes canvas(static_cast<std::size_t>(canvas_bytes), 0);
    Bytes saved;
    for (const gif::GifFrame& frame : gif.frames) {
        // Saved before this frame paints, since Previous asks for the screen as it was before the
        // frame.
        if (frame.disposal == gif::Disposal::Previous) saved = canvas;
        const Bytes* table = frame.local_colour_table
                                 ? &*frame.local_colour_table
                                 : (gif.global_colour_table ? &*gif.global_colour_table : nullptr);
        const std::size_t entries = table ? table->size() / 3 : 0;
        // Clips the frame to the screen, while rows in frame.pixels keep the full frame width. On
        // a screen 100 wide, a frame at left 90 and width 20 is painted up to column 100, yet each
        // row still advances by 20 pixels.
        const std::uint32_t right = std::min<std::uint32_t>(width, frame.left + frame.width);
        const std::uint32_t bottom = std::min<std::uint32_t>(height, frame.top + frame.height);
        for (std::uint32_t y = frame.top; y < bottom; ++y) {
            for (std::uint32_t x = frame.left; x < right; ++x) {
                const std::uint8_t index =
                    frame.pixels[std::size_t{y - frame.top} * frame.width + (x - frame.left)];
                // A transparent pixel leaves what earlier frames put on the canvas.
                if (frame.transparent_index && index == *frame.transparent_index) continue;
                std::uint8_t* out = canvas.data() + (std::size_t{y} * width + x) * 4;
                // An index past the table shows as black, as in the still decoder.
                if (index < entries)
                    std::memcpy(out, table->data() + std::size_t{index} * 3, 3);
                else
                    std::memset(out, 0, 3);
                out[3] = 255;
            }
        }
        // A frame without a delay cannot be shown on its own in JPEG XL, which
        // would merge it into the next; it gets the tenth of a second browsers
        // show it for.
        image.frames.push_back(jxl::Frame{canvas, frame.delay == 0 ? gif_no_delay : frame.delay});
        // Disposal acts after the canvas was copied into the frame list, so it only affects later
        // frames. Background clears the frame's area to transparent, not to the GIF's background
        // colour. A frame wholly right of the screen has right below frame.left, and the test
        // keeps the unsigned width from wrapping.
        if (frame.disposal == gif::Disposal::Background) {
            for (std::uint32_t y = frame.top; y < bottom; ++y)
                if (right > frame.left)
                    std::memset(canvas.data() + (std::size_t{y} * width + frame.left) * 4, 0,
                                std::size_t{right - frame.left} * 4);
        } else if (frame.disposal == gif::Disposal::Previous) {
            canvas = std::move(saved);
        }
    }
    return image;
}

Converted from_jpeg(ByteView bytes, std::optional<std::uint8_t> quality, Effort effort,
                    const Limits& limits) {
    if (quality) {
        // A lossy result is asked for: made from the pixels, turned upright.
        auto pixels = handler_for(ImageKind::Jpeg)->decode(bytes, limits);
        if (!pixels) return std::unexpected(std::move(pixels.error()));
        return encode_pixels(from_rgba(std::move(*pixels)), quality, effort, limits);
    }
    // Keeps the JPEG's own coding instead of decoding it to pixels. The rebuild below proves the
    // original can be recovered, and any difference fails the conversion.
    auto recompressed = jxl::recompress_jpeg(bytes, jxl_effort(effort));
    if (!recompressed)
        return std::unexpected(
            encode_error("this JPEG cannot be recompressed losslessly (" + recompressed.error() +
                         "); use --convert-quality for a lossy conversion from its pixels"));
    auto rebuilt = jxl::reconstruct_jpeg(*recompressed, limits);
    if (!rebuilt)
        return std::unexpected(
            encode_error("the recompressed file does not give the JPEG back: " + rebuilt.error()));
    if (!std::ranges::equal(*rebuilt, bytes))
        return std::unexpected(
            encode_error("the recompressed file gives back a different JPEG; nothing was written"));
    return JxlConversion{std::move(*recompressed), "jxl:jpeg-recompressed"};
}

} // namespace

// Maps to libjxl's effort scale, where a higher number is slower and usually gives smaller files.
// The last return covers a value outside the enum.
int jxl_effort(Effort effort) {
    switch (effort) {
    case Effort::Normal:
        return 7;
    case Effort::Max:
        return 9;
    case Effort::Fast:
        return 3;
    }
    return 7;
}

// The outer optional is empty when no decoder exists for the source kind; an error inside means
// the conversion was tried and failed.
std::optional<Converted> convert_to_jxl(ByteView bytes, ImageKind source,
                                        std::optional<std::uint8_t> quality,
                                        MetadataPolicy metadata, Effort effort,
                                        const Limits& limits) {
    switch (source) {
    case ImageKind::Jpeg:
        // The policy is not passed on: without a quality the result must give back the whole JPEG,
        // its metadata included.
        return from_jpeg(bytes, quality, effort, limits);
    case ImageKind::Png: {
        auto image = png_pixels(bytes, metadata, limits);
        if (!image) return std::unexpected(std::move(image.error()));
        return encode_pixels(std::move(*image), quality, effort, limits);
    }
    case ImageKind::Gif: {
        // A GIF with one frame, or one whose frames could not be counted, leaves the switch and
        // goes through the registry's decoder, which reports its own error.
        auto multiple = gif::gif_has_multiple_frames(bytes, limits);
        if (multiple && *multiple) {
            auto gif = gif::decode_gif(bytes, limits);
            if (!gif)
                return std::unexpected(
                    decode_error("could not decode image: " + gif.error().message));
            auto image = gif_frames(*gif, limits);
            if (!image) return std::unexpected(std::move(image.error()));
            return encode_pixels(std::move(*image), quality, effort, limits);
        }
        break;
    }
    default:
        break;
    }
    // Any other source: its first image as the registry decodes it.
    const FormatHandler* reader = handler_for(source);
    if (!reader || !reader->decode) return std::nullopt;
    auto pixels = reader->decode(bytes, limits);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    return encode_pixels(from_rgba(std::move(*pixels)), quality, effort, limits);
}

// Empty when the file cannot be read or holds no JPEG to rebuild, so the caller can tell that from
// a rebuild that failed.
std::optional<Converted> jxl_to_original_jpeg(ByteView bytes, const Limits& limits) {
    auto info = jxl::read_info(bytes);
    if (!info || !info->jpeg_reconstruction) return std::nullopt;
    auto jpeg = jxl::reconstruct_jpeg(bytes, limits);
    if (!jpeg)
        return std::unexpected(
            decode_error("could not rebuild the original JPEG: " + jpeg.error()));
    return JxlConversion{std::move(*jpeg), "jpeg:reconstructed"};
}

std::expected<RgbaImage, FileError> decode_jxl_rgba(ByteView bytes, const Limits& limits) {
    auto info = jxl::read_info(bytes);
    if (!info) return std::unexpected(decode_error("could not decode image: " + info.error()));
    if (info->animated) return std::unexpected(FileError{ErrorKind::AnimatedConversion, "Jxl"});
    // RgbaImage holds exactly four 8-bit channels, so both are forced here whatever the file
    // stores. Animations were refused above, which leaves the first frame as the whole picture.
    auto image = jxl::decode(bytes, {.force_8bit = true, .force_rgba = true}, limits);
    if (!image) return std::unexpected(decode_error("could not decode image: " + image.error()));
    return RgbaImage{image->width, image->height, std::move(image->frames.front().samples)};
}

std::expected<Bytes, std::string>
encode_jxl_rgba(const RgbaImage& image, std::optional<std::uint8_t> quality, Effort effort) {
    // Checked before encoding because drop_unused_channels walks width x height x 4 samples and
    // would run past a shorter buffer. The product is taken in 64 bits so that large dimensions do
    // not wrap.
    if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4)
        return std::unexpected(std::string("invalid RGBA buffer for JPEG XL"));
    auto converted = encode_pixels(from_rgba(image), quality, effort, default_limits);
    if (!converted) return std::unexpected(converted.error().detail);
    return std::move(converted->bytes);
}

PipelineResult compress_jxl(ByteView data, Effort effort, const Limits& limits) {
    auto info = jxl::read_info(data);
    if (!info) return std::unexpected("damaged JPEG XL: " + info.error());
    Candidates out;
    if (info->jpeg_reconstruction) {
        auto jpeg = jxl::reconstruct_jpeg(data, limits);
        if (!jpeg) return std::unexpected("damaged JPEG XL: " + jpeg.error());
        auto again = jxl::recompress_jpeg(*jpeg, jxl_effort(effort));
        // A failed or no smaller recompression is not an error: the candidate list just stays
        // empty.
        if (!again || again->size() >= data.size()) return out;
        auto rebuilt = jxl::reconstruct_jpeg(*again, limits);
        // Compared with the JPEG rebuilt from the input, so the new file gives back the same bytes
        // as the old one did.
        if (rebuilt && *rebuilt == *jpeg)
            out.push_back({"jxl:jpeg-recompressed", std::move(*again)});
        return out;
    }
    if (!info->original_profile || info->animated)
        return left_as_is(KeptReason::JxlNotRecompressed);
    auto image = jxl::decode(data, {.all_frames = true, .keep_orientation = true}, limits);
    if (!image) return std::unexpected("damaged JPEG XL: " + image.error());
    // Its own layout is kept as decoded; only the samples must survive.
    auto encoded = jxl::encode(*image, {jxl_effort(effort), 0});
    if (!encoded) return out;
    // The size is tested first, so the costly decode for the check runs only for a result that
    // would be offered. A mismatch drops the candidate without an error.
    if (encoded->size() < data.size() && !check_lossless(*encoded, *image, limits))
        out.push_back({"jxl:lossless", std::move(*encoded)});
    return out;
}

} // namespace crunchwell
