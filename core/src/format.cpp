/*
 * Works out what kind of image a buffer holds from its leading bytes, without decoding it.
 * detect_kind tries fixed signatures in turn and the first match wins. Two signatures need a
 * closer look: a TIFF header leads to a walk of the first directory, and an "ftyp" box to its list
 * of brands. Text is searched for an SVG tag only after every signature has failed. Apart from
 * that, a file name can be tested for a camera RAW extension, which relies on the UTF-8 check here
 * and never opens the file.
 */
#include "crunchwell/format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "byte_order.h"

namespace crunchwell {

namespace {

// Every reader takes the offset and assumes the caller checked the length.
std::uint16_t read16(ByteView b, std::size_t at, bool little) {
    return little ? load_le16(b, at) : load_be16(b, at);
}

std::uint32_t read32(ByteView b, std::size_t at, bool little) {
    return little ? load_le32(b, at) : load_be32(b, at);
}

// False when the text would run past the end, so callers need no length check of their own. The
// size test subtracts only after `at` is known to fit, so it cannot wrap.
bool starts_with(ByteView b, std::size_t at, std::string_view text) {
    if (b.size() < at || b.size() - at < text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (b[at + i] != static_cast<std::uint8_t>(text[i])) return false;
    }
    return true;
}

constexpr std::uint8_t ascii_lower(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

bool is_avif_brand(ByteView b, std::size_t at) {
    return starts_with(b, at, "avif") || starts_with(b, at, "avis");
}

// Only reached after the "ftyp" check, so b.size() >= 12.
bool ftyp_says_avif(ByteView b) {
    if (is_avif_brand(b, 8)) return true;
    // The box length covers its own 8-byte header. A value below 8 gives an end of 8, so the loop
    // does not run, and one beyond the buffer is cut to the buffer.
    const std::uint64_t box = read32(b, 0, false);
    const std::uint64_t end = box < 8 ? 8 : std::min<std::uint64_t>(box, b.size());
    // Bytes 12 to 15 hold a version rather than a brand, so the list starts at 16. A box of 24
    // bytes has brands at 16 and 20.
    for (std::uint64_t at = 16; at + 4 <= end; at += 4) {
        if (is_avif_brand(b, static_cast<std::size_t>(at))) return true;
    }
    return false;
}

bool raw_compression(std::uint32_t v) {
    constexpr std::array<std::uint32_t, 8> codes = {32767, 32769, 32770, 32772,
                                                    34316, 34713, 65000, 65535};
    for (auto c : codes) {
        if (c == v) return true;
    }
    return false;
}

// A TIFF-structured file is camera RAW when its first directory says so.
ImageKind tiff_family(ByteView b) {
    const bool little = b[0] == 'I';
    const std::uint64_t len = b.size();
    if (little && starts_with(b, 8, "CR")) return ImageKind::Raw;
    if (len < 8) return ImageKind::Tiff;
    const std::uint64_t dir = read32(b, 4, little);
    // The sum is taken in 64 bits, so an offset near the 32-bit limit fails this test instead of
    // wrapping past it.
    if (dir < 8 || dir + 2 > len) return ImageKind::Tiff;
    const std::uint64_t count = read16(b, static_cast<std::size_t>(dir), little);
    if (count == 0) return ImageKind::Tiff;

    bool reduced = false;
    bool make = false;
    bool sub_dirs = false;
    // The count can reach 65535; the cap bounds the work spent on one file.
    const std::uint64_t walked = std::min<std::uint64_t>(count, 4096);
    for (std::uint64_t i = 0; i < walked; ++i) {
        const std::uint64_t p = dir + 2 + 12 * i;
        // An entry is 12 bytes: tag, type, count, then value. One whose value is cut off is still
        // judged by its tag and count, which need only the first 8.
        if (p + 8 > len) break;
        const auto at = static_cast<std::size_t>(p);
        const std::uint16_t tag = read16(b, at, little);
        const std::uint16_t type = read16(b, at + 2, little);
        const std::uint32_t n = read32(b, at + 4, little);
        std::optional<std::uint32_t> value;
        // Only a single number is stored in the entry itself in a form usable here. For other
        // counts or types `value` stays empty, and the cases that need it decide nothing.
        if (n == 1) {
            if (type == 3 && p + 10 <= len) {
                value = read16(b, at + 8, little);
            } else if ((type == 4 || type == 13) && p + 12 <= len) {
                value = read32(b, at + 8, little);
            }
        }
        switch (tag) {
        case 254:
            if (value) reduced = (*value & 1) != 0;
            break;
        case 259:
            if (value && raw_compression(*value)) return ImageKind::Raw;
            break;
        case 262:
            if (value && (*value == 32803 || *value == 34892)) return ImageKind::Raw;
            break;
        case 271:
            make = n >= 2;
            break;
        case 330:
            sub_dirs = n != 0;
            break;
        case 33424:
        case 34310:
        case 50706:
        case 50740:
        case 65024:
            return ImageKind::Raw;
        default:
            break;
        }
    }
    // Decided after the walk because it combines several entries. Sub-directories alone are not
    // enough: a file with them but neither `reduced` nor `make` stays Tiff.
    return (sub_dirs && (reduced || make)) ? ImageKind::Raw : ImageKind::Tiff;
}

// The first character after an optional byte order mark and whitespace must be "<", but "<svg" may
// come later, so an XML declaration or comment can precede it. A tag that is not complete within
// the first 1024 bytes is not found.
ImageKind svg_check(ByteView b) {
    ByteView window = b.first(std::min<std::size_t>(b.size(), 1024));
    if (window.size() >= 3 && window[0] == 0xEF && window[1] == 0xBB && window[2] == 0xBF) {
        window = window.subspan(3);
    }
    std::size_t i = 0;
    while (i < window.size() &&
           (window[i] == 0x09 || window[i] == 0x0A || window[i] == 0x0D || window[i] == 0x20)) {
        ++i;
    }
    if (i == window.size() || window[i] != '<') return ImageKind::Unknown;
    for (std::size_t at = 0; at + 4 <= window.size(); ++at) {
        if (window[at] == '<' && ascii_lower(window[at + 1]) == 's' &&
            ascii_lower(window[at + 2]) == 'v' && ascii_lower(window[at + 3]) == 'g') {
            return ImageKind::Svg;
        }
    }
    return ImageKind::Unknown;
}

// Entries must be lower case: has_raw_extension folds only the file's side of the comparison.
constexpr std::array<std::string_view, 27> raw_extensions = {
    "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
    "raf", "orf", "rw2", "rwl", "pef", "ptx", "srw", "raw", "3fr",
    "fff", "erf", "kdc", "dcr", "mrw", "mos", "mef", "x3f", "iiq",
};

} // namespace

ImageKind detect_kind(ByteView b) {
    const std::size_t len = b.size();
    if (len >= 8 && starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return ImageKind::Png;
    if (len >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageKind::Jpeg;
    if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return ImageKind::Gif;
    if (len >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return ImageKind::WebP;
    if (len >= 2 && b[0] == 0xFF && b[1] == 0x0A) return ImageKind::Jxl;
    // The length is given explicitly because the literal starts with a zero byte and would
    // otherwise be taken as empty.
    if (starts_with(b, 0, std::string_view("\x00\x00\x00\x0CJXL \r\n\x87\n", 12))) {
        return ImageKind::Jxl;
    }
    if (starts_with(b, 0, "IIRO") || starts_with(b, 0, "IIRS") || starts_with(b, 0, "MMOR") ||
        starts_with(b, 0, std::string_view("IIU\x00", 4))) {
        return ImageKind::Raw;
    }
    if (starts_with(b, 0, "FUJIFILMCCD-RAW")) return ImageKind::Raw;
    if (len >= 12 && starts_with(b, 4, "ftyp")) {
        // Tested before the AVIF brands, so this major brand wins whatever the rest of the list
        // says.
        if (starts_with(b, 8, "crx ")) return ImageKind::Raw;
        if (ftyp_says_avif(b)) return ImageKind::Avif;
    }
    if (starts_with(b, 0, std::string_view("II*\x00", 4)) ||
        starts_with(b, 0, std::string_view("MM\x00*", 4))) {
        return tiff_family(b);
    }
    if (starts_with(b, 0, "BM")) return ImageKind::Bmp;
    if (starts_with(b, 0, std::string_view("\x00\x00\x01\x00", 4))) return ImageKind::Ico;
    return svg_check(b);
}

// The text must not be empty. The length is at least 1 even for a bad sequence, so a caller can
// always step forward. A bad one covers the lead and the continuation bytes that fit: E2 82 41
// gives length 2, invalid.
Utf8Sequence utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0; // overlong
        if (lead == 0xED) hi = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90; // overlong
        if (lead == 0xF4) hi = 0x8F; // above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t i = 1;
    for (; i < length && i < text.size(); ++i) {
        const unsigned char b = byte(i);
        // Only the byte after the lead has the narrowed range; later ones take 80 to BF. ED A0
        // therefore stops at once, with length 1.
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    }
    return {i, i == length};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence sequence = utf8_sequence(text);
        if (!sequence.valid) return false;
        text.remove_prefix(sequence.length);
    }
    return true;
}

bool has_raw_extension(const std::filesystem::path& path) {
    // The last component, taken as a view so that nothing is allocated.
    const std::string_view full = path.native();
    const auto slash = full.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
    if (name.empty() || name == "..") return false;
    const auto dot = name.rfind('.');
    // A leading dot or a trailing one gives no extension: ".dng" and "photo." are both refused,
    // while "a.b.CR2" is tested as "cr2".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    const std::string_view ext = name.substr(dot + 1);
    if (ext.size() > 15 || !is_valid_utf8(ext)) return false;
    for (auto candidate : raw_extensions) {
        if (candidate.size() != ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            same = ascii_lower(static_cast<std::uint8_t>(ext[i])) ==
                   static_cast<std::uint8_t>(candidate[i]);
        }
        if (same) return true;
    }
    return false;
}

} // namespace crunchwell
