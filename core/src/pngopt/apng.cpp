/*
 * Rewrites an animated PNG with smaller zlib streams and unchanged pixels. A serial walk over the
 * chunks checks the animation's rules and splits the file into an ordered list of pieces and a
 * list of frames, linked by index. The frames are then refiltered and compressed in parallel, and
 * a last serial pass writes the pieces with fresh sequence numbers. Output starts only once every
 * frame has succeeded, so an error leaves no partial file.
 */
#include "apng.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <tbb/parallel_for.h>

#include "../byte_order.h"
#include "deflate.h"
#include "encode.h"
#include "format.h"
#include "zopfli.h"

namespace crunchwell::pngopt {

namespace {

// Only the size is stored per frame: depth, colour type and interlacing come from the file's
// header and are shared by all frames.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes data; // the zlib stream, its chunks' payloads joined
    Bytes best; // what is written
};

// One piece of the output: a chunk copied as it is, a frame control chunk
// (renumbered), or the place of a frame's image data.
struct Piece {
    // The kind decides which fields count: Copy uses type and payload, Control uses payload, Data
    // uses frame and as_idat. The payload is a view into the input, which must outlive the pieces.
    enum Kind : std::uint8_t { Copy, Control, Data } kind = Copy;
    ByteView payload;
    std::array<char, 4> type{};
    std::size_t frame = 0;
    bool as_idat = false;
};

// A chunk of `type` whose payload is the sequence number (when given), then `payload`.
void put_chunk(Bytes& out, const char* type, ByteView payload,
               std::optional<std::uint32_t> sequence = std::nullopt) {
    // The length field counts the sequence number and the payload but not the type. A 10-byte fdAT
    // part gives a length of 14.
    const std::size_t len = (sequence ? 4 : 0) + payload.size();
    const std::size_t at = out.size();
    append_be32(out, static_cast<std::uint32_t>(len));
    out.insert(out.end(), type, type + 4);
    if (sequence) append_be32(out, *sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC covers the type as well, so it starts 4 bytes after the length field and spans len +
    // 4 bytes.
    append_be32(out, crc32(ByteView(out).subspan(at + 4, len + 4)));
}

// The frame's rows, unfiltered, ready for the row filters; the filters the
// file used are kept as one more choice.
std::expected<Scanlines, std::string> frame_scanlines(const Header& h, ByteView zlib) {
    // The buffer is sized from the header, so the caller must have held raw_size against the
    // limits before this.
    auto inflated = inflate_exact(zlib, static_cast<std::size_t>(raw_size(h)));
    if (!inflated) return std::unexpected(inflated.error());
    Bytes& raw = *inflated;
    Scanlines lines;
    // Filters work on whole bytes: 1-bit grey gives 1 * 1 / 8 = 0 and is raised to 1, while 16-bit
    // RGBA gives 8.
    lines.bpp = std::max(1u, channels_of(h.colour_type) * h.depth / 8);
    std::size_t total = 0;
    // Offsets are laid out without filter bytes, so they differ from the positions in the inflated
    // data. Empty passes keep an entry with count 0, so an entry's index still names its pass.
    for (const PassSize& p : pass_sizes(h)) {
        Scanlines::Rows r;
        if (p.width != 0) {
            r.count = p.height;
            r.length = static_cast<std::size_t>(row_bytes(p.width, h.colour_type, h.depth));
            r.offset = total;
            total += r.length * r.count;
        }
        lines.passes.push_back(r);
    }
    lines.data.resize(total);
    std::size_t in = 0;
    for (const Scanlines::Rows& r : lines.passes) {
        if (r.count == 0) continue;
        const std::size_t stride = r.length + 1;
        // Works in place and leaves the filter byte standing, which is why row[0] can still be
        // read below.
        if (!unfilter(raw.data() + in, stride, r.count, lines.bpp))
            return std::unexpected("invalid row filter type");
        for (std::uint32_t y = 0; y < r.count; ++y) {
            const std::uint8_t* row = raw.data() + in + stride * y;
            lines.source_filters.push_back(row[0]);
            std::memcpy(lines.data.data() + r.offset + r.length * y, row + 1, r.length);
        }
        in += stride * r.count;
    }
    return lines;
}

// The smallest zlib stream of the frame's rows over the row filter choices:
// each is measured with a quick DEFLATE, the best few get the strongest.
Bytes best_stream(const Scanlines& lines, Effort effort) {
    using S = Strategy;
    std::vector<Strategy> strategies = {S::None,          S::Sub,    S::Up,      S::Average,
                                        S::Paeth,         S::MinSum, S::Entropy, S::Bigrams,
                                        S::BigramEntropy, S::Source};
    // Brute force runs a compressor per row and filter: with many frames it
    // costs far more than it gains, so only the maximum effort tries it.
    if (effort == Effort::Max && lines.filtered_size() <= (std::size_t{1} << 20))
        strategies.push_back(S::Brute);
    struct Trial {
        Strategy strategy;
        std::size_t size;
        std::uint32_t checksum;
    };
    std::vector<Trial> trials;
    // Level 6 serves to rank the filterings; the stream that is written comes from the stronger
    // compressor below.
    Deflater quick(6);
    for (Strategy s : strategies) {
        const Bytes filtered = filter_rows(lines, s);
        const std::uint32_t sum = crc32(filtered);
        // Different strategies can produce the same bytes, for instance Source and Sub when the
        // file used Sub on every row. An equal checksum skips the repeat; a chance match would
        // cost a trial, not correctness.
        if (std::any_of(trials.begin(), trials.end(),
                        [&](const Trial& t) { return t.checksum == sum; }))
            continue;
        trials.push_back({s, quick.deflate_size(filtered), sum});
    }
    std::sort(trials.begin(), trials.end(),
              [](const Trial& a, const Trial& b) { return a.size < b.size; });
    // Two survive because the quick level's order need not hold at the strongest one.
    if (trials.size() > 2) trials.resize(2);
    Deflater strong(12);
    Bytes best;
    std::optional<Strategy> best_strategy;
    for (const Trial& t : trials) {
        // The rows are filtered again instead of being kept from the trials, so memory does not
        // grow with the number of strategies.
        Bytes z = strong.zlib(filter_rows(lines, t.strategy));
        // An empty stream means that compression failed and must not win as the smallest.
        if (!z.empty() && (best.empty() || z.size() < best.size())) {
            best = std::move(z);
            best_strategy = t.strategy;
        }
    }
    // Zopfli on the winner, for frames of up to a megabyte of rows.
    if (effort == Effort::Max && best_strategy && lines.filtered_size() <= (std::size_t{1} << 20)) {
        // best cannot be empty here, since best_strategy is set together with it.
        Bytes z = zopfli_zlib(filter_rows(lines, *best_strategy), 15);
        if (!z.empty() && z.size() < best.size()) best = std::move(z);
    }
    // Empty if every attempt failed; optimize_apng then keeps the frame's own stream.
    return best;
}

std::string frame_text(std::size_t i) {
    return "frame " + std::to_string(i + 1);
}

} // namespace

std::expected<Bytes, std::string> optimize_apng(ByteView png, const ApngOptions& options) {
    // CRCs, the header, palette, transparency and the order of the image data.
    auto parsed = parse_png(png);
    // Only the header is taken from this result. The chunks are walked again below because the
    // parsed lists do not keep one order across all chunk types.
    if (!parsed) return std::unexpected(parsed.error());
    const Header& header = parsed->header;
    const Limits& limits = options.limits;

    std::vector<Frame> frames;
    std::vector<Piece> pieces;
    // The frame count from acTL. While it is empty no acTL has been seen, which the order checks
    // below rely on.
    std::optional<std::uint32_t> announced;
    // fcTL and fdAT chunks share this one counter, starting at 0.
    std::uint32_t next_sequence = 0;
    bool seen_idat = false, idat_done = false;
    // The frame whose data is being read, and whether it is still open for fdAT.
    std::optional<std::size_t> open_frame;
    bool open_has_data = false;

    auto sequence_ok = [&](ByteView payload) {
        // Reads four bytes, so callers check the chunk's length first. The counter moves only on a
        // match.
        if (load_be32(payload.data()) != next_sequence) return false;
        ++next_sequence;
        return true;
    };

    std::size_t pos = 8;
    for (;;) {
        // parse_png has checked every length and CRC up to IEND.
        const std::uint32_t len = load_be32(png.data() + pos);
        Piece piece;
        std::memcpy(piece.type.data(), png.data() + pos + 4, 4);
        piece.payload = png.subspan(pos + 8, len);
        // The 12 bytes are length, type and CRC, four each.
        pos += std::size_t{len} + 12;
        const std::string_view name(piece.type.data(), 4);
        const ByteView d = piece.payload;

        if (name == "IDAT") {
            if (!announced) return std::unexpected("acTL chunk after the image data");
            if (!seen_idat) {
                // The default image is the first frame when a frame control
                // comes before it, else an image outside the animation.
                if (open_frame && open_has_data)
                    return std::unexpected("fdAT chunk before the image data");
                // Without a frame control the default image still gets a Frame, so its data is
                // recompressed too, but it has no Control piece and is left out of the announced
                // count.
                if (!open_frame) {
                    frames.push_back({header.width, header.height, {}, {}});
                    open_frame = frames.size() - 1;
                }
                // One Data piece stands for the whole run of IDAT chunks, whose payloads are
                // joined into one stream.
                pieces.push_back({Piece::Data, {}, {}, *open_frame, true});
                seen_idat = true;
            }
            Bytes& data = frames[*open_frame].data;
            data.insert(data.end(), d.begin(), d.end());
            open_has_data = true;
            continue;
        }
        // Runs once, at the first chunk after the IDAT run, and before the fdAT branch, which
        // would otherwise add data to the default image.
        if (seen_idat && !idat_done) {
            // The default image's data is its IDAT alone: every fdAT after
            // it needs a frame control of its own.
            idat_done = true;
            open_frame.reset();
        }
        if (name == "IEND") {
            // The walk ends here, so bytes that follow IEND are not carried over.
            pieces.push_back(piece);
            break;
        }
        if (name == "acTL") {
            if (announced) return std::unexpected("more than one acTL chunk");
            if (seen_idat) return std::unexpected("acTL chunk after the image data");
            if (len != 8) return std::unexpected("malformed acTL chunk");
            announced = load_be32(d.data());
            if (*announced == 0 || *announced > 0x7FFFFFFFu)
                return std::unexpected("acTL chunk announces no frames");
            pieces.push_back(piece);
            continue;
        }
        if (name == "fcTL") {
            if (!announced) return std::unexpected("fcTL chunk before the acTL chunk");
            if (len != 26) return std::unexpected("malformed fcTL chunk");
            if (!sequence_ok(d)) return std::unexpected("sequence numbers out of order");
            if (open_frame && !open_has_data)
                return std::unexpected(frame_text(*open_frame) + " has no image data");
            // Before the image data only one frame can be waiting, the one that the IDAT chunks
            // will fill.
            if (!seen_idat && !frames.empty())
                return std::unexpected("more than one fcTL chunk before the image data");
            const std::uint32_t w = load_be32(d.data() + 4), h = load_be32(d.data() + 8);
            const std::uint32_t x = load_be32(d.data() + 12), y = load_be32(d.data() + 16);
            const std::uint8_t dispose = d[24], blend = d[25];
            const std::size_t index = frames.size();
            // The sums are 64-bit because x = 0xFFFFFFFF with w = 2 would wrap to 1 in 32 bits and
            // pass.
            if (w == 0 || h == 0 || std::uint64_t{x} + w > header.width ||
                std::uint64_t{y} + h > header.height)
                return std::unexpected(frame_text(index) + " lies outside the canvas");
            // This frame's data is the IDAT, whose size is fixed by the file's header, so no other
            // size or offset can be right.
            if (!seen_idat && (x != 0 || y != 0 || w != header.width || h != header.height))
                return std::unexpected("the first frame does not cover the canvas");
            if (dispose > 2 || blend > 1)
                return std::unexpected(frame_text(index) + " has an unknown dispose or blend op");
            frames.push_back({w, h, {}, {}});
            open_frame = index;
            open_has_data = false;
            piece.kind = Piece::Control;
            // The payload still begins with the old sequence number, which is cut off when the
            // piece is written.
            pieces.push_back(piece);
            continue;
        }
        if (name == "fdAT") {
            // Must come before sequence_ok, which reads the first four bytes.
            if (len < 4) return std::unexpected("malformed fdAT chunk");
            if (!sequence_ok(d)) return std::unexpected("sequence numbers out of order");
            if (!seen_idat) return std::unexpected("fdAT chunk before the image data");
            if (!open_frame) return std::unexpected("fdAT chunk without a frame control");
            // The piece is placed at the first fdAT and later ones join its stream, so a kept
            // chunk from between two fdATs is written after the frame's data.
            if (!open_has_data) pieces.push_back({Piece::Data, {}, {}, *open_frame, false});
            Bytes& data = frames[*open_frame].data;
            data.insert(data.end(), d.begin() + 4, d.end());
            open_has_data = true;
            continue;
        }
        // Kept under either chunk policy, since the pixels cannot be decoded without them.
        if (name == "PLTE" || name == "tRNS" || name == "IHDR") {
            pieces.push_back(piece);
            continue;
        }
        // The rest is ancillary (parse_png refuses unknown critical chunks).
        const bool keep = options.chunks == ChunkPolicy::KeepAll ||
                          (is_colour_chunk(name) && well_formed_colour_chunk(name, d));
        if (keep) pieces.push_back(piece);
    }
    if (!announced) return std::unexpected("no acTL chunk");
    // Within the loop the next fcTL reveals an empty frame; the last frame has none after it and
    // is checked here.
    if (open_frame && !open_has_data)
        return std::unexpected(frame_text(*open_frame) + " has no image data");
    // Controls are counted instead of frames because a default image outside the animation has no
    // control: with three animated frames there are then four frames and three controls.
    const std::size_t controlled = std::count_if(
        pieces.begin(), pieces.end(), [](const Piece& p) { return p.kind == Piece::Control; });
    if (controlled != *announced)
        return std::unexpected("acTL chunk announces " + std::to_string(*announced) +
                               " frames, the file has " + std::to_string(controlled));

    // Bounds before anything is inflated: every frame's rows, and all together.
    std::uint64_t total_raw = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // raw_size takes a header, so a copy gets the frame's size and keeps the format and
        // interlacing.
        Header fh = header;
        fh.width = frames[i].width;
        fh.height = frames[i].height;
        const std::uint64_t raw = raw_size(fh);
        if (raw > limits.png_raw_bytes)
            return std::unexpected(frame_text(i) + " too large: " + std::to_string(raw) +
                                   " bytes of raw data (the limit is " +
                                   exact_size_text(limits.png_raw_bytes) + ")");
        total_raw += raw;
    }
    if (total_raw > limits.apng_raw_bytes)
        return std::unexpected("animation too large: " + std::to_string(total_raw) +
                               " bytes of raw data in all frames (the limit is " +
                               exact_size_text(limits.apng_raw_bytes) + ")");

