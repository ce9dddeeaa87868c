#include "metadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "byte_order.h"
#include "pngopt/format.h"

namespace crunchwell {
namespace {

// ---- PNG ----------------------------------------------------------------

struct PngChunk {
    std::size_t offset = 0; // of the length field
    // Counts the data alone, so the whole chunk is 12 bytes longer.
    std::uint32_t length = 0;
    std::string_view type;
    ByteView whole; // length, type, data and CRC
    ByteView data() const { return whole.subspan(8, length); }
};

// Visits every complete chunk after the signature; a chunk that runs past the
// end, or a header that does not fit, ends the walk.
template <typename Visit> void walk_png(ByteView png, Visit&& visit) {
    // Eight signature bytes plus one chunk header; the signature's content is not checked here.
    if (png.size() < 16) return;
    std::size_t offset = 8;
    while (offset + 8 <= png.size()) {
        const std::uint64_t length = load_be32(png, offset);
        // Computed in 64 bits so that a huge declared length cannot wrap past the size check. The
        // 12 covers length, type and CRC: an IHDR at 8 with 13 data bytes ends at 33.
        const std::uint64_t end = offset + length + 12;
        if (end > png.size()) return;
        PngChunk chunk;
        chunk.offset = offset;
        chunk.length = static_cast<std::uint32_t>(length);
        chunk.type = std::string_view(reinterpret_cast<const char*>(png.data() + offset + 4), 4);
        chunk.whole = png.subspan(offset, static_cast<std::size_t>(end - offset));
        visit(chunk);
        // Checked after the visit, so the visitor sees IEND too, while bytes after it are ignored.
        if (chunk.type == "IEND") return;
        offset = static_cast<std::size_t>(end);
    }
}

bool is_copyright_keyword(ByteView data) {
    const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
    const auto keyword = std::span(data.begin(), nul);
    constexpr std::string_view word = "copyright";
    if (keyword.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        std::uint8_t c = keyword[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
        if (c != static_cast<std::uint8_t>(word[i])) return false;
    }
    return true;
}

// ---- JPEG ---------------------------------------------------------------

struct RawSegment {
    std::uint8_t marker = 0;
    std::size_t payload_offset = 0;
    ByteView payload;
};

// Visits the marker segments before the first scan; anything malformed ends
// the walk, keeping what was seen.
template <typename Visit> void walk_jpeg(ByteView jpeg, Visit&& visit) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return;
    std::size_t p = 2;
    while (p + 1 < jpeg.size()) {
        if (jpeg[p] != 0xFF) return;
        // A marker may be preceded by extra 0xFF fill bytes, so skip to the first byte that is not
        // one.
        std::size_t m = p + 1;
        while (m < jpeg.size() && jpeg[m] == 0xFF) ++m;
        if (m >= jpeg.size()) return;
        const std::uint8_t marker = jpeg[m];
        // TEM and the restart markers stand alone; reading a length after them would misplace the
        // rest of the walk.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            p = m + 1;
            continue;
        }
        // End of image or start of scan. Entropy-coded data follows a scan header and cannot be
        // walked by segment lengths.
        if (marker == 0xD9 || marker == 0xDA) return;
        if (m + 2 >= jpeg.size()) return;
        // The length counts its own two bytes but not the marker. With the marker code at 3 and a
        // length of 16, the payload is the 14 bytes from 6 and the next marker starts at 20.
        const std::size_t length = load_be16(jpeg, m + 1);
        if (length < 2 || m + 1 + length > jpeg.size()) return;
        visit(RawSegment{marker, m + 3, jpeg.subspan(m + 3, length - 2)});
        p = m + 1 + length;
    }
}

constexpr std::array<std::uint8_t, 6> exif_header = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::array<std::uint8_t, 12> icc_header = {'I', 'C', 'C', '_', 'P', 'R',
                                                     'O', 'F', 'I', 'L', 'E', 0};

template <std::size_t N> bool starts_with(ByteView data, const std::array<std::uint8_t, N>& head) {
    return data.size() >= N && std::equal(head.begin(), head.end(), data.begin());
}

bool is_exif_payload(ByteView payload) {
    return starts_with(payload, exif_header);
}

// The TIFF structure inside an EXIF payload, read in its own byte order.
class TiffBlock {
  public:
    // Checks nothing: whoever calls this directly vouches for the byte order, and find_ifd0_entry
    // checks the size.
    TiffBlock(ByteView block, ByteOrder order) : block_(block), order_(order) {}

