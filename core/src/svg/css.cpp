/*
 * Compacts style sheets and moves style declarations towards attributes. parse_style splits a
 * style attribute into declarations with lower-case names, or refuses it whole; last_of_each
 * reduces such a list to one entry per property; set_attributes merges a list into an element. The
 * latter two compare names exactly, so they rely on that lower-casing, whereas the overlap and
 * longhand queries fold case themselves.
 */
#include "svg/css.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "svg/vocabulary.h"

namespace crunchwell::svg {

// Works in one pass. Whitespace and comments only raise a flag, and whether a space is written is
// settled once the next character is known. For example, "a > b { fill : red ; }" becomes
// "a>b{fill:red}".
std::string compact_css(std::string_view css) {
    std::string out;
    bool pending_space = false;
    auto needs_no_space = [](char c) {
        return c == '{' || c == '}' || c == ';' || c == ',' || c == '>' || c == '\0';
    };
    // Spaces around a colon are dropped only inside braces. Outside them "a :hover" and "a:hover"
    // are different selectors.
    int depth = 0;
    for (std::size_t i = 0; i < css.size(); ++i) {
        const char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            std::size_t end = css.find("*/", i + 2);
            // An unterminated comment swallows the rest of the sheet.
            if (end == std::string_view::npos) break;
            // Lands on the closing slash, which the loop's own increment then passes. The comment
            // counts as a space so that the words on either side do not run together.
            i = end + 1;
            pending_space = true;
            continue;
        }
        if (is_wsp(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) {
            const char last = out.back();
            const bool drop = needs_no_space(last) || needs_no_space(c) ||
                              (depth > 0 && (last == ':' || c == ':'));
            if (!drop) out += ' ';
        }
        pending_space = false;
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < css.size() && css[j] != c) {
                // Skips the escaped character, so an escaped quote does not end the string. In an
                // unterminated string this can carry j past the end, hence the clamp below.
                if (css[j] == '\\') ++j;
                ++j;
            }
            out.append(css.substr(i, std::min(j + 1, css.size()) - i));
            i = j;
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}') {
            depth = std::max(0, depth - 1);
            if (!out.empty() && out.back() == ';') out.pop_back();
        }
        // Copies an escape as a pair, so that an escaped brace or quote is not taken for a real
        // one on the next turn.
        if (c == '\\' && i + 1 < css.size()) {
            out += c;
            out += css[++i];
            continue;
        }
        out += c;
    }
    return out;
}

// Works from a list of allowed characters: "url(#a)" passes, while quotes, colons, semicolons,
// slashes and backslashes are refused, as is an empty value.
bool plain_css_value(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '#' || c == '.' || c == ',' || c == '%' ||
                        c == '(' || c == ')' || c == '-' || c == '+' || c == ' ' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// The CSS shorthands that set or are presentation attributes; each names its
// longhands by a suffix (font also sets line-height).
constexpr std::string_view prefix_shorthands[] = {"marker", "font",     "font-variant",
                                                  "mask",   "overflow", "text-decoration"};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool sets_part_of(std::string_view shorthand, std::string_view longhand) {
    if (shorthand == "font" && longhand == "line-height") return true;
    if (!std::any_of(std::begin(prefix_shorthands), std::end(prefix_shorthands),
                     [&](std::string_view s) { return s == shorthand; }))
        return false;
    // The hyphen must follow the shorthand directly and have something after it, so "mask" covers
    // "mask-type" but not "masked".
    return longhand.size() > shorthand.size() + 1 && longhand.starts_with(shorthand) &&
           longhand[shorthand.size()] == '-';
}

} // namespace

bool properties_overlap(std::string_view a_in, std::string_view b_in) {
    // Property names are ASCII case-insensitive.
    const std::string a = lower(a_in), b = lower(b_in);
    if (a == b || a == "all" || b == "all") return true;
    // Either argument may be the shorthand. Two longhands of one shorthand, such as marker-start
    // and marker-mid, do not overlap.
    return sets_part_of(a, b) || sets_part_of(b, a);
}

std::vector<std::string_view> presentation_longhands(std::string_view shorthand_in) {
    const std::string shorthand = lower(shorthand_in);
    if (shorthand == "all") return {"*"};
    if (shorthand == "marker") return {"marker-start", "marker-mid", "marker-end"};
    if (shorthand == "font")
        return {"font-family", "font-size",    "font-size-adjust", "font-stretch",
                "font-style",  "font-variant", "font-weight"};
    return {};
}

std::optional<std::vector<Declaration>> parse_style(std::string_view style) {
    // Refusing quotes, escapes and comments up front lets the split below go by bare semicolons
    // and colons.
    for (char c : style)
        if (c == '"' || c == '\'' || c == '\\' || c == '/' || c == '!' || c == '{' || c == '}' ||
            c == '<' || c == '@')
            return std::nullopt;
    std::vector<Declaration> out;
    std::size_t pos = 0;
    // pos may equal the size, after a final semicolon or for an empty style; the piece is then
    // empty and skipped, so an empty style gives an empty list, not a refusal.
    while (pos <= style.size()) {
        std::size_t end = style.find(';', pos);
        if (end == std::string_view::npos) end = style.size();
        std::string_view decl = trim(style.substr(pos, end - pos));
        pos = end + 1;
        if (decl.empty()) continue;
        std::size_t colon = decl.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string property(trim(decl.substr(0, colon)));
        for (char& c : property) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = trim(decl.substr(colon + 1));
        // One malformed declaration rejects the whole attribute, so a caller never gets a partial
        // list.
        if (property.empty() || value.empty()) return std::nullopt;
        std::string v;
        // Collapse inner whitespace runs.
        for (char c : value) {
            if (is_wsp(c)) {
                if (!v.empty() && v.back() != ' ') v += ' ';
            } else {
                v += c;
            }
        }
        out.push_back({std::move(property), std::move(v)});
    }
    return out;
}

void set_attributes(Node& n, std::vector<Declaration>& decls) {
    if (decls.empty()) return;
    // Must come before the map is filled: its keys are views into the attribute names, and growing
    // the vector later would move the strings they point to.
    n.attributes.reserve(n.attributes.size() + decls.size()); // keeps the names in place
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(n.attributes.size());
    for (std::size_t i = 0; i < n.attributes.size(); ++i) at.emplace(n.attributes[i].name, i);
    for (auto& d : decls) {
        if (auto it = at.find(d.property); it != at.end()) {
            n.attributes[it->second].value = std::move(d.value);
        } else {
            n.attributes.push_back({std::move(d.property), std::move(d.value)});
            // The key is taken from the stored attribute because d.property has been moved from.
            // Recording it lets a later declaration of the same property overwrite this one.
            at.emplace(n.attributes.back().name, n.attributes.size() - 1);
        }
    }
}

// "fill:red;stroke:blue;fill:green" comes out as fill:green, then stroke:blue.
std::vector<Declaration> last_of_each(std::vector<Declaration> decls) {
    std::unordered_map<std::string_view, std::size_t> at;
    std::vector<Declaration> out;
    // The result cannot outgrow the input, so this reservation rules out a reallocation that would
    // invalidate the map's views into out.
    out.reserve(decls.size());
    for (auto& d : decls) {
        if (auto it = at.find(d.property); it != at.end()) {
            out[it->second].value = std::move(d.value);
        } else {
            out.push_back(std::move(d));
            at.emplace(out.back().property, out.size() - 1);
        }
    }
    return out;
}

} // namespace crunchwell::svg