    // One slot per frame lets the tasks write without a lock. Reading the slots in order
    // afterwards reports the earliest bad frame, whichever thread finished first.
    std::vector<std::string> errors(frames.size());
    tbb::parallel_for(std::size_t{0}, frames.size(), [&](std::size_t i) {
        Frame& f = frames[i];
        Header fh = header;
        fh.width = f.width;
        fh.height = f.height;
        auto lines = frame_scanlines(fh, f.data);
        if (!lines) {
            errors[i] = frame_text(i) + ": " + lines.error();
            return;
        }
        Bytes z = best_stream(*lines, options.effort);
        // Only a strictly smaller stream replaces the source's; on a tie or an empty result the
        // original bytes stay.
        f.best = !z.empty() && z.size() < f.data.size() ? std::move(z) : std::move(f.data);
        // Frees a replaced stream at once, so old and new are not both held for the whole
        // animation.
        f.data = Bytes{};
    });
    for (const std::string& e : errors)
        if (!e.empty()) return std::unexpected(e);

    Bytes out(png_signature.begin(), png_signature.end());
    std::uint32_t sequence = 0;
    // Well under the largest chunk a PNG allows.
    constexpr std::size_t piece_bytes = std::size_t{1} << 30;
    // Numbers are given out in writing order because joining fdATs leaves gaps: fcTL 0, IDAT, fcTL
    // 1, fdAT 2, fdAT 3, fcTL 4 becomes fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3.
    for (const Piece& p : pieces) {
        switch (p.kind) {
        case Piece::Copy:
            put_chunk(out, p.type.data(), p.payload);
            break;
        case Piece::Control:
            put_chunk(out, "fcTL", p.payload.subspan(4), sequence++);
            break;
        case Piece::Data: {
            const Bytes& data = frames[p.frame].best;
            // Usually one round; a stream above 1 GiB is split, and each fdAT part takes a number
            // of its own while IDAT parts take none.
            for (std::size_t at = 0; at < data.size(); at += piece_bytes) {
                const ByteView part =
                    ByteView(data).subspan(at, std::min(piece_bytes, data.size() - at));
                if (p.as_idat) {
                    put_chunk(out, "IDAT", part);
                } else {
                    put_chunk(out, "fdAT", part, sequence++);
                }
            }
            break;
        }
        }
    }
    return out;
}

} // namespace crunchwell::pngopt
