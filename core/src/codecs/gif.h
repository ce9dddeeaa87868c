// GIF reading over giflib (palette indices and graphic control data) and an
// in-house writer that builds the whole file in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crunchwell/image.h"
#include "crunchwell/records.h"
#include "gif_lzw.h"

namespace crunchwell::gif {

enum class Disposal : std::uint8_t {
    Unspecified = 0,
    Keep = 1,
    Background = 2,
    Previous = 3,
};

// Stored count of the NETSCAPE2.0 loop extension: 0 loops for ever, n plays n
// times; absent when the file has no loop extension.
using LoopSetting = std::optional<std::uint16_t>;

// One image with its graphic control data.
struct GifFrame {
    std::optional<Bytes> local_colour_table; // RGB triples
    Bytes pixels;                            // width * height indices, rows in natural order
    std::optional<std::uint8_t> transparent_index;
    std::uint16_t delay = 0; // hundredths of a second
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool user_input = false;
    bool interlaced = false; // always false once decoded
    Disposal disposal = Disposal::Unspecified;

    bool operator==(const GifFrame&) const = default;
};

// A whole decoded GIF.
struct GifImage {
    std::uint16_t screen_width = 0;
    std::uint16_t screen_height = 0;
    std::optional<Bytes> global_colour_table; // RGB triples
    // Absent when a global table exists and the index lies outside it.
    std::optional<std::uint8_t> background_index;
    LoopSetting loop;
    std::vector<GifFrame> frames;
};

// Screen-level data known once the decoder is open.
struct GifScreen {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::optional<Bytes> global_colour_table;
    std::optional<std::uint8_t> background_index;
    LoopSetting loop;

    // An image of this screen with no frames yet.
    GifImage image() const;
};

// Reads a GIF held in memory frame by frame. Opening reads everything up to the
// first image; a stream without any image fails there.
class GifDecoder {
  public:
    // A frame of more than limits.gif_frame_pixels is refused before any
    // buffer for it is allocated, and so is a frame that takes the decoded
    // frames together past limits.gif_stream_pixels.
    static std::expected<GifDecoder, std::string> open(ByteView data,
                                                       const Limits& limits = default_limits);

    GifDecoder(GifDecoder&&) noexcept;
    GifDecoder& operator=(GifDecoder&&) noexcept;
    ~GifDecoder();

    const GifScreen& screen() const { return screen_; }

    // The next frame, de-interlaced, or none at the end of the stream.
    std::expected<std::optional<GifFrame>, std::string> next_frame();

    // Like next_frame, but skips the pixel data without decoding it: the frame
    // comes back with its descriptor, graphic control data and no pixels.
    std::expected<std::optional<GifFrame>, std::string> skip_frame();

    // Whether the last error was pixel data that is complete but does not
    // decode (as opposed to a stream cut short or a refused frame).
    bool damaged() const;

  private:
    struct State;
    GifDecoder(std::unique_ptr<State> state, GifScreen screen);
    std::expected<std::optional<GifFrame>, std::string> read_frame(bool decode_pixels);

    std::unique_ptr<State> state_;
    GifScreen screen_;
};

// Errors of decode_gif say which step failed so that callers can word them.
struct DecodeError {
    enum class Step : std::uint8_t { Open, Frame } step;
    std::string message;
    bool damaged = false; // see GifDecoder::damaged
};

// Every frame of the stream; a stream that fails part-way fails as a whole.
std::expected<GifImage, DecodeError> decode_gif(ByteView data,
                                                const Limits& limits = default_limits);

// True when the stream holds a second image (pixel data is skipped, not decoded).
std::expected<bool, std::string> gif_has_multiple_frames(ByteView data,
                                                         const Limits& limits = default_limits);

// The first frame drawn on the logical screen as 8-bit RGBA: transparent and
// uncovered pixels are (0, 0, 0, 0). A screen of zero width or height takes the
// frame's extent instead. The RGBA screen is bounded by limits.decoded_bytes.
std::expected<RgbaImage, std::string>
decode_gif_first_frame_rgba(ByteView data, const Limits& limits = default_limits);

// Builds a GIF89a file in memory. Each step's error is the encoder's own text;
// encode_gif adds the step prefixes.
enum class ControlBlock : std::uint8_t {
    Always,
    // Only when the frame has a delay, transparency, a user-input flag or a
    // disposal other than Unspecified or Keep (which viewers treat alike).
    WhenNeeded,
};

// Whether a frame's graphic control block carries anything (see ControlBlock).
bool needs_control_block(const GifFrame& frame);

class GifEncoder {
  public:
    // global_colour_table holds RGB triples (at most 256 entries, may be empty);
    // it is written padded with black to a power of two of at least 2 entries.
    static std::expected<GifEncoder, std::string> create(std::uint16_t screen_width,
                                                         std::uint16_t screen_height,
                                                         ByteView global_colour_table,
                                                         std::uint8_t background_index = 0);

    std::expected<void, std::string> set_loop(LoopSetting loop);
    // lzw, when given, is the frame's image data already coded (lzw_compress).
    std::expected<void, std::string> write_frame(const GifFrame& frame,
                                                 ControlBlock control = ControlBlock::Always,
                                                 std::optional<ByteView> lzw = std::nullopt);
    Bytes finish() &&;

  private:
    GifEncoder() = default;
    Bytes out_;
    bool frames_started_ = false;
};

// The whole encoding: create, loop setting, every frame, trailer. Errors read
// "GIF encode init: …", "GIF set_repeat: …" or "GIF write_frame: …".
std::expected<Bytes, std::string> encode_gif(std::uint16_t screen_width,
                                             std::uint16_t screen_height,
                                             ByteView global_colour_table, LoopSetting loop,
                                             const std::vector<GifFrame>& frames);

// A one-frame GIF of an indexed image: palette (RGB triples, at most 256) as the
// global table, looping for ever, the frame at 0,0 with delay 0, disposal Keep
// and no transparency.
std::expected<Bytes, std::string> encode_indexed_gif(std::uint32_t width, std::uint32_t height,
                                                     ByteView palette, ByteView indices);

} // namespace crunchwell::gif