    // The block of an EXIF APP1 payload, when its header is sound.
    static std::optional<TiffBlock> from_exif(ByteView payload) {
        // Six bytes of EXIF header plus the eight-byte TIFF header, so the byte order, magic
        // number and IFD0 offset can be read without further checks.
        if (payload.size() < 14 || !is_exif_payload(payload)) return std::nullopt;
        // TIFF offsets count from here, so a position in the payload is six higher than one in the
        // block.
        ByteView block = payload.subspan(6);
        ByteOrder order;
        if (block[0] == 'I' && block[1] == 'I')
            order = ByteOrder::Little;
        else if (block[0] == 'M' && block[1] == 'M')
            order = ByteOrder::Big;
        else
            return std::nullopt;
        TiffBlock tiff(block, order);
        // 42 is the TIFF magic number; reading it in the order just chosen also confirms that
        // order.
        if (tiff.u16(2) != 42) return std::nullopt;
        return tiff;
    }

    ByteOrder order() const { return order_; }
    ByteView bytes() const { return block_; }

    // Neither reader checks bounds; the caller must know that two bytes, or four for u32, exist at
    // this position.
    std::uint16_t u16(std::size_t at) const {
        if (order_ == ByteOrder::Big) return load_be16(block_, at);
        return static_cast<std::uint16_t>(block_[at] | (block_[at + 1] << 8));
    }
    std::uint32_t u32(std::size_t at) const {
        if (order_ == ByteOrder::Big) return load_be32(block_, at);
        // Widened before shifting, because a byte of 0x80 or more shifted by 24 as an int would
        // reach the sign bit.
        return std::uint32_t{block_[at]} | (std::uint32_t{block_[at + 1]} << 8) |
               (std::uint32_t{block_[at + 2]} << 16) | (std::uint32_t{block_[at + 3]} << 24);
    }

    // Offset of the first IFD0 entry with this tag that lies wholly inside the block.
    std::optional<std::size_t> find_ifd0_entry(std::uint16_t tag) const {
        // Needed although from_exif checks the size, because read_exif_ascii builds a TiffBlock
        // straight from the caller's bytes.
        if (block_.size() < 8) return std::nullopt;
        // Held in 64 bits so that an offset near the 32-bit maximum cannot wrap in the check
        // below.
        const std::uint64_t ifd = u32(4);
        if (ifd + 2 > block_.size()) return std::nullopt;
        const std::uint16_t count = u16(static_cast<std::size_t>(ifd));
        for (std::uint32_t i = 0; i < count; ++i) {
            // After the two-byte count come 12-byte entries: tag, type, count, and a four-byte
            // value or offset. With IFD0 at 8, the entries start at 10, 22, 34.
            const std::uint64_t entry = ifd + 2 + std::uint64_t{12} * i;
            // A table cut short ends the search, whatever its count promises; a match before the
            // cut has already been returned.
            if (entry + 12 > block_.size()) return std::nullopt;
            const auto at = static_cast<std::size_t>(entry);
            if (u16(at) == tag) return at;
        }
        return std::nullopt;
    }

