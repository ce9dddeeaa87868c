#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "metadata.h"
#include "pngopt/png_fixture.h"

namespace crunchwell {
namespace {

// Takes its length from the view, so NUL bytes survive only when the caller passes an explicit
// length; a bare literal converts to a view that ends at its first NUL.
Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// ---- PNG helpers: chunks with a dummy CRC (never checked, always copied) ----

Bytes chunk(std::string_view type, std::string_view data) {
    // The length field counts the data alone, so a chunk is 12 bytes longer than its data: 4
    // length, 4 type, 4 CRC. "gAMA" with "abcd" gives 16 bytes that start with 0, 0, 0, 4.
    Bytes out;
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    append(out, bytes_of(type));
    append(out, bytes_of(data));
    append(out, bytes_of("CRC!"));
    return out;
}

// Adds the 8-byte signature and nothing else. Chunk order and a missing IHDR or IEND are up to the
// caller, which lets tests build files that break the usual order.
Bytes png_of(const std::vector<Bytes>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& c : chunks) append(out, c);
    return out;
}

// 1×1, 8-bit RGB.
const Bytes ihdr = chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 13));
const Bytes idat = chunk("IDAT", "pixels");
// No data, so this is the smallest possible chunk: 12 bytes with a length of 0.
const Bytes iend = chunk("IEND", "");

// Lists the chunk types in file order by hopping from length to length. It is meant for
// well-formed output: the declared length is used as it stands, and only the 12 fixed bytes of a
// chunk are checked against the end.
std::vector<std::string> chunk_types(ByteView png) {
    std::vector<std::string> types;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        // Each byte is widened before its shift; a plain uint8_t would be promoted to int, and a
        // first byte of 0x80 or more shifted by 24 would not fit there.
        const std::size_t n = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                              (std::size_t{png[at + 2]} << 8) | png[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        at += n + 12;
    }
    return types;
}

// Checks both the selection and the order: chunks come back in source order, and the tEXt chunk is
// not taken for colour data.
TEST(PngMetadata, ColourChunksDropSrgbWhenAProfileIsPresent) {
    // Well-formed payloads: malformed colour chunks are never collected.
    const Bytes payload = testpng::iccp_payload(testpng::icc_profile("RGB "));
    const auto iccp = chunk("iCCP", std::string(payload.begin(), payload.end()));
    // Built by count because a "\0" literal would convert to an empty view and leave the chunk
    // without its one data byte.
    const auto srgb = chunk("sRGB", std::string(1, '\0'));
    const auto gama = chunk("gAMA", "abcd");
    const auto chrm = chunk("cHRM", std::string(32, 'c'));
    // The third byte is NUL, so the length of 4 has to be given or the chunk would end after two
    // bytes.
    const auto cicp = chunk("cICP", std::string("\x01\x0d\0\x01", 4));
    const auto text = chunk("tEXt", std::string("Title\0x", 7));

    // The sRGB chunk stands before the iCCP chunk, so leaving it out depends on something found
    // later in the file; a single pass that emits chunks as it meets them would fail here.
    const auto with_profile = png_of({ihdr, srgb, gama, iccp, chrm, cicp, text, idat, iend});
    EXPECT_EQ(collect_png_colour_chunks(with_profile),
              (std::vector<Bytes>{gama, iccp, chrm, cicp}));

    const auto without_profile = png_of({ihdr, srgb, gama, idat, iend});
    EXPECT_EQ(collect_png_colour_chunks(without_profile), (std::vector<Bytes>{srgb, gama}));
}

