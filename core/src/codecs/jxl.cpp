/*
 * Wraps libjxl for five jobs: reading a header, packing a JPEG losslessly, rebuilding that JPEG,
 * and encoding or decoding pixels. The encoding paths share one order: create the encoder,
 * describe the input, add frames, close the input, then let `drain` collect the bytes. The
 * decoding paths hand the whole file to a decoder and answer the statuses it stops with until a
 * result or an error comes out. Both kinds run libjxl's parallel work through `arena_runner`, and
 * failures come back as messages rather than exceptions. Limits are checked when the header is
 * seen, before pixel buffers are allocated.
 */
#include "jxl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace crunchwell::jxl {

namespace {

struct EncoderDeleter {
    void operator()(JxlEncoder* e) const noexcept { JxlEncoderDestroy(e); }
};
struct DecoderDeleter {
    void operator()(JxlDecoder* d) const noexcept { JxlDecoderDestroy(d); }
};
using EncoderPtr = std::unique_ptr<JxlEncoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<JxlDecoder, DecoderDeleter>;

// libjxl's parallel steps as tasks of the current arena: a file gets the
// workers the batch has free, and never more threads than --threads allows.
JxlParallelRetCode arena_runner(void*, void* opaque, JxlParallelRunInit init,
                                JxlParallelRunFunction func, std::uint32_t start,
                                std::uint32_t end) {
    // This count is a promise to libjxl: its `init` prepares per-thread storage for that many
    // threads, so each id passed to `func` must be below it.
    const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
    // A nonzero result means the preparation failed; no item may run then, and the code goes back
    // to libjxl unchanged.
    if (const JxlParallelRetCode r = init(opaque, static_cast<std::size_t>(threads)); r != 0)
        return r;
    // An empty range is a success, but `init` has still been called for it.
    if (end <= start) return 0;
    // Grain size 1 lets TBB split down to single items, since one item may be a large piece of the
    // image.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(start, end, 1),
                      [&](const tbb::blocked_range<std::uint32_t>& range) {
                          // The arena slot serves as the thread id: threads working in the arena
                          // at the same time hold different slots, so they don't share scratch
                          // storage. With 8 threads the ids are 0 to 7; an index outside that
                          // range is mapped to 0 to stay within what `init` prepared.
                          const int index = tbb::this_task_arena::current_thread_index();
                          const std::size_t id =
                              index < 0 || index >= threads ? 0 : static_cast<std::size_t>(index);
                          for (std::uint32_t v = range.begin(); v != range.end(); ++v)
                              func(opaque, v, id);
                      });
    return 0;
}

// Reads the error the encoder recorded last, so it must be called after a failed call and while
// that encoder still exists.
std::string encoder_error(JxlEncoder* enc) {
    switch (JxlEncoderGetError(enc)) {
    case JXL_ENC_ERR_OOM:
        return "out of memory";
    case JXL_ENC_ERR_JBRD:
        return "its layout cannot be stored for an exact reconstruction";
    case JXL_ENC_ERR_BAD_INPUT:
        return "the input is not valid";
    case JXL_ENC_ERR_NOT_SUPPORTED:
        return "a feature of the input is not supported";
    default:
        return "the encoder failed";
    }
}

// Null stands for a failed creation as well as a refused runner; the callers report both as out of
// memory.
EncoderPtr new_encoder() {
    EncoderPtr enc(JxlEncoderCreate(nullptr));
    if (enc && JxlEncoderSetParallelRunner(enc.get(), arena_runner, nullptr) != JXL_ENC_SUCCESS)
        enc.reset();
    return enc;
}

// `guess`: the likely size of the result, so that the buffer seldom grows.
std::expected<Bytes, std::string> drain(JxlEncoder* enc, std::size_t guess) {
    // The 64 KiB floor also keeps the size above zero, without which the doubling below would
    // never grow the buffer.
    Bytes out(std::max<std::size_t>(guess, 64 * 1024));
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    for (;;) {
        // The encoder advances `next` and lowers `avail` as it writes. Success marks a complete
        // stream because the callers close the input before draining.
        const JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) return std::unexpected(encoder_error(enc));
        // Resizing may move the storage, so the position is kept as an offset and the pointer
        // rebuilt from it. With 65,500 of 65,536 bytes used, the buffer grows to 131,072 and
        // 65,572 are available. The few bytes left unused before the growth are filled next,
        // leaving no gap.
        const std::size_t used = static_cast<std::size_t>(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        avail = out.size() - used;
    }
    // Cuts off the unwritten tail, so the size of the result is the size of the file.
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

// Out-of-range efforts are clamped rather than refused: 0 becomes 1 and 12 becomes 9.
bool set_effort(JxlEncoderFrameSettings* settings, int effort) {
    return JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT,
                                            std::clamp(effort, 1, 9)) == JXL_ENC_SUCCESS;
}

