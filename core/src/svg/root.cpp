/*
 * Works out how large the root is drawn and how its user units map to pixels, then rewrites the
 * root so that this mapping sits in the transform of one group around the content. rebuild_root
 * drives it: root_viewport turns sizes, viewBox and alignment into a viewport, and fold_refusal
 * says whether moving the mapping could change the drawing. On a refusal or an unreadable root the
 * caller's flag decides between an error and keeping the sizing as written. The cleanup of
 * namespace declarations is a separate walk that relies on the same set of used prefixes.
 */
#include "svg/root.h"

#include <array>
#include <cctype>
#include <cmath>
#include <optional>

#include "svg/passes.h"
#include "svg/values.h"
#include "svg/vocabulary.h"

namespace crunchwell::svg {

// Reads a leading number and takes whatever follows as the unit, ignoring case, so "2IN" gives 192
// absolute. Missing text, or text that does not start with a number, gives nothing.
std::optional<RootLength> parse_root_length(const std::string* text) {
    if (!text) return std::nullopt;
    std::string_view t = trim(*text);
    std::size_t pos = 0;
    auto v = parse_number(t, pos);
    if (!v) return std::nullopt;
    std::string unit(t.substr(pos));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Factors are pixels per unit at 96 to the inch. One operand of each quotient must stay a
    // floating-point literal: 96 / 72 in integers would be 1.
    static constexpr std::pair<std::string_view, double> units[] = {
        {"", 1},           {"px", 1},         {"in", 96}, {"cm", 96 / 2.54},
        {"mm", 96 / 25.4}, {"pt", 96.0 / 72}, {"pc", 16}};
    for (auto [u, factor] : units)
        if (unit == u) return RootLength{*v * factor, true};
    // An unknown unit, including a percent sign, keeps its bare number, so callers must test
    // absolute before using the value as pixels.
    return RootLength{*v, false};
}

// Without a viewBox both sides must be absolute, or the size is left to the viewer. With one,
// relative or missing sides are filled in from the box: width "10em" with viewBox "0 0 40 20"
// gives 40 by 20.
std::expected<RootViewport, std::string> root_viewport(const Node& root) {
    RootViewport f;
    auto w = parse_root_length(root.attribute("width"));
    auto h = parse_root_length(root.attribute("height"));
    std::optional<std::array<double, 4>> vb;
    if (const std::string* v = root.attribute("viewBox")) {
        std::array<double, 4> box{};
        std::string_view t = trim(*v);
        std::size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            while (pos < t.size() && (is_wsp(t[pos]) || t[pos] == ',')) ++pos;
            auto n = parse_number(t, pos);
            if (!n) return std::unexpected("unreadable viewBox");
            box[static_cast<std::size_t>(i)] = *n;
        }
        if (trim(t.substr(pos)) != "") return std::unexpected("unreadable viewBox");
        // Written as a negated comparison so that NaN fails too. Both sides are divisors further
        // down.
        if (!(box[2] > 0) || !(box[3] > 0)) return std::unexpected("empty viewBox");
        vb = box;
    }
    const bool wa = w && w->absolute, ha = h && h->absolute;
    // Relative units other than percentages have no size without a context.
    if ((w && !w->absolute && !root.attribute("width")->ends_with('%')) ||
        (h && !h->absolute && !root.attribute("height")->ends_with('%'))) {
        if (!vb) return std::unexpected("root size in relative units");
    }
    if (vb) {
        const double vw = (*vb)[2], vh = (*vb)[3];
        // A side that is not absolute follows the other through the box's proportions: height 50
        // with a 200 by 100 box gives width 100.
        f.width = wa ? w->value : (ha ? h->value * vw / vh : vw);
        f.height = ha ? h->value : (wa ? w->value * vh / vw : vh);
    } else {
        // Any number written for a size that is missing or relative would
        // crop or stretch the drawing.
        if (!wa || !ha) {
            // Width, height and transform are not computed on this path, so callers check this
            // flag before relying on the size.
            f.sized_by_viewer = true;
            return f;
        }
        f.width = w->value;
        f.height = h->value;
    }
    if (!(f.width > 0) || !(f.height > 0) || !std::isfinite(f.width) || !std::isfinite(f.height))
        return std::unexpected("empty document");
    if (!vb) return f;
    const double vx = (*vb)[0], vy = (*vb)[1], vw = (*vb)[2], vh = (*vb)[3];
    std::string par = root.attribute("preserveAspectRatio")
                          ? std::string(trim(*root.attribute("preserveAspectRatio")))
                          : "xMidYMid meet";
    // The mode is whatever follows the first space and defaults to meet, so a leading "defer" has
    // to go first or it would be taken for the alignment.
    if (par.starts_with("defer")) par = std::string(trim(std::string_view(par).substr(5)));
    std::string align = par.substr(0, par.find(' '));
    std::string mode =
        par.find(' ') == std::string::npos ? "meet" : std::string(trim(par.substr(par.find(' '))));
    if (mode != "meet" && mode != "slice") return std::unexpected("unreadable preserveAspectRatio");
    double sx = f.width / vw, sy = f.height / vh;
    double ax = 0, ay = 0;
    // With "none" the two scales stay independent and the box is stretched to fill the viewport
    // with no offset for alignment.
    if (align != "none") {
        // The length check also guarantees that both three-letter pieces exist: "xMinYMax" splits
        // into Min and Max.
        if (align.size() != 8 || align[0] != 'x' || align[4] != 'Y')
            return std::unexpected("unreadable preserveAspectRatio");
        auto where = [](std::string_view a) -> std::optional<double> {
            if (a == "Min") return 0.0;
            if (a == "Mid") return 0.5;
            if (a == "Max") return 1.0;
            return std::nullopt;
        };
        auto x = where(std::string_view(align).substr(1, 3));
        auto y = where(std::string_view(align).substr(5, 3));
        if (!x || !y) return std::unexpected("unreadable preserveAspectRatio");
        ax = *x;
        ay = *y;
        const double s = mode == "slice" ? std::max(sx, sy) : std::min(sx, sy);
        sx = sy = s;
    }
    // The first term brings the box's corner to zero, the second shares out the space left over. A
    // 200 by 100 viewport with viewBox "10 0 50 50" and xMidYMid meet scales by 2, so tx is -20 +
    // 0.5 * (200 - 100) = 30. With slice the leftover can be negative and the content overhangs.
    const double tx = -vx * sx + ax * (f.width - vw * sx);
    const double ty = -vy * sy + ay * (f.height - vh * sy);
    f.transform = {sx, 0, 0, sy, tx, ty};
    return f;
}