  private:
    ByteView block_;
    ByteOrder order_;
};

constexpr std::uint16_t tag_orientation = 274;
constexpr std::uint16_t tag_artist = 315;
constexpr std::uint16_t tag_copyright = 33432;
constexpr std::uint16_t type_ascii = 2;
constexpr std::uint16_t type_short = 3;

// Overwrites two existing bytes; the block must already reach at + 2.
void write_u16(Bytes& block, std::size_t at, std::uint16_t v, ByteOrder order) {
    if (order == ByteOrder::Big) {
        block[at] = static_cast<std::uint8_t>(v >> 8);
        block[at + 1] = static_cast<std::uint8_t>(v);
    } else {
        block[at] = static_cast<std::uint8_t>(v);
        block[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

constexpr std::array<std::uint8_t, 29> xmp_header = {
    'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e',
    '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0};

// XMP may repeat the orientation (tiff:Orientation); software that reads it
// there would turn already upright pixels again. Only a one-digit value in
// the attribute or element form is rewritten, in place, so the packet keeps
// its length and everything else.
void rewrite_xmp_orientation(Bytes& payload, std::uint16_t orientation) {
    // Keeps the new value to one digit, so the replacement fits the byte it overwrites.
    if (orientation < 1 || orientation > 9) return;
    const auto digit = static_cast<std::uint8_t>('0' + orientation);
    constexpr std::string_view name = "tiff:Orientation";
    // A view of the payload itself. It stays valid during the edits because bytes are replaced
    // without a resize.
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + name.size())) {
        std::size_t value = at + name.size();
        char close = 0;
        if (text.substr(value, 2) == "=\"" || text.substr(value, 2) == "='") {
            // Remembers which quote opened the attribute, so that the same one must close it.
            close = text[value + 1];
            value += 2;
        } else if (text.substr(value, 1) == ">") {
            close = '<';
            value += 1;
        } else {
            continue;
        }
        // Requires one digit followed directly by its closing character: "6" in quotes is
        // rewritten, "10" is left alone. The size test comes first so that both positions can be
        // read.
        if (value + 1 >= text.size() || text[value] < '0' || text[value] > '9' ||
            text[value + 1] != close)
            continue;
        payload[value] = digit;
    }
}

} // namespace

// ---- PNG operations -------------------------------------------------------

namespace {

// The colour type in a PNG's header, if it starts with one.
std::optional<std::uint8_t> png_colour_type(ByteView png) {
    // 33 is the signature plus a complete IHDR chunk. The colour type is at 25: eight signature
    // bytes, eight of chunk header, then width, height and bit depth, which take nine.
    if (png.size() < 33 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return png[25];
}

} // namespace

// Returns complete chunks, CRC included, ready for insert_png_chunks. Without a written colour
// type, the profile is tested against the source's own type alone.
std::vector<Bytes> collect_png_colour_chunks(ByteView png,
                                             std::optional<std::uint8_t> written_colour_type) {
    std::vector<Bytes> chunks;
    bool has_iccp = false;
    bool past_data = false;
    std::vector<std::string_view> seen;
    const auto source_type = png_colour_type(png);
    // Only what a decoder reads: the first well-formed chunk of each kind before the image data.
    walk_png(png, [&](const PngChunk& chunk) {
        // Stays true from the first IDAT on, so colour chunks placed after image data are ignored.
        past_data = past_data || chunk.type == "IDAT";
        if (past_data || !pngopt::is_colour_chunk(chunk.type)) return;
        if (!pngopt::well_formed_colour_chunk(chunk.type, chunk.data())) return;
        if (std::find(seen.begin(), seen.end(), chunk.type) != seen.end()) return;
        // Recorded before the profile test below, so a rejected iCCP is not replaced by a later
        // one.
        seen.push_back(chunk.type);
        // A profile is kept only where it is one, of the colour family of both
        // the source and the written image.
        if (chunk.type == "iCCP" &&
            (!source_type || !pngopt::profile_fits(chunk.data(), *source_type,
                                                   written_colour_type.value_or(*source_type),
                                                   default_limits.png_chunk_bytes)))
            return;
        // Set once the profile has been accepted; a rejected profile therefore leaves the source's
        // sRGB chunk in place.
        has_iccp = has_iccp || chunk.type == "iCCP";
        chunks.emplace_back(chunk.whole.begin(), chunk.whole.end());
    });
    // An embedded profile is the more precise statement; sRGB beside it would contradict it.
    if (has_iccp)
        std::erase_if(chunks,
                      [](const Bytes& c) { return std::memcmp(c.data() + 4, "sRGB", 4) == 0; });
    return chunks;
}

std::vector<Bytes> collect_png_copyright_chunks(ByteView png) {
    std::vector<Bytes> chunks;
    walk_png(png, [&](const PngChunk& chunk) {
        if (chunk.length == 0) return;
        if (chunk.type != "tEXt" && chunk.type != "zTXt" && chunk.type != "iTXt") return;
        if (is_copyright_keyword(chunk.data()))
            chunks.emplace_back(chunk.whole.begin(), chunk.whole.end());
    });
    return chunks;
}

Bytes insert_png_chunks(ByteView png, const std::vector<Bytes>& chunks) {
    Bytes copy(png.begin(), png.end());
    if (chunks.empty()) return copy;
    std::vector<std::string_view> seen;
    std::optional<std::size_t> ihdr_end;
    walk_png(png, [&](const PngChunk& chunk) {
        // Lists the types the target already has and is not extended during insertion. Several
        // tEXt chunks can thus go in together, but none is added if the target already holds one.
        seen.push_back(chunk.type);
        if (!ihdr_end && chunk.type == "IHDR") ihdr_end = chunk.offset + chunk.whole.size();
    });
    // With no IHDR there is no valid place to insert, so the copy is returned unchanged.
    if (!ihdr_end) return copy;

    Bytes out;
    std::size_t extra = 0;
    for (const auto& c : chunks) extra += c.size();
    out.reserve(png.size() + extra);
    // Colour chunks have to precede PLTE and IDAT, and the spot right after IHDR meets both rules.
    out.insert(out.end(), png.begin(), png.begin() + static_cast<std::ptrdiff_t>(*ihdr_end));
    for (const auto& c : chunks) {
        // Anything below 12 bytes cannot be a complete chunk, and its type could lie outside the
        // buffer.
        if (c.size() < 12) continue;
        const std::string_view type(reinterpret_cast<const char*>(c.data() + 4), 4);
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) continue;
        out.insert(out.end(), c.begin(), c.end());
    }
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(*ihdr_end), png.end());
    return out;
}

PngChunkPlan png_chunk_plan(MetadataPolicy policy) {
    // Under keep-all the optimizer carries every chunk over, but a palette
    // result is made from pixels alone: it gets the colour chunks and the
    // copyright text back like every other result, never less than the
    // narrower policies keep.
    if (policy == MetadataPolicy::KeepAll)
        return PngChunkPlan{pngopt::ChunkPolicy::KeepAll, true, true};
    return PngChunkPlan{pngopt::ChunkPolicy::ColourOnly, true,
                        policy == MetadataPolicy::KeepCopyright};
}

void seed_png_chunks(Bytes& fresh, ByteView source, const PngChunkPlan& plan) {
    if (plan.restore_colour)
        fresh = insert_png_chunks(fresh, collect_png_colour_chunks(source, png_colour_type(fresh)));
}

void restore_png_chunks(Bytes& png, ByteView source, const PngChunkPlan& plan) {
    if (!plan.restore_colour && !plan.restore_copyright) return;
    std::vector<Bytes> chunks;
    if (plan.restore_colour) chunks = collect_png_colour_chunks(source, png_colour_type(png));
    if (plan.restore_copyright) {
        auto copyright = collect_png_copyright_chunks(source);
        std::move(copyright.begin(), copyright.end(), std::back_inserter(chunks));
    }
    // The new file is built completely before it replaces the buffer being read.
    png = insert_png_chunks(png, chunks);
}

// Works on a copy, so the caller's candidate stays as it was.
Bytes apply_png_metadata(ByteView candidate, ByteView source, MetadataPolicy policy) {
    Bytes out(candidate.begin(), candidate.end());
    restore_png_chunks(out, source, png_chunk_plan(policy));
    return out;
}

// ---- JPEG operations ------------------------------------------------------

std::optional<Bytes> read_jpeg_exif(ByteView jpeg) {
    std::optional<Bytes> exif;
    walk_jpeg(jpeg, [&](const RawSegment& s) {
        // The first EXIF segment wins; later ones are ignored.
        if (!exif && s.marker == 0xE1 && is_exif_payload(s.payload))
            exif.emplace(s.payload.begin(), s.payload.end());
    });
    return exif;
}

// Gives no value when EXIF is absent or malformed, the entry is not a SHORT, or the value is
// outside 1 to 8.
std::optional<std::uint16_t> read_jpeg_orientation(ByteView jpeg) {
    const auto exif = read_jpeg_exif(jpeg);
    if (!exif) return std::nullopt;
    const auto tiff = TiffBlock::from_exif(*exif);
    if (!tiff) return std::nullopt;
    const auto entry = tiff->find_ifd0_entry(tag_orientation);
    if (!entry || tiff->u16(*entry + 2) != type_short) return std::nullopt;
    // A SHORT occupies the first two bytes of the four-byte value field, in either byte order.
    const std::uint16_t value = tiff->u16(*entry + 8);
    if (value < 1 || value > 8) return std::nullopt;
    return value;
}

std::optional<Bytes> read_exif_ascii(ByteView tiff_block, ByteOrder order, std::uint16_t tag) {
    const TiffBlock tiff(tiff_block, order);
    const auto entry = tiff.find_ifd0_entry(tag);
    if (!entry || tiff.u16(*entry + 2) != type_ascii) return std::nullopt;
    const std::uint32_t count = tiff.u32(*entry + 4);
    // The count includes the terminating NUL; the upper bound limits how much text is copied.
    if (count < 1 || count > 4096) return std::nullopt;
    std::uint64_t at = *entry + 8;
    // Up to four bytes are stored in the entry itself: "Bob" with its NUL has a count of 4 and
    // stays inline. Longer text is found through an offset from the start of the block.
    if (count > 4) at = tiff.u32(*entry + 8);
    if (at + count > tiff_block.size()) return std::nullopt;
    const auto text = tiff_block.subspan(static_cast<std::size_t>(at), count);
    const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
    // Text is cut at its first NUL, and an empty string counts as absent. Without a NUL, all
    // counted bytes are returned.
    if (nul == text.begin()) return std::nullopt;
    return Bytes(text.begin(), nul);
}

// Writes a big-endian TIFF block with a single IFD behind the EXIF header. Entries keep the order
// given, and TIFF expects ascending tags, so callers must pass them sorted.
Bytes build_minimal_exif(const std::vector<ExifEntry>& entries) {
    Bytes out;
    out.reserve(64);
    out.assign(exif_header.begin(), exif_header.end());
    // The asterisk is byte 42, so this is the big-endian mark and the TIFF magic number. The next
    // field places IFD0 at 8, right after this header.
    for (const std::uint8_t b : {'M', 'M', '\0', '*'}) out.push_back(b);
    append_be32(out, 8);
    const auto n = static_cast<std::uint16_t>(entries.size());
    append_be16(out, n);

    Bytes data_area;
    // Where long text begins, counted from the TIFF header: 8 header bytes, 2 for the count, 12
    // per entry and 4 for the next-IFD offset. One entry gives 26, two give 38.
    const std::uint32_t data_start = 12u * n + 14u;
    for (const auto& entry : entries) {
        append_be16(out, entry.tag);
        if (const auto* text = std::get_if<Bytes>(&entry.value)) {
            const auto count = static_cast<std::uint32_t>(text->size() + 1);
            append_be16(out, type_ascii);
            append_be32(out, count);
            if (count <= 4) {
                Bytes inline_value(4, 0);
                std::copy(text->begin(), text->end(), inline_value.begin());
                out.insert(out.end(), inline_value.begin(), inline_value.end());
            } else {
                // The offset is where this text will land once data_area is appended. With two
                // entries and a first text of 9 characters, the first is at 38 and the second at
                // 48.
                append_be32(out, data_start + static_cast<std::uint32_t>(data_area.size()));
                data_area.insert(data_area.end(), text->begin(), text->end());
                data_area.push_back(0);
            }
        } else {
            append_be16(out, type_short);
            append_be32(out, 1);
            append_be16(out, std::get<std::uint16_t>(entry.value));
            // Fills the rest of the four-byte value field, so the entry stays 12 bytes long.
            append_be16(out, 0);
        }
    }
    // A zero offset says that no further IFD follows.
    append_be32(out, 0);
    out.insert(out.end(), data_area.begin(), data_area.end());
    return out;
}

// Keep-all copies the source's segments and corrects their orientation. The narrower policies
// build a fresh EXIF block from selected entries and add the ICC segments.
std::vector<JpegSegment> jpeg_metadata_segments(ByteView source, MetadataPolicy policy,
                                                std::optional<std::uint16_t> pending_orientation) {
    std::vector<JpegSegment> segments;
    if (policy == MetadataPolicy::KeepAll) {
        walk_jpeg(source, [&](const RawSegment& s) {
            // APP1 to APP15 and comments. APP0 is left out, and insert_jpeg_segments goes behind
            // the one the target may start with.
            if ((s.marker >= 0xE1 && s.marker <= 0xEF) || s.marker == 0xFE)
                segments.push_back({s.marker, Bytes(s.payload.begin(), s.payload.end())});
        });
        // The pixels are written as they will be shown, so the stored orientation
        // must say so: 1 once turned, or the turn still owed.
        const std::uint16_t orientation = pending_orientation.value_or(1);
        for (auto& segment : segments) {
            if (segment.marker != 0xE1) continue;
            if (starts_with(segment.payload, xmp_header)) {
                rewrite_xmp_orientation(segment.payload, orientation);
                continue;
            }
            const auto tiff = TiffBlock::from_exif(segment.payload);
            if (!tiff) continue;
            const auto entry = tiff->find_ifd0_entry(tag_orientation);
            if (!entry || tiff->u16(*entry + 2) != type_short) continue;
            // The entry position counts from the TIFF block, so add 6 for the EXIF header and 8 to
            // reach the value. An entry at 10 has its value at payload position 24. Writing in the
            // block's own byte order keeps it readable.
            write_u16(segment.payload, 6 + *entry + 8, orientation, tiff->order());
        }
        return segments;
    }

    std::vector<ExifEntry> entries;
    if (pending_orientation) entries.push_back({tag_orientation, *pending_orientation});
    if (policy == MetadataPolicy::KeepCopyright) {
        if (const auto exif = read_jpeg_exif(source)) {
            if (const auto tiff = TiffBlock::from_exif(*exif)) {
                for (const auto tag : {tag_artist, tag_copyright})
                    if (auto text = read_exif_ascii(tiff->bytes(), tiff->order(), tag))
                        entries.push_back({tag, std::move(*text)});
            }
        }
    }
    // With nothing to state, no EXIF segment is written at all.
    if (!entries.empty()) segments.push_back({0xE1, build_minimal_exif(entries)});
    // A large profile may span several APP2 segments; they are copied in file order.
    walk_jpeg(source, [&](const RawSegment& s) {
        if (s.marker == 0xE2 && starts_with(s.payload, icc_header))
            segments.push_back({s.marker, Bytes(s.payload.begin(), s.payload.end())});
    });
    return segments;
}

// Input without a JPEG start marker comes back as an unchanged copy.
Bytes insert_jpeg_segments(ByteView jpeg, const std::vector<JpegSegment>& segments) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return Bytes(jpeg.begin(), jpeg.end());
    std::size_t point = 2;
    // JFIF expects its APP0 directly after the start marker, so insertion moves behind it. An APP0
    // of length 16 gives 20 as the insertion point.
    if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        const std::size_t length = load_be16(jpeg, 4);
        if (length >= 2 && 4 + length <= jpeg.size()) point = 4 + length;
    }
    // The 16-bit length field counts itself, which leaves 65535 minus 2. Longer payloads are
    // skipped, since their length could not be written.
    constexpr std::size_t max_payload = 65533;
    std::size_t extra = 0;
    for (const auto& s : segments)
        if (s.payload.size() <= max_payload) extra += s.payload.size() + 4;

    Bytes out;
    out.reserve(jpeg.size() + extra);
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(point));
    for (const auto& s : segments) {
        if (s.payload.size() > max_payload) continue;
        out.push_back(0xFF);
        out.push_back(s.marker);
        append_be16(out, static_cast<std::uint16_t>(s.payload.size() + 2));
        out.insert(out.end(), s.payload.begin(), s.payload.end());
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(point), jpeg.end());
    return out;
}