// The decoder reads straight from `jxl` without copying it, so those bytes must outlive the
// decoder. `events` is a bit mask of the statuses to stop at, and has to be set before the first
// processing call. Null means that creation or one of the setup steps failed.
DecoderPtr new_decoder(ByteView jxl, int events) {
    DecoderPtr dec(JxlDecoderCreate(nullptr));
    if (!dec) return dec;
    if (JxlDecoderSetParallelRunner(dec.get(), arena_runner, nullptr) != JXL_DEC_SUCCESS ||
        JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), jxl.data(), jxl.size()) != JXL_DEC_SUCCESS) {
        dec.reset();
    }
    // The input is whole: a decoder that asks for more has met a truncated file.
    return dec;
}

// The status a decoder stops with when it cannot go on, as a message.
std::string decoder_stop(JxlDecoderStatus status) {
    if (status == JXL_DEC_NEED_MORE_INPUT) return "the file is truncated";
    return "the file is damaged or not supported";
}

// Reads a big-endian number; the caller must have checked that four bytes exist at `at`. The bytes
// 00 00 00 0C give 12.
std::uint32_t be32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Whether the container holds a JPEG reconstruction box. A bare codestream
// has no boxes; a damaged box list ends the walk.
bool has_reconstruction_box(ByteView b) {
    // A container opens with a 12-byte signature box, of which the length and type are compared
    // here. The walk starts at 0, so that box is simply the first one stepped over.
    static constexpr std::uint8_t container[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' '};
    if (b.size() < 12 || std::memcmp(b.data(), container, sizeof container) != 0) return false;
    std::size_t at = 0;
    while (at + 8 <= b.size()) {
        // A box starts with a 32-bit length, which counts the header itself, and a four-byte type.
        std::uint64_t size = be32(b, at);
        std::size_t header = 8;
        // Length 1 means that the real length follows the type as a 64-bit number, making the
        // header 16 bytes long.
        if (size == 1) {
            if (at + 16 > b.size()) return false;
            size = (std::uint64_t{be32(b, at + 8)} << 32) | be32(b, at + 12);
            header = 16;
        } else if (size == 0) {
            // Length 0 means that the box runs to the end of the file; stepping over it ends the
            // loop.
            size = b.size() - at;
        }
        // The type is compared before the length is checked, so the answer tells that the box is
        // present, not that its content is intact.
        if (std::memcmp(b.data() + at + 4, "jbrd", 4) == 0) return true;
        // A length shorter than its own header would put the next step inside this box. Comparing
        // with the bytes left, instead of adding to `at`, keeps a huge 64-bit length from
        // overflowing.
        if (size < header || size > b.size() - at) return false;
        at += static_cast<std::size_t>(size);
    }
    return false;
}

} // namespace

// Reads the header without decoding pixels. Input too short to recognise gets the same message as
// a foreign format.
std::expected<Info, std::string> read_info(ByteView jxl) {
    const JxlSignature signature = JxlSignatureCheck(jxl.data(), jxl.size());
    if (signature != JXL_SIG_CODESTREAM && signature != JXL_SIG_CONTAINER)
        return std::unexpected(std::string("not a JPEG XL file"));
    DecoderPtr dec = new_decoder(jxl, JXL_DEC_BASIC_INFO);
    if (!dec) return std::unexpected(std::string("out of memory"));
    // One call is enough: the input is whole and the basic info is the sole event subscribed to,
    // so any other status is a failure.
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status != JXL_DEC_BASIC_INFO) return std::unexpected(decoder_stop(status));
    JxlBasicInfo basic{};
    if (JxlDecoderGetBasicInfo(dec.get(), &basic) != JXL_DEC_SUCCESS)
        return std::unexpected(std::string("the header is damaged"));
    Info info;
    info.width = basic.xsize;
    info.height = basic.ysize;
    info.bits = basic.bits_per_sample;
    info.color_channels = basic.num_color_channels;
    info.alpha = basic.alpha_bits > 0;
    info.animated = basic.have_animation != 0;
    info.original_profile = basic.uses_original_profile != 0;
    // Found by walking the boxes in the raw bytes, independently of the decoder.
    info.jpeg_reconstruction = has_reconstruction_box(jxl);
    return info;
}

