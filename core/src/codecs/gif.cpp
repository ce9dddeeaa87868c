/*
 * Reads GIF streams through giflib and writes them with its own block writer and LZW coder. When
 * reading, open parses up to the first image; read_frame then takes one image at a time, calling
 * advance to get through the blocks between them, and State carries the graphic control data
 * across. Several checks peek at raw bytes through the cursor that also feeds giflib. When
 * writing, GifEncoder appends to one buffer in the order create, set_loop, write_frame, finish,
 * and lzw_compress supplies the pixel data. Helpers such as decode_gif and encode_gif wrap the two
 * classes.
 */
#include "gif.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <gif_lib.h>
#include <tbb/parallel_for.h>

#include "../byte_order.h"

namespace crunchwell::gif {

namespace {

constexpr std::uint8_t extension_introducer = 0x21;
constexpr std::uint8_t image_introducer = 0x2C;
constexpr std::uint8_t trailer = 0x3B;

constexpr std::uint8_t plain_text_label = 0x01;
constexpr std::uint8_t graphic_control_label = 0xF9;
constexpr std::uint8_t comment_label = 0xFE;
constexpr std::uint8_t application_label = 0xFF;

// The three-bit size field of a colour table cannot express more than 2 << 7 = 256 entries.
constexpr std::size_t max_table_bytes = 256 * 3;
// From this many indices on, lzw_compress runs its parses in parallel.
constexpr std::size_t parallel_parse_pixels = 256 * 1024;

// Read position shared by giflib and the decoder's own checks. pos never passes the end of data,
// which remaining relies on. The bytes are not owned, so they must outlive the decoder.
struct Cursor {
    ByteView data;
    std::size_t pos = 0;

    std::size_t remaining() const { return data.size() - pos; }
};

// Input callback for giflib. Near the end of the data it copies what is left and returns the
// smaller count, which giflib takes as a failed read.
int read_from_cursor(GifFileType* file, GifByteType* buffer, int length) {
    auto* cursor = static_cast<Cursor*>(file->UserData);
    if (length <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(length), cursor->remaining());
    if (n > 0) std::memcpy(buffer, cursor->data.data() + cursor->pos, n);
    cursor->pos += n;
    return static_cast<int>(n);
}

struct GifFileCloser {
    void operator()(GifFileType* file) const noexcept {
        int error = 0;
        DGifCloseFile(file, &error);
    }
};
using GifFilePtr = std::unique_ptr<GifFileType, GifFileCloser>;

// The decoder's own checks also pass codes in here, so a problem found early reads the same as one
// giflib finds. Codes without a case use giflib's text, or the bare number if it has none.
std::string describe(int error) {
    switch (error) {
    case D_GIF_ERR_READ_FAILED:
        return "unexpected end of file";
    case D_GIF_ERR_NOT_GIF_FILE:
        return "not a GIF file";
    case D_GIF_ERR_NO_SCRN_DSCR:
        return "incomplete logical screen descriptor or global colour table";
    case D_GIF_ERR_NO_IMAG_DSCR:
        return "missing image descriptor";
    case D_GIF_ERR_NO_COLOR_MAP:
        return "frame has neither a local nor a global colour table";
    case D_GIF_ERR_WRONG_RECORD:
        return "unknown block introducer";
    case D_GIF_ERR_DATA_TOO_BIG:
        return "more pixel data than the frame holds";
    case D_GIF_ERR_NOT_ENOUGH_MEM:
        return "out of memory";
    case D_GIF_ERR_IMAGE_DEFECT:
        return "corrupt LZW data";
    case D_GIF_ERR_EOF_TOO_SOON:
        return "LZW data ended before the frame was complete";
    default: {
        const char* text = GifErrorString(error);
        return text ? std::string(text) : fmt::format("giflib error {}", error);
    }
    }
}

Bytes colour_map_bytes(const ColorMapObject& map) {
    Bytes table;
    const int count = std::clamp(map.ColorCount, 0, 256);
    table.reserve(static_cast<std::size_t>(count) * 3);
    for (int i = 0; i < count; ++i) {
        table.push_back(map.Colors[i].Red);
        table.push_back(map.Colors[i].Green);
        table.push_back(map.Colors[i].Blue);
    }
    return table;
}

// Values of a graphic control extension, kept until the image they apply to is read.
struct GraphicControl {
    Disposal disposal = Disposal::Unspecified;
    bool user_input = false;
    std::uint16_t delay = 0;
    std::optional<std::uint8_t> transparent_index;
};

// Row order of an interlaced image: four passes over the rows.
template <typename F> void for_each_interlaced_row(std::uint32_t height, F&& f) {
    // A height of 10 gives rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. In very small images
    // some passes are empty. Reader and writer share this order, so they cannot drift apart.
    constexpr std::array<std::uint32_t, 4> start{0, 4, 2, 1};
    constexpr std::array<std::uint32_t, 4> step{8, 8, 4, 2};
    for (std::size_t pass = 0; pass < 4; ++pass) {
        for (std::uint32_t row = start[pass]; row < height; row += step[pass]) f(row);
    }
}

} // namespace

// giflib holds the address of cursor, so the state lives behind a pointer and stays put when a
// GifDecoder is moved. file is declared after cursor and is therefore closed before cursor goes
// away.
struct GifDecoder::State {
    Cursor cursor;
    GifFilePtr file;
    bool at_image = false; // the introducer of the next image has been read
    bool ended = false;
    // Once an image has been started, a missing trailer is accepted and loop extensions are
    // ignored.
    bool seen_image = false;
    std::optional<GraphicControl> pending_control;
    LoopSetting loop;
    // Sum over the decoded frames, kept within total_pixels. Skipped frames do not count.
    std::uint64_t decoded_pixels = 0;
    std::uint64_t total_pixels = max_stream_pixels;