namespace {

// Lengths relative to the viewport change meaning when the viewBox changes.
bool uses_viewport_units(const Node& n, bool is_root) {
    if (n.is_text) return false;
    static constexpr std::string_view box_elements[] = {"linearGradient", "radialGradient",
                                                        "filter", "mask", "pattern"};
    bool own_box = false;
    // By default these elements measure their own attributes against the box of the element using
    // them, which the fold leaves alone; userSpaceOnUse ends that. The two content units govern
    // only the children, which are checked on their own.
    if (in(n.name, box_elements)) {
        own_box = true;
        for (const auto& a : n.attributes)
            if (a.name.ends_with("Units") && trim(a.value) == "userSpaceOnUse" &&
                a.name != "patternContentUnits" && a.name != "maskContentUnits")
                own_box = false;
    }
    auto relative = [](std::string_view v) {
        // A plain substring search, so it errs towards refusing: even an id such as "vhs" counts
        // as relative.
        if (v.find('%') != std::string_view::npos) return true;
        for (std::string_view u : {"vw", "vh", "vmin", "vmax"})
            if (v.find(u) != std::string_view::npos) return true;
        return false;
    };
    // The root's own percentages are left to root_viewport. A stop's offset is a fraction of its
    // gradient, not of the viewport.
    if (!is_root) {
        for (const auto& a : n.attributes) {
            if (a.name == "offset" || own_box || a.name.starts_with("xmlns")) continue;
            if (relative(a.value)) return true;
        }
    }
    for (const auto& c : n.children) {
        if (c.is_text) {
            if (n.name == "style" && relative(c.text)) return true;
            continue;
        }
        if (uses_viewport_units(c, false)) return true;
    }
    return false;
}

// Why the viewBox mapping cannot be folded into a group, if it cannot.
std::optional<std::string> fold_refusal(const Node& root, bool has_sheet) {
    if (uses_viewport_units(root, true)) return "viewport-relative lengths";
    // The added group would come between the root and its children, so a selector such as "svg >
    // path" would stop matching.
    if (has_sheet) return "style sheet with a scaled viewBox";
    if (root.attribute("transform")) return "transform on the root";
    if (const std::string* st = root.attribute("style")) {
        // Also matches longer property names, so a root style with stroke-width refuses the fold.
        if (st->find("width") != std::string::npos || st->find("height") != std::string::npos ||
            st->find("transform") != std::string::npos)
            return "sizing in the root style";
    }
    return std::nullopt;
}

// The root's own sizing, as written: it then means what it meant.
std::vector<Attribute> sizing_as_written(const Node& root) {
    std::vector<Attribute> head;
    for (std::string_view name : {"viewBox", "width", "height", "preserveAspectRatio"})
        if (const std::string* v = root.attribute(name)) head.push_back({std::string(name), *v});
    return head;
}

} // namespace

