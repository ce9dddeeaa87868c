/*
 * Recognises namespaces that belong to editors or metadata, and rewrites one attribute value at a
 * time into a shorter form. rewrite_value picks a rewriter by attribute name, and for path data
 * and text positions by element too. The first matching branch wins, and a branch that produces
 * nothing leaves the value as it was.
 */
#include "svg/vocabulary.h"

#include <optional>

#include "svg/values.h"

namespace crunchwell::svg {

bool is_editor_namespace(std::string_view uri) {
    static constexpr std::string_view exact[] = {
        "http://www.inkscape.org/namespaces/inkscape",
        "http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd",
        "http://inkscape.sourceforge.net/DTD/sodipodi-0.dtd",
        "http://www.bohemiancoding.com/sketch/ns",
        "http://www.figma.com/figma/ns",
        "https://www.figma.com/figma/ns",
        "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
        "http://purl.org/dc/elements/1.1/",
        "http://creativecommons.org/ns#",
        "http://web.resource.org/cc/",
    };
    return in(uri, exact) || uri.starts_with("http://ns.adobe.com/") ||
           uri.starts_with("&ns_"); // an unexpanded Illustrator entity
}

std::string rewrite_value(std::string_view element, std::string_view name, std::string_view value) {
    std::optional<std::string> out;
    if (name == "d" && (element == "path" || element == "glyph" || element == "missing-glyph")) {
        out = rewrite_path_data(value);
    } else if (in(name, transform_attributes)) {
        out = rewrite_transform(value);
    } else if (in(name, color_attributes)) {
        out = rewrite_color(value);
    } else if (is_text_positioning(element) &&
               (name == "x" || name == "y" || name == "dx" || name == "dy" || name == "rotate")) {
        // This must come before the length and number tables, which also hold x, y, dx and dy: on
        // text, x="10 20" is a list, not one length.
        out = rewrite_number_list(value);
    } else if (in(name, length_attributes)) {
        out = rewrite_length(value);
    } else if (in(name, number_attributes)) {
        if (auto v = parse_plain_number(value)) out = format_number(*v);
    } else if (name == "offset") {
        std::string_view t = trim(value);
        if (t.ends_with('%')) {
            // For "50%" only "50" is parsed, and the sign is put back afterwards.
            if (auto v = parse_plain_number(t.substr(0, t.size() - 1)))
                out = format_number(*v) + "%";
        } else if (auto v = parse_plain_number(t)) {
            out = format_number(*v);
        }
    } else if (in(name, list_attributes)) {
        // The keyword "none", as in stroke-dasharray, is not a list and stays as written.
        if (trim(value) != "none") out = rewrite_number_list(value);
    }
    if (out) return *out;
    return std::string(value);
}

} // namespace crunchwell::svg
