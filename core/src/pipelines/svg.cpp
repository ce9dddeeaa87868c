/*
 * Offers one simplified SVG, or leaves the file as it is with a reason. compress_svg first looks
 * for features the simplifier must not touch, then checks the encoding, and only then calls
 * svgmin. Input it cannot handle ends as a kept file, not as an error.
 */
#include "svg.h"

#include <array>
#include <string>
#include <string_view>

#include "svg/svgmin.h"

namespace crunchwell {
namespace {

// Features the simplification would lose or cannot reason about.
constexpr std::array<std::string_view, 8> feature_markers = {
    "@media",   "@supports", "@container", "@keyframes", "prefers-color-scheme",
    "<animate", "<set",      "<script"};

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass through.
char ascii_lower(std::uint8_t c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// A plain substring search on a lowered copy, so the markers must be lower case. It errs towards
// keeping the file: "<animate" also catches "<animateTransform", and a marker inside text or a
// comment counts too.
bool contains_any_marker(ByteView data) {
    std::string lowered(data.size(), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) lowered[i] = ascii_lower(data[i]);
    for (std::string_view marker : feature_markers)
        if (lowered.find(marker) != std::string::npos) return true;
    return false;
}

bool valid_utf8(ByteView s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n is the number of continuation bytes, cp the code point gathered so far: E2 82 AC
        // starts at 2, becomes 0x82, then 0x20AC. The bytes C0 AF would give 0x2F, too small for
        // two bytes, and are refused below.
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1fu;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0fu;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (s[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += n + 1;
    }
    return true;
}

} // namespace

svg::Options svg_options(Effort effort) {
    // The deeper rules cost a few percent of the time: every level has them.
    (void)effort;
    return svg::Options{.deep = true, .scalable_root = true};
}

PipelineResult compress_svg(ByteView data, Effort effort, const Limits& limits) {
    return compress_svg(data, svg_options(effort), limits);
}

PipelineResult compress_svg(ByteView data, const svg::Options& options, const Limits& limits) {
    // The marker check comes first, so a file that fails both checks is reported as active
    // content.
    if (contains_any_marker(data)) return left_as_is(KeptReason::SvgActiveContent);
    if (!valid_utf8(data)) return left_as_is(KeptReason::SvgNotUtf8);
    auto text = svg::svgmin(data, options, limits);
    if (!text) return left_as_is(KeptReason::SvgNotSimplified);
    Candidates out;
    out.push_back({svg::svgmin_label, Bytes(text->begin(), text->end())});
    return out;
}

} // namespace crunchwell