// Both error returns come before the first change to the document, so a failed call leaves it as
// it was.
std::expected<void, std::string> rebuild_root(Document& doc, bool has_sheet,
                                              const std::set<std::string>& used_prefixes,
                                              bool keep_unfoldable, bool scalable) {
    Node& root = doc.root;
    auto fold = root_viewport(root);
    if (!fold && !keep_unfoldable) return std::unexpected(fold.error());
    std::string transform;
    if (fold) transform = format_matrix(fold->transform);
    // An empty matrix text means there is nothing to fold, and no group is added.
    bool folds = !transform.empty();
    bool as_written = !fold;
    if (folds) {
        if (auto refusal = fold_refusal(root, has_sheet)) {
            if (!keep_unfoldable) return std::unexpected(*refusal);
            as_written = true;
        }
    }
    if (as_written) folds = false;
    static constexpr std::string_view dropped[] = {"width",
                                                   "height",
                                                   "viewBox",
                                                   "preserveAspectRatio",
                                                   "x",
                                                   "y",
                                                   "version",
                                                   "baseProfile",
                                                   "zoomAndPan",
                                                   "contentScriptType",
                                                   "contentStyleType"};
    std::vector<Attribute> head;
    // Must be tested first: when the viewport could not be read, fold holds no value and the later
    // branches would dereference it.
    if (as_written) {
        head = sizing_as_written(root);
    } else if (fold->sized_by_viewer) {
        for (std::string_view name : {"width", "height"})
            if (const std::string* v = root.attribute(name))
                head.push_back({std::string(name), *v});
    } else if (scalable && root.attribute("viewBox")) {
        // The group maps the content to pixels, so the new viewBox starts at zero and has the
        // pixel size. With viewBox "0 0 24 24" and width 48 it becomes "0 0 48 48" and the group
        // scales by 2.
        head = {
            {"viewBox", "0 0 " + format_number(fold->width) + ' ' + format_number(fold->height)}};
        for (std::string_view name : {"width", "height", "preserveAspectRatio"})
            if (const std::string* v = root.attribute(name))
                head.push_back({std::string(name), *v});
    } else {
        head = {{"width", format_number(fold->width)}, {"height", format_number(fold->height)}};
    }
    std::vector<Attribute> kept, moved;
    for (auto& a : root.attributes) {
        // Sizing that is still wanted is already in head, so copying it here as well would
        // duplicate attributes.
        if (in(a.name, dropped)) continue;
        if (a.name == "xmlns") {
            head.push_back(std::move(a));
        } else if (a.name.starts_with("xmlns:")) {
            if (used_prefixes.contains(a.name.substr(6))) head.push_back(std::move(a));
        } else if (!folds || a.name == "id" || a.name == "class" || a.name.starts_with("xml:") ||
                   a.name.find(':') != std::string::npos ||
                   !(in(a.name, presentation_attributes) || a.name == "style")) {
            // When folding, style and unprefixed presentation attributes go to the group, while
            // identity, prefixed names and everything else stay on the root.
            kept.push_back(std::move(a));
        } else {
            moved.push_back(std::move(a));
        }
    }
    for (auto& a : kept) head.push_back(std::move(a));
    root.attributes = std::move(head);
    if (folds) {
        Node g;
        g.name = "g";
        g.attributes.push_back({"transform", transform});
        for (auto& a : moved) g.attributes.push_back(std::move(a));
        g.children = std::move(root.children);
        // A moved-from vector has no guaranteed contents, so it is emptied before the group
        // becomes the only child.
        root.children.clear();
        if (!has_sheet) merge_single_child(g);
        root.children.push_back(std::move(g));
    }
    return {};
}

// A prefix used anywhere keeps its declarations everywhere, whatever their scope. The root is
// skipped because rebuild_root filters its declarations itself.
void drop_unused_declarations(Node& n, const std::set<std::string>& used, bool is_root) {
    if (n.is_text) return;
    if (!is_root)
        std::erase_if(n.attributes, [&](const Attribute& a) {
            return a.name.starts_with("xmlns:") && !used.contains(a.name.substr(6));
        });
    for (auto& c : n.children) drop_unused_declarations(c, used, false);
}

} // namespace crunchwell::svg