    // Reads blocks up to the next image introducer. Returns false at the end of
    // the stream.
    std::expected<bool, std::string> advance();
    std::expected<void, std::string> read_extension();
};

// Returns true with at_image set when an image descriptor comes next, and false with ended set at
// the end. Extensions on the way update the state. A stream that ends before its first image is an
// error, not a normal end.
std::expected<bool, std::string> GifDecoder::State::advance() {
    GifFileType* gif = file.get();
    for (;;) {
        // Many writers omit the trailer; data that simply stops between
        // blocks after a complete image ends the stream.
        if (cursor.remaining() == 0) {
            if (seen_image) {
                ended = true;
                return false;
            }
            return std::unexpected(std::string("file does not contain any image data"));
        }
        // Looks at the byte giflib will read next. giflib takes only the bytes it parses through
        // the callback, so pos stands exactly at the block boundary.
        const std::uint8_t introducer = cursor.data[cursor.pos];
        // Checked here so that the message can name the byte, which giflib's error code does not
        // carry.
        if (introducer != extension_introducer && introducer != image_introducer &&
            introducer != trailer) {
            return std::unexpected(fmt::format("unknown block introducer 0x{:02X}", introducer));
        }
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return std::unexpected(describe(gif->Error));
        switch (type) {
        case TERMINATE_RECORD_TYPE:
            ended = true;
            if (!seen_image) {
                return std::unexpected(std::string("file does not contain any image data"));
            }
            return false;
        case IMAGE_DESC_RECORD_TYPE:
            at_image = true;
            return true;
        case EXTENSION_RECORD_TYPE:
            if (auto r = read_extension(); !r) return std::unexpected(r.error());
            break;
        default:
            return std::unexpected(describe(D_GIF_ERR_WRONG_RECORD));
        }
    }
}

// Handles one extension whose introducer has already been read. Whatever the label, its sub-blocks
// are read up to the terminator, because advance expects a block introducer next.
std::expected<void, std::string> GifDecoder::State::read_extension() {
    GifFileType* gif = file.get();
    if (cursor.remaining() == 0) return std::unexpected(describe(D_GIF_ERR_READ_FAILED));
    const std::uint8_t label = cursor.data[cursor.pos];
    if (label != plain_text_label && label != graphic_control_label && label != comment_label &&
        label != application_label) {
        return std::unexpected(fmt::format("unknown extension label 0x{:02X}", label));
    }
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
        return std::unexpected(describe(gif->Error));
    }
    // block[0] is the sub-block length, the data follows.
    bool netscape = false;
    if (label == graphic_control_label) {
        // The fields below reach up to block[4], so four data bytes are needed. A null block means
        // that the extension holds no data.
        if (block == nullptr || block[0] < 4) {
            return std::unexpected(std::string("graphic control extension is too short"));
        }
        GraphicControl control;
        // A packed value of 0x09 means disposal (0x09 >> 2) & 7 = 2, no user input, and a
        // transparent index.
        const std::uint8_t packed = block[1];
        const std::uint8_t disposal = (packed >> 2) & 0x07;
        // Values 4 to 7 are reserved; viewers treat them as unspecified.
        control.disposal = disposal <= 3 ? static_cast<Disposal>(disposal) : Disposal::Unspecified;
        control.user_input = (packed & 0x02) != 0;
        control.delay = load_le16(block + 2);
        if (packed & 0x01) control.transparent_index = block[4];
        pending_control = control;
    } else if (label == plain_text_label) {
        // A graphic control block before plain text belongs to that text.
        pending_control.reset();
    } else if (label == application_label) {
        // Accepted only before the first image, since open copies the loop setting into the screen
        // just once.
        netscape = block != nullptr && block[0] == 11 &&
                   std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 && !seen_image;
    }
    // The first sub-block is already loaded. Each call loads the next one and sets block to null
    // at the terminator.
    while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
            return std::unexpected(describe(gif->Error));
        }
        // Sub-block type 1 carries the loop count, low byte first: the bytes 3, 1, 5, 0 set it to
        // 5.
        if (netscape && block != nullptr && block[0] >= 3 && block[1] == 1) {
            loop = load_le16(block + 2);
        }
    }
    return {};
}

