#include "svg/passes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "svg/css.h"
#include "svg/invisible.h"
#include "svg/precision.h"
#include "svg/values.h"
#include "svg/vocabulary.h"

namespace crunchwell::svg {
namespace {

// The namespace declarations in force at one element: its own, then those of
// the elements around it. Each level holds only what that element declares, so
// entering an element costs its own attributes, never the document's.
struct Scope {
    const Scope* outer = nullptr;
    std::unordered_map<std::string, std::string> prefixes; // declared here
    std::shared_ptr<const std::string> default_ns;         // shared along the levels

    const std::string* lookup(std::string_view prefix) const {
        for (const Scope* s = this; s; s = s->outer) {
            if (s->prefixes.empty()) continue;
            if (auto it = s->prefixes.find(std::string(prefix)); it != s->prefixes.end())
                return &it->second;
        }
        return nullptr;
    }
    std::string_view default_namespace() const {
        return default_ns ? std::string_view(*default_ns) : std::string_view{};
    }
};

// Containers whose children are drawn one after the other, so that two
// neighbouring paths can become one.
// What the inherited values hold for a property set in a way not worked out
// here: no attribute value (XML has no U+0001) equals it.
constexpr std::string_view unknown_value = "\x01";

constexpr std::string_view merge_parents[] = {"svg",    "g",       "a",   "symbol",
                                              "marker", "pattern", "mask"};

struct Box {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
    double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;
    void add(double x, double y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    void add(const Box& b) {
        add(b.x0, b.y0);
        add(b.x1, b.y1);
    }
    // Apart with room between them, so no point is covered by both.
    bool apart_from(const Box& b) const { return x1 < b.x0 || b.x1 < x0 || y1 < b.y0 || b.y1 < y0; }
};

// A box holding every point the path data can reach: curves lie within their
// control points, an arc within twice its (enlarged if too small) radius of
// its start.
std::optional<Box> path_bounds(std::string_view d) {
    auto segments = parse_path_data_explicit(d);
    if (!segments) return std::nullopt;
    Box box;
    double cx = 0, cy = 0, sx = 0, sy = 0; // current point, start of the subpath
    for (const PathSegment& seg : *segments) {
        const auto& a = seg.args;
        switch (seg.type) {
        case 'M':
            box.add(a[0], a[1]);
            sx = cx = a[0];
            sy = cy = a[1];
            break;
        case 'L':
            box.add(a[0], a[1]);
            cx = a[0];
            cy = a[1];
            break;
        case 'H':
            box.add(a[0], cy);
            cx = a[0];
            break;
        case 'V':
            box.add(cx, a[0]);
            cy = a[0];
            break;
        case 'C':
            box.add(a[0], a[1]);
            box.add(a[2], a[3]);
            box.add(a[4], a[5]);
            cx = a[4];
            cy = a[5];
            break;
        case 'Q':
            box.add(a[0], a[1]);
            box.add(a[2], a[3]);
            cx = a[2];
            cy = a[3];
            break;
        case 'A': {
            double r = std::max(std::abs(a[0]), std::abs(a[1]));
            const double half = std::hypot(a[5] - cx, a[6] - cy) / 2;
            // Radii too small for the endpoints are scaled up until they fit;
            // the larger of them then is at most half the chord over the
            // ratio of the radii.
            if (r > 0) {
                const double small = std::min(std::abs(a[0]), std::abs(a[1]));
                if (small == 0) {
                    r = 0;
                } else {
                    r = std::max(r, half * r / small);
                }
            }
            box.add(cx - 2 * r, cy - 2 * r);
            box.add(cx + 2 * r, cy + 2 * r);
            box.add(a[5], a[6]);
            cx = a[5];
            cy = a[6];
            break;
        }
        case 'Z':
            cx = sx;
            cy = sy;
            break;
        default:
            return std::nullopt;
        }
    }
    if (!std::isfinite(box.x0) || !std::isfinite(box.x1) || !std::isfinite(box.y0) ||
        !std::isfinite(box.y1))
        return std::nullopt;
    return box;
}

// Path data that goes on after other path data: a first moveto written
// relative is relative to nothing, so it is written absolute (with the
// pairs after it, which are relative lines, made explicit).
std::optional<std::string> continued_path(std::string_view d) {
    std::size_t pos = 0;
    while (pos < d.size() && is_wsp(d[pos])) ++pos;
    if (pos == d.size()) return std::nullopt;
    if (d[pos] == 'M') return std::string(d.substr(pos));
    if (d[pos] != 'm') return std::nullopt;
    const std::size_t start = pos + 1;
    auto skip = [&] {
        while (pos < d.size() && (is_wsp(d[pos]) || d[pos] == ',')) ++pos;
    };
    pos = start;
    skip();
    if (!parse_number(d, pos)) return std::nullopt;
    skip();
    if (!parse_number(d, pos)) return std::nullopt;
    std::string out = "M";
    out += d.substr(start, pos - start);
    skip();
    if (pos < d.size() && !std::isalpha(static_cast<unsigned char>(d[pos]))) out += 'l';
    out += d.substr(pos);
    return out;
}

std::string exact_number(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// The path data with every point mapped by m, so that the path drawn
// without a transform covers what it covered with it. Arcs are mapped only
// by a uniform scale (with or without a mirror) and a move.
std::optional<std::string> transformed_path(std::string_view d, const Matrix& m) {
    auto segments = parse_path_data(d);
    if (!segments) return std::nullopt;
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!(std::abs(det) > 1e-12)) return std::nullopt;
    std::string out;
    auto point = [&](double x, double y) {
        out += ' ';
        out += exact_number(m[0] * x + m[2] * y + m[4]);
        out += ' ';
        out += exact_number(m[1] * x + m[3] * y + m[5]);
    };
    double cx = 0, cy = 0, sx = 0, sy = 0;
    for (const PathSegment& seg : *segments) {
        const auto& a = seg.args;
        switch (seg.type) {
        case 'M':
        case 'L':
        case 'T':
            out += seg.type;
            point(a[0], a[1]);
            cx = a[0];
            cy = a[1];
            if (seg.type == 'M') {
                sx = cx;
                sy = cy;
            }
            break;
        case 'H':
        case 'V':
            if (seg.type == 'H')
                cx = a[0];
            else
                cy = a[0];
            out += 'L';
            point(cx, cy);
            break;
        case 'C':
            out += 'C';
            point(a[0], a[1]);
            point(a[2], a[3]);
            point(a[4], a[5]);
            cx = a[4];
            cy = a[5];
            break;
        case 'S':
        case 'Q':
            out += seg.type;
            point(a[0], a[1]);
            point(a[2], a[3]);
            cx = a[2];
            cy = a[3];
            break;
        case 'A': {
            if (m[1] != 0 || m[2] != 0 || std::abs(std::abs(m[0]) - std::abs(m[3])) > 1e-12)
                return std::nullopt;
            const double scale = std::abs(m[0]);
            const bool mirrored = det < 0;
            out += 'A';
            out += ' ' + exact_number(a[0] * scale) + ' ' + exact_number(a[1] * scale) + ' ' +
                   exact_number(mirrored ? -a[2] : a[2]) + ' ' + (a[3] != 0 ? '1' : '0') + ' ' +
                   ((a[4] != 0) != mirrored ? '1' : '0');
            point(a[5], a[6]);
            cx = a[5];
            cy = a[6];
            break;
        }
        case 'Z':
            out += 'Z';
            cx = sx;
            cy = sy;
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

std::string_view prefix_of(std::string_view name) {
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}

struct Simplifier {
    explicit Simplifier(Document& d) : doc(d) {}
    Document& doc;
    bool deep = false;
    bool has_sheet = false;
    bool foreign_sheet = false;
    std::string error;
    std::unordered_set<std::string> referenced; // tokens seen in values
    std::set<std::string> used_prefixes;

    void fail(std::string message) {
        if (error.empty()) error = std::move(message);
    }

    // The result refers to outer: it lives no longer.
    static Scope enter(const Node& n, const Scope& outer) {
        Scope s;
        s.outer = &outer;
        s.default_ns = outer.default_ns;
        for (const auto& a : n.attributes) {
            if (a.name == "xmlns")
                s.default_ns = std::make_shared<const std::string>(a.value);
            else if (a.name.starts_with("xmlns:"))
                s.prefixes.insert_or_assign(a.name.substr(6), a.value);
        }
        return s;
    }

    enum class Kind { Svg, Unknown, Foreign, Editor };

    Kind classify(const Node& n, const Scope& s) {
        std::string_view prefix = prefix_of(n.name);
        if (!prefix.empty()) {
            const std::string* uri = s.lookup(prefix);
            if (!uri) {
                fail("undeclared prefix " + std::string(prefix));
                return Kind::Foreign;
            }
            return is_editor_namespace(*uri) ? Kind::Editor : Kind::Foreign;
        }
        if (s.default_namespace() != svg_ns)
            return is_editor_namespace(s.default_namespace()) ? Kind::Editor : Kind::Foreign;
        return in(n.name, known_elements) ? Kind::Svg : Kind::Unknown;
    }

    // An attribute of an editor vocabulary, or its declaration.
    bool editor_attribute(const Attribute& a, const Scope& s) {
        if (a.name.starts_with("xmlns:")) return is_editor_namespace(a.value);
        std::string_view prefix = prefix_of(a.name);
        if (prefix.empty() || prefix == "xml" || prefix == "xmlns") return false;
        const std::string* uri = s.lookup(prefix);
        if (!uri) {
            fail("undeclared prefix " + std::string(prefix));
            return false;
        }
        return is_editor_namespace(*uri);
    }

    // Content kept as it is still loses the editor attributes and elements
    // in it: their declarations go, and a prefix left without one would
    // make the output malformed.
    void strip_editor(Node& n, const Scope& outer) {
        Scope s = enter(n, outer);
        std::erase_if(n.attributes, [&](const Attribute& a) { return editor_attribute(a, s); });
        std::erase_if(n.children, [&](Node& c) {
            if (c.is_text) return false;
            if (classify(c, enter(c, s)) == Kind::Editor) return true;
            strip_editor(c, s);
            return false;
        });
    }

    // Pass one: drop what never renders, note sheets and references.
    void clean(Node& n, const Scope& outer, bool in_text) {
        Scope s = enter(n, outer);
        // Attributes of editor vocabularies, and their declarations.
        std::erase_if(n.attributes, [&](const Attribute& a) { return editor_attribute(a, s); });
        const bool text_here = in_text || in(n.name, text_elements);
        std::erase_if(n.children, [&](Node& c) {
            if (c.is_text) return !text_here && only_whitespace(c.text);
            Scope cs = enter(c, s);
            const Kind kind = classify(c, cs);
            if (c.name == "metadata" && (kind == Kind::Unknown || kind == Kind::Svg)) return true;
            switch (kind) {
            case Kind::Editor:
                return true;
            case Kind::Foreign:
            case Kind::Unknown:
                strip_editor(c, s);
                note_references(c);
                // A sheet in foreign content applies to the whole document.
                if (contains_style_element(c)) has_sheet = foreign_sheet = true;
                return false;
            case Kind::Svg:
                break;
            }
            if (c.name == "style") {
                if (std::all_of(c.children.begin(), c.children.end(),
                                [](const Node& t) { return t.is_text && only_whitespace(t.text); }))
                    return true;
                has_sheet = true;
            }
            clean(c, s, text_here || c.name == "text");
            return false;
        });
        for (const auto& a : n.attributes)
            if (a.name != "id") note_value(a);
        if (n.name == "style")
            for (const auto& t : n.children)
                if (t.is_text) note_tokens(t.text);
    }

    static bool contains_style_element(const Node& n) {
        if (n.is_text) return false;
        std::string_view local = n.name;
        if (auto colon = local.find(':'); colon != std::string_view::npos)
            local.remove_prefix(colon + 1);
        if (local == "style") return true;
        return std::any_of(n.children.begin(), n.children.end(), contains_style_element);
    }

    // References are "#id" fragments (url(#id), href="#id", sheets) or the id
    // lists of the accessibility attributes.
    void note_value(const Attribute& a) {
        if (a.value.find('#') != std::string::npos || a.name.starts_with("aria-"))
            note_tokens(a.value);
    }

    void note_references(const Node& n) {
        for (const auto& a : n.attributes) note_value(a);
        for (const auto& c : n.children) {
            if (c.is_text)
                note_tokens(c.text);
            else
                note_references(c);
        }
    }

    void note_tokens(std::string_view v) {
        std::size_t i = 0;
        while (i < v.size()) {
            while (i < v.size() &&
                   std::string_view(" \t\n\r#(),;:'\"=").find(v[i]) != std::string_view::npos)
                ++i;
            std::size_t j = i;
            while (j < v.size() &&
                   std::string_view(" \t\n\r#(),;:'\"=").find(v[j]) == std::string_view::npos)
                ++j;
            if (j > i) referenced.emplace(v.substr(i, j - i));
            i = j;
        }
    }

    // A sheet of plain class rules is resolved into attributes, after which
    // the document has no sheet. Anything else in a sheet keeps it as it is.
    struct ClassRule {
        std::string name;
        std::vector<Declaration> declarations;
    };

    static std::optional<std::vector<ClassRule>> parse_class_rules(std::string_view css) {
        std::vector<ClassRule> rules;
        std::size_t pos = 0;
        auto ident_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
        };
        while (pos < css.size()) {
            const std::size_t open = css.find('{', pos), close = css.find('}', pos);
            if (open == std::string_view::npos || close == std::string_view::npos || close < open)
                return std::nullopt;
            std::string_view selectors = css.substr(pos, open - pos);
            auto decls = parse_style(css.substr(open + 1, close - open - 1));
            if (!decls) return std::nullopt;
            for (const auto& d : *decls)
                if (!in(d.property, presentation_attributes) || !plain_css_value(d.value))
                    return std::nullopt;
            *decls = last_of_each(std::move(*decls));
            std::size_t start = 0;
            while (start <= selectors.size()) {
                std::size_t comma = selectors.find(',', start);
                if (comma == std::string_view::npos) comma = selectors.size();
                std::string_view sel = trim(selectors.substr(start, comma - start));
                start = comma + 1;
                if (sel.size() < 2 || sel[0] != '.' || (sel[1] >= '0' && sel[1] <= '9') ||
                    sel[1] == '-' || !std::all_of(sel.begin() + 1, sel.end(), ident_char))
                    return std::nullopt;
                rules.push_back({std::string(sel.substr(1)), *decls});
            }
            pos = close + 1;
            while (pos < css.size() && is_wsp(css[pos])) ++pos;
        }
        return rules;
    }

    static std::vector<std::string> class_names(std::string_view v) {
        std::vector<std::string> out;
        std::size_t i = 0;
        while (i < v.size()) {
            while (i < v.size() && is_wsp(v[i])) ++i;
            std::size_t j = i;
            while (j < v.size() && !is_wsp(v[j])) ++j;
            if (j > i) out.emplace_back(v.substr(i, j - i));
            i = j;
        }
        return out;
    }

    // Collects the sheets, or fails for one with attributes that may limit it.
    bool collect_sheets(const Node& n, const Scope& outer, std::string& css) {
        Scope s = enter(n, outer);
        for (const auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            const Kind kind = classify(c, cs);
            if (kind != Kind::Svg) {
                if (has_class(c)) return false;
                continue;
            }
            if (c.name == "style") {
                for (const auto& a : c.attributes)
                    if (!(a.name == "type" && trim(a.value) == "text/css")) return false;
                for (const auto& t : c.children) {
                    if (!t.is_text) return false;
                    css += t.text;
                    css += '\n';
                }
            } else if (!collect_sheets(c, s, css)) {
                return false;
            }
        }
        return true;
    }

    static bool has_class(const Node& n) {
        if (n.is_text) return false;
        if (n.attribute("class")) return true;
        return std::any_of(n.children.begin(), n.children.end(), has_class);
    }

    // What the rules of one class name set: per property, where it first
    // appears (rule, declaration) and the value of the last rule setting it.
    struct PropertyUse {
        std::string_view property;
        std::pair<std::size_t, std::size_t> first;
        std::size_t last_rule;
        std::string_view value;
    };
    using ClassIndex = std::unordered_map<std::string_view, std::vector<PropertyUse>>;

    static PropertyUse* find_use(std::vector<PropertyUse>& uses, std::string_view property) {
        for (auto& u : uses)
            if (u.property == property) return &u;
        return nullptr;
    }

    static ClassIndex index_rules(const std::vector<ClassRule>& rules) {
        ClassIndex index;
        for (std::size_t r = 0; r < rules.size(); ++r) {
            auto& uses = index[rules[r].name];
            for (std::size_t d = 0; d < rules[r].declarations.size(); ++d) {
                const Declaration& decl = rules[r].declarations[d];
                if (PropertyUse* u = find_use(uses, decl.property)) {
                    u->last_rule = r;
                    u->value = decl.value;
                } else {
                    uses.push_back({decl.property, {r, d}, r, decl.value});
                }
            }
        }
        return index;
    }

    void apply_rules(Node& n, const Scope& outer, const ClassIndex& index) {
        Scope s = enter(n, outer);
        if (const std::string* cls = n.attribute("class")) {
            const auto names = class_names(*cls);
            // Equal specificity: the later rule wins; properties go on in the
            // order the matching rules first name them.
            std::vector<PropertyUse> winning;
            bool all_known = true;
            for (const auto& name : names) {
                auto it = index.find(name);
                if (it == index.end()) {
                    all_known = false;
                    continue;
                }
                for (const PropertyUse& use : it->second) {
                    if (PropertyUse* w = find_use(winning, use.property)) {
                        w->first = std::min(w->first, use.first);
                        if (use.last_rule >= w->last_rule) {
                            w->last_rule = use.last_rule;
                            w->value = use.value;
                        }
                    } else {
                        winning.push_back(use);
                    }
                }
            }
            std::sort(winning.begin(), winning.end(),
                      [](const PropertyUse& a, const PropertyUse& b) { return a.first < b.first; });
            std::unordered_set<std::string> own;
            if (const std::string* style = n.attribute("style")) {
                auto decls = parse_style(*style);
                for (auto& d : *decls) own.insert(std::move(d.property));
            }
            std::vector<Declaration> set;
            for (const auto& w : winning) {
                // The element's own style outranks the sheet.
                if (own.contains(std::string(w.property))) continue;
                set.push_back({std::string(w.property), std::string(w.value)});
            }
            set_attributes(n, set);
            if (all_known) n.remove_attribute("class");
        }
        for (auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg) apply_rules(c, s, index);
        }
    }

    static bool styles_parse(const Node& n) {
        if (n.is_text) return true;
        if (const std::string* style = n.attribute("style"); style && !parse_style(*style))
            return false;
        return std::all_of(n.children.begin(), n.children.end(), styles_parse);
    }

    void remove_sheets(Node& n, const Scope& outer) {
        Scope s = enter(n, outer);
        std::erase_if(n.children, [&](const Node& c) {
            return !c.is_text && c.name == "style" && classify(c, enter(c, s)) == Kind::Svg;
        });
        for (auto& c : n.children) {
            if (c.is_text) continue;
            if (classify(c, enter(c, s)) == Kind::Svg) remove_sheets(c, s);
        }
    }

    void resolve_sheet(const Scope& top) {
        if (foreign_sheet) return;
        std::string css;
        if (!collect_sheets(doc.root, top, css) || !styles_parse(doc.root)) return;
        auto rules = parse_class_rules(compact_css(css));
        if (!rules) return;
        apply_rules(doc.root, top, index_rules(*rules));
        remove_sheets(doc.root, top);
        has_sheet = false;
    }

    // Pass two: compact values, move plain style declarations to attributes,
    // drop ids nothing can refer to.
    void rewrite(Node& n, const Scope& outer, std::string_view parent) {
        Scope s = enter(n, outer);
        if (n.name == "style") {
            for (auto& t : n.children)
                if (t.is_text) t.text = compact_css(t.text);
            if (const std::string* type = n.attribute("type"); type && trim(*type) == "text/css")
                n.remove_attribute("type");
        }
        if (const std::string* style = n.attribute("style")) {
            if (auto decls = parse_style(*style)) {
                std::string rest;
                std::vector<Declaration> moved;
                std::vector<std::string> kept;
                for (auto& d : *decls) {
                    // An attribute ranks below every declaration of the style:
                    // one that an earlier kept declaration (a shorthand, the
                    // same property in a form that stays) would override
                    // stays after it.
                    const bool overridden =
                        std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
                            return properties_overlap(k, d.property);
                        });
                    if (!has_sheet && !overridden && in(d.property, presentation_attributes) &&
                        plain_css_value(d.value)) {
                        moved.push_back(std::move(d));
                        continue;
                    }
                    kept.push_back(d.property);
                    if (!rest.empty()) rest += ';';
                    rest += d.property + ':' + d.value;
                }
                set_attributes(n, moved);
                if (rest.empty())
                    n.remove_attribute("style");
                else
                    n.set_attribute("style", rest);
            }
        }
        for (auto it = n.attributes.begin(); it != n.attributes.end();) {
            if (it->name == "id" && !keeps_id(n, parent)) {
                it = n.attributes.erase(it);
                continue;
            }
            if (n.name == "svg" && &n == &doc.root) {
                ++it;
                continue;
            }
            // Without a sheet, path data is written once the pass that knows
            // whether the path is only filled gets to it.
            if (!(n.name == "path" && it->name == "d" && !has_sheet))
                it->value = rewrite_value(n.name, it->name, it->value);
            if (it->value.empty() && in(it->name, transform_attributes)) {
                it = n.attributes.erase(it);
                continue;
            }
            ++it;
        }
        for (auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg) rewrite(c, s, n.name);
        }
    }