// ---- Pixels ---------------------------------------------------------------

Bytes turn_pixels(ByteView pixels, std::uint32_t& width, std::uint32_t& height,
                  std::size_t pixel_bytes, std::uint16_t orientation) {
    const std::uint64_t w = width;
    const std::uint64_t h = height;
    // Also covers orientation 1, which needs no turn. Width and height are left untouched on this
    // path, matching the unchanged pixels.
    if (orientation < 2 || orientation > 8 || w == 0 || h == 0 ||
        pixels.size() != w * h * pixel_bytes)
        return Bytes(pixels.begin(), pixels.end());

    // Orientations 5 to 8 exchange rows and columns, so the output takes its width from the
    // source's height.
    const bool swaps = orientation >= 5;
    const std::uint64_t ow = swaps ? h : w;
    const std::uint64_t oh = swaps ? w : h;
    Bytes out(pixels.size());
    for (std::uint64_t y = 0; y < oh; ++y) {
        for (std::uint64_t x = 0; x < ow; ++x) {
            // Source coordinates of output pixel (x, y); rotations are clockwise.
            std::uint64_t sx = 0, sy = 0;
            switch (orientation) {
            case 2:
                sx = w - 1 - x, sy = y;
                break; // flip horizontally
            case 3:
                sx = w - 1 - x, sy = h - 1 - y;
                break; // rotate 180
            case 4:
                sx = x, sy = h - 1 - y;
                break; // flip vertically
            case 5:
                sx = y, sy = x;
                break; // transpose
            case 6:
                // For a source 3 wide and 2 high the output is 2 by 3, and its top left pixel
                // comes from (0, 1), the source's bottom left.
                sx = y, sy = h - 1 - x;
                break; // rotate 90
            case 7:
                sx = w - 1 - y, sy = h - 1 - x;
                break; // transverse
            case 8:
                // With the same 3 by 2 source, the output's top left pixel comes from (2, 0), the
                // source's top right.
                sx = w - 1 - y, sy = x;
                break; // rotate 270
            }
            std::memcpy(&out[(y * ow + x) * pixel_bytes], &pixels[(sy * w + sx) * pixel_bytes],
                        pixel_bytes);
        }
    }
    // Updates the caller's dimensions after the copy; the loops use the w and h saved at the
    // start.
    width = static_cast<std::uint32_t>(ow);
    height = static_cast<std::uint32_t>(oh);
    return out;
}

RgbaImage apply_orientation(RgbaImage image, std::uint16_t orientation) {
    if (orientation < 2 || orientation > 8) return image;
    // The buffer must hold exactly four bytes per pixel for the stated dimensions; otherwise the
    // image is returned as it came.
    if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) return image;
    RgbaImage out{image.width, image.height, {}};
    // turn_pixels changes out.width and out.height by reference, so the dimensions change together
    // with the pixels.
    out.pixels = turn_pixels(image.pixels, out.width, out.height, 4, orientation);
    return out;
}

} // namespace crunchwell