GifDecoder::GifDecoder(std::unique_ptr<State> state, GifScreen screen)
    : state_(std::move(state)), screen_(std::move(screen)) {}
GifDecoder::GifDecoder(GifDecoder&&) noexcept = default;
GifDecoder& GifDecoder::operator=(GifDecoder&&) noexcept = default;
GifDecoder::~GifDecoder() = default;

// Parses everything before the first image. Calling advance here makes a file without images fail
// at once, and puts a leading loop extension into the state before the screen is filled in. The
// image itself waits for read_frame, which finds at_image set.
std::expected<GifDecoder, std::string> GifDecoder::open(ByteView data, std::uint64_t total_pixels) {
    auto state = std::make_unique<State>();
    state->cursor.data = data;
    state->total_pixels = total_pixels;
    int error = 0;
    state->file.reset(DGifOpen(&state->cursor, read_from_cursor, &error));
    if (!state->file) return std::unexpected(describe(error));

    if (auto found = state->advance(); !found) return std::unexpected(found.error());

    const GifFileType* gif = state->file.get();
    GifScreen screen;
    screen.width = static_cast<std::uint16_t>(gif->SWidth);
    screen.height = static_cast<std::uint16_t>(gif->SHeight);
    const int background = gif->SBackGroundColor;
    // A background index beyond the global table is dropped. Without a global table there is
    // nothing to compare it with, so it is kept.
    if (gif->SColorMap != nullptr) {
        screen.global_colour_table = colour_map_bytes(*gif->SColorMap);
        if (background < gif->SColorMap->ColorCount) {
            screen.background_index = static_cast<std::uint8_t>(background);
        }
    } else {
        screen.background_index = static_cast<std::uint8_t>(background);
    }
    screen.loop = state->loop;

    return GifDecoder(std::move(state), std::move(screen));
}

std::expected<std::optional<GifFrame>, std::string> GifDecoder::next_frame() {
    return read_frame(true);
}

// The frame comes back with its descriptor data but no pixels. Its LZW data is passed over
// undecoded, so damage there goes unnoticed.
std::expected<std::optional<GifFrame>, std::string> GifDecoder::skip_frame() {
    return read_frame(false);
}