    // Removing a definition can leave what only it referred to unused, and
    // dropping an id can let a group merge: rounds go on until one changes
    // nothing, so that the output simplified again comes out the same.
    void restructure_until_settled(const Scope& top) {
        constexpr int max_rounds = 32;
        std::size_t size = tree_size(doc.root);
        for (int round = 0; round < max_rounds; ++round) {
            restructure(doc.root, top);
            referenced.clear();
            collect_references(doc.root, top);
            drop_unused_ids(doc.root, top, "");
            const std::size_t now = tree_size(doc.root);
            if (now == size) break;
            size = now;
        }
    }

    static std::size_t tree_size(const Node& n) {
        std::size_t size = 1 + n.attributes.size();
        for (const auto& c : n.children) size += tree_size(c);
        return size;
    }

    // The references of the tree as it is now, noted as the first pass does.
    void collect_references(const Node& n, const Scope& outer) {
        Scope s = enter(n, outer);
        for (const auto& a : n.attributes)
            if (a.name != "id") note_value(a);
        for (const auto& c : n.children) {
            if (c.is_text) {
                if (n.name == "style") note_tokens(c.text);
                continue;
            }
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg)
                collect_references(c, s);
            else
                note_references(c);
        }
    }

    void drop_unused_ids(Node& n, const Scope& outer, std::string_view parent) {
        Scope s = enter(n, outer);
        if (n.attribute("id") && !keeps_id(n, parent)) n.remove_attribute("id");
        for (auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg) drop_unused_ids(c, s, n.name);
        }
    }

    bool keeps_id(const Node& n, std::string_view parent) {
        if (has_sheet) return true;
        const std::string* id = n.attribute("id");
        if (!id || referenced.contains(*id)) return true;
        // Entries a document linking this file can use from outside.
        static constexpr std::string_view reusable[] = {"symbol",        "font",      "glyph",
                                                        "missing-glyph", "font-face", "view"};
        return parent == "defs" || in(n.name, reusable);
    }

    // display="none": the element and everything in it draw nothing, but
    // definitions in it stay usable from elsewhere.
    static bool is_hidden(const Node& n) {
        // The style attribute outranks the presentation attribute.
        bool hidden = false;
        if (const std::string* d = n.attribute("display")) hidden = trim(*d) == "none";
        if (const std::string* style = n.attribute("style"))
            if (auto decls = parse_style(*style))
                for (const auto& d : *decls)
                    if (d.property == "display") hidden = d.value == "none";
        return hidden;
    }

    bool holds_referenced_id(const Node& n) const {
        if (n.is_text) return false;
        if (const std::string* id = n.attribute("id"); id && referenced.contains(*id)) return true;
        return std::any_of(n.children.begin(), n.children.end(),
                           [&](const Node& c) { return holds_referenced_id(c); });
    }

    static bool has_any_id(const Node& n) {
        if (n.attribute("id")) return true;
        return std::any_of(n.children.begin(), n.children.end(),
                           [](const Node& c) { return !c.is_text && has_any_id(c); });
    }

    static bool has_element_children(const Node& n) {
        return std::any_of(n.children.begin(), n.children.end(),
                           [](const Node& c) { return !c.is_text; });
    }

    // Pass three (documents without a style sheet): drop empty and unusable
    // definitions and empty groups, unwrap groups that carry nothing.
    void restructure(Node& n, const Scope& outer) {
        Scope s = enter(n, outer);
        for (auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg) restructure(c, s);
        }
        auto is_svg = [&](const Node& c) {
            if (c.is_text) return false;
            return classify(c, enter(c, s)) == Kind::Svg;
        };
        // A switch draws its first child whose conditions hold, so even an
        // empty child matters there.
        if (n.name == "switch") return;
        std::erase_if(n.children, [&](const Node& c) {
            if (!is_svg(c)) return false;
            if (deep && is_hidden(c) && !holds_referenced_id(c)) return true;
            // Paint servers and effects draw nothing unless something refers to them.
            static constexpr std::string_view definitions[] = {
                "linearGradient", "radialGradient", "pattern", "clipPath",
                "mask",           "filter",         "marker"};
            if (in(c.name, definitions)) {
                const std::string* id = c.attribute("id");
                if (!id || !referenced.contains(*id)) return true;
            }
            if (n.name == "defs" && c.name != "style" && !has_any_id(c)) return true;
            if ((c.name == "defs" || c.name == "g") && !has_element_children(c) &&
                !c.attribute("id") && !c.attribute("filter") &&
                !(c.attribute("style") &&
                  c.attribute("style")->find("filter") != std::string::npos))
                return true;
            return false;
        });
        static constexpr std::string_view unwrap_parents[] = {"svg", "g",      "defs",    "symbol",
                                                              "a",   "marker", "pattern", "mask"};
        if (!in(n.name, unwrap_parents)) return;
        for (auto& c : n.children)
            if (is_svg(c) && c.name == "g") merge_single_child(c);
        auto bare_group = [&](const Node& c) {
            return is_svg(c) && c.name == "g" && c.attributes.empty();
        };
        if (std::none_of(n.children.begin(), n.children.end(), bare_group)) return;
        std::vector<Node> children;
        children.reserve(n.children.size());
        for (auto& c : n.children) {
            if (bare_group(c)) {
                for (auto& gc : c.children) children.push_back(std::move(gc));
            } else {
                children.push_back(std::move(c));
            }
        }
        n.children = std::move(children);
    }

    // A group around one element hands its attributes to that element when
    // nothing about the result can differ.
    static void merge_single_child(Node& g) {
        if (g.children.size() != 1 || g.children.front().is_text || g.attributes.empty()) return;
        Node& child = g.children.front();
        static constexpr std::string_view targets[] = {
            "g",       "path", "rect", "circle", "ellipse", "line",  "polyline",
            "polygon", "text", "use",  "image",  "a",       "switch"};
        if (!in(child.name, targets) || child.attribute("id") || child.attribute("style") ||
            child.attribute("class"))
            return;
        static constexpr std::string_view effects[] = {"opacity", "clip-path", "mask", "filter"};
        std::unordered_set<std::string_view> child_names;
        for (const auto& a : child.attributes) child_names.insert(a.name);
        const bool child_transformed = child_names.contains("transform");
        for (const auto& a : g.attributes) {
            if (a.name == "transform") continue;
            if (in(a.name, effects)) {
                // Effects are laid out in the element's own user space.
                if (child_names.contains(a.name) || child_transformed) return;
                continue;
            }
            if (!in(a.name, presentation_attributes) || a.name == "display" || a.name == "overflow")
                return;
        }
        for (const auto& a : child.attributes) {
            if (trim(a.value) == "inherit") return;
            // A size or weight relative to the inherited one needs the group's.
            if ((a.name == "font-size" || a.name == "font-weight") && g.attribute(a.name) &&
                relative_to_parent(a.value))
                return;
        }
        std::string transform;
        if (const std::string* t = g.attribute("transform")) transform = *t;
        if (const std::string* t = child.attribute("transform")) {
            if (!transform.empty()) transform += ' ';
            transform += *t;
        }
        Node merged = std::move(child);
        child_names.clear();
        merged.attributes.reserve(merged.attributes.size() + g.attributes.size());
        for (const auto& a : merged.attributes) child_names.insert(a.name);
        for (auto& a : g.attributes) {
            if (a.name == "transform") continue;
            // The child's own value wins for it and everything it contains.
            if (!child_names.contains(a.name)) merged.attributes.push_back(std::move(a));
        }
        merged.remove_attribute("transform");
        if (!transform.empty()) {
            std::string compact = rewrite_transform(transform).value_or(transform);
            if (!compact.empty()) merged.attributes.push_back({"transform", compact});
        }
        g = std::move(merged);
    }

    static bool relative_to_parent(std::string_view v) {
        std::string lower(trim(v));
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.ends_with("em") || lower.ends_with("ex") || lower.ends_with('%') ||
               lower == "larger" || lower == "smaller" || lower == "bolder" || lower == "lighter" ||
               lower == "wider" || lower == "narrower";
    }

    // Attributes equal to their initial value. Inherited properties go only
    // where no ancestor sets them and no <use> can place the element under
    // another parent (nothing on the way up carries an id).
    // set_above: the inherited properties set on the way down, with the
    // value in force ("*": a style that could not be read sets anything).
    void drop_defaults(Node& n, const Scope& outer,
                       const std::map<std::string, std::string>& set_above, bool reusable,
                       const CoordinatePrecision& outer_precision) {
        Scope s = enter(n, outer);
        const CoordinatePrecision precision = outer_precision.enter(n);
        // Rounded before defaults are looked for: a value that rounds to one goes.
        if (auto r = precision.rounding()) round_shape_geometry(n, *r);
        reusable = reusable || n.attribute("id") != nullptr;
        const bool unparsed_style =
            n.attribute("style") && !parse_style(*n.attribute("style")).has_value();
        const bool templated = n.attribute("href") || n.attribute("xlink:href");
        std::erase_if(n.attributes, [&](const Attribute& a) {
            if (is_default_attribute(n, a, templated)) return true;
            if (deep && !reusable && !unparsed_style && repeats_inherited(a, set_above))
                return true;
            const auto* property = inherited_default(a.name);
            if (!property || reusable || unparsed_style || set_above.contains(a.name) ||
                set_above.contains("*"))
                return false;
            return a.value == *property;
        });
        static constexpr std::string_view shapes[] = {"path",    "rect",     "circle", "ellipse",
                                                      "polygon", "polyline", "line"};
        bool fill_only = false;
        if (in(n.name, shapes) && !reusable && !unparsed_style && !set_above.contains("*")) {
            // Only a fill is drawn: no stroke or markers here or inherited.
            static constexpr std::string_view outline[] = {"stroke", "marker-start", "marker-mid",
                                                           "marker-end", "marker"};
            fill_only = true;
            for (std::string_view p : outline) {
                const std::string key(p);
                const std::string* own = n.attribute(p);
                if (set_above.contains(key) || (own && !(p == "stroke" && *own == "none")))
                    fill_only = false;
            }
            if (const std::string* style = n.attribute("style"))
                for (std::string_view p : outline)
                    if (style->find(p) != std::string::npos) fill_only = false;
            // Outline properties of a shape that is never outlined do nothing.
            static constexpr std::string_view stroke_properties[] = {
                "stroke-width",     "stroke-linecap",    "stroke-linejoin", "stroke-miterlimit",
                "stroke-dasharray", "stroke-dashoffset", "stroke-opacity"};
            if (fill_only)
                std::erase_if(n.attributes,
                              [](const Attribute& a) { return in(a.name, stroke_properties); });
        }
        if (n.name == "path")
            if (std::string* d = n.attribute("d"))
                if (auto compact = rewrite_path_data(*d, fill_only, precision.rounding()))
                    *d = std::move(*compact);
        if (deep && fill_unpainted(n)) {
            // Fill properties of a shape whose own fill is none do nothing.
            std::erase_if(n.attributes, [](const Attribute& a) {
                return a.name == "fill-opacity" || a.name == "fill-rule";
            });
        }
        std::map<std::string, std::string> below = set_above;
        for (const auto& a : n.attributes)
            if (in(a.name, presentation_attributes)) below.insert_or_assign(a.name, a.value);
        if (const std::string* style = n.attribute("style")) {
            if (auto decls = parse_style(*style)) {
                // Only properties asked about below are noted, so the set
                // handed down stays small.
                for (const auto& d : *decls) {
                    if (in(d.property, presentation_attributes))
                        below.insert_or_assign(d.property, d.value);
                    // A shorthand sets its longhands to values this does not
                    // work out: none of them is known below.
                    for (std::string_view longhand : presentation_longhands(d.property))
                        below.insert_or_assign(std::string(longhand), std::string(unknown_value));
                    if (d.property == "marker") below.insert_or_assign(d.property, d.value);
                }
            } else {
                below.insert_or_assign("*", "");
            }
        }
        // Shapes that draw nothing go, where nothing is laid out from the
        // bounding box they add to (a filter, clip or mask above) and no
        // <use> can draw them with other properties.
        static constexpr std::string_view drawing_parents[] = {"svg", "g", "a"};
        if (deep && !reusable && !below.contains("*") && in(n.name, drawing_parents) &&
            !below.contains("filter") && !below.contains("clip-path") && !below.contains("mask"))
            std::erase_if(n.children, [&](const Node& c) {
                return !c.is_text && classify(c, enter(c, s)) == Kind::Svg &&
                       draws_nothing(c, below);
            });
        for (auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg) drop_defaults(c, s, below, reusable, precision);
        }
        if (deep && !reusable && !below.contains("*") && in(n.name, merge_parents))
            merge_paths(n, below);
    }

    // A gradient whose stops another one already has takes them from it:
    // <linearGradient id="b" href="#a"/> keeps b's id for whatever uses it.
    // It then also takes every attribute it leaves unset, so it may only
    // leave unset what the other leaves unset too; attributes it shares
    // with the other go. Stops that take anything from around them
    // (inherit, the current colour) are not shared.
    bool shared_stops = false;

    struct GradientAt {
        Node* node;
        bool xlink; // the xlink prefix is declared where it is
    };

    void collect_gradients(Node& n, const Scope& outer, std::vector<GradientAt>& out) {
        Scope s = enter(n, outer);
        if (n.name == "linearGradient" || n.name == "radialGradient") {
            const std::string* xlink = s.lookup("xlink");
            out.push_back({&n, xlink && *xlink == "http://www.w3.org/1999/xlink"});
            return;
        }
        if (n.name == "switch") return;
        for (auto& c : n.children) {
            if (c.is_text) continue;
            Scope cs = enter(c, s);
            if (classify(c, cs) == Kind::Svg) collect_gradients(c, s, out);
        }
    }

    // The gradient's own children are stops that take nothing from around
    // them, if it has any.
    static bool context_free_stops(const Node& g) {
        for (const auto& c : g.children) {
            if (c.is_text || c.name != "stop" || c.attribute("id") || !c.children.empty())
                return false;
            for (const auto& a : c.attributes) {
                if (a.name.find(':') != std::string::npos) return false;
                if (!context_free_paint(a.value)) return false;
            }
        }
        return true;
    }

    // Only a name for another gradient: nothing shorter can be made of it,
    // and pointing its like at it would only make a longer chain.
    static bool alias(const Node& g) {
        if (!g.children.empty() || !(g.attribute("href") || g.attribute("xlink:href")))
            return false;
        return std::none_of(g.attributes.begin(), g.attributes.end(), [&](const Attribute& a) {
            return inherited_by_template(g.name, a.name);
        });
    }

    static bool shareable_stops(const Node& g) {
        return !g.attribute("href") && !g.attribute("xlink:href") && !g.children.empty();
    }

    // Everything but the id; attributes in any order.
    static std::string gradient_key(const Node& g) {
        std::vector<std::string> attributes;
        for (const auto& a : g.attributes) {
            if (a.name == "id") continue;
            // Either spelling of the reference means the same.
            const std::string_view name =
                a.name == "xlink:href" ? std::string_view("href") : std::string_view(a.name);
            attributes.push_back(std::string(name) + '\0' + a.value);
        }
        std::sort(attributes.begin(), attributes.end());
        std::string key = g.name;
        for (const auto& a : attributes) key += '\0' + a;
        key += '\1';
        for (const auto& c : g.children) write_xml(c, key);
        return key;
    }

    static bool context_free_paint(std::string_view v) {
        std::string lower(v);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("currentcolor") == std::string::npos &&
               lower.find("inherit") == std::string::npos;
    }

    static std::string stops_key(const Node& g) {
        std::string key = g.name;
        for (const auto& c : g.children) write_xml(c, key);
        return key;
    }

    static bool inherited_by_template(std::string_view element, std::string_view name) {
        static constexpr std::string_view common[] = {"gradientUnits", "gradientTransform",
                                                      "spreadMethod"};
        static constexpr std::string_view linear[] = {"x1", "y1", "x2", "y2"};
        static constexpr std::string_view radial[] = {"cx", "cy", "r", "fx", "fy", "fr"};
        if (in(name, common)) return true;
        return element == "linearGradient" ? in(name, linear) : in(name, radial);
    }

    void share_gradient_stops(const Scope& top) {
        std::vector<GradientAt> gradients;
        collect_gradients(doc.root, top, gradients);
        std::unordered_map<std::string, Node*> first, first_stops; // by all, by stops
        for (const GradientAt& at : gradients) {
            Node& g = *at.node;
            const std::string* id = g.attribute("id");
            if (!id || !context_free_stops(g) || alias(g)) continue;
            // The same gradient again: it takes everything from the first.
            auto [same, fresh_same] = first.try_emplace(gradient_key(g), &g);
            if (!fresh_same) {
                std::erase_if(g.attributes, [&](const Attribute& a) {
                    return inherited_by_template(g.name, a.name) || a.name == "href" ||
                           a.name == "xlink:href";
                });
                g.children.clear();
                g.attributes.push_back(
                    {at.xlink ? "xlink:href" : "href", "#" + *same->second->attribute("id")});
                shared_stops = true;
                continue;
            }
            if (!shareable_stops(g)) continue;
            auto [it, fresh] = first_stops.try_emplace(stops_key(g), &g);
            if (fresh) continue;
            const Node& source = *it->second;
            const bool covers = std::all_of(
                source.attributes.begin(), source.attributes.end(), [&](const Attribute& a) {
                    return !inherited_by_template(g.name, a.name) || g.attribute(a.name);
                });
            if (!covers) continue;
            std::erase_if(g.attributes, [&](const Attribute& a) {
                if (!inherited_by_template(g.name, a.name)) return false;
                const std::string* theirs = source.attribute(a.name);
                return theirs && *theirs == a.value;
            });
            g.children.clear();
            g.attributes.push_back(
                {at.xlink ? "xlink:href" : "href", "#" + *source.attribute("id")});
            shared_stops = true;
        }
    }

    // Neighbouring paths that draw the same way become one path, where that
    // provably draws the same pixels: the paint is a plain colour (a
    // gradient or pattern would be laid out over the new, larger box), no
    // markers, dashes, clips, masks or filters; only a fill or only an
    // outline is drawn, and what the paths cover lies apart (their boxes,
    // grown by the outline's reach), so no winding rule, transparency or
    // anti-aliased edge can see them together.
    bool merged_paths = false;

    static std::string effective(const Node& n, const std::map<std::string, std::string>& inherited,
                                 std::string_view name, std::string_view initial) {
        if (const std::string* own = n.attribute(name)) return std::string(trim(*own));
        auto it = inherited.find(std::string(name));
        return it == inherited.end() ? std::string(initial) : std::string(trim(it->second));
    }

    // A path only filled, in a plain colour, with nothing laid out in its own
    // user space (clips, masks, filters, markers, outlines), draws the same
    // with its transform applied to its points. Done where that is shorter.
    void bake_transforms(Node& n, const std::map<std::string, std::string>& inherited) {
        for (auto& c : n.children) {
            if (c.is_text || c.name != "path" || c.attribute("id") || c.attribute("style") ||
                c.attribute("class") || c.attribute("pathLength"))
                continue;
            const std::string* t = c.attribute("transform");
            const std::string* d = c.attribute("d");
            if (!t || !d) continue;
            bool plain = true;
            for (std::string_view effect : {"clip-path", "mask", "filter"})
                if (c.attribute(effect)) plain = false;
            for (std::string_view m : {"marker-start", "marker-mid", "marker-end", "marker"})
                if (effective(c, inherited, m, "none") != "none") plain = false;
            if (!plain || effective(c, inherited, "stroke", "none") != "none" ||
                !plain_paint(effective(c, inherited, "fill", "#000")))
                continue;
            auto m = parse_transform(*t);
            if (!m) continue;
            auto moved = transformed_path(*d, *m);
            if (!moved) continue;
            auto compact = rewrite_path_data(*moved, true);
            if (!compact || compact->size() >= d->size() + t->size() + 13) continue;
            c.set_attribute("d", std::move(*compact));
            c.remove_attribute("transform");
            merged_paths = true;
        }
    }

    // A rectangle without rounded corners is the path that goes round it
    // from its top left corner to the right, as its outline does, where
    // that is shorter. Paths take markers and rectangles do not, so only
    // where none are in force.
    void rects_as_paths(Node& n, const std::map<std::string, std::string>& inherited) {
        for (auto& c : n.children) {
            if (c.is_text || c.name != "rect" || c.attribute("id") || c.attribute("style") ||
                c.attribute("class") || c.attribute("rx") || c.attribute("ry") ||
                c.attribute("pathLength") || c.attribute("d"))
                continue;
            bool markers = false;
            for (std::string_view m : {"marker-start", "marker-mid", "marker-end", "marker"})
                if (effective(c, inherited, m, "none") != "none") markers = true;
            if (markers) continue;
            auto number = [&](std::string_view name, double initial) -> std::optional<double> {
                const std::string* v = c.attribute(name);
                return v ? parse_plain_number(*v) : std::optional<double>(initial);
            };
            auto x = number("x", 0), y = number("y", 0);
            auto w = number("width", -1), h = number("height", -1);
            if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) continue;
            const bool fill_only = effective(c, inherited, "stroke", "none") == "none";
            const std::string d = "M" + exact_number(*x) + ' ' + exact_number(*y) + 'H' +
                                  exact_number(*x + *w) + 'V' + exact_number(*y + *h) + 'H' +
                                  exact_number(*x) + 'Z';
            auto compact = rewrite_path_data(d, fill_only);
            if (!compact) continue;
            std::size_t before = 0;
            for (std::string_view name : {"x", "y", "width", "height"})
                if (const std::string* v = c.attribute(name)) before += name.size() + v->size() + 4;
            if (compact->size() + 5 >= before) continue; // d="..." and its space
            for (std::string_view name : {"x", "y", "width", "height"}) c.remove_attribute(name);
            c.name = "path";
            c.attributes.insert(c.attributes.begin(), {"d", std::move(*compact)});
            merged_paths = true;
        }
    }

    // Lines, polylines and polygons as paths, where shorter: the same points
    // joined the same way, with markers at the same vertices.
    void lines_as_paths(Node& n, const std::map<std::string, std::string>& inherited) {
        for (auto& c : n.children) {
            if (c.is_text || !(c.name == "line" || c.name == "polyline" || c.name == "polygon") ||
                c.attribute("id") || c.attribute("style") || c.attribute("class") ||
                c.attribute("pathLength") || c.attribute("d"))
                continue;
            bool markers = false;
            for (std::string_view m : {"marker-start", "marker-mid", "marker-end", "marker"})
                if (effective(c, inherited, m, "none") != "none") markers = true;
            if (markers) continue;
            std::string d;
            std::vector<std::string_view> used;
            if (c.name == "line") {
                auto number = [&](std::string_view name) -> std::optional<double> {
                    const std::string* v = c.attribute(name);
                    return v ? parse_plain_number(*v) : std::optional<double>(0);
                };
                auto x1 = number("x1"), y1 = number("y1"), x2 = number("x2"), y2 = number("y2");
                if (!x1 || !y1 || !x2 || !y2) continue;
                d = "M" + exact_number(*x1) + ' ' + exact_number(*y1) + 'L' + exact_number(*x2) +
                    ' ' + exact_number(*y2);
                used = {"x1", "y1", "x2", "y2"};
            } else {
                const std::string* points = c.attribute("points");
                if (!points) continue;
                std::vector<double> values;
                std::string_view t = *points;
                std::size_t pos = 0;
                bool ok = true;
                while (true) {
                    while (pos < t.size() && (is_wsp(t[pos]) || t[pos] == ',')) ++pos;
                    if (pos == t.size()) break;
                    auto v = parse_number(t, pos);
                    if (!v) {
                        ok = false;
                        break;
                    }
                    values.push_back(*v);
                }
                // An odd count or fewer than two points is an error that
                // renders as nothing or as far as it goes: left alone.
                if (!ok || values.size() < 4 || values.size() % 2 != 0) continue;
                for (std::size_t i = 0; i < values.size(); i += 2)
                    d += (i == 0 ? "M" : "L") + exact_number(values[i]) + ' ' +
                         exact_number(values[i + 1]);
                if (c.name == "polygon") d += 'Z';
                used = {"points"};
            }
            const bool fill_only = effective(c, inherited, "stroke", "none") == "none";
            auto compact = rewrite_path_data(d, fill_only && c.name == "polygon");
            if (!compact) continue;
            std::size_t before = c.name.size();
            for (std::string_view name : used)
                if (const std::string* v = c.attribute(name)) before += name.size() + v->size() + 4;
            if (compact->size() + 5 + 4 >= before) continue; // d="..." and its space, "path"
            for (std::string_view name : used) c.remove_attribute(name);
            c.name = "path";
            c.attributes.insert(c.attributes.begin(), {"d", std::move(*compact)});
            merged_paths = true;
        }
    }

    void merge_paths(Node& n, const std::map<std::string, std::string>& inherited) {
        rects_as_paths(n, inherited);
        lines_as_paths(n, inherited);
        bake_transforms(n, inherited);
        if (n.children.size() < 2) return;
        std::vector<Node> out;
        out.reserve(n.children.size());
        // The boxes of what out.back() is made of, when it is a mergeable
        // fill or outline apart; past a few dozen, their union.
        constexpr std::size_t max_boxes = 64;
        std::vector<Box> boxes;
        auto apart = [&](const Box& b) {
            return std::all_of(boxes.begin(), boxes.end(),
                               [&](const Box& o) { return o.apart_from(b); });
        };
        for (auto& c : n.children) {
            if (!out.empty()) {
                Node& prev = out.back();
                if (auto how = merge_kind(prev, c, inherited)) {
                    bool ok = true;
                    std::optional<Box> box;
                    if (*how == Merge::Fill || *how == Merge::OutlineApart) {
                        const double reach = *how == Merge::Fill ? 0 : outline_reach(c, inherited);
                        if (boxes.empty())
                            if (auto b = grown(path_bounds(*prev.attribute("d")), reach))
                                boxes.push_back(*b);
                        box = grown(path_bounds(*c.attribute("d")), reach);
                        ok = reach >= 0 && !boxes.empty() && box && apart(*box);
                    }
                    auto tail = ok ? continued_path(*c.attribute("d")) : std::nullopt;
                    if (tail) {
                        std::string d = *prev.attribute("d") + *tail;
                        if (auto compact = rewrite_path_data(d, *how == Merge::Fill))
                            d = std::move(*compact);
                        prev.set_attribute("d", std::move(d));
                        if (box) {
                            if (boxes.size() < max_boxes) {
                                boxes.push_back(*box);
                            } else {
                                for (std::size_t i = 1; i < boxes.size(); ++i)
                                    boxes.front().add(boxes[i]);
                                boxes.resize(1);
                                boxes.front().add(*box);
                            }
                        }
                        merged_paths = true;
                        continue;
                    }
                }
            }
            boxes.clear();
            out.push_back(std::move(c));
        }
        n.children = std::move(out);
    }

    // Fill: only filled, boxes apart. OutlineApart: only an outline, boxes
    // (grown by how far the outline reaches) apart.
    enum class Merge { Fill, OutlineApart };

    static std::optional<Box> grown(std::optional<Box> box, double by) {
        if (box) {
            box->x0 -= by;
            box->y0 -= by;
            box->x1 += by;
            box->y1 += by;
        }
        return box;
    }

    // How far an outline reaches from its path: half its width, times the
    // miter limit where joins may be mitred and times the square root of
    // two for square caps; negative when that cannot be known.
    static double outline_reach(const Node& c,
                                const std::map<std::string, std::string>& inherited) {
        auto width = parse_plain_number(effective(c, inherited, "stroke-width", "1"));
        auto limit = parse_plain_number(effective(c, inherited, "stroke-miterlimit", "4"));
        if (!width || !limit || *width < 0 || *limit < 1) return -1;
        const std::string join = effective(c, inherited, "stroke-linejoin", "miter");
        const std::string cap = effective(c, inherited, "stroke-linecap", "butt");
        if (!(join == "miter" || join == "round" || join == "bevel") ||
            !(cap == "butt" || cap == "round" || cap == "square"))
            return -1;
        const double factor = std::max(join == "miter" ? *limit : 1.0, std::sqrt(2.0));
        return *width / 2 * factor;
    }

    // How two paths could be drawn as one, before looking at where they are.
    static std::optional<Merge> merge_kind(const Node& a, const Node& b,
                                           const std::map<std::string, std::string>& inherited) {
        if (a.is_text || b.is_text || a.name != "path" || b.name != "path") return std::nullopt;
        if (a.attributes.size() != b.attributes.size() || !a.attribute("d") || !b.attribute("d"))
            return std::nullopt;
        for (const auto& attr : a.attributes) {
            if (attr.name == "d") continue;
            const std::string* other = b.attribute(attr.name);
            if (!other || *other != attr.value) return std::nullopt;
            // Only what two paths can share without being told apart.
            static constexpr std::string_view shared[] = {"transform",
                                                          "fill",
                                                          "fill-opacity",
                                                          "fill-rule",
                                                          "stroke",
                                                          "stroke-width",
                                                          "stroke-linecap",
                                                          "stroke-linejoin",
                                                          "stroke-miterlimit",
                                                          "stroke-opacity",
                                                          "stroke-dasharray",
                                                          "opacity",
                                                          "color",
                                                          "visibility",
                                                          "shape-rendering",
                                                          "vector-effect"};
            if (!in(attr.name, shared)) return std::nullopt;
        }
        auto value = [&](std::string_view name, std::string_view initial) {
            return effective(a, inherited, name, initial);
        };
        for (std::string_view m : {"marker-start", "marker-mid", "marker-end", "marker"})
            if (value(m, "none") != "none") return std::nullopt;
        const std::string fill = value("fill", "#000"), stroke = value("stroke", "none");
        if (value("visibility", "visible") != "visible") return std::nullopt;
        if (stroke == "none") {
            if (fill == "none" || !plain_paint(fill)) return std::nullopt;
            return Merge::Fill;
        }
        if (fill != "none" || value("stroke-dasharray", "none") != "none") return std::nullopt;
        // Outlines that cannot overlap draw the same as one whatever their
        // colour, so long as the paint does not depend on the element's box.
        // (Opaque outlines that cross do not: where each covers part of a
        // pixel, two drawn one over the other cover more than one drawn as
        // one.)
        if ((plain_paint(stroke) || lower_case(stroke) == "currentcolor") &&
            value("vector-effect", "none") == "none")
            return Merge::OutlineApart;
        return std::nullopt;
    }

    static std::string lower_case(std::string_view v) {
        std::string lower(v);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }

    // A colour, not a paint server.
    static bool plain_paint(std::string_view v) {
        if (v.empty() || v.find('(') != std::string_view::npos) {
            return v.starts_with("rgb(") || v.starts_with("rgba(") || v.starts_with("hsl(") ||
                   v.starts_with("hsla(");
        }
        std::string lower(v);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower != "currentcolor" && lower != "inherit" && !lower.starts_with("context-");
    }

    // An inherited property set to the value it inherits anyway. Values that
    // are resolved against the element itself (relative lengths, the current
    // colour, inherit) are left alone.
    static bool repeats_inherited(const Attribute& a,
                                  const std::map<std::string, std::string>& set_above) {
        if (!in(a.name, inherited_properties) || set_above.contains("*")) return false;
        auto it = set_above.find(a.name);
        if (it == set_above.end() || it->second != a.value) return false;
        return context_free(a.value);
    }

    static bool context_free(std::string_view v) {
        std::string lower(v);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (std::string_view bad : {"%", "em", "ex", "ch", "vw", "vh", "vmin", "vmax",
                                     "currentcolor", "inherit", "context-"})
            if (lower.find(bad) != std::string::npos) return false;
        return !relative_to_parent(lower);
    }

    // A shape that says itself that it is not filled (and no style of its own
    // says otherwise).
    static bool fill_unpainted(const Node& n) {
        static constexpr std::string_view shapes[] = {"path",    "rect",     "circle", "ellipse",
                                                      "polygon", "polyline", "line"};
        if (!in(n.name, shapes)) return false;
        const std::string* fill = n.attribute("fill");
        if (!fill || trim(*fill) != "none") return false;
        if (const std::string* style = n.attribute("style")) {
            auto decls = parse_style(*style);
            if (!decls) return false;
            for (const auto& d : *decls)
                if (d.property == "fill") return false;
        }
        return true;
    }

    static const std::string* inherited_default(std::string_view name) {
        static const std::pair<std::string_view, std::string> defaults[] = {
            {"fill", "#000"},           {"fill-opacity", "1"},        {"fill-rule", "nonzero"},
            {"clip-rule", "nonzero"},   {"stroke", "none"},           {"stroke-width", "1"},
            {"stroke-opacity", "1"},    {"stroke-linecap", "butt"},   {"stroke-linejoin", "miter"},
            {"stroke-miterlimit", "4"}, {"stroke-dasharray", "none"}, {"stroke-dashoffset", "0"},
            {"visibility", "visible"},  {"font-style", "normal"},     {"font-variant", "normal"},
            {"text-anchor", "start"},
        };
        for (const auto& [key, value] : defaults)
            if (key == name) return &value;
        return nullptr;
    }

    // templated: the element names another whose attributes fill its unset ones.
    static bool is_default_attribute(const Node& n, const Attribute& a, bool templated) {
        const std::string_view v = a.value;
        // Properties that are not inherited: the initial value is the same as none given.
        static constexpr std::pair<std::string_view, std::string_view> uninherited[] = {
            {"opacity", "1"},       {"stop-opacity", "1"},  {"flood-opacity", "1"},
            {"clip-path", "none"},  {"mask", "none"},       {"filter", "none"},
            {"stop-color", "#000"}, {"flood-color", "#000"}};
        for (auto [key, value] : uninherited)
            if (a.name == key && v == value) return true;
        const std::string_view e = n.name;
        if ((a.name == "x" || a.name == "y") && v == "0" &&
            (e == "rect" || e == "use" || e == "image"))
            return true;
        if ((a.name == "cx" || a.name == "cy") && v == "0" && (e == "circle" || e == "ellipse"))
            return true;
        if ((a.name == "x1" || a.name == "y1" || a.name == "x2" || a.name == "y2") && v == "0" &&
            e == "line")
            return true;
        // Gradients fill unset attributes from the one they refer to.
        if (e == "linearGradient" && !templated) {
            if ((a.name == "x1" || a.name == "y1" || a.name == "y2") && (v == "0" || v == "0%"))
                return true;
            if (a.name == "x2" && v == "100%") return true;
        }
        if (e == "radialGradient" && !templated) {
            if ((a.name == "cx" || a.name == "cy" || a.name == "r") && v == "50%") return true;
        }
        if ((e == "linearGradient" || e == "radialGradient") && !templated) {
            if (a.name == "gradientUnits" && v == "objectBoundingBox") return true;
            if (a.name == "spreadMethod" && v == "pad") return true;
        }
        return false;
    }

    void note_prefixes(const Node& n) {
        if (n.is_text) return;
        if (auto p = prefix_of(n.name); !p.empty()) used_prefixes.emplace(p);
        for (const auto& a : n.attributes) {
            if (a.name.starts_with("xmlns")) continue;
            if (auto p = prefix_of(a.name); !p.empty()) used_prefixes.emplace(p);
        }
        for (const auto& c : n.children) note_prefixes(c);
    }
};

} // namespace

