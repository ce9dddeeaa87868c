// Writing: the whole file is built in memory.
#include <fmt/format.h>

#include "../byte_order.h"
#include "gif.h"
#include "gif_format.h"

namespace crunchwell::gif {

using namespace format;

namespace {

// Size code of a colour table: the table holds 2 << code entries.
unsigned table_size_code(std::size_t table_bytes) {
    // Rounds up, so a partial last entry still counts: 10 bytes give 4 entries, code 1 and a
    // padded table of 12 bytes.
    const std::size_t entries = (table_bytes + 2) / 3;
    // The smallest code stands for two entries, so an empty table also gets code 0. At the
    // 768-byte limit the loop ends at 7, the largest value the three-bit size field holds.
    unsigned code = 0;
    while ((std::size_t{2} << code) < entries) ++code;
    return code;
}

// The code must come from table_size_code for this same table. A smaller one would make the
// unsigned padding length wrap around.
void put_table(Bytes& out, ByteView table, unsigned code) {
    out.insert(out.end(), table.begin(), table.end());
    const std::size_t padded = (std::size_t{2} << code) * 3;
    out.resize(out.size() + (padded - table.size()), 0);
}

} // namespace

// Writes the header, screen descriptor and global table straight away, so later calls only append
// to the buffer.
std::expected<GifEncoder, std::string> GifEncoder::create(std::uint16_t screen_width,
                                                          std::uint16_t screen_height,
                                                          ByteView global_colour_table,
                                                          std::uint8_t background_index) {
    if (global_colour_table.size() > max_table_bytes) {
        return std::unexpected(fmt::format("global colour table of {} bytes exceeds 256 entries",
                                           global_colour_table.size()));
    }
    GifEncoder encoder;
    Bytes& out = encoder.out_;
    static constexpr char signature[] = "GIF89a";
    // Copies six characters, leaving out the terminating null of the array.
    out.insert(out.end(), signature, signature + 6);
    append_le16(out, screen_width);
    append_le16(out, screen_height);
    const unsigned code = table_size_code(global_colour_table.size());
    // The top bit announces a global table and is set even for an empty one, which put_table pads
    // to two black entries. The code goes in twice, as colour resolution and as table size: 768
    // bytes give 0xF7.
    out.push_back(static_cast<std::uint8_t>(0x80 | (code << 4) | code));
    out.push_back(background_index);
    out.push_back(0); // pixel aspect ratio
    put_table(out, global_colour_table, code);
    return encoder;
}

std::expected<void, std::string> GifEncoder::set_loop(LoopSetting loop) {
    if (frames_started_) {
        return std::unexpected(std::string("the loop setting must come before the first frame"));
    }
    // No setting means no block at all, which differs from a count of 0: that is written and means
    // looping forever.
    if (!loop) return {};
    static constexpr char application[] = "NETSCAPE2.0";
    out_.insert(out_.end(), {extension_introducer, application_label, 11});
    out_.insert(out_.end(), application, application + 11);
    // A sub-block of three bytes: the identifier 1 and the 16-bit loop count. The zero after it
    // ends the block.
    out_.insert(out_.end(), {3, 1});
    append_le16(out_, *loop);
    out_.push_back(0);
    return {};
}

// Keep counts like Unspecified here, since neither asks the viewer to change the canvas after the
// frame.
bool needs_control_block(const GifFrame& frame) {
    const bool disposes =
        frame.disposal != Disposal::Unspecified && frame.disposal != Disposal::Keep;
    return frame.delay != 0 || frame.transparent_index || frame.user_input || disposes;
}

// Both checks run before anything is appended, so a rejected frame leaves the buffer as it was and
// set_loop still usable.
std::expected<void, std::string>
GifEncoder::write_frame(const GifFrame& frame, ControlBlock control, std::optional<ByteView> lzw) {
    // Widened first because a 65535 by 65535 product would overflow int.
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

    // Disposal sits in bits 2 to 4, user input in bit 1, transparency in bit 0. A disposal value
    // of 1 with a transparent index gives 5.
    const std::uint8_t packed = static_cast<std::uint8_t>(
        (static_cast<unsigned>(frame.disposal) & 0x07) << 2 | (frame.user_input ? 0x02 : 0) |
        (frame.transparent_index ? 0x01 : 0));
    if (control == ControlBlock::Always || needs_control_block(frame)) {
        out_.insert(out_.end(), {extension_introducer, graphic_control_label, 4, packed});
        append_le16(out_, frame.delay);
        // The 0 written when there is no transparent index is ignored by readers, because bit 0 of
        // the packed byte is then clear.
        out_.push_back(frame.transparent_index.value_or(0));
        out_.push_back(0);
    }

    out_.push_back(image_introducer);
    append_le16(out_, frame.left);
    append_le16(out_, frame.top);
    append_le16(out_, frame.width);
    append_le16(out_, frame.height);
    std::uint8_t flags = frame.interlaced ? 0x40 : 0;
    unsigned local_code = 0;
    if (frame.local_colour_table) {
        local_code = table_size_code(frame.local_colour_table->size());
        // A local table of 12 bytes has 4 entries and code 1, giving 0x81, or 0xC1 when
        // interlaced.
        flags |= static_cast<std::uint8_t>(0x80 | local_code);
    }
    out_.push_back(flags);
    if (frame.local_colour_table) put_table(out_, *frame.local_colour_table, local_code);

    // Ready-made data is copied unchanged, so it must already hold the code size byte, the
    // sub-blocks and the closing zero, as lzw_compress returns them. For an interlaced frame its
    // rows must already be in stored order.
    if (lzw) {
        out_.insert(out_.end(), lzw->begin(), lzw->end());
        return {};
    }
    Bytes data;
    if (frame.interlaced) {
        // Frame pixels are held top to bottom, so they are rearranged before coding. Ten rows go
        // out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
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

// Callable only on an rvalue, because it moves the buffer out and leaves the encoder spent.
Bytes GifEncoder::finish() && {
    out_.push_back(trailer);
    return std::move(out_);
}

// Stops at the first error and returns no partial file. The loop setting goes in before the frames
// because set_loop refuses it afterwards.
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

std::expected<Bytes, std::string> encode_indexed_gif(std::uint32_t width, std::uint32_t height,
                                                     ByteView palette, ByteView indices) {
    // Checked before the casts to 16 bits, which would turn 65536 into 0.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        return std::unexpected(
            fmt::format("GIF encode init: image size {}x{} not valid for GIF", width, height));
    }
    GifFrame frame;
    frame.width = static_cast<std::uint16_t>(width);
    frame.height = static_cast<std::uint16_t>(height);
    frame.disposal = Disposal::Keep;
    frame.pixels.assign(indices.begin(), indices.end());
    // The loop count 0 is a present value, so even this single image carries the loop block. A
    // mismatch between the indices and the size is caught in write_frame.
    return encode_gif(frame.width, frame.height, palette, std::uint16_t{0}, {frame});
}

} // namespace crunchwell::gif