// Returns nullopt once the stream has ended, on repeated calls too. An error may leave the cursor
// inside a block, so callers should stop at the first one, as the helpers below do.
std::expected<std::optional<GifFrame>, std::string> GifDecoder::read_frame(bool decode_pixels) {
    State& s = *state_;
    if (s.ended) return std::nullopt;
    if (!s.at_image) {
        auto found = s.advance();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::nullopt;
    }
    s.at_image = false;
    GifFileType* gif = s.file.get();

    // Check the descriptor from the raw bytes before giflib reads it, so that
    // nothing is allocated for a frame that is refused.
    const Cursor& c = s.cursor;
    // The descriptor takes nine bytes: left, top, width and height in two bytes each, then the
    // flags.
    if (c.remaining() < 9) return std::unexpected(describe(D_GIF_ERR_READ_FAILED));
    const std::uint8_t* desc = c.data.data() + c.pos;
    const std::uint32_t width = load_le16(desc + 4);
    const std::uint32_t height = load_le16(desc + 6);
    const std::uint8_t flags = desc[8];
    const std::uint64_t pixel_count = std::uint64_t{width} * height;
    if (pixel_count > max_frame_pixels) {
        return std::unexpected(fmt::format("frame of {}x{} pixels exceeds the limit of {} pixels",
                                           width, height, max_frame_pixels));
    }
    const bool has_local = (flags & 0x80) != 0;
    // Indices mean nothing without a colour table. decode_gif_first_frame_rgba depends on this
    // check when it falls back on the global table.
    if (!has_local && gif->SColorMap == nullptr) {
        return std::unexpected(describe(D_GIF_ERR_NO_COLOR_MAP));
    }
    // The low three flag bits give the table size: 2 means 2 << 2 = 8 entries, or 24 bytes.
    const std::size_t local_bytes = has_local ? 3u * (2u << (flags & 0x07)) : 0;
    // The code size follows the descriptor and the local table. If the data stops before it, the
    // giflib call below runs into the end and reports that.
    if (c.remaining() > 9 + local_bytes) {
        const std::uint8_t code_size = desc[9 + local_bytes];
        if (code_size < 1 || code_size > 8) {
            return std::unexpected(fmt::format("invalid LZW minimum code size {}", code_size));
        }
    }

    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(describe(gif->Error));
    // giflib keeps a record (and a colour table copy) of every image read;
    // frames are handed out one by one, so drop them to keep its memory flat.
    GifFreeSavedImages(gif);
    // The list has been freed, so the count must return to zero with it; giflib uses it as the
    // place for the next record.
    gif->ImageCount = 0;

    GifFrame frame;
    frame.left = static_cast<std::uint16_t>(gif->Image.Left);
    frame.top = static_cast<std::uint16_t>(gif->Image.Top);
    frame.width = static_cast<std::uint16_t>(width);
    frame.height = static_cast<std::uint16_t>(height);
    if (gif->Image.ColorMap != nullptr)
        frame.local_colour_table = colour_map_bytes(*gif->Image.ColorMap);
    // Control data applies to a single image. Without the reset it would carry over to a following
    // image that has none.
    if (s.pending_control) {
        frame.disposal = s.pending_control->disposal;
        frame.user_input = s.pending_control->user_input;
        frame.delay = s.pending_control->delay;
        frame.transparent_index = s.pending_control->transparent_index;
        s.pending_control.reset();
    }
    s.seen_image = true;

    if (decode_pixels && pixel_count > 0) {
        // A frame that would pass the total is refused before its buffer is allocated.
        if (s.decoded_pixels + pixel_count > s.total_pixels) {
            return std::unexpected(
                fmt::format("the frames hold more than {} pixels in total", s.total_pixels));
        }
        s.decoded_pixels += pixel_count;
        frame.pixels.resize(static_cast<std::size_t>(pixel_count));
        // Rows arrive in file order but are written at their display position, so pixels run top
        // to bottom for interlaced frames too.
        const auto read_row = [&](std::uint32_t row) {
            return DGifGetLine(gif, frame.pixels.data() + std::size_t{row} * width,
                               static_cast<int>(width));
        };
        int status = GIF_OK;
        if (gif->Image.Interlace) {
            for_each_interlaced_row(height, [&](std::uint32_t row) {
                // The row helper cannot be stopped early, so after a failure the remaining calls
                // do nothing and the first error is the one reported.
                if (status == GIF_OK) status = read_row(row);
            });
        } else {
            for (std::uint32_t row = 0; row < height && status == GIF_OK; ++row) {
                status = read_row(row);
            }
        }
        if (status == GIF_ERROR) return std::unexpected(describe(gif->Error));
    } else {
        // The data sub-blocks must still be read up to their terminator, or advance would take
        // image data for a block introducer. Frames with no width or height also come this way, as
        // they have no rows to decode.
        int code_size = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) {
            return std::unexpected(describe(gif->Error));
        }
        while (block != nullptr) {
            if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
                return std::unexpected(describe(gif->Error));
            }
        }
    }
    return frame;
}

// Decodes all frames into memory. The step in the error tells a file that could not be opened from
// one that failed at a frame; in the latter case the frames already decoded are dropped.
std::expected<GifImage, DecodeError> decode_gif(ByteView data, std::uint64_t total_pixels) {
    auto decoder = GifDecoder::open(data, total_pixels);
    if (!decoder) return std::unexpected(DecodeError{DecodeError::Step::Open, decoder.error()});
    GifImage image;
    const GifScreen& screen = decoder->screen();
    image.screen_width = screen.width;
    image.screen_height = screen.height;
    image.global_colour_table = screen.global_colour_table;
    image.background_index = screen.background_index;
    image.loop = screen.loop;
    for (;;) {
        auto frame = decoder->next_frame();
        if (!frame) return std::unexpected(DecodeError{DecodeError::Step::Frame, frame.error()});
        if (!*frame) break;
        image.frames.push_back(std::move(**frame));
    }
    return image;
}

// Stops after two frames, so damage further on is not seen. A second frame that cannot be read
// gives an error rather than false.
std::expected<bool, std::string> gif_has_multiple_frames(ByteView data) {
    auto decoder = GifDecoder::open(data);
    if (!decoder) return std::unexpected(decoder.error());
    for (int i = 0; i < 2; ++i) {
        auto frame = decoder->skip_frame();
        if (!frame) return std::unexpected(frame.error());
        if (!*frame) return false;
    }
    return true;
}