// A profile is carried only where it is an ICC profile of the colour family of
// both the source and the written image.
TEST(PngMetadata, ProfilesThatDoNotFitAreDropped) {
    // Wraps a profile as an iCCP chunk. The string is built from iterators, so NUL bytes inside
    // the payload are kept.
    const auto iccp_of = [](const Bytes& profile) {
        const Bytes payload = testpng::iccp_payload(profile);
        return chunk("iCCP", std::string(payload.begin(), payload.end()));
    };
    const auto srgb = chunk("sRGB", std::string(1, '\0'));
    // Differs from the RGB header only in the colour type, the tenth data byte: 0 for greyscale
    // instead of 2.
    const auto grey_ihdr = chunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\x00\0\0\0", 13));
    Bytes unsigned_profile = testpng::icc_profile("RGB ");
    // Byte 36 starts the "acsp" signature of an ICC header. With it spoilt, the rest of the
    // profile is still well formed, so the signature alone decides the case.
    unsigned_profile[36] = 'x';
    struct Case {
        const char* name;
        Bytes header;
        Bytes profile;
        // PNG colour type of the image to be written: 3 is palette, 0 is greyscale. The cases with
        // no value leave the source header as the only colour type to compare with.
        std::optional<std::uint8_t> written;
        bool kept;
    };
    // The palette cases show that both ends must fit. A palette holds RGB colours, so an RGB
    // profile survives RGB to palette, but the same target does not rescue an RGB profile found on
    // a grey source.
    const Case cases[] = {
        {"rgb on rgb", ihdr, iccp_of(testpng::icc_profile("RGB ")), std::nullopt, true},
        {"rgb written as palette", ihdr, iccp_of(testpng::icc_profile("RGB ")), 3, true},
        {"rgb written as grey", ihdr, iccp_of(testpng::icc_profile("RGB ")), 0, false},
        {"grey on grey", grey_ihdr, iccp_of(testpng::icc_profile("GRAY")), std::nullopt, true},
        {"rgb on grey", grey_ihdr, iccp_of(testpng::icc_profile("RGB ")), std::nullopt, false},
        {"rgb on grey written as palette", grey_ihdr, iccp_of(testpng::icc_profile("RGB ")), 3,
         false},
        {"no signature", ihdr, iccp_of(unsigned_profile), std::nullopt, false},
        {"a stream of text", ihdr, iccp_of(bytes_of(std::string(200, 'x'))), std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Names the failing row, since all rows share the same assertion below.
        SCOPED_TRACE(c.name);
        const auto chunks =
            collect_png_colour_chunks(png_of({c.header, srgb, c.profile, idat, iend}), c.written);
        // The sRGB chunk stands in when the profile goes.
        EXPECT_EQ(chunks, c.kept ? std::vector<Bytes>{c.profile} : std::vector<Bytes>{srgb});
    }
}

// Covers the three ways a walk ends early: at IEND, at a chunk that is cut off, and at a file too
// short or malformed to walk at all.
TEST(PngMetadata, WalkStopsAtIendAndAtATruncatedChunk) {
    const auto gama = chunk("gAMA", "abcd");
    const auto chrm = chunk("cHRM", std::string(32, 'c'));
    // Chunks after IEND are not part of the image.
    EXPECT_EQ(collect_png_colour_chunks(png_of({ihdr, gama, iend, chrm})),
              (std::vector<Bytes>{gama}));
    // A chunk whose length runs past the end ends the walk; what came before is kept.
    auto truncated = png_of({ihdr, gama, chrm});
    // Removing one byte leaves 43 of the 44 bytes that the cHRM chunk needs (32 data and 12
    // fixed), so even a chunk that lacks only the last CRC byte is refused.
    truncated.resize(truncated.size() - 1);
    EXPECT_EQ(collect_png_colour_chunks(truncated), (std::vector<Bytes>{gama}));
    // A length near 2^32 must not wrap around.
    Bytes huge = png_of({ihdr});
    // In 32-bit arithmetic 0xFFFFFFF8 + 12 wraps to 4, which would seem to fit in the 12 bytes
    // left, and the gAMA chunk would be accepted.
    append(huge, {0xFF, 0xFF, 0xFF, 0xF8, 'g', 'A', 'M', 'A', 1, 2, 3, 4});
    EXPECT_TRUE(collect_png_colour_chunks(huge).empty());
    // Fifteen zero bytes have no PNG signature and are too few to hold one plus a whole chunk; the
    // answer is an empty list.
    EXPECT_TRUE(collect_png_colour_chunks(Bytes(15, 0)).empty());
}

struct KeywordCase {
    std::string type;
    std::string data;
    bool carried;
};

class CopyrightKeyword : public testing::TestWithParam<KeywordCase> {};

// Puts the chunk between IHDR and IDAT of a minimal file. A carried chunk must come back byte for
// byte, with its length, its CRC and the original letter case of the keyword.
TEST_P(CopyrightKeyword, OnlyTheExactWordInAnyCase) {
    const auto& c = GetParam();
    const auto text = chunk(c.type, c.data);
    const auto found = collect_png_copyright_chunks(png_of({ihdr, text, idat, iend}));
    EXPECT_EQ(found.size(), c.carried ? 1u : 0u);
    if (c.carried) {
        EXPECT_EQ(found.front(), text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyrightKeyword,
    testing::Values(KeywordCase{"tEXt", std::string("copyright\0(c) Ann", 17), true},
                    KeywordCase{"zTXt", std::string("Copyright\0\0xx", 13), true},
                    KeywordCase{"iTXt", std::string("COPYright\0\0\0\0\0x", 15), true},
                    KeywordCase{"tEXt", "copyright", true}, // no NUL: the whole data is the keyword
                    KeywordCase{"tEXt", std::string("copyrights\0x", 12), false},
                    KeywordCase{"tEXt", std::string("Author\0Ann", 10), false},
                    KeywordCase{"tEXt", "", false},
                    KeywordCase{"eXIf", std::string("copyright\0x", 11), false}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// The candidate's own chunk wins over an incoming one of the same type. New chunks go in right
// after IHDR in the order given, which also puts iCCP ahead of PLTE and IDAT, as PNG requires.
TEST(PngMetadata, InsertGoesRightAfterIhdrAndSkipsTypesAlreadyPresent) {
    const auto plte = chunk("PLTE", "rgb");
    const auto own_gama = chunk("gAMA", "mine");
    const auto candidate = png_of({ihdr, own_gama, plte, idat, iend});

    const auto src_gama = chunk("gAMA", "srcs");
    const auto iccp = chunk("iCCP", "p\0z");
    // Two chunks of one type are both inserted: a type is skipped for being in the candidate
    // already, not for having been inserted a moment before.
    const auto text1 = chunk("tEXt", "copyright\0a");
    const auto text2 = chunk("tEXt", "copyright\0b");
    // Five bytes are fewer than the 12 of an empty chunk and do not even hold a full type, so the
    // entry is dropped and the others still go in.
    const Bytes runt = {0, 0, 0, 0, 'x'};
    const auto out = insert_png_chunks(candidate, {src_gama, iccp, runt, text1, text2});

    Bytes expected = png_of({ihdr, iccp, text1, text2, own_gama, plte, idat, iend});
    EXPECT_EQ(out, expected);
}

// IHDR is the anchor for the insertion. Without it in first place, or with too few bytes to look
// for it, the input comes back unchanged rather than as an error.
TEST(PngMetadata, InsertLeavesFilesWithoutIhdrAlone) {
    const auto no_ihdr = png_of({idat, iend});
    EXPECT_EQ(insert_png_chunks(no_ihdr, {chunk("gAMA", "abcd")}), no_ihdr);
    const Bytes tiny = {1, 2, 3};
    EXPECT_EQ(insert_png_chunks(tiny, {chunk("gAMA", "abcd")}), tiny);
}

TEST(PngMetadata, ApplyCarriesColourThenCopyrightByPolicy) {
    const auto srgb = chunk("sRGB", "\x01");
    const auto copyright = chunk("tEXt", std::string("Copyright\0Ann", 13));
    const auto comment = chunk("tEXt", std::string("Comment\0hi", 10));
    const auto source = png_of({ihdr, copyright, comment, srgb, idat, iend});
    const auto candidate = png_of({ihdr, idat, iend});

    const auto colour_only = png_of({ihdr, srgb, idat, iend});
    EXPECT_EQ(apply_png_metadata(candidate, source, MetadataPolicy::StripAll), colour_only);
    EXPECT_EQ(apply_png_metadata(candidate, source, MetadataPolicy::KeepColor), colour_only);
    EXPECT_EQ(apply_png_metadata(candidate, source, MetadataPolicy::KeepCopyright),
              png_of({ihdr, srgb, copyright, idat, iend}));
    EXPECT_EQ(chunk_types(apply_png_metadata(candidate, source, MetadataPolicy::KeepCopyright)),
              (std::vector<std::string>{"IHDR", "sRGB", "tEXt", "IDAT", "IEND"}));
}

// ---- JPEG helpers: marker segments around a stand-in scan ----

Bytes segment(std::uint8_t marker, const Bytes& payload) {
    // The length field counts itself but not the two marker bytes: a 3-byte payload gives a length
    // of 5. The payload may be at most 65533 bytes, since a larger one would wrap in the 16-bit
    // cast.
    Bytes out = {0xFF, marker};
    const auto n = static_cast<std::uint16_t>(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    append(out, payload);
    return out;
}

// A start-of-scan marker with an empty header (length 2), two bytes in place of coded data, and
// the end-of-image marker.
const Bytes scan = {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9};

// Adds the start marker in front and the scan behind, so callers list only the segments between
// them. Whatever a test appends to the result lies after the scan.
Bytes jpeg_of(const std::vector<Bytes>& segments) {
    Bytes out = {0xFF, 0xD8};
    for (const auto& s : segments) append(out, s);
    append(out, scan);
    return out;
}

// An IFD0 entry: tag, type, count, and either 4 inline bytes or out-of-line data.
struct Ifd {
    std::uint16_t tag;
    std::uint16_t type;
    // Counts values of the given type, not bytes, and is written as given, so a test can declare a
    // count that its data does not back up.
    std::uint32_t count;
    Bytes value; // more than 4 bytes goes to the data area
};

// An EXIF APP1 payload with one IFD0 in the given byte order.
Bytes exif_payload(ByteOrder order, const std::vector<Ifd>& entries) {
    const bool le = order == ByteOrder::Little;
    // Both writers append in the chosen byte order; u32 is made of two u16 calls, so it has to
    // swap the order of the halves too.
    auto u16 = [&](Bytes& out, std::uint32_t v) {
        if (le)
            out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else
            out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    auto u32 = [&](Bytes& out, std::uint32_t v) {
        if (le) {
            u16(out, v & 0xFFFF);
            u16(out, v >> 16);
        } else {
            u16(out, v >> 16);
            u16(out, v & 0xFFFF);
        }
    };
    Bytes tiff = le ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    u16(tiff, 42);
    // IFD0 starts at offset 8, directly behind the 8-byte TIFF header.
    u32(tiff, 8);
    u16(tiff, static_cast<std::uint32_t>(entries.size()));
    Bytes data;
    // Where out-of-line values begin: 8 header bytes, a 2-byte entry count, 12 bytes per entry and
    // the 4-byte next-IFD offset. With two entries that is 38. Offsets count from the byte order
    // mark, not from the "Exif" prefix.
    const auto data_start = static_cast<std::uint32_t>(8 + 2 + 12 * entries.size() + 4);
    for (const auto& e : entries) {
        u16(tiff, e.tag);
        u16(tiff, e.type);
        u32(tiff, e.count);
        // Short values sit at the front of the 4-byte field in either byte order, so a big-endian
        // SHORT 6 is stored as 0, 6, 0, 0.
        if (e.value.size() <= 4) {
            Bytes v = e.value;
            v.resize(4, 0);
            append(tiff, v);
        } else {
            // The offset must be written before the value is appended, while data.size() still
            // marks where that value will start.
            u32(tiff, data_start + static_cast<std::uint32_t>(data.size()));
            append(data, e.value);
        }
    }
    // A next-IFD offset of 0 ends the chain.
    u32(tiff, 0);
    append(tiff, data);
    // These 6 bytes come before the TIFF block, so TIFF offset n is payload byte n + 6. The cases
    // below that patch a payload by index rely on this.
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    append(payload, tiff);
    return payload;
}

Bytes short_value(ByteOrder order, std::uint16_t v) {
    return order == ByteOrder::Little ? Bytes{std::uint8_t(v), std::uint8_t(v >> 8)}
                                      : Bytes{std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Tag 274 is the EXIF orientation and type 3 a SHORT. The value is not limited to 1..8, so that
// out-of-range values can be tested.
Ifd orientation_entry(ByteOrder order, std::uint16_t v, std::uint16_t type = 3) {
    return {274, type, 1, short_value(order, v)};
}

// The count includes the closing NUL. "Ann" makes 4 bytes and stays inline, while "(c) 2024 Ann"
// makes 13 and goes to the data area.
Ifd ascii_entry(std::uint16_t tag, std::string_view text) {
    Bytes v = bytes_of(text);
    v.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(v.size()), v};
}

// The identifier takes 12 bytes with its NUL, which puts the sequence number at payload byte 12
// and the total at byte 13.
Bytes icc_piece(std::uint8_t seq, std::uint8_t total, std::string_view body) {
    Bytes p = bytes_of(std::string_view("ICC_PROFILE\0", 12));
    p.push_back(seq);
    p.push_back(total);
    append(p, bytes_of(body));
    return p;
}

const Bytes jfif =
    segment(0xE0, bytes_of(std::string_view("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)));
// The size of one 8-bit quantization table: an identifier byte and 64 entries. It serves as a
// segment that is not metadata.
const Bytes dqt = segment(0xDB, Bytes(65, 1));

struct OrientationCase {
    std::string name;
    Bytes jpeg;
    std::optional<std::uint16_t> expected;
};

class JpegOrientation : public testing::TestWithParam<OrientationCase> {};

// An unusable value or a damaged block gives no orientation at all, not a default of 1, so a
// caller can tell "none" from "upright".
TEST_P(JpegOrientation, ReadsOnlyAValidShortFromTheFirstExifBlock) {
    EXPECT_EQ(read_jpeg_orientation(GetParam().jpeg), GetParam().expected);
}

const auto LE = ByteOrder::Little;
const auto BE = ByteOrder::Big;

// The valid cases vary what may stand before the entry: JFIF, XMP in another APP1 segment, other
// IFD entries, fill bytes. The rest each spoil one thing in an otherwise readable file. LONG 6 is
// refused although its value is in range, because only the SHORT type is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegOrientation,
    testing::Values(
        OrientationCase{"little_endian", jpeg_of({jfif, segment(0xE1, exif_payload(LE, {orientation_entry(LE, 6)}))}), 6},
        OrientationCase{"big_endian", jpeg_of({segment(0xE1, exif_payload(BE, {orientation_entry(BE, 8)}))}), 8},
        OrientationCase{"after_other_entries",
                        jpeg_of({segment(0xE1, exif_payload(BE, {ascii_entry(315, "Ann"), orientation_entry(BE, 3)}))}), 3},
        OrientationCase{"xmp_app1_first",
                        jpeg_of({segment(0xE1, bytes_of("http://ns.adobe.com/xap/1.0/")),
                                 segment(0xE1, exif_payload(LE, {orientation_entry(LE, 5)}))}), 5},
        OrientationCase{"fill_bytes_before_marker",
                        [] {
                            // Any number of 0xFF bytes may precede a JPEG marker, so the walk must
                            // skip these two extra ones before it reads the segment.
                            Bytes j = {0xFF, 0xD8, 0xFF, 0xFF};
                            append(j, segment(0xE1, exif_payload(LE, {orientation_entry(LE, 2)})));
                            append(j, scan);
                            return j;
                        }(), 2},
        OrientationCase{"out_of_range", jpeg_of({segment(0xE1, exif_payload(LE, {orientation_entry(LE, 9)}))}), std::nullopt},
        OrientationCase{"zero", jpeg_of({segment(0xE1, exif_payload(LE, {orientation_entry(LE, 0)}))}), std::nullopt},
        OrientationCase{"long_type", jpeg_of({segment(0xE1, exif_payload(LE, {{274, 4, 1, {6, 0, 0, 0}}}))}), std::nullopt},
        OrientationCase{"only_in_second_exif_block",
                        jpeg_of({segment(0xE1, exif_payload(LE, {ascii_entry(315, "Ann")})),
                                 segment(0xE1, exif_payload(LE, {orientation_entry(LE, 6)}))}), std::nullopt},
        OrientationCase{"after_the_scan",
                        [] {
                            // jpeg_of has already closed the file with its scan, so this valid
                            // EXIF block comes too late: the search has to end at the scan.
                            Bytes j = jpeg_of({dqt});
                            append(j, segment(0xE1, exif_payload(LE, {orientation_entry(LE, 6)})));
                            return j;
                        }(), std::nullopt},
        OrientationCase{"bad_magic",
                        [] {
                            auto p = exif_payload(LE, {orientation_entry(LE, 6)});
                            // Payload byte 8 is TIFF offset 2, the low byte of the little-endian
                            // 42.
                            p[8] = 43;
                            return jpeg_of({segment(0xE1, p)});
                        }(), std::nullopt},
        OrientationCase{"mixed_byte_order_mark",
                        [] {
                            auto p = exif_payload(LE, {orientation_entry(LE, 6)});
                            // Turns "II" into "IM", so both letters of the byte order mark have to
                            // be checked, not just the first.
                            p[7] = 'M';
                            return jpeg_of({segment(0xE1, p)});
                        }(), std::nullopt},
        OrientationCase{"entry_cut_off",
                        [] {
                            auto p = exif_payload(LE, {orientation_entry(LE, 6)});
                            // The 8 bytes are the next-IFD offset and the entry's value field;
                            // tag, type and count stay readable. The segment length is computed
                            // afterwards and is correct, so the entry has to be checked against
                            // the end of the block itself.
                            p.resize(p.size() - 8); // drops the next-IFD offset and half the entry
                            return jpeg_of({segment(0xE1, p)});
                        }(), std::nullopt},
        OrientationCase{"ifd_offset_past_end",
                        [] {
                            auto p = exif_payload(LE, {orientation_entry(LE, 6)});
                            // With the byte set below, the IFD offset becomes 0x7F0000F0, far
                            // beyond this 26-byte TIFF block.
                            p[10] = 0xF0;
                            p[13] = 0x7F;
                            return jpeg_of({segment(0xE1, p)});
                        }(), std::nullopt},
        OrientationCase{"segment_length_past_end",
                        [] {
                            auto j = jpeg_of({segment(0xE1, exif_payload(LE, {orientation_entry(LE, 6)}))});
                            // The segment declares 34 bytes, but only 16 are left after its
                            // marker.
                            return Bytes(j.begin(), j.begin() + 20);
                        }(), std::nullopt},
        OrientationCase{"not_a_jpeg", bytes_of("GIF89a....."), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(JpegMetadata, ReadExifAsciiInlineOutOfLineAndBounds) {
    // The last four entries are each unusable in a different way. The whole block is 99 bytes, so
    // the entry with offset 200 starts beyond its end, while the one with count 5000 starts inside
    // and runs out.
    const auto payload = exif_payload(LE, {ascii_entry(315, "Ann"),
                                           ascii_entry(33432, "(c) 2024 Ann"),
                                           {270, 2, 3, {0, 'x', 0, 0}},  // leading NUL: empty
                                           {271, 2, 5000, {8, 0, 0, 0}}, // count too large
                                           {272, 2, 50, {200, 0, 0, 0}}, // runs past the block
                                           {305, 3, 1, {1, 0, 0, 0}}});  // not ASCII
    // Drops the "Exif" prefix, because the reader expects the block to start at the byte order
    // mark from which offsets are counted.
    const ByteView block = ByteView(payload).subspan(6);
    EXPECT_EQ(read_exif_ascii(block, LE, 315), bytes_of("Ann"));
    EXPECT_EQ(read_exif_ascii(block, LE, 33432), bytes_of("(c) 2024 Ann"));
    // Tag 999 is not in the block: a missing tag and an unusable one give the same answer.
    for (std::uint16_t tag : {270, 271, 272, 305, 999})
        EXPECT_EQ(read_exif_ascii(block, LE, tag), std::nullopt) << tag;
    // Seven bytes are one short of the TIFF header, so not even the IFD offset can be read.
    EXPECT_EQ(read_exif_ascii(block.first(7), LE, 315), std::nullopt);
}

// Compares with bytes written out by hand, so an error in exif_payload cannot hide one in the
// builder. Only texts longer than 4 bytes with their NUL go out of line; "Ann" fits in its entry.
TEST(JpegMetadata, MinimalExifIsBigEndianWithTextsOutOfLine) {
    const std::vector<ExifEntry> entries = {
        {274, std::uint16_t{6}}, {315, bytes_of("Ann")}, {33432, bytes_of("(c) 2024 Ann")}};
    Bytes expected = bytes_of(std::string_view("Exif\0\0MM\0\x2A\0\0\0\x08\0\x03", 16));
    // 0x0112 is tag 274, a SHORT with count 1; the 6 fills the first two value bytes and the other
    // two are padding.
    append(expected, {0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0});
    append(expected, {0x01, 0x3B, 0, 2, 0, 0, 0, 4, 'A', 'n', 'n', 0});
    append(expected, {0x82, 0x98, 0, 2, 0, 0, 0, 13, 0, 0, 0, 50}); // 12 * 3 + 14
    append(expected, {0, 0, 0, 0});
    append(expected, bytes_of(std::string_view("(c) 2024 Ann\0", 13)));
    EXPECT_EQ(build_minimal_exif(entries), expected);

    // What the builder writes, the reader reads back.
    const auto jpeg = jpeg_of({segment(0xE1, build_minimal_exif(entries))});
    EXPECT_EQ(read_jpeg_orientation(jpeg), 6);
}

// The EXIF block is built anew rather than copied: the camera maker and the GPS pointer (0x8825)
// vanish, and the byte order changes from little to big endian. The ICC profile is copied as it
// is.
TEST(JpegMetadata, KeepCopyrightRebuildsArtistAndCopyrightBigEndian) {
    // Little-endian source: 3-letter artist inline, 12-character copyright out of line,
    // plus fields that must not survive.
    const auto source = jpeg_of(
        {jfif,
         segment(0xE1, exif_payload(LE, {{271, 2, 6, bytes_of(std::string_view("Maker\0", 6))},
                                         ascii_entry(315, "Ann"),
                                         ascii_entry(33432, "(c) 2024 Ann"),
                                         {0x8825, 4, 1, {0x40, 0, 0, 0}}})),
         segment(0xE2, icc_piece(1, 1, "profile")), dqt});

    const auto segments =
        jpeg_metadata_segments(source, MetadataPolicy::KeepCopyright, std::nullopt);
    ASSERT_EQ(segments.size(), 2u);
    Bytes expected = bytes_of(std::string_view("Exif\0\0MM\0\x2A\0\0\0\x08\0\x02", 16));
    append(expected, {0x01, 0x3B, 0, 2, 0, 0, 0, 4, 'A', 'n', 'n', 0});
    // With two entries the text starts at 38, which is 14 + 12 * 2; the three-entry block in the
    // test above has it at 50.
    append(expected, {0x82, 0x98, 0, 2, 0, 0, 0, 13, 0, 0, 0, 38});
    append(expected, {0, 0, 0, 0});
    append(expected, bytes_of(std::string_view("(c) 2024 Ann\0", 13)));
    EXPECT_EQ(segments[0].marker, 0xE1);
    EXPECT_EQ(segments[0].payload, expected);
    EXPECT_EQ(segments[1].marker, 0xE2);
    EXPECT_EQ(segments[1].payload, icc_piece(1, 1, "profile"));

    // With an orientation still owed, it leads the block.
    const auto owed = jpeg_metadata_segments(source, MetadataPolicy::KeepCopyright, 6);
    ASSERT_EQ(owed.size(), 2u);
    // The rebuilt payload goes into a fresh JPEG so that the orientation reader can confirm the
    // value.
    EXPECT_EQ(read_jpeg_orientation(jpeg_of({segment(0xE1, owed[0].payload)})), 6);
}

// The two policies give the same segments for a JPEG. The source's own orientation entry is not
// carried over; a new EXIF block appears only when the caller passes an orientation that is still
// owed.
TEST(JpegMetadata, StripAllAndKeepColorKeepOnlyTheProfileAndAnOwedOrientation) {
    // The three profile pieces are scattered among other segments and must come out complete and
    // in order. The FPXR segment uses the same marker, 0xE2, so a piece has to be recognised by
    // its identifier and not by the marker alone.
    const auto source = jpeg_of(
        {jfif,
         segment(0xE1, exif_payload(BE, {orientation_entry(BE, 1),
                                         ascii_entry(315, "Ann"),
                                         {0x8825, 4, 1, {0, 0, 0, 0x40}}})),
         segment(0xE1, bytes_of("http://ns.adobe.com/xap/1.0/\0<x/>")),
         segment(0xE2, icc_piece(1, 3, "part one")), segment(0xED, bytes_of("Photoshop 3.0")),
         segment(0xE2, icc_piece(2, 3, "part two")), segment(0xE2, bytes_of("FPXR\0junk")),
         segment(0xFE, bytes_of("comment")), segment(0xE2, icc_piece(3, 3, "part three")), dqt});

    for (auto policy : {MetadataPolicy::StripAll, MetadataPolicy::KeepColor}) {
        const auto segments = jpeg_metadata_segments(source, policy, std::nullopt);
        ASSERT_EQ(segments.size(), 3u);
        for (std::uint8_t i = 0; i < 3; ++i) {
            EXPECT_EQ(segments[i].marker, 0xE2);
            // Payload byte 12 is the sequence number of the piece, which counts from 1.
            EXPECT_EQ(segments[i].payload[12], i + 1);
        }
        EXPECT_EQ(segments[2].payload, icc_piece(3, 3, "part three"));

        const auto owed = jpeg_metadata_segments(source, policy, 6);
        ASSERT_EQ(owed.size(), 4u);
        // The owed block comes first and holds the orientation alone; the artist from the source
        // is not in it.
        EXPECT_EQ(owed[0].payload, build_minimal_exif({{274, std::uint16_t{6}}}));
    }
    // With nothing to carry the list is empty; no EXIF block without entries is produced.
    EXPECT_TRUE(jpeg_metadata_segments(jpeg_of({jfif, dqt}), MetadataPolicy::StripAll, std::nullopt)
                    .empty());
}

// No pending orientation means that the pixels are upright already, so a kept tag of 6 would turn
// them a second time and has to become 1. The result leaves out the JFIF and quantization
// segments, which are not metadata to carry.
TEST(JpegMetadata, KeepAllCopiesAppAndComInOrderAndRewritesOrientation) {
    const auto exif = exif_payload(LE, {ascii_entry(315, "Ann"), orientation_entry(LE, 6)});
    const auto xmp = bytes_of("http://ns.adobe.com/xap/1.0/\0<x/>");
    const auto icc = icc_piece(1, 1, "p");
    const auto adobe = bytes_of("Adobe\0\x64\0\0\0\0\x01");
    const auto com = bytes_of("hello");
    const auto source =
        jpeg_of({jfif, segment(0xE1, exif), segment(0xFE, com), segment(0xE1, xmp), dqt,
                 segment(0xE2, icc), segment(0xEE, adobe), segment(0xEF, bytes_of("x"))});

    auto markers = [](const std::vector<JpegSegment>& s) {
        std::vector<int> m;
        for (const auto& x : s) m.push_back(x.marker);
        return m;
    };
    const auto turned = jpeg_metadata_segments(source, MetadataPolicy::KeepAll, std::nullopt);
    EXPECT_EQ(markers(turned), (std::vector<int>{0xE1, 0xFE, 0xE1, 0xE2, 0xEE, 0xEF}));
    EXPECT_EQ(turned[1].payload, com);
    EXPECT_EQ(turned[2].payload, xmp);
    EXPECT_EQ(turned[3].payload, icc);
    // Only the orientation value changed.
    const auto rewritten = exif_payload(LE, {ascii_entry(315, "Ann"), orientation_entry(LE, 1)});
    // The whole payload is compared, so the change must be made in place: same byte order, same
    // entry order, same length.
    EXPECT_EQ(turned[0].payload, rewritten);
    EXPECT_NE(rewritten, exif);

    // The owed value equals the one in the source, so the block comes out identical to the
    // original.
    const auto owed = jpeg_metadata_segments(source, MetadataPolicy::KeepAll, 6);
    EXPECT_EQ(owed[0].payload, exif);

    // An invalid value is rewritten too; a non-SHORT entry is left alone.
    const auto nine = jpeg_of({segment(0xE1, exif_payload(BE, {orientation_entry(BE, 9)}))});
    EXPECT_EQ(jpeg_metadata_segments(nine, MetadataPolicy::KeepAll, std::nullopt)[0].payload,
              exif_payload(BE, {orientation_entry(BE, 1)}));
    const auto as_long = exif_payload(LE, {{274, 4, 1, {6, 0, 0, 0}}});
    EXPECT_EQ(jpeg_metadata_segments(jpeg_of({segment(0xE1, as_long)}), MetadataPolicy::KeepAll,
                                     std::nullopt)[0]
                  .payload,
              as_long);
}

// An XMP packet, the orientation still owed (none means the pixels are upright) and the packet
// expected after the rewrite.
struct XmpCase {
    std::string packet;
    std::optional<std::uint16_t> pending;
    std::string expected;
};

class KeepAllXmp : public testing::TestWithParam<XmpCase> {};

// The XMP orientation follows the same rule as the EXIF one: it becomes the owed value, or 1 when
// none is owed. The 29-byte identifier, whose NUL needs the explicit length, must be left intact.
TEST_P(KeepAllXmp, OrientationInXmpFollowsThePixels) {
    const std::string_view header("http://ns.adobe.com/xap/1.0/\0", 29);
    Bytes payload = bytes_of(header);
    append(payload, bytes_of(GetParam().packet));
    const auto source = jpeg_of({jfif, segment(0xE1, payload)});
    const auto segments =
        jpeg_metadata_segments(source, MetadataPolicy::KeepAll, GetParam().pending);
    ASSERT_EQ(segments.size(), 1u);
    Bytes expected = bytes_of(header);
    append(expected, bytes_of(GetParam().expected));
    EXPECT_EQ(segments[0].payload, expected);
}

// Covers the attribute form with either kind of quote and the element form. One digit replaces one
// digit, so the packet keeps its length. Left alone are a two-digit value, a longer name that
// merely starts with tiff:Orientation, and a value with no closing quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepAllXmp,
    testing::Values(
        XmpCase{R"(<rdf:Description tiff:Orientation="6" tiff:Make="x"/>)", std::nullopt,
                R"(<rdf:Description tiff:Orientation="1" tiff:Make="x"/>)"},
        XmpCase{"<a tiff:Orientation='8'/>", std::nullopt, "<a tiff:Orientation='1'/>"},
        XmpCase{"<tiff:Orientation>3</tiff:Orientation>", std::nullopt,
                "<tiff:Orientation>1</tiff:Orientation>"},
        XmpCase{R"(<a tiff:Orientation="1"/>)", std::uint16_t{6}, R"(<a tiff:Orientation="6"/>)"},
        XmpCase{R"(<a tiff:Orientation="16"/>)", std::nullopt, R"(<a tiff:Orientation="16"/>)"},
        XmpCase{R"(<a tiff:OrientationNote="6"/>)", std::nullopt,
                R"(<a tiff:OrientationNote="6"/>)"},
        XmpCase{R"(<a tiff:Orientation="6)", std::nullopt, R"(<a tiff:Orientation="6)"}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(JpegMetadata, InsertAfterLeadingApp0OrRightAfterSoi) {
    // The last payload would need a length of 65536, one more than the 16-bit field can hold. That
    // segment is left out, which is why the expected block below has only two.
    const std::vector<JpegSegment> segments = {
        {0xE1, bytes_of("one")}, {0xE2, bytes_of("two")}, {0xE3, Bytes(65534, 7)}};
    Bytes expected_block = segment(0xE1, bytes_of("one"));
    append(expected_block, segment(0xE2, bytes_of("two")));

    // JFIF requires its APP0 segment to come directly after the start marker, so new segments go
    // behind it.
    const auto with_jfif = jpeg_of({jfif, dqt});
    Bytes expected = {0xFF, 0xD8};
    append(expected, jfif);
    append(expected, expected_block);
    append(expected, dqt);
    append(expected, scan);
    EXPECT_EQ(insert_jpeg_segments(with_jfif, segments), expected);

    const auto bare = jpeg_of({dqt});
    expected = {0xFF, 0xD8};
    append(expected, expected_block);
    append(expected, dqt);
    append(expected, scan);
    EXPECT_EQ(insert_jpeg_segments(bare, segments), expected);

    // An APP0 whose length runs past the end is not trusted as the insertion point.
    const Bytes broken = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 1, 2};
    expected = {0xFF, 0xD8};
    append(expected, expected_block);
    append(expected, {0xFF, 0xE0, 0x00, 0x40, 1, 2});
    EXPECT_EQ(insert_jpeg_segments(broken, segments), expected);

    // Without a JPEG start marker there is no insertion point, and the bytes come back unchanged.
    const auto not_jpeg = bytes_of("\x89PNG....");
    EXPECT_EQ(insert_jpeg_segments(not_jpeg, segments), not_jpeg);
}

// ---- Pixels ----

// A 3x2 image whose pixels are numbered 1..6 in reading order.
RgbaImage numbered() {
    RgbaImage image{3, 2, {}};
    // Red, green and blue all carry the pixel's number, so a test can identify a pixel from its
    // first byte.
    for (std::uint8_t i = 1; i <= 6; ++i) image.pixels.insert(image.pixels.end(), {i, i, i, 255});
    return image;
}

// The height is not stored, as it follows from the six pixels: a width of 2 means a height of 3.
struct TurnCase {
    std::uint16_t orientation;
    std::uint32_t width;
    std::vector<int> order; // numbers of the source pixels, in reading order
};

class ApplyOrientation : public testing::TestWithParam<TurnCase> {};

// Orientations 5 to 8 swap the sides. For 6 the 3x2 source becomes 2 wide and 3 high with rows 4
// 1, 5 2 and 6 3: the first source column, read from the bottom up, is the new top row. The value
// 9 is outside 1..8 and leaves the image as it was.
TEST_P(ApplyOrientation, TurnsUpright) {
    const auto& c = GetParam();
    const auto out = apply_orientation(numbered(), c.orientation);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, 6 / c.width);
    // This has to stop the test on failure, because the loop below reads up to byte 20 of the
    // buffer.
    ASSERT_EQ(out.pixels.size(), 24u);
    std::vector<int> order;
    for (std::size_t i = 0; i < 6; ++i) order.push_back(out.pixels[i * 4]);
    EXPECT_EQ(order, c.order);
}

// Source:  1 2 3
//          4 5 6
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyOrientation,
    testing::Values(TurnCase{1, 3, {1, 2, 3, 4, 5, 6}}, TurnCase{2, 3, {3, 2, 1, 6, 5, 4}},
                    TurnCase{3, 3, {6, 5, 4, 3, 2, 1}}, TurnCase{4, 3, {4, 5, 6, 1, 2, 3}},
                    TurnCase{5, 2, {1, 4, 2, 5, 3, 6}}, TurnCase{6, 2, {4, 1, 5, 2, 6, 3}},
                    TurnCase{7, 2, {6, 3, 5, 2, 4, 1}}, TurnCase{8, 2, {3, 6, 2, 5, 1, 4}},
                    TurnCase{9, 3, {1, 2, 3, 4, 5, 6}}));

TEST(ApplyOrientationBuffer, MismatchedBufferIsLeftUnchanged) {
    // A 4x4 RGBA image needs 64 bytes but the buffer has 10, so turning it would read past the
    // end. The size has to be checked against the dimensions before any pixel is moved.
    RgbaImage image{4, 4, Bytes(10, 1)};
    const auto out = apply_orientation(image, 6);
    EXPECT_EQ(out.width, 4u);
    EXPECT_EQ(out.pixels, image.pixels);
}

} // namespace
} // namespace crunchwell