// Carries over the JPEG's own coefficients instead of decoded pixels, together with the data
// needed to rebuild the same file byte for byte. `reconstruct_jpeg` is the reverse.
std::expected<Bytes, std::string> recompress_jpeg(ByteView jpeg, int effort) {
    EncoderPtr enc = new_encoder();
    if (!enc) return std::unexpected(std::string("out of memory"));
    // With boxes on, the JPEG's EXIF and XMP also go into boxes of their own,
    // where viewers read them.
    if (JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
        JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS)
        return std::unexpected(encoder_error(enc.get()));
    // The settings object belongs to the encoder and is freed with it, so it needs no owner here.
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!settings || !set_effort(settings, effort))
        return std::unexpected(encoder_error(enc.get()));
    // No basic info or colour encoding is set beforehand: libjxl takes both from the JPEG.
    if (JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS) {
        // Bad input has a more specific meaning here than in `encoder_error`, so it is picked out
        // first.
        if (JxlEncoderGetError(enc.get()) == JXL_ENC_ERR_BAD_INPUT)
            return std::unexpected(
                std::string("libjxl cannot represent it exactly: arithmetic coding, an unusual "
                            "sampling or a damaged colour profile, for instance"));
        return std::unexpected(encoder_error(enc.get()));
    }
    // Tells the encoder that no frame or box follows; without it, it could not finish the stream.
    JxlEncoderCloseInput(enc.get());
    // The result is normally smaller than the JPEG, so a buffer of the JPEG's size seldom has to
    // grow.
    return drain(enc.get(), jpeg.size());
}

std::expected<Bytes, std::string> reconstruct_jpeg(ByteView jxl, const Limits& limits) {
    DecoderPtr dec =
        new_decoder(jxl, JXL_DEC_BASIC_INFO | JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE);
    if (!dec) return std::unexpected(std::string("out of memory"));
    Bytes out;
    // Set once the decoder announces reconstruction data; it tells a rebuilt JPEG from an image
    // that was merely decoded to its end.
    bool reconstructing = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        switch (status) {
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo basic{};
            if (JxlDecoderGetBasicInfo(dec.get(), &basic) != JXL_DEC_SUCCESS)
                return std::unexpected(std::string("the header is damaged"));
            // The size is judged as 8-bit RGBA, four bytes a pixel. Widening before the
            // multiplication matters: 65536 x 65536 would wrap to 0 in 32 bits.
            if (std::uint64_t{basic.xsize} * basic.ysize * 4 > limits.decoded_bytes)
                return std::unexpected("image size " + std::to_string(basic.xsize) + "x" +
                                       std::to_string(basic.ysize) + " is over the limit");
            break;
        }
        case JXL_DEC_JPEG_RECONSTRUCTION:
            reconstructing = true;
            // A recompressed JPEG is about a fifth smaller than the original:
            // one buffer of that size mostly suffices.
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
                jxl.size() + jxl.size() / 2 + 64 * 1024, limits.decoded_bytes)));
            // The decoder now writes into `out` directly, so the vector must not be resized until
            // the buffer is released. A 1,000,000-byte file gets a buffer of 1,565,536 bytes
            // unless the limit is lower.
            if (JxlDecoderSetJPEGBuffer(dec.get(), out.data(), out.size()) != JXL_DEC_SUCCESS)
                return std::unexpected(std::string("the decoder failed"));
            break;
        case JXL_DEC_JPEG_NEED_MORE_OUTPUT: {
            // Releasing returns the number of bytes not written, which gives the amount used. It
            // has to come before the resize, which may move the storage; writing then resumes
            // right after the used part.
            const std::size_t used = out.size() - JxlDecoderReleaseJPEGBuffer(dec.get());
            if (out.size() * 2 > limits.decoded_bytes)
                return std::unexpected(std::string("the rebuilt JPEG is over the size limit"));
            out.resize(out.size() * 2);
            if (JxlDecoderSetJPEGBuffer(dec.get(), out.data() + used, out.size() - used) !=
                JXL_DEC_SUCCESS)
                return std::unexpected(std::string("the decoder failed"));
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            // Only a file without reconstruction data asks for pixels.
            return std::unexpected(std::string("the file holds no JPEG reconstruction data"));
        // The JPEG is complete with the first full image, so there is no need to wait for the
        // final success status.
        case JXL_DEC_FULL_IMAGE:
        case JXL_DEC_SUCCESS: {
            if (!reconstructing)
                return std::unexpected(std::string("the file holds no JPEG reconstruction data"));
            // Releasing the buffer yields the length of the unwritten tail, which is cut off.
            const std::size_t unused = JxlDecoderReleaseJPEGBuffer(dec.get());
            out.resize(out.size() - unused);
            return out;
        }
        default:
            return std::unexpected(decoder_stop(status));
        }
    }
}