// Draws the first frame at its position on a transparent canvas of the screen's size. The
// background colour is not used.
std::expected<RgbaImage, std::string> decode_gif_first_frame_rgba(ByteView data) {
    auto decoder = GifDecoder::open(data);
    if (!decoder) return std::unexpected(decoder.error());
    auto next = decoder->next_frame();
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::unexpected(std::string("file does not contain any image data"));
    const GifFrame& frame = **next;
    const GifScreen& screen = decoder->screen();

    std::uint32_t width = screen.width;
    std::uint32_t height = screen.height;
    // If the screen has no area, the canvas covers as far as the frame reaches: left 10 and width
    // 20 make it 30 wide.
    if (width == 0 || height == 0) {
        width = std::uint32_t{frame.left} + frame.width;
        height = std::uint32_t{frame.top} + frame.height;
    }
    if (width == 0 || height == 0) return std::unexpected(std::string("image has no pixels"));
    const std::uint64_t rgba_bytes = std::uint64_t{width} * height * 4;
    if (rgba_bytes > max_decoded_bytes) {
        return std::unexpected(fmt::format("image of {}x{} pixels is too large", width, height));
    }

    RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(rgba_bytes), 0);
    const Bytes& table =
        frame.local_colour_table ? *frame.local_colour_table : *screen.global_colour_table;
    const std::size_t entries = table.size() / 3;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint32_t sy = std::uint32_t{frame.top} + y;
        // Parts of the frame that lie outside the canvas are cut off, here at the bottom and below
        // at the right.
        if (sy >= height) break;
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const std::uint32_t sx = std::uint32_t{frame.left} + x;
            if (sx >= width) break;
            const std::uint8_t index = frame.pixels[std::size_t{y} * frame.width + x];
            // A skipped pixel keeps the transparent fill from above.
            if (frame.transparent_index && index == *frame.transparent_index) continue;
            std::uint8_t* out = image.pixels.data() + (std::size_t{sy} * width + sx) * 4;
            // An index past the table shows as black, like the padding of a short table.
            if (index < entries) std::memcpy(out, table.data() + std::size_t{index} * 3, 3);
            out[3] = 255;
        }
    }
    return image;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Size code of a colour table: the table holds 2 << code entries.
unsigned table_size_code(std::size_t table_bytes) {
    // An incomplete entry counts as a whole one. 15 bytes are 5 entries, which need 2 << 2 = 8 and
    // so code 2; an empty table gets code 0, meaning two entries.
    const std::size_t entries = (table_bytes + 2) / 3;
    unsigned code = 0;
    while ((std::size_t{2} << code) < entries) ++code;
    return code;
}

// Pads the table with zero bytes to the size that code announces, since a reader takes that many:
// 5 entries grow to 8 with 9 zero bytes. code must come from table_size_code for the same table,
// or the subtraction could wrap.
void put_table(Bytes& out, ByteView table, unsigned code) {
    out.insert(out.end(), table.begin(), table.end());
    const std::size_t padded = (std::size_t{2} << code) * 3;
    out.resize(out.size() + (padded - table.size()), 0);
}

// LSB-first packing of variable-width codes.
class BitSink {
  public:
    explicit BitSink(Bytes& out) : out_(out) {}
    // New bits go above those still waiting: 4 and then 1, in 3 bits each, make binary 001100.
    // Fewer than 8 bits remain after a call, so the accumulator has ample room for 12-bit codes.
    void put(unsigned code, unsigned bits) {
        acc_ |= std::uint64_t{code} << count_;
        count_ += bits;
        while (count_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(acc_ & 0xFF));
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    // Writes the last partial byte, filled up with zero bits. It belongs after the end code,
    // because earlier it would put padding between codes.
    void flush() {
        if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ & 0xFF));
        acc_ = 0;
        count_ = 0;
    }

  private:
    Bytes& out_;
    std::uint64_t acc_ = 0;
    unsigned count_ = 0;
};

// String table of the LZW coder: (prefix code, next index) -> code, open
// addressing over twice the largest number of codes.
class CodeTable {
  public:
    // A power of two, so that probing can wrap with a mask. The coder clears the table before
    // assigning code 4095, so at least half the slots stay free and the search in find comes to an
    // end.
    static constexpr std::size_t slots = 8192;
    CodeTable() : keys_(slots, 0), codes_(slots, 0) {}

    // The codes can stay, since they are read only where a key matches.
    void clear() { std::fill(keys_.begin(), keys_.end(), 0); }

