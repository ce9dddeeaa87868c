#include "svg/precision.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "svg/root.h"
#include "svg/vocabulary.h"

namespace crunchwell::svg {
namespace {

struct RootScale {
    Matrix to_pixels;
    double size_px; // square root of the drawing's area in pixels
};

// Pixels per user unit at the root, from its size and viewBox; nothing when
// the size depends on something outside the document (relative units) or
// the root is sized or transformed in ways this does not follow.
std::optional<RootScale> root_scale(const Node& root) {
    if (root.attribute("transform")) return std::nullopt;
    if (const std::string* st = root.attribute("style"))
        if (st->find("width") != std::string::npos || st->find("height") != std::string::npos ||
            st->find("transform") != std::string::npos)
            return std::nullopt;
    // A size that is not a number, or in units relative to something outside
    // the document, gives no scale; a percentage is as if the size were
    // missing.
    const std::string* width_text = root.attribute("width");
    const std::string* height_text = root.attribute("height");
    const auto w = parse_root_length(width_text), h = parse_root_length(height_text);
    auto unknown = [](const std::string* text, const std::optional<RootLength>& length) {
        return text && (!length || (!length->absolute && !trim(*text).ends_with('%')));
    };
    if (unknown(width_text, w) || unknown(height_text, h)) return std::nullopt;
    const auto viewport = root_viewport(root);
    if (!viewport) return std::nullopt;
    // Without a viewBox a user unit is a pixel whatever the size; a size not
    // given is the viewer's, and taken as large.
    if (!root.attribute("viewBox")) {
        auto side = [](const std::optional<RootLength>& l) {
            return l && l->absolute ? l->value : 256;
        };
        return RootScale{{1, 0, 0, 1, 0, 0}, std::sqrt(side(w) * side(h))};
    }
    return RootScale{viewport->transform, std::sqrt(viewport->width * viewport->height)};
}

std::string_view local_name(std::string_view name) {
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
}

// A style sheet that may move, reshape or decorate anything.
bool sheet_moves_geometry(const Node& n) {
    if (n.is_text) return false;
    if (local_name(n.name) == "style")
        for (const auto& t : n.children)
            if (t.is_text && (t.text.find("transform") != std::string::npos ||
                              t.text.find("marker") != std::string::npos ||
                              t.text.find("zoom") != std::string::npos))
                return true;
    for (const auto& c : n.children)
        if (sheet_moves_geometry(c)) return true;
    return false;
}

void note_ids(std::string_view v, std::unordered_set<std::string>& out) {
    for (std::size_t at = v.find("url("); at != std::string_view::npos; at = v.find("url(", at)) {
        at += 4;
        while (at < v.size() && (is_wsp(v[at]) || v[at] == '\'' || v[at] == '"')) ++at;
        if (at >= v.size() || v[at] != '#') continue;
        std::size_t end = ++at;
        while (end < v.size() && v[end] != ')' && v[end] != '\'' && v[end] != '"' &&
               !is_wsp(v[end]))
            ++end;
        out.emplace(v.substr(at, end - at));
    }
}

void collect_references(const Node& n, std::unordered_set<std::string>& out) {
    if (n.is_text) {
        note_ids(n.text, out);
        return;
    }
    for (const auto& a : n.attributes) {
        if (local_name(a.name) == "href") {
            std::string_view v = trim(a.value);
            if (v.starts_with('#')) out.emplace(v.substr(1));
        }
        note_ids(a.value, out);
    }
    for (const auto& c : n.children) collect_references(c, out);
}

} // namespace

double largest_stretch(const Matrix& m) {
    const auto [a, b, c, d, e, f] = m;
    const double sum = a * a + b * b + c * c + d * d;
    const double det = a * d - b * c;
    const double root = std::sqrt(std::max(0.0, sum * sum - 4 * det * det));
    return std::sqrt((sum + root) / 2);
}

std::optional<Rounding> rounding_for(const Matrix& to_pixels, double size_px) {
    const double pixels_per_unit = largest_stretch(to_pixels);
    if (!std::isfinite(pixels_per_unit) || !(pixels_per_unit > 0)) return std::nullopt;
    // A 64th of a pixel at four times the size: well inside what
    // anti-aliasing shows, and about what three decimals give a drawing
    // measured in pixels.
    constexpr double zoom = 4;
    const double allowed_px = std::min(1.0, size_px / 256) / 64;
    const double tolerance = allowed_px / (zoom * pixels_per_unit);
    // Rounding each coordinate by half a step moves a point by up to
    // sqrt(2)/2 of a step.
    double step = 1;
    int d = 0;
    while (d < max_decimals && std::sqrt(0.5) * step > tolerance) {
        ++d;
        step /= 10;
    }
    return Rounding{d, tolerance, to_pixels};
}

CoordinatePrecision CoordinatePrecision::for_document(const Node& root, bool enabled) {
    CoordinatePrecision p;
    if (!enabled) return p;
    auto scale = root_scale(root);
    if (!scale || sheet_moves_geometry(root)) return p;
    auto referenced = std::make_shared<std::unordered_set<std::string>>();
    collect_references(root, *referenced);
    p.referenced_ = std::move(referenced);
    p.to_pixels_ = scale->to_pixels;
    p.size_px_ = scale->size_px;
    p.rounding_ = rounding_for(p.to_pixels_, p.size_px_);
    p.at_document_ = true;
    return p;
}

CoordinatePrecision CoordinatePrecision::enter(const Node& n) const {
    CoordinatePrecision p = *this;
    if (!rounding_) return p;
    // The root itself: its scale is already in to_pixels_.
    if (at_document_) {
        p.at_document_ = false;
        return p;
    }
    auto unknown = [&] {
        p.rounding_.reset();
        return p;
    };
    // Content laid out in the box or at the place of whatever uses it.
    static constexpr std::string_view elsewhere[] = {
        "svg",  "symbol", "pattern", "marker",        "clipPath",  "mask",
        "defs", "font",   "glyph",   "missing-glyph", "font-face", "filter"};
    if (n.name.find(':') != std::string::npos || in(n.name, elsewhere)) return unknown();
    if (const std::string* ns = n.attribute("xmlns"); ns && *ns != svg_ns) return unknown();
    if (const std::string* id = n.attribute("id"); id && referenced_->contains(*id))
        return unknown();
    // A marker is turned by the direction of the path where it sits, which
    // rounding a short segment can change a lot.
    for (std::string_view m : {"marker", "marker-start", "marker-mid", "marker-end"})
        if (const std::string* v = n.attribute(m); v && trim(*v) != "none") return unknown();
    if (const std::string* st = n.attribute("style"))
        if (st->find("transform") != std::string::npos || st->find("marker") != std::string::npos)
            return unknown();
    if (const std::string* t = n.attribute("transform")) {
        auto m = parse_transform(*t);
        if (!m) return unknown();
        p.to_pixels_ = multiply(to_pixels_, *m);
        p.rounding_ = rounding_for(p.to_pixels_, size_px_);
    }
    return p;
}

void round_shape_geometry(Node& n, const Rounding& rounding) {
    const int d = rounding.decimals;
    if (n.name == "polygon" || n.name == "polyline") {
        std::string* points = n.attribute("points");
        if (!points) return;
        // Each point rounded unless a coordinate lies on a pixel edge.
        std::string_view t = *points;
        std::vector<double> values;
        std::size_t pos = 0;
        while (true) {
            while (pos < t.size() && (is_wsp(t[pos]) || t[pos] == ',')) ++pos;
            if (pos == t.size()) break;
            auto v = parse_number(t, pos);
            if (!v) return;
            values.push_back(*v);
        }
        std::string out;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::size_t x = i & ~std::size_t{1};
            // Always a separator: a points list is read by the list grammar (see
            // rewrite_number_list), not the path grammar.
            if (!out.empty()) out += ' ';
            if (x + 1 == values.size()) {
                out += format_number(values[i]);
                continue;
            }
            const auto [px, py] = pixel_grid_place(rounding.to_pixels, values[x], values[x + 1]);
            const std::optional<double> place = i == x ? px : py;
            out += place ? format_number(*place) : format_number(values[i], d);
        }
        if (!out.empty()) *points = std::move(out);
        return;
    }
    // Position and extent per axis: an extent whose far edge lies on a pixel
    // edge keeps its value as the position does.
    struct Axis {
        std::string_view element, position, extent;
        bool x;
    };
    static constexpr Axis axes[] = {{"rect", "x", "width", true},  {"rect", "y", "height", false},
                                    {"circle", "cx", "r", true},   {"circle", "cy", "r", false},
                                    {"ellipse", "cx", "rx", true}, {"ellipse", "cy", "ry", false},
                                    {"line", "x1", "", true},      {"line", "y1", "", false},
                                    {"line", "x2", "", true},      {"line", "y2", "", false}};
    auto number = [&](std::string_view name) -> std::optional<double> {
        const std::string* v = n.attribute(name);
        if (!v)
            return name == "x" || name == "y" || name == "cx" || name == "cy"
                       ? 0.0
                       : std::optional<double>{};
        return parse_plain_number(*v);
    };
    std::vector<std::string_view> kept;
    for (const Axis& a : axes) {
        if (n.name != a.element) continue;
        auto p = number(a.position);
        if (!p) {
            kept.push_back(a.position);
            if (!a.extent.empty()) kept.push_back(a.extent);
            continue;
        }
        // Also a pixel edge at four times the size under any mapping: a
        // shape has few such edges, and they stay put whatever noise the
        // mapping's digits carry.
        auto edge = [&](double v) {
            const double x = a.x ? v : 0, y = a.x ? 0 : v;
            const auto [fx, fy] = on_pixel_edge(rounding.to_pixels, x, y);
            const auto [px, py] = on_grid(rounding.to_pixels, x, y, 4, 1e-3);
            return a.x ? (fx || px) : (fy || py);
        };
        bool keep = edge(*p);
        if (!a.extent.empty())
            if (auto e = number(a.extent)) {
                keep = keep || edge(*p + *e);
                if (n.name != "rect") keep = keep || edge(*p - *e);
            }
        if (keep) {
            kept.push_back(a.position);
            if (!a.extent.empty()) kept.push_back(a.extent);
        }
    }
    static constexpr std::string_view corners[] = {"rx", "ry"};
    for (auto& a : n.attributes) {
        bool geometric = false;
        for (const Axis& ax : axes)
            if (n.name == ax.element && (a.name == ax.position || a.name == ax.extent))
                geometric = true;
        if (n.name == "rect" && in(a.name, corners)) geometric = true;
        if (!geometric || std::find(kept.begin(), kept.end(), a.name) != kept.end()) continue;
        if (auto v = parse_plain_number(a.value)) a.value = format_number(*v, d);
    }
}

void round_coordinates(Node& n, const CoordinatePrecision& outer) {
    if (n.is_text) return;
    const CoordinatePrecision p = outer.enter(n);
    // Once unknown, the scale stays unknown for everything inside.
    const auto r = p.rounding();
    if (!r) return;
    round_shape_geometry(n, *r);
    if (n.name == "path")
        if (std::string* data = n.attribute("d"))
            if (auto v = rewrite_path_data(*data, false, r)) *data = std::move(*v);
    for (auto& c : n.children)
        if (!c.is_text && in(c.name, known_elements)) round_coordinates(c, p);
}

} // namespace crunchwell::svg
