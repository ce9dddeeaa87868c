// Reading: giflib walks the blocks; frames are handed out one at a time.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gif_lib.h>

#include "../byte_order.h"
#include "gif.h"
#include "gif_format.h"

namespace crunchwell::gif {

using namespace format;

namespace {

// Decodes GIF data held in memory: giflib walks the block structure, while the pixel codes go to
// lzw_decompress. GifDecoder::open reads up to the first image, and each later call hands out one
// frame, either decoded or skipped. Cursor is the shared position: giflib advances it through the
// read callback, and the decoder looks at the bytes ahead of it to check them before giflib
// consumes them. That works only while every block is read to its end, so that the cursor stands
// on the next introducer. The free functions at the end drive the decoder to get all frames, a
// multi-frame test or one RGBA picture.
struct Cursor {
    ByteView data;
    std::size_t pos = 0;

    std::size_t remaining() const { return data.size() - pos; }
};

// The read callback given to giflib. Near the end of the data it returns fewer bytes than asked
// for, which giflib treats as a failed read. The test for a length of zero or less comes first
// because a negative value cast to size_t would become huge and copy all that remains.
int read_from_cursor(GifFileType* file, GifByteType* buffer, int length) {
    auto* cursor = static_cast<Cursor*>(file->UserData);
    if (length <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(length), cursor->remaining());
    if (n > 0) std::memcpy(buffer, cursor->data.data() + cursor->pos, n);
    cursor->pos += n;
    return static_cast<int>(n);
}

// Lets unique_ptr close the giflib handle on every path, early error returns included. The error
// code is dropped because a deleter has no way to report it.
struct GifFileCloser {
    void operator()(GifFileType* file) const noexcept {
        int error = 0;
        DGifCloseFile(file, &error);
    }
};
using GifFilePtr = std::unique_ptr<GifFileType, GifFileCloser>;

// GifErrorString returns null for codes it does not know, so the default branch falls back to
// printing the number.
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

// Flattens a giflib colour map to consecutive R, G, B bytes, so 4 entries give 12 bytes and entry
// i starts at i * 3.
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

struct GraphicControl {
    Disposal disposal = Disposal::Unspecified;
    bool user_input = false;
    std::uint16_t delay = 0;
    std::optional<std::uint8_t> transparent_index;
};

} // namespace

// Lives on the heap because giflib keeps the address of cursor: moving a GifDecoder moves only the
// pointer and leaves that address valid. file is declared after cursor and so is closed before
// cursor goes away. The input bytes are only viewed, so they must outlive the decoder.
struct GifDecoder::State {
    Cursor cursor;
    GifFilePtr file;
    bool at_image = false; // the introducer of the next image has been read
    bool ended = false;
    bool seen_image = false;
    // Waits here until the next image takes it; a further graphic control block before that image
    // replaces it.
    std::optional<GraphicControl> pending_control;
    LoopSetting loop;
    // Counts only frames whose pixels are decoded, so skipped frames do not use up total_pixels.
    std::uint64_t decoded_pixels = 0;
    std::uint64_t frame_pixels = 0;
    std::uint64_t total_pixels = 0;
    // Set only when lzw_decompress fails, and not cleared afterwards. Truncated data and refused
    // frames leave it false.
    bool damaged = false;