    // Code for the key, or -1 with slot set to where it would go.
    int find(std::uint32_t key, std::size_t& slot) const {
        // Storing key + 1 keeps key 0, code 0 followed by index 0, apart from a free slot.
        const std::uint32_t stored = key + 1;
        // A multiplicative hash: the top 13 bits of the 32-bit product choose one of the 8192
        // slots.
        slot = (key * 2654435761u >> 19) & (slots - 1);
        while (keys_[slot] != 0) {
            if (keys_[slot] == stored) return codes_[slot];
            slot = (slot + 1) & (slots - 1);
        }
        return -1;
    }
    // slot must come from a failed find for the same key, with no change to the table in between.
    void insert(std::size_t slot, std::uint32_t key, unsigned code) {
        keys_[slot] = key + 1;
        codes_[slot] = static_cast<std::uint16_t>(code);
    }

  private:
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint16_t> codes_;
};

} // namespace

namespace {

// LZW code stream (clear code first, end code last, packed LSB first) of one
// parse of the indices. With alternatives 0 the parse is greedy. Otherwise, at
// each step whose longest match is at most max_weighed_match long, up to that
// many shorter matches are weighed too, and the one that reaches furthest
// together with the match after it is taken.
Bytes lzw_code_stream(ByteView indices, unsigned min_bits, unsigned alternatives,
                      std::size_t max_weighed_match) {
    // With min_bits 2 the indices are 0 to 3, the clear code is 4, the end code is 5, new strings
    // get codes from 6 on, and codes start out 3 bits wide.
    const unsigned clear_code = 1u << min_bits;
    const unsigned end_code = clear_code + 1;
    constexpr unsigned last_code = 4095;
    const std::size_t n = indices.size();

    Bytes raw;
    raw.reserve(n / 2 + 16);
    BitSink sink(raw);
    unsigned bits = min_bits + 1;
    unsigned next_code = clear_code + 2;
    // Widens the codes once the next code to assign no longer fits.
    const auto emit = [&](unsigned code) {
        sink.put(code, bits);
        // The test follows the write because a reader adds its entries one code later than the
        // coder. The code written while next_code is 8 still takes 3 bits, and the one after it
        // takes 4.
        if (next_code >= (1u << bits) && bits < 12) ++bits;
    };

    CodeTable table;
    std::size_t slot = 0;
    // Length of the longest known string starting at a position, which must be below n. The entry
    // that the pending code is about to add is not in the table yet, so the result is an estimate.
    // Overwrites slot.
    const auto match_length = [&](std::size_t at) {
        unsigned code = indices[at];
        std::size_t length = 1;
        while (at + length < n) {
            const int found = table.find((code << 8) | indices[at + length], slot);
            if (found < 0) break;
            code = static_cast<unsigned>(found);
            ++length;
        }
        return length;
    };

    emit(clear_code);
    std::vector<std::uint16_t> chain; // chain[k]: code of the match of length k + 1
    chain.reserve(last_code + 1);
    std::size_t pos = 0;
    while (pos < n) {
        chain.clear();
        unsigned code = indices[pos];
        chain.push_back(static_cast<std::uint16_t>(code));
        // Extends the match one index at a time and keeps the code of every prefix, so a shorter
        // match can be emitted without another search.
        while (pos + chain.size() < n) {
            const int found = table.find((code << 8) | indices[pos + chain.size()], slot);
            if (found < 0) break;
            code = static_cast<unsigned>(found);
            chain.push_back(static_cast<std::uint16_t>(code));
        }
        const std::size_t longest = chain.size();
        std::size_t take = longest;
        // Long matches gain little from shortening and cost the most to weigh.
        if (alternatives > 0 && longest <= max_weighed_match && pos + longest < n) {
            // A shorter match must reach strictly further to win. If a longest match of 5 is
            // followed by one of 2, it reaches 7; a match of 4 followed by one of 6 reaches 10 and
            // is taken.
            std::size_t best_reach = longest + match_length(pos + longest);
            // For a longest match of 1 this starts at 0 and ends at once, before the unsigned
            // length could wrap.
            for (std::size_t length = longest - 1; length >= 1 && longest - length <= alternatives;
                 --length) {
                const std::size_t reach = length + match_length(pos + length);
                if (reach > best_reach) {
                    best_reach = reach;
                    take = length;
                }
            }
        }
        const unsigned emitted = chain[take - 1];
        emit(emitted);
        pos += take;
        if (pos == n) break;
        // The table starts afresh before code 4095 is assigned. The clear code must go out at the
        // current width, so bits is reset only after it.
        if (next_code >= last_code) {
            emit(clear_code);
            table.clear();
            bits = min_bits + 1;
            next_code = clear_code + 2;
            continue;
        }
        // The reader adds an entry for every code it reads, so a code is used
        // up even when a shorter match leaves its string already in the table.
        const std::uint32_t key = (emitted << 8) | indices[pos];
        // The searches above have overwritten slot, so the key is looked up again, which also
        // gives insert its free slot.
        if (table.find(key, slot) < 0) table.insert(slot, key, next_code);
        ++next_code;
    }
    emit(end_code);
    sink.flush();
    return raw;
}

} // namespace