std::expected<Bytes, std::string> encode(const Image& image, const EncodeSettings& settings) {
    if (image.width == 0 || image.height == 0 || image.frames.empty() || image.channels < 1 ||
        image.channels > 4 || (image.bits != 8 && image.bits != 16))
        return std::unexpected(std::string("the image is empty or its layout is not valid"));
    // libjxl reads the samples by the pixel format below, so a buffer of any other length would
    // not match the rows it expects.
    for (const Frame& frame : image.frames)
        if (frame.samples.size() != image.frame_bytes())
            return std::unexpected(std::string("a frame's buffer does not match its size"));
    EncoderPtr enc = new_encoder();
    if (!enc) return std::unexpected(std::string("out of memory"));
    // A distance of 0, as `distance_for_quality` gives for quality 100, selects lossless coding;
    // negative values do too.
    const bool lossless = settings.distance <= 0;
    const bool alpha = image.has_alpha();

    JxlBasicInfo basic;
    JxlEncoderInitBasicInfo(&basic);
    basic.xsize = image.width;
    basic.ysize = image.height;
    basic.bits_per_sample = image.bits;
    basic.exponent_bits_per_sample = 0;
    // One or two channels count as grey, three or four as colour; alpha is not a colour channel
    // but an extra one.
    basic.num_color_channels = image.channels >= 3 ? 3 : 1;
    basic.num_extra_channels = alpha ? 1 : 0;
    basic.alpha_bits = alpha ? image.bits : 0;
    // Lossless coding needs the samples kept in their own colour space. Otherwise libjxl converts
    // them to its internal XYB space, which is not exactly reversible.
    basic.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    // The orientation is only recorded; the samples are not turned. A value of 0 becomes 1, the
    // upright one.
    basic.orientation =
        static_cast<JxlOrientation>(std::clamp<std::uint32_t>(image.orientation, 1, 8));
    if (image.animated) {
        basic.have_animation = JXL_TRUE;
        // Frame durations count in these ticks: at 1000 ticks per second a duration of 40 lasts 40
        // ms.
        basic.animation.tps_numerator = image.ticks_per_second;
        basic.animation.tps_denominator = 1;
        basic.animation.num_loops = image.loops;
    }
    // Must precede the channel, colour and frame calls below, which are checked against this
    // header.
    if (JxlEncoderSetBasicInfo(enc.get(), &basic) != JXL_ENC_SUCCESS)
        return std::unexpected(encoder_error(enc.get()));
    if (alpha) {
        // Stated outright: left to itself the encoder may keep 16-bit alpha at 8.
        JxlExtraChannelInfo extra;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &extra);
        extra.bits_per_sample = image.bits;
        extra.exponent_bits_per_sample = 0;
        if (JxlEncoderSetExtraChannelInfo(enc.get(), 0, &extra) != JXL_ENC_SUCCESS)
            return std::unexpected(encoder_error(enc.get()));
    }
    if (!image.icc.empty()) {
        // The prefix sets a rejected profile apart from the other encoder failures.
        if (JxlEncoderSetICCProfile(enc.get(), image.icc.data(), image.icc.size()) !=
            JXL_ENC_SUCCESS)
            return std::unexpected(std::string(unusable_profile) + ": " + encoder_error(enc.get()));
    } else {
        JxlColorEncoding colour;
        // The grey flag has to agree with the number of colour channels declared in the basic
        // info.
        JxlColorEncodingSetToSRGB(&colour, basic.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE);
        if (JxlEncoderSetColorEncoding(enc.get(), &colour) != JXL_ENC_SUCCESS)
            return std::unexpected(encoder_error(enc.get()));
    }
    if (!image.exif.empty()) {
        // Boxes have to be switched on before one is added. The bytes are stored as given and
        // uncompressed, so `image.exif` must already start with the four-byte TIFF offset that the
        // Exif box format calls for.
        if (JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS ||
            JxlEncoderAddBox(enc.get(), "Exif", image.exif.data(), image.exif.size(), JXL_FALSE) !=
                JXL_ENC_SUCCESS)
            return std::unexpected(encoder_error(enc.get()));
        // Closes the boxes alone; frames can still be added.
        JxlEncoderCloseBoxes(enc.get());
    }

    JxlEncoderFrameSettings* frame_settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!frame_settings || !set_effort(frame_settings, settings.effort))
        return std::unexpected(encoder_error(enc.get()));
    // Lossless mode also keeps the colour values under fully transparent pixels, so the samples
    // come back unchanged even where they can't be seen. In lossy mode the distance is capped at
    // 25, the largest libjxl accepts.
    if (lossless) {
        if (JxlEncoderSetFrameLossless(frame_settings, JXL_TRUE) != JXL_ENC_SUCCESS ||
            JxlEncoderFrameSettingsSetOption(frame_settings, JXL_ENC_FRAME_SETTING_KEEP_INVISIBLE,
                                             1) != JXL_ENC_SUCCESS)
            return std::unexpected(encoder_error(enc.get()));
    } else if (JxlEncoderSetFrameDistance(frame_settings, std::min(settings.distance, 25.0f)) !=
               JXL_ENC_SUCCESS) {
        return std::unexpected(encoder_error(enc.get()));
    }

    // Samples are in host byte order, and the final 0 means rows are packed without padding.
    const JxlPixelFormat format{image.channels, image.bits > 8 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                JXL_NATIVE_ENDIAN, 0};
    for (const Frame& frame : image.frames) {
        if (image.animated) {
            // The shared settings take the new header before each frame is added, so each frame
            // gets its own duration. Still images need no header.
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = frame.duration;
            if (JxlEncoderSetFrameHeader(frame_settings, &header) != JXL_ENC_SUCCESS)
                return std::unexpected(encoder_error(enc.get()));
        }
        if (JxlEncoderAddImageFrame(frame_settings, &format, frame.samples.data(),
                                    frame.samples.size()) != JXL_ENC_SUCCESS)
            return std::unexpected(encoder_error(enc.get()));
    }
    JxlEncoderCloseInput(enc.get());
    // A quarter of one frame's raw size is only a first guess; long animations or noisy images
    // make `drain` grow the buffer.
    return drain(enc.get(), static_cast<std::size_t>(image.frame_bytes() / 4));
}