    // Reads blocks up to the next image introducer. Returns false at the end of
    // the stream.
    std::expected<bool, std::string> advance();
    std::expected<void, std::string> read_extension();
};

// Loops over extensions, storing what they carry, until an image, the end or an error. It must
// start on a block boundary.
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
        // A look ahead that does not move the cursor; DGifGetRecordType then consumes this same
        // byte. Checking it here lets the error name the value found.
        const std::uint8_t introducer = cursor.data[cursor.pos];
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
            // The introducer is consumed and the cursor stands on the image descriptor, where
            // read_frame expects it.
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

// Entered with the extension introducer consumed and the cursor on the label. DGifGetExtension
// then reads the label and the first sub-block, giving null if the extension holds no data.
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
        // The fields below reach up to block[4], so at least four data bytes must follow the
        // length.
        if (block == nullptr || block[0] < 4) {
            return std::unexpected(std::string("graphic control extension is too short"));
        }
        GraphicControl control;
        const std::uint8_t packed = block[1];
        // Disposal sits in bits 2 to 4. A packed byte of 0x09 gives (9 >> 2) & 7 = 2, Background,
        // with the user-input bit clear and the transparency bit set.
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
        // Only looked for before the first image, since open copies the loop setting into the
        // screen once and a later value would not get there.
        netscape = block != nullptr && block[0] == 11 &&
                   std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 && !seen_image;
    }
    // Runs to the terminator even for extensions whose content is ignored; otherwise the next
    // introducer would be looked for inside their data. giflib reuses its buffer for each
    // sub-block, so anything needed from the previous one has to be copied out before this call.
    while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
            return std::unexpected(describe(gif->Error));
        }
        // The bytes 3, 1, 5, 0 are length 3, sub-block id 1 and a little-endian count of 5. If
        // several sub-blocks match, the last one wins.
        if (netscape && block != nullptr && block[0] >= 3 && block[1] == 1) {
            loop = load_le16(block + 2);
        }
    }
    return {};
}

