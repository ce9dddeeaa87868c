#include "svg.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "svg/svgmin.h"
#include "svg/xml.h"

namespace crunchwell {
namespace {

// Features the simplification would lose or cannot reason about.
constexpr std::array<std::string_view, 8> feature_markers = {
    "@media",   "@supports", "@container", "@keyframes", "prefers-color-scheme",
    "<animate", "<set",      "<script"};

char ascii_lower(std::uint8_t c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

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

std::string escape_root_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    std::string lt;
    for (char c : out) {
        if (c == '<')
            lt += "&lt;";
        else
            lt += c;
    }
    std::string quot;
    for (char c : lt) {
        if (c == '"')
            quot += "&quot;";
        else
            quot += c;
    }
    return quot;
}

// The source root as the plain XML parser sees it.
struct SourceRoot {
    bool has_view_box = false;
    std::optional<std::string> width, height, preserve_aspect_ratio;
};

std::optional<SourceRoot> read_source_root(ByteView data) {
    auto parsed = svg::parse_xml(data);
    if (!parsed) return std::nullopt;
    const svg::Node& root = parsed->root;
    SourceRoot r;
    r.has_view_box = root.attribute("viewBox") != nullptr;
    if (auto* v = root.attribute("width")) r.width = *v;
    if (auto* v = root.attribute("height")) r.height = *v;
    if (auto* v = root.attribute("preserveAspectRatio")) r.preserve_aspect_ratio = *v;
    return r;
}

// Puts the source's own sizing back on a scalable document.
std::optional<std::string> rebuild_root(const std::string& text, const SourceRoot& source) {
    constexpr std::string_view width_start = "<svg width=\"";
    constexpr std::string_view height_start = " height=\"";
    if (!text.starts_with(width_start)) return std::nullopt;
    const std::size_t w_begin = width_start.size();
    const std::size_t w_end = text.find('"', w_begin);
    if (w_end == std::string::npos) return std::nullopt;
    if (text.compare(w_end + 1, height_start.size(), height_start) != 0) return std::nullopt;
    const std::size_t h_begin = w_end + 1 + height_start.size();
    const std::size_t h_end = text.find('"', h_begin);
    if (h_end == std::string::npos) return std::nullopt;
    std::string out = "<svg viewBox=\"0 0 ";
    out.append(text, w_begin, w_end - w_begin);
    out += ' ';
    out.append(text, h_begin, h_end - h_begin);
    out += '"';
    const std::pair<const char*, const std::optional<std::string>*> kept[] = {
        {"width", &source.width},
        {"height", &source.height},
        {"preserveAspectRatio", &source.preserve_aspect_ratio}};
    for (const auto& [name, value] : kept) {
        if (!*value) continue;
        out += ' ';
        out += name;
        out += "=\"";
        out += escape_root_value(**value);
        out += '"';
    }
    out.append(text, h_end + 1, std::string::npos);
    return out;
}

} // namespace

PipelineResult compress_svg(ByteView data, Effort effort) {
    if (contains_any_marker(data)) return left_as_is(KeptReason::SvgActiveContent);
    if (!valid_utf8(data)) return left_as_is(KeptReason::SvgNotUtf8);
    auto source = read_source_root(data);
    if (!source) return left_as_is(KeptReason::SvgNotSimplified);
    auto text = svg::svgmin(data, svg::Options{.deep = effort == Effort::Max});
    if (!text) return left_as_is(KeptReason::SvgNotSimplified);
    std::string result;
    // A root that starts with its viewBox kept its own sizing as written.
    if (!source->has_view_box || text->starts_with("<svg viewBox=\"")) {
        result = std::move(*text);
    } else {
        auto rebuilt = rebuild_root(*text, *source);
        if (!rebuilt) return left_as_is(KeptReason::SvgNotSimplified);
        result = std::move(*rebuilt);
    }
    Candidates out;
    out.push_back({svg::svgmin_label, Bytes(result.begin(), result.end())});
    return out;
}

} // namespace crunchwell
