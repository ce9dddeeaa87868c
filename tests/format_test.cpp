/*
 * Checks how an image kind is recognised from a file's leading bytes, which file names count as
 * raw photos, and which strings are valid UTF-8. Detection is driven by a table whose rows are
 * written as literals or assembled by small TIFF and ftyp builders, which can also produce sizes
 * and counts that do not match the data. Each row is used twice: once to compare the detected
 * kind, and once to feed prefixes of its bytes to the detector. A new detection rule therefore
 * needs just a new row with a unique name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crunchwell/format.h"

namespace crunchwell {
namespace {

// A plain literal converts to a view that ends at its first zero byte. Input that must keep its
// zeros is passed as a string_view with an explicit length.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds the four fields of a 12-byte directory entry in the order they are written. For type 3
// just the low 16 bits of the value reach the output.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
};

void put(Bytes& out, std::uint64_t v, int width, bool little) {
    for (int i = 0; i < width; ++i) {
        // For 0x0102 in two bytes, little-endian shifts by 0 and then 8 and gives 02 01;
        // big-endian shifts by 8 first and gives 01 02. Bits above the width are dropped.
        const int shift = 8 * (little ? i : width - 1 - i);
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// A TIFF header and a first directory at offset 8. SHORT values sit in the
// first two bytes of the value field, as the format stores them.
Bytes tiff(bool little, const std::vector<Entry>& entries, std::uint16_t claimed_count = 0) {
    Bytes out =
        little ? bytes_of(std::string_view("II*\0", 4)) : bytes_of(std::string_view("MM\0*", 4));
    put(out, 8, 4, little);
    // A nonzero claimed_count replaces the real number of entries, so a directory can promise more
    // than it holds; 0 means the true count.
    put(out, claimed_count ? claimed_count : entries.size(), 2, little);
    for (const auto& e : entries) {
        put(out, e.tag, 2, little);
        put(out, e.type, 2, little);
        put(out, e.count, 4, little);
        // In a big-endian file the value 5 becomes 00 05 00 00. Written as four bytes it would be
        // 00 00 00 05, and a reader of the first two would see 0.
        if (e.type == 3) {
            put(out, e.value, 2, little);
            put(out, 0, 2, little);
        } else {
            put(out, e.value, 4, little);
        }
    }
    put(out, 0, 4, little); // next directory
    return out;
}

Bytes ftyp(std::uint32_t box_size, std::string_view major, std::vector<std::string_view> brands) {
    Bytes out;
    // The size is written as given, never computed, so rows can state a wrong one. The true size
    // is 16 bytes plus 4 per brand: 24 for two brands.
    put(out, box_size, 4, false);
    out = out + bytes_of("ftyp") + bytes_of(major) + Bytes{0, 0, 0, 0};
    for (auto b : brands) out = out + bytes_of(b);
    return out;
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct DetectCase {
    const char* name;
    Bytes bytes;
    ImageKind expected;
};

// GoogleTest finds this overload by argument type and prints the row's name on failure instead of
// dumping its bytes.
void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.name;
}

const Bytes png_signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const Entry width{256, 3, 1, 100};
// The values 200 and 300 point past the end of the small files built from these entries. Rows that
// expect Raw thus show that the entry itself decides, not the data it points to.
const Entry make6{271, 2, 6, 200};
const Entry sub_ifds{330, 4, 1, 300};

std::vector<DetectCase> detect_cases() {
    // Many rows come in pairs on either side of a boundary: a full signature and one a byte short,
    // or a tag with a sufficient count and one without. Sub-directories (330) alone leave a plain
    // TIFF; it takes a make with a count above 1, or a reduced-image flag (254) of 1, to turn them
    // into Raw.
    std::vector<DetectCase> cases = {
        {"empty", {}, ImageKind::Unknown},
        {"one_byte", {0xFF}, ImageKind::Unknown},
        {"png_signature_only", png_signature, ImageKind::Png},
        {"png_signature_short", Bytes(png_signature.begin(), png_signature.end() - 1),
         ImageKind::Unknown},
        {"jpeg_three_bytes", {0xFF, 0xD8, 0xFF}, ImageKind::Jpeg},
        {"jpeg_two_bytes", {0xFF, 0xD8}, ImageKind::Unknown},
        {"gif87a", bytes_of("GIF87a"), ImageKind::Gif},
        {"gif89a_with_data", bytes_of("GIF89a\x01\x00"), ImageKind::Gif},
        {"gif88a", bytes_of("GIF88a"), ImageKind::Unknown},
        {"webp", bytes_of(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16)), ImageKind::WebP},
        {"webp_eleven_bytes", bytes_of(std::string_view("RIFF\0\0\0\0WEB", 11)),
         ImageKind::Unknown},
        {"riff_not_webp", bytes_of(std::string_view("RIFF\0\0\0\0WAVE", 12)), ImageKind::Unknown},
        {"jxl_codestream", {0xFF, 0x0A}, ImageKind::Jxl},
        {"jxl_container",
         {0x00, 0x00, 0x00, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A},
         ImageKind::Jxl},
        {"olympus_iiro", bytes_of("IIRO\x08"), ImageKind::Raw},
        {"olympus_iirs", bytes_of("IIRS"), ImageKind::Raw},
        {"olympus_mmor", bytes_of("MMOR"), ImageKind::Raw},
        {"panasonic", bytes_of(std::string_view("IIU\0", 4)), ImageKind::Raw},
        {"fujifilm", bytes_of("FUJIFILMCCD-RAW 0201"), ImageKind::Raw},
        {"fujifilm_truncated", bytes_of("FUJIFILMCCD-RA"), ImageKind::Unknown},
        {"canon_cr3", ftyp(24, "crx ", {"crx ", "isom"}), ImageKind::Raw},
        {"avif_major", ftyp(28, "avif", {"mif1", "miaf", "MA1B"}), ImageKind::Avif},
        {"avis_major", ftyp(12, "avis", {}), ImageKind::Avif},
        {"avif_compatible", ftyp(24, "mif1", {"mif1", "avif"}), ImageKind::Avif},
        {"heif_only", ftyp(24, "heic", {"mif1", "heic"}), ImageKind::Unknown},
        // The box ends at 12 bytes: brands after it belong to the next box.
        {"box_size_12", ftyp(12, "mif1", {"avif", "avif"}), ImageKind::Unknown},
        // A size below 8 is nonsense; only the major brand counts.
        {"box_size_small", ftyp(4, "mif1", {"avif"}), ImageKind::Unknown},
        // A size beyond the buffer is clamped to it.
        {"box_size_past_end", ftyp(4000, "mif1", {"miaf", "avif"}), ImageKind::Avif},
        {"brand_cut_by_end", ftyp(4000, "mif1", {"av"}), ImageKind::Unknown},
        {"tiff_header_only", bytes_of(std::string_view("II*\0", 4)), ImageKind::Tiff},
        {"tiff_plain", tiff(true, {width, {259, 3, 1, 8}}), ImageKind::Tiff},
        {"tiff_plain_big_endian", tiff(false, {width, {259, 3, 1, 5}}), ImageKind::Tiff},
        {"canon_cr2", bytes_of(std::string_view("II*\0\x10\0\0\0CR\x02\0", 12)), ImageKind::Raw},
        // The CR marker only counts for little-endian files.
        {"big_endian_cr",
         bytes_of(std::string_view("MM\0*\0\0\0\x10"
                                   "CR\x02\0",
                                   12)),
         ImageKind::Tiff},
        {"subifds_and_make", tiff(true, {width, make6, sub_ifds}), ImageKind::Raw},
        {"subifds_and_reduced", tiff(false, {{254, 4, 1, 1}, width, sub_ifds}), ImageKind::Raw},
        {"subifds_alone", tiff(true, {width, sub_ifds}), ImageKind::Tiff},
        {"make_alone", tiff(true, {width, make6}), ImageKind::Tiff},
        {"subifds_and_make_count_1", tiff(true, {{271, 2, 1, 0}, sub_ifds}), ImageKind::Tiff},
        {"subifds_count_0", tiff(true, {make6, {330, 4, 0, 0}}), ImageKind::Tiff},
        // A later entry with the same tag overrides the earlier one.
        {"make_overridden", tiff(true, {make6, {271, 2, 1, 0}, sub_ifds}), ImageKind::Tiff},
        {"reduced_overridden", tiff(true, {{254, 4, 1, 1}, {254, 4, 1, 0}, sub_ifds}),
         ImageKind::Tiff},
        {"dng", tiff(true, {width, {50706, 1, 4, 0x01040000}}), ImageKind::Raw},
        {"dng_big_endian", tiff(false, {{50706, 1, 4, 0x01040000}}), ImageKind::Raw},
        {"dng_private", tiff(true, {{50740, 1, 10, 0}}), ImageKind::Raw},
        {"tag_33424", tiff(true, {{33424, 7, 3, 0}}), ImageKind::Raw},
        {"tag_34310", tiff(false, {{34310, 7, 3, 0}}), ImageKind::Raw},
        {"tag_65024", tiff(true, {{65024, 4, 1, 0}}), ImageKind::Raw},
        {"raw_compression_short", tiff(false, {{259, 3, 1, 34713}}), ImageKind::Raw},
        {"raw_compression_long", tiff(true, {{259, 4, 1, 65535}}), ImageKind::Raw},
        {"raw_compression_count_2", tiff(true, {{259, 3, 2, 34713}}), ImageKind::Tiff},
        {"raw_compression_ascii_type", tiff(true, {{259, 2, 1, 34713}}), ImageKind::Tiff},
        {"cfa_photometric", tiff(true, {{262, 3, 1, 32803}}), ImageKind::Raw},
        {"linear_raw_photometric", tiff(false, {{262, 3, 1, 34892}}), ImageKind::Raw},
        {"rgb_photometric", tiff(true, {{262, 3, 1, 2}, sub_ifds}), ImageKind::Tiff},
        {"bmp_two_bytes", bytes_of("BM"), ImageKind::Bmp},
        {"bmp_header", bytes_of("BM\x36\x00\x00\x00"), ImageKind::Bmp},
        {"ico", Bytes{0, 0, 1, 0, 1, 0}, ImageKind::Ico},
        {"cursor", Bytes{0, 0, 2, 0, 1, 0}, ImageKind::Unknown},
        {"svg_bare", bytes_of("<svg/>"), ImageKind::Svg},
        {"svg_upper_case", bytes_of("<SVG></SVG>"), ImageKind::Svg},
        {"svg_bom_blank_lines_xml",
         bytes_of("\xEF\xBB\xBF\r\n\n \t<?xml version=\"1.0\"?><svg xmlns=\"x\"/>"),
         ImageKind::Svg},
        {"html_with_inline_svg", bytes_of("<!DOCTYPE html><html><body><Svg width=\"1\"/>"),
         ImageKind::Svg},
        {"xml_mentioning_svg", bytes_of("<?xml?><doc>&lt;<svg</doc>"), ImageKind::Svg},
        {"text_before_tag", bytes_of("hello <svg/>"), ImageKind::Unknown},
        {"xml_without_svg", bytes_of("<?xml version=\"1.0\"?><root/>"), ImageKind::Unknown},
        {"blank_only", bytes_of(" \n\r\t"), ImageKind::Unknown},
        {"bom_only", bytes_of("\xEF\xBB\xBF"), ImageKind::Unknown},
        {"svg_cut_short", bytes_of("<sv"), ImageKind::Unknown},
    };

    // The root element starts past the first kilobyte.
    std::string late = "<!--" + std::string(1020, ' ') + "--><svg/>";
    // The comment takes 4 + 1020 + 3 = 1027 bytes, so the tag begins at offset 1027.
    cases.push_back({"svg_after_first_kilobyte", bytes_of(late), ImageKind::Unknown});
    // 1 + 1019 + 4 = 1024 bytes, so the "g" is the last byte of the searched window.
    std::string edge = "<" + std::string(1019, ' ') + "<svg";
    cases.push_back({"svg_ending_at_byte_1023", bytes_of(edge), ImageKind::Svg});
    // The extra space moves the "g" to offset 1024. Leading blanks are allowed before markup but
    // still use up the window, which is counted from the start of the file.
    cases.push_back({"svg_ending_at_byte_1024", bytes_of(" " + edge), ImageKind::Unknown});

    // An out-of-range directory offset, and a directory whose count runs past the end.
    Bytes far = bytes_of(std::string_view("II*\0\xF0\0\0\0\0\0", 10));
    // The offset is 0xF0 = 240 in a file of 10 bytes. An unusable directory does not undo the
    // match on the header, so the kind stays Tiff.
    cases.push_back({"directory_offset_past_end", far, ImageKind::Tiff});
    Bytes low = bytes_of(std::string_view("MM\0*\0\0\0\x04\0\x01", 10));
    cases.push_back({"directory_offset_below_8", low, ImageKind::Tiff});
    Bytes cut = tiff(true, {width, {50706, 1, 4, 0}}, 60000);
    // 29 bytes keep the first entry whole and 7 bytes of the second: its tag, its type and three
    // of the four count bytes. A DNG tag without a complete count must not make the file Raw.
    cut.resize(8 + 2 + 12 + 7); // the DNG entry loses its type and count
    cases.push_back({"entry_cut_before_count", cut, ImageKind::Tiff});
    Bytes short_value = tiff(true, {{259, 3, 1, 34713}});
    short_value.resize(8 + 2 + 9); // the SHORT value misses its second byte
    cases.push_back({"short_value_cut", short_value, ImageKind::Tiff});
    Bytes long_value = tiff(true, {{259, 4, 1, 65535}});
    // Three of the four value bytes remain, FF FF 00. Filling the gap with zero would give 65535
    // and Raw, so a partial value has to be ignored, not padded.
    long_value.resize(8 + 2 + 11);
    cases.push_back({"long_value_cut", long_value, ImageKind::Tiff});

    // Only the first 4,096 entries are examined.
    std::vector<Entry> many(4096, width);
    many.push_back({50706, 1, 4, 0});
    cases.push_back({"dng_tag_after_4096_entries", tiff(true, many, 60000), ImageKind::Tiff});
    // This drops the DNG entry and one width, so the tag added next is entry 4,096, the last one
    // examined.
    many.resize(4095);
    many.push_back({50706, 1, 4, 0});
    cases.push_back({"dng_tag_at_entry_4096", tiff(true, many, 60000), ImageKind::Raw});
    return cases;
}

class DetectKind : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectKind, MatchesRule) {
    const auto& c = GetParam();
    // Comparing names instead of enum values makes a failure readable.
    EXPECT_EQ(kind_debug_name(detect_kind(c.bytes)), kind_debug_name(c.expected));
}

// Every prefix goes through an exactly sized heap copy, so a read past the
// end shows up under the address sanitizer.
TEST_P(DetectKind, PrefixesStayInBounds) {
    const auto& full = GetParam().bytes;
    // 1,100 goes past the 1,024 bytes searched for an SVG tag, yet spares the rows of about 49 KB
    // from being copied once per byte.
    const std::size_t limit = std::min<std::size_t>(full.size(), 1100);
    // Starts at 0, where the array has no elements and even one read is out of bounds.
    for (std::size_t n = 0; n <= limit; ++n) {
        const auto copy = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(full.begin(), n, copy.get());
        (void)detect_kind(ByteView(copy.get(), n));
    }
}

INSTANTIATE_TEST_SUITE_P(Format, DetectKind, ::testing::ValuesIn(detect_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Format, RawExtension) {
    // Case is ignored and only the last extension of the last path component counts:
    // "photo.cr2.jpg" and "raw.nef/photo" are not raw. A name that merely starts with a dot, such
    // as ".nef", has no extension. The split literal keeps the "f" from being read as part of the
    // hex escape.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"IMG_0001.CR2", true},
        {"dir/photo.nef", true},
        {"photo.Nef", true},
        {"/abs/shot.3fr", true},
        {"x.iiq", true},
        {"photo.cr2.jpg", false},
        {".nef", false},
        {"dir/.nef", false},
        {"photo.nefx", false},
        {"photo.", false},
        {"photo", false},
        {"raw.nef/photo", false},
        {"..", false},
        {"", false},
        {"dir/", false},
        {"photo.n\xC3\xA9"
         "f",
         false},
        {"photo.\xFF\xFE", false},
        {"photo.abcdefghijklmnop", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(has_raw_extension(path), expected) << path;
    }
}

TEST(Format, Utf8Validation) {
    // The limits are tested from both sides: F4 8F BF BF is U+10FFFF, the last code point, and F4
    // 90 80 80 would be U+110000. E0 80 AF spells "/" in three bytes where one is enough, and ED
    // A0 80 is U+D800.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},         // overlong NUL
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xE2\x82", false},         // truncated
        {"\x80", false},             // lone continuation
        {"\xFF", false},
    };
    for (const auto& [text, expected] : cases) {
        // PrintToString escapes the bytes that are not printable, so the message stays legible for
        // invalid text.
        EXPECT_EQ(is_valid_utf8(text), expected) << ::testing::PrintToString(text);
    }
}

} // namespace
} // namespace crunchwell