GifDecoder::GifDecoder(std::unique_ptr<State> state, GifScreen screen)
    : state_(std::move(state)), screen_(std::move(screen)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// destroy it, and the header only declares it. A moved-from decoder has a null state_ and must not
// be asked for frames.
GifDecoder::GifDecoder(GifDecoder&&) noexcept = default;
GifDecoder& GifDecoder::operator=(GifDecoder&&) noexcept = default;
GifDecoder::~GifDecoder() = default;

// DGifOpen reads the header, the screen descriptor and any global colour table. The screen is
// filled in only after advance, because a loop extension comes between those and the first image.
std::expected<GifDecoder, std::string> GifDecoder::open(ByteView data, const Limits& limits) {
    auto state = std::make_unique<State>();
    state->cursor.data = data;
    state->frame_pixels = limits.gif_frame_pixels;
    state->total_pixels = limits.gif_stream_pixels;
    int error = 0;
    state->file.reset(DGifOpen(&state->cursor, read_from_cursor, &error));
    if (!state->file) return std::unexpected(describe(error));

    if (auto found = state->advance(); !found) return std::unexpected(found.error());

    const GifFileType* gif = state->file.get();
    GifScreen screen;
    screen.width = static_cast<std::uint16_t>(gif->SWidth);
    screen.height = static_cast<std::uint16_t>(gif->SHeight);
    const int background = gif->SBackGroundColor;
    if (gif->SColorMap != nullptr) {
        screen.global_colour_table = colour_map_bytes(*gif->SColorMap);
        // With a 4-entry table, background 3 is kept and background 5 is left absent. Without a
        // table there is nothing to compare with, so the stored index is kept.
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

bool GifDecoder::damaged() const {
    return state_->damaged;
}

std::expected<std::optional<GifFrame>, std::string> GifDecoder::skip_frame() {
    return read_frame(false);
}

// Does the work of next_frame and skip_frame, which differ only in what happens to the image data.
// The first call finds at_image already set by open; later calls advance to the next image
// themselves. The position is not wound back after an error, and the callers below stop at the
// first one.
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
    // The descriptor is nine bytes: left, top, width and height as little-endian 16-bit values,
    // then the flags. Width bytes 0x40, 0x01 therefore mean 320.
    if (c.remaining() < 9) return std::unexpected(describe(D_GIF_ERR_READ_FAILED));
    const std::uint8_t* desc = c.data.data() + c.pos;
    const std::uint32_t width = load_le16(desc + 4);
    const std::uint32_t height = load_le16(desc + 6);
    const std::uint8_t flags = desc[8];
    const std::uint64_t pixel_count = std::uint64_t{width} * height;
    if (pixel_count > s.frame_pixels) {
        return std::unexpected(fmt::format("frame of {}x{} pixels exceeds the limit of {} pixels",
                                           width, height, s.frame_pixels));
    }
    const bool has_local = (flags & 0x80) != 0;
    // Guarantees that each frame handed out has a local or a global table, which
    // decode_gif_first_frame_rgba relies on when it falls back to the global one.
    if (!has_local && gif->SColorMap == nullptr) {
        return std::unexpected(describe(D_GIF_ERR_NO_COLOR_MAP));
    }
    // The low three flag bits give the table size: a value of 2 means 2 << 2 = 8 entries, or 24
    // bytes, which puts the LZW code size at desc[33].
    const std::size_t local_bytes = has_local ? 3u * (2u << (flags & 0x07)) : 0;
    // If the data stops before the code size byte, this check is passed over and giflib reports
    // the failed read below.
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
    // Has to go with the freed array: giflib stores the next image at index ImageCount, and a
    // stale count would put it beyond the newly allocated array.
    gif->ImageCount = 0;

    GifFrame frame;
    frame.left = static_cast<std::uint16_t>(gif->Image.Left);
    frame.top = static_cast<std::uint16_t>(gif->Image.Top);
    frame.width = static_cast<std::uint16_t>(width);
    frame.height = static_cast<std::uint16_t>(height);
    if (gif->Image.ColorMap != nullptr)
        frame.local_colour_table = colour_map_bytes(*gif->Image.ColorMap);
    // Applies to this image alone. After the reset, a following image without its own control
    // block gets the defaults.
    if (s.pending_control) {
        frame.disposal = s.pending_control->disposal;
        frame.user_input = s.pending_control->user_input;
        frame.delay = s.pending_control->delay;
        frame.transparent_index = s.pending_control->transparent_index;
        s.pending_control.reset();
    }
    // From here on, data that ends without a trailer counts as a normal end, and loop extensions
    // are ignored.
    s.seen_image = true;

    if (decode_pixels && pixel_count > 0) {
        // Checked before the pixel buffer is allocated. With a total of 100 and 60 already
        // decoded, a frame of 40 still fits and one of 50 is refused.
        if (s.decoded_pixels + pixel_count > s.total_pixels) {
            return std::unexpected(
                fmt::format("the frames hold more than {} pixels in total", s.total_pixels));
        }
        s.decoded_pixels += pixel_count;
        // giflib only frames the data; the codes are read here, strictly, so
        // that damaged data fails instead of showing wrong pixels.
        int code_size = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) {
            return std::unexpected(describe(gif->Error));
        }
        // Codes can straddle sub-block boundaries, so the sub-blocks are joined, without their
        // length bytes, before decoding. A failure while collecting them returns before damaged
        // can be set, which keeps truncation apart from bad codes.
        Bytes lzw;
        while (block != nullptr) {
            lzw.insert(lzw.end(), block + 1, block + 1 + block[0]);
            if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
                return std::unexpected(describe(gif->Error));
            }
        }
        frame.pixels.resize(static_cast<std::size_t>(pixel_count));
        if (gif->Image.Interlace) {
            // Interlaced rows are stored in pass order, so they are decoded into a second buffer
            // and then copied into place. For a height of 8 the stored order is rows 0, 4, 2, 6,
            // 1, 3, 5, 7, so the second stored row lands at row 4.
            Bytes stored(frame.pixels.size());
            if (auto r = lzw_decompress(static_cast<unsigned>(code_size), lzw, stored); !r) {
                s.damaged = true;
                return std::unexpected(r.error().message);
            }
            std::size_t at = 0;
            for_each_interlaced_row(height, [&](std::uint32_t row) {
                std::memcpy(frame.pixels.data() + std::size_t{row} * width, stored.data() + at,
                            width);
                at += width;
            });
        } else if (auto r = lzw_decompress(static_cast<unsigned>(code_size), lzw, frame.pixels);
                   !r) {
            s.damaged = true;
            return std::unexpected(r.error().message);
        }
    } else {
        // Also taken by frames of zero area, even when pixels are wanted. The sub-blocks still
        // have to be read through to bring the cursor to the next block.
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

// Copies the colour table rather than moving it, so the decoder's screen stays usable.
GifImage GifScreen::image() const {
    GifImage image;
    image.screen_width = width;
    image.screen_height = height;
    image.global_colour_table = global_colour_table;
    image.background_index = background_index;
    image.loop = loop;
    return image;
}

// Frames gathered before a failure are dropped with the image. Only damaged pixel data gets a
// frame number, counted from 1: with two frames stored, the message begins "frame 3:".
std::expected<GifImage, DecodeError> decode_gif(ByteView data, const Limits& limits) {
    auto decoder = GifDecoder::open(data, limits);
    if (!decoder) return std::unexpected(DecodeError{DecodeError::Step::Open, decoder.error()});
    GifImage image = decoder->screen().image();
    for (;;) {
        auto frame = decoder->next_frame();
        if (!frame) {
            if (decoder->damaged()) {
                return std::unexpected(DecodeError{
                    DecodeError::Step::Frame,
                    fmt::format("frame {}: {}", image.frames.size() + 1, frame.error()), true});
            }
            return std::unexpected(DecodeError{DecodeError::Step::Frame, frame.error()});
        }
        if (!*frame) break;
        image.frames.push_back(std::move(**frame));
    }
    return image;
}

// Stops after the second image, so nothing behind it is examined. The per-frame pixel limit still
// applies, and a second image that cannot be read gives an error rather than false.
std::expected<bool, std::string> gif_has_multiple_frames(ByteView data, const Limits& limits) {
    auto decoder = GifDecoder::open(data, limits);
    if (!decoder) return std::unexpected(decoder.error());
    for (int i = 0; i < 2; ++i) {
        auto frame = decoder->skip_frame();
        if (!frame) return std::unexpected(frame.error());
        if (!*frame) return false;
    }
    return true;
}

std::expected<RgbaImage, std::string> decode_gif_first_frame_rgba(ByteView data,
                                                                  const Limits& limits) {
    auto decoder = GifDecoder::open(data, limits);
    if (!decoder) return std::unexpected(decoder.error());
    auto next = decoder->next_frame();
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::unexpected(std::string("file does not contain any image data"));
    const GifFrame& frame = **next;
    const GifScreen& screen = decoder->screen();

    std::uint32_t width = screen.width;
    std::uint32_t height = screen.height;
    // One zero dimension is enough to replace both. A frame at left 10 with width 20 gives a width
    // of 30, so the frame keeps its offset. The 32-bit sums cannot wrap, as each operand is at
    // most 65535.
    if (width == 0 || height == 0) {
        width = std::uint32_t{frame.left} + frame.width;
        height = std::uint32_t{frame.top} + frame.height;
    }
    if (width == 0 || height == 0) return std::unexpected(std::string("image has no pixels"));
    // Needs 64 bits: a 65535x65535 screen comes to 17179344900 bytes. The limit is tested before
    // the buffer is allocated.
    const std::uint64_t rgba_bytes = std::uint64_t{width} * height * 4;
    if (rgba_bytes > limits.decoded_bytes) {
        return std::unexpected(fmt::format("image of {}x{} pixels is too large", width, height));
    }

    RgbaImage image;
    image.width = width;
    image.height = height;
    // The zero fill is what leaves uncovered and transparent pixels at (0, 0, 0, 0); the loop
    // below writes only the others.
    image.pixels.assign(static_cast<std::size_t>(rgba_bytes), 0);
    const Bytes& table =
        frame.local_colour_table ? *frame.local_colour_table : *screen.global_colour_table;
    const std::size_t entries = table.size() / 3;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint32_t sy = std::uint32_t{frame.top} + y;
        // Clips a frame that reaches past the bottom of the screen; later rows lie further out
        // still, so the loop can end. The column test does the same at the right edge.
        if (sy >= height) break;
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const std::uint32_t sx = std::uint32_t{frame.left} + x;
            if (sx >= width) break;
            // Reading steps by the frame's width and writing by the screen's. Pixel (1, 1) of a
            // 4-wide frame is index 5; with left 2 and top 0 on a 10-wide screen it goes to byte
            // (1 * 10 + 3) * 4 = 52.
            const std::uint8_t index = frame.pixels[std::size_t{y} * frame.width + x];
            if (frame.transparent_index && index == *frame.transparent_index) continue;
            std::uint8_t* out = image.pixels.data() + (std::size_t{sy} * width + sx) * 4;
            // An index past the table shows as black, like the padding of a short table.
            if (index < entries) std::memcpy(out, table.data() + std::size_t{index} * 3, 3);
            out[3] = 255;
        }
    }
    return image;
}

} // namespace crunchwell::gif