std::expected<Image, std::string> decode(ByteView jxl, const DecodeOptions& options,
                                         const Limits& limits) {
    // The events arrive as header, colour encoding, then for each frame its start, a request for a
    // buffer and its completion. The cases below rely on that order.
    DecoderPtr dec = new_decoder(jxl, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME |
                                          JXL_DEC_FULL_IMAGE);
    if (!dec) return std::unexpected(std::string("out of memory"));
    // Has to be chosen before processing starts.
    if (options.keep_orientation &&
        JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
        return std::unexpected(std::string("the decoder failed"));
    Image image;
    // A placeholder until the header is read; the colour and buffer calls later need the final
    // format.
    JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::uint64_t decoded_rgba = 0;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        switch (status) {
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo basic{};
            if (JxlDecoderGetBasicInfo(dec.get(), &basic) != JXL_DEC_SUCCESS)
                return std::unexpected(std::string("the header is damaged"));
            const bool turned = !options.keep_orientation && basic.orientation >= 5;
            image.width = turned ? basic.ysize : basic.xsize;
            image.height = turned ? basic.xsize : basic.ysize;
            if (image.width == 0 || image.height == 0 ||
                std::uint64_t{image.width} * image.height * 4 > limits.decoded_bytes)
                return std::unexpected("image size " + std::to_string(image.width) + "x" +
                                       std::to_string(image.height) + " is over the limit");
            const bool alpha = basic.alpha_bits > 0;
            const bool grey = basic.num_color_channels == 1;
            // Without `force_rgba`, grey with alpha gives 1 + 1 = 2 channels and colour without
            // alpha gives 3. With it the count is 4, and libjxl fills in opaque alpha where the
            // file has none.
            image.channels = options.force_rgba ? 4 : (grey ? 1 : 3) + (alpha ? 1 : 0);
            // Depths above 8, such as 10 or 12 bits, are widened to 16 unless 8 bits are forced.
            image.bits = options.force_8bit || basic.bits_per_sample <= 8 ? 8 : 16;
            image.animated = basic.have_animation != 0;
            // Unless told to keep the orientation, libjxl delivers the pixels already turned, so
            // the result is marked upright.
            image.orientation = options.keep_orientation ? basic.orientation : 1;
            if (image.animated) {
                // A whole number of ticks per second, with a zero denominator giving 0 instead of
                // a division by zero: 30000/1001 becomes 29.
                image.ticks_per_second =
                    basic.animation.tps_denominator == 0
                        ? 0
                        : basic.animation.tps_numerator / basic.animation.tps_denominator;
                image.loops = basic.animation.num_loops;
            }
            format.num_channels = image.channels;
            format.data_type = image.bits > 8 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
            break;
        }
        case JXL_DEC_COLOR_ENCODING: {
            std::size_t size = 0;
            // Asks for the profile of the pixels as delivered, not the one of the original image.
            // A profile that is missing, too large or unreadable leaves `icc` empty and does not
            // fail the decode.
            if (JxlDecoderGetICCProfileSize(dec.get(), &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                            &size) == JXL_DEC_SUCCESS &&
                size > 0 && size <= limits.png_chunk_bytes) {
                image.icc.resize(size);
                if (JxlDecoderGetColorAsICCProfile(dec.get(), &format,
                                                   JXL_COLOR_PROFILE_TARGET_DATA, image.icc.data(),
                                                   size) != JXL_DEC_SUCCESS)
                    image.icc.clear();
            }
            break;
        }
        case JXL_DEC_FRAME: {
            if (!options.all_frames && !image.frames.empty()) return image;
            // Adds up the frames before their buffers exist. With 1000 x 1000 frames at 4,000,000
            // bytes each and a limit of 100,000,000, 25 frames pass and the 26th is refused.
            decoded_rgba += std::uint64_t{image.width} * image.height * 4;
            if (decoded_rgba > limits.decoded_bytes)
                return std::unexpected(std::string("the frames together are over the size limit"));
            Frame frame;
            JxlFrameHeader header{};
            if (JxlDecoderGetFrameHeader(dec.get(), &header) == JXL_DEC_SUCCESS)
                frame.duration = header.duration;
            // Appended before its pixels arrive, because the buffer request that follows fills the
            // last frame in the list.
            image.frames.push_back(std::move(frame));
            break;
        }
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            std::size_t size = 0;
            // The check for an empty list guards `back()`, and the size check ensures that libjxl
            // and `Image` agree on the layout.
            if (image.frames.empty() ||
                JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
                size != image.frame_bytes())
                return std::unexpected(std::string("the decoder failed"));
            Bytes& samples = image.frames.back().samples;
            samples.resize(size);
            // The decoder fills `samples` during later calls, so the vector must keep its storage
            // until the full-image event.
            if (JxlDecoderSetImageOutBuffer(dec.get(), &format, samples.data(), size) !=
                JXL_DEC_SUCCESS)
                return std::unexpected(std::string("the decoder failed"));
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            // When one frame is wanted, decoding stops here and the rest of the file is not read.
            if (!options.all_frames) return image;
            break;
        case JXL_DEC_SUCCESS:
            // A stream can end without having delivered pixels; that is reported rather than
            // returned as an empty image.
            if (image.frames.empty() || image.frames.back().samples.empty())
                return std::unexpected(std::string("the file holds no image"));
            return image;
        default:
            return std::unexpected(decoder_stop(status));
        }
    }
}

// Maps a quality of 0 to 100 to a distance, where larger means more loss. Quality 90 gives 0.1 +
// 10 x 0.09 = 1.0 and 30 gives 6.4. Below 30 the distance rises exponentially: 10 gives 6.4 +
// 39.0625 / 6.25 = 12.65, and from 4 down the cap of 25 applies. Quality 100 or more gives 0,
// which `encode` takes as lossless.
float distance_for_quality(std::uint8_t quality) {
    if (quality >= 100) return 0.0f;
    if (quality >= 30) return 0.1f + static_cast<float>(100 - quality) * 0.09f;
    const double d = 6.4 + std::pow(2.5, (30.0 - quality) / 5.0) / 6.25;
    return static_cast<float>(std::min(d, 25.0));
}

} // namespace crunchwell::jxl