// Returns complete image data: the minimum code size, the shortest stream cut into sub-blocks, and
// a zero terminator. Empty input gives a stream of only a clear and an end code.
Bytes lzw_compress(ByteView indices) {
    unsigned max_index = 0;
    // OR does not give the maximum but has the same highest bit, which is all the width depends
    // on: 5 and 2 give 7, which needs 3 bits just as 5 does.
    for (std::uint8_t v : indices) max_index |= v;
    // GIF allows no minimum code size below 2, even for images of one or two colours.
    unsigned min_bits = 2;
    while ((1u << min_bits) <= max_index) ++min_bits;

    // No one parse wins everywhere: greedy suits some pictures, looking past a
    // shorter match others. Keep the shortest stream.
    Bytes raw;
    struct Parse {
        unsigned alternatives;
        std::size_t max_weighed_match;
    };
    static constexpr std::array<Parse, 4> parses{{{0, 0}, {2, 8}, {4, 10}, {16, 32}}};
    std::array<Bytes, parses.size()> streams;
    const auto code = [&](std::size_t i) {
        // Each call writes only its own element, so the parallel run needs no lock.
        streams[i] =
            lzw_code_stream(indices, min_bits, parses[i].alternatives, parses[i].max_weighed_match);
    };
    // Large frames code their parses side by side, sharing the batch's workers.
    if (indices.size() >= parallel_parse_pixels) {
        tbb::parallel_for(std::size_t{0}, parses.size(), code);
    } else {
        for (std::size_t i = 0; i < parses.size(); ++i) code(i);
    }
    for (Bytes& stream : streams) {
        // Each stream holds at least two codes, so an empty raw means that nothing has been chosen
        // yet. On equal sizes the earlier parse stays.
        if (raw.empty() || stream.size() < raw.size()) raw = std::move(stream);
    }

    Bytes out;
    out.reserve(raw.size() + raw.size() / 255 + 3);
    out.push_back(static_cast<std::uint8_t>(min_bits));
    // A sub-block's length must fit in one byte: 600 bytes become blocks of 255, 255 and 90.
    for (std::size_t pos = 0; pos < raw.size(); pos += 255) {
        const std::size_t n = std::min<std::size_t>(255, raw.size() - pos);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                   raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
    out.push_back(0);
    return out;
}

// Writes the signature, the screen descriptor and the global table. The table flag is set even if
// the given table is empty, in which case two black entries are written.
std::expected<GifEncoder, std::string> GifEncoder::create(std::uint16_t screen_width,
                                                          std::uint16_t screen_height,
                                                          ByteView global_colour_table) {
    if (global_colour_table.size() > max_table_bytes) {
        return std::unexpected(fmt::format("global colour table of {} bytes exceeds 256 entries",
                                           global_colour_table.size()));
    }
    GifEncoder encoder;
    Bytes& out = encoder.out_;
    static constexpr char signature[] = "GIF89a";
    out.insert(out.end(), signature, signature + 6);
    append_le16(out, screen_width);
    append_le16(out, screen_height);
    const unsigned code = table_size_code(global_colour_table.size());
    // The size code goes into both the colour resolution and the table size: 8 entries have code
    // 2, giving 0x80 | 0x20 | 0x02 = 0xA2.
    out.push_back(static_cast<std::uint8_t>(0x80 | (code << 4) | code));
    out.push_back(0); // background colour index
    out.push_back(0); // pixel aspect ratio
    put_table(out, global_colour_table, code);
    return encoder;
}

// Must come ahead of the frames, where GifDecoder looks for the extension too. An unset loop
// writes nothing.
std::expected<void, std::string> GifEncoder::set_loop(LoopSetting loop) {
    if (frames_started_) {
        return std::unexpected(std::string("the loop setting must come before the first frame"));
    }
    if (!loop) return {};
    static constexpr char application[] = "NETSCAPE2.0";
    out_.insert(out_.end(), {extension_introducer, application_label, 11});
    out_.insert(out_.end(), application, application + 11);
    out_.insert(out_.end(), {3, 1});
    append_le16(out_, *loop);
    out_.push_back(0);
    return {};
}

// Appends one frame: control extension, descriptor, optional local table and pixel data. Both
// checks run before anything is appended, so a refused frame leaves the output unchanged and
// set_loop still possible.
std::expected<void, std::string> GifEncoder::write_frame(const GifFrame& frame) {
    const std::size_t expected_pixels = std::size_t{frame.width} * frame.height;
    if (frame.pixels.size() != expected_pixels) {
        return std::unexpected(fmt::format("frame of {}x{} has {} pixels", frame.width,
                                           frame.height, frame.pixels.size()));
    }
    if (frame.local_colour_table && frame.local_colour_table->size() > max_table_bytes) {
        return std::unexpected(fmt::format("local colour table of {} bytes exceeds 256 entries",
                                           frame.local_colour_table->size()));
    }
    frames_started_ = true;

    // The same layout read_extension takes apart: disposal from bit 2 up, user input in bit 1, the
    // transparency flag in bit 0.
    const std::uint8_t packed = static_cast<std::uint8_t>(
        (static_cast<unsigned>(frame.disposal) & 0x07) << 2 | (frame.user_input ? 0x02 : 0) |
        (frame.transparent_index ? 0x01 : 0));
    out_.insert(out_.end(), {extension_introducer, graphic_control_label, 4, packed});
    append_le16(out_, frame.delay);
    // This byte is always present. Without a transparent index it is 0, and the flag in packed
    // tells that apart from a real index 0.
    out_.push_back(frame.transparent_index.value_or(0));
    out_.push_back(0);

    out_.push_back(image_introducer);
    append_le16(out_, frame.left);
    append_le16(out_, frame.top);
    append_le16(out_, frame.width);
    append_le16(out_, frame.height);
    // Bit 6 marks interlacing. Bit 7 announces a local table, whose size code sits in the low
    // three bits.
    std::uint8_t flags = frame.interlaced ? 0x40 : 0;
    unsigned local_code = 0;
    if (frame.local_colour_table) {
        local_code = table_size_code(frame.local_colour_table->size());
        flags |= static_cast<std::uint8_t>(0x80 | local_code);
    }
    out_.push_back(flags);
    if (frame.local_colour_table) put_table(out_, *frame.local_colour_table, local_code);

    Bytes data;
    if (frame.interlaced) {
        // frame.pixels is in display order, so the rows are gathered in pass order before they are
        // compressed.
        Bytes stored;
        stored.reserve(frame.pixels.size());
        for_each_interlaced_row(frame.height, [&](std::uint32_t row) {
            const auto begin =
                frame.pixels.begin() + static_cast<std::ptrdiff_t>(row * frame.width);
            stored.insert(stored.end(), begin, begin + frame.width);
        });
        data = lzw_compress(stored);
    } else {
        data = lzw_compress(frame.pixels);
    }
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
}

// Callable only on an rvalue, because it moves the buffer out and leaves the encoder used up.
Bytes GifEncoder::finish() && {
    out_.push_back(trailer);
    return std::move(out_);
}

// Runs the encoder's steps in the order they need and puts the name of the failing step before its
// message.
std::expected<Bytes, std::string> encode_gif(std::uint16_t screen_width,
                                             std::uint16_t screen_height,
                                             ByteView global_colour_table, LoopSetting loop,
                                             const std::vector<GifFrame>& frames) {
    auto encoder = GifEncoder::create(screen_width, screen_height, global_colour_table);
    if (!encoder) return std::unexpected("GIF encode init: " + encoder.error());
    if (auto r = encoder->set_loop(loop); !r)
        return std::unexpected("GIF set_repeat: " + r.error());
    for (const GifFrame& frame : frames) {
        if (auto r = encoder->write_frame(frame); !r) {
            return std::unexpected("GIF write_frame: " + r.error());
        }
    }
    return std::move(*encoder).finish();
}

// Makes a one-frame GIF with the palette as its global table. The number of indices is left for
// write_frame to check against the size. A loop count of 0 means repeating without end.
std::expected<Bytes, std::string> encode_indexed_gif(std::uint32_t width, std::uint32_t height,
                                                     ByteView palette, ByteView indices) {
    // Must come before the narrowing to 16 bits, where a width of 65537 would turn into 1.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        return std::unexpected(
            fmt::format("GIF encode init: image size {}x{} not valid for GIF", width, height));
    }
    GifFrame frame;
    frame.width = static_cast<std::uint16_t>(width);
    frame.height = static_cast<std::uint16_t>(height);
    frame.disposal = Disposal::Keep;
    frame.pixels.assign(indices.begin(), indices.end());
    return encode_gif(frame.width, frame.height, palette, std::uint16_t{0}, {frame});
}

} // namespace crunchwell::gif