std::expected<PassOutcome, std::string> run_passes(Document& doc, const Options& options) {
    Simplifier s(doc);
    s.deep = options.deep;
    Scope top;
    top.prefixes.emplace("xml", "http://www.w3.org/XML/1998/namespace");
    s.clean(doc.root, top, false);
    if (!s.error.empty()) return std::unexpected(s.error);
    if (s.has_sheet) s.resolve_sheet(top);
    s.rewrite(doc.root, top, "");
    // Coordinates are rounded on the tree as it will be written, at the
    // precision the scale of each element needs (at the deeper effort).
    if (!s.has_sheet) {
        s.restructure_until_settled(top);
        s.drop_defaults(doc.root, top, {}, false,
                        CoordinatePrecision::for_document(doc.root, options.deep));
        // Merged paths and shared stops can leave groups of one element and
        // make more paths alike: the passes go again until nothing changes.
        for (int round = 0; s.deep && round < 8; ++round) {
            s.share_gradient_stops(top);
            if (!s.merged_paths && !s.shared_stops) break;
            s.merged_paths = s.shared_stops = false;
            s.restructure_until_settled(top);
            s.drop_defaults(doc.root, top, {}, false,
                            CoordinatePrecision::for_document(doc.root, options.deep));
        }
    } else if (options.deep) {
        round_coordinates(doc.root, CoordinatePrecision::for_document(doc.root, true));
    }
    s.note_prefixes(doc.root);
    if (!s.error.empty()) return std::unexpected(s.error);
    return PassOutcome{s.has_sheet, std::move(s.used_prefixes)};
}

void merge_single_child(Node& g) {
    Simplifier::merge_single_child(g);
}

} // namespace crunchwell::svg
