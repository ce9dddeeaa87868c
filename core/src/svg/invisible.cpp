/*
 * Judges a shape by its attributes alone, never its geometry, taking each property from the shape,
 * then the inherited map, then its initial value, so that an unrecognised value leaves the shape
 * counted as drawing.
 */
#include "svg/invisible.h"

#include <cstdlib>
#include <string_view>

#include "svg/vocabulary.h"

namespace crunchwell::svg {
namespace {

std::string_view value_of(const Node& n, const std::map<std::string, std::string>& inherited,
                          std::string_view name, std::string_view initial) {
    if (const std::string* own = n.attribute(name)) return trim(*own);
    auto it = inherited.find(std::string(name));
    return it == inherited.end() ? initial : trim(it->second);
}

// A number that is zero, in any unit or as a percentage.
bool is_zero(std::string_view v) {
    const std::string text(v);
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // Text with no leading number is not zero: "0em" stops at "em" and passes, while "none"
    // consumes nothing and fails.
    if (end == text.c_str() || d != 0) return false;
    for (const char* p = end; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || *p == '%')) return false;
    return true;
}

} // namespace

bool draws_nothing(const Node& shape, const std::map<std::string, std::string>& inherited) {
    static constexpr std::string_view shapes[] = {"path",    "rect",     "circle", "ellipse",
                                                  "polygon", "polyline", "line"};
    if (shape.is_text || !in(shape.name, shapes)) return false;
    for (std::string_view own : {"id", "style", "class", "filter", "clip-path", "mask"})
        if (shape.attribute(own)) return false;
    // Opacity is not inherited, so only the shape's own attribute is read, untrimmed: "0 " fails
    // is_zero and does not hide the shape.
    if (const std::string* opacity = shape.attribute("opacity"); opacity && is_zero(*opacity))
        return true;
    auto value = [&](std::string_view name, std::string_view initial) {
        return value_of(shape, inherited, name, initial);
    };
    if (value("visibility", "visible") == "hidden") return true;
    // Markers bring their own paint, so they can show with fill and stroke both none; hidden
    // visibility, tested first, hides them too.
    for (std::string_view m : {"marker-start", "marker-mid", "marker-end"})
        if (value(m, "none") != "none") return false;
    const bool no_fill = value("fill", "#000") == "none" || is_zero(value("fill-opacity", "1"));
    const bool no_outline = value("stroke", "none") == "none" ||
                            is_zero(value("stroke-opacity", "1")) ||
                            is_zero(value("stroke-width", "1"));
    return no_fill && no_outline;
}

} // namespace crunchwell::svg
