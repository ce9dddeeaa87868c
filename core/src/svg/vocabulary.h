// The SVG vocabulary the simplifier knows: which elements and attributes it
// understands, which attributes are presentation properties, and how each
// kind of attribute value is written compactly.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace crunchwell::svg {

// Namespace names are compared as plain strings and are not fetched. Changing the scheme or adding
// a trailing slash would name a different namespace, so this text has to stay exactly as it is.
inline constexpr std::string_view svg_ns = "http://www.w3.org/2000/svg";

// Compares against five fixed ASCII characters, so the result does not depend on the locale, and
// bytes of multi-byte UTF-8 characters can be passed whatever the sign of char. Vertical tab and
// the no-break space do not count as whitespace here.
inline bool is_wsp(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// An empty string gives true, because all_of holds for an empty range. A caller that must tell
// "empty" from "blank" has to test for that separately.
inline bool only_whitespace(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_wsp);
}

// Narrows the view from both ends without copying, so the result points into the caller's
// characters and lives only as long as they do. " 1 2 " becomes "1 2", with the inner space kept.
// The empty checks matter for a blank string: the first loop uses it up, and front or back on an
// empty view is undefined.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
    return s;
}

// Takes the table by reference to an array so that N is deduced and the length cannot get out of
// step with the contents. A plain pointer would not compile. The search is linear, so the tables
// need no sorting, and new names can go in at any position.
template <std::size_t N> bool in(std::string_view s, const std::string_view (&set)[N]) {
    // The comparison is exact and case-sensitive: "viewBox" is found in list_attributes, "viewbox"
    // is not.
    return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Elements whose attributes and children this simplifier understands.
inline constexpr std::string_view known_elements[] = {
    "svg",
    "g",
    "defs",
    "symbol",
    "use",
    "image",
    "switch",
    "path",
    "rect",
    "circle",
    "ellipse",
    "line",
    "polyline",
    "polygon",
    "text",
    "tspan",
    "textPath",
    "a",
    "marker",
    "pattern",
    "clipPath",
    "mask",
    "linearGradient",
    "radialGradient",
    "stop",
    "filter",
    "title",
    "desc",
    "style",
    "view",
    "font",
    "glyph",
    "missing-glyph",
    "font-face",
    "hkern",
    "vkern",
    "feBlend",
    "feColorMatrix",
    "feComponentTransfer",
    "feComposite",
    "feConvolveMatrix",
    "feDiffuseLighting",
    "feDisplacementMap",
    "feDistantLight",
    "feDropShadow",
    "feFlood",
    "feFuncA",
    "feFuncB",
    "feFuncG",
    "feFuncR",
    "feGaussianBlur",
    "feImage",
    "feMerge",
    "feMergeNode",
    "feMorphology",
    "feOffset",
    "fePointLight",
    "feSpecularLighting",
    "feSpotLight",
    "feTile",
    "feTurbulence",
};

// Text children of these elements are content and stay exactly as written.
inline constexpr std::string_view text_elements[] = {"text", "tspan", "textPath", "title",
                                                     "desc", "style", "a"};

// Properties that may be given as attributes (SVG 1.1 presentation attributes).
inline constexpr std::string_view presentation_attributes[] = {
    "alignment-baseline",
    "baseline-shift",
    "clip-path",
    "clip-rule",
    "color",
    "color-interpolation",
    "color-interpolation-filters",
    "color-rendering",
    "direction",
    "display",
    "dominant-baseline",
    "fill",
    "fill-opacity",
    "fill-rule",
    "filter",
    "flood-color",
    "flood-opacity",
    "font-family",
    "font-size",
    "font-size-adjust",
    "font-stretch",
    "font-style",
    "font-variant",
    "font-weight",
    "image-rendering",
    "letter-spacing",
    "lighting-color",
    "marker-end",
    "marker-mid",
    "marker-start",
    "mask",
    "opacity",
    "overflow",
    "pointer-events",
    "shape-rendering",
    "stop-color",
    "stop-opacity",
    "stroke",
    "stroke-dasharray",
    "stroke-dashoffset",
    "stroke-linecap",
    "stroke-linejoin",
    "stroke-miterlimit",
    "stroke-opacity",
    "stroke-width",
    "text-anchor",
    "text-decoration",
    "text-rendering",
    "unicode-bidi",
    "visibility",
    "word-spacing",
    "writing-mode",
};

// Properties an element takes from its parent when it does not set them.
inline constexpr std::string_view inherited_properties[] = {"clip-rule",
                                                            "color",
                                                            "color-interpolation",
                                                            "color-interpolation-filters",
                                                            "color-rendering",
                                                            "direction",
                                                            "fill",
                                                            "fill-opacity",
                                                            "fill-rule",
                                                            "font-family",
                                                            "font-size",
                                                            "font-size-adjust",
                                                            "font-stretch",
                                                            "font-style",
                                                            "font-variant",
                                                            "font-weight",
                                                            "image-rendering",
                                                            "letter-spacing",
                                                            "marker-end",
                                                            "marker-mid",
                                                            "marker-start",
                                                            "pointer-events",
                                                            "shape-rendering",
                                                            "stroke",
                                                            "stroke-dasharray",
                                                            "stroke-dashoffset",
                                                            "stroke-linecap",
                                                            "stroke-linejoin",
                                                            "stroke-miterlimit",
                                                            "stroke-opacity",
                                                            "stroke-width",
                                                            "text-anchor",
                                                            "text-rendering",
                                                            "visibility",
                                                            "word-spacing",
                                                            "writing-mode"};

// Names that rewrite_value hands to rewrite_color. They are matched by name alone, without looking
// at the element. Each of them is also listed in presentation_attributes, so a colour property
// added here probably belongs there as well.
inline constexpr std::string_view color_attributes[] = {
    "fill", "stroke", "stop-color", "flood-color", "lighting-color", "color"};
// Names whose value is a single length, which may carry a unit or a percent sign, such as
// width="100%". That is why they are kept apart from number_attributes, whose branch writes back a
// bare number. For text, tspan and altGlyph, x and y never get this far, since rewrite_value
// treats them as lists first. No name here appears in number_attributes or list_attributes, so the
// order of those three checks does not change the result.
inline constexpr std::string_view length_attributes[] = {"x",
                                                         "y",
                                                         "width",
                                                         "height",
                                                         "cx",
                                                         "cy",
                                                         "r",
                                                         "rx",
                                                         "ry",
                                                         "x1",
                                                         "y1",
                                                         "x2",
                                                         "y2",
                                                         "fx",
                                                         "fy",
                                                         "fr",
                                                         "refX",
                                                         "refY",
                                                         "markerWidth",
                                                         "markerHeight",
                                                         "stroke-width",
                                                         "stroke-dashoffset",
                                                         "font-size",
                                                         "startOffset",
                                                         "textLength"};
// Names whose value is one number without a unit. rewrite_value replaces the value only when the
// whole of it parses as a number, so a keyword such as "inherit" stays as written. dx and dy are
// here for elements such as feOffset, where each is a single number. On text, tspan and altGlyph
// an earlier branch takes them as lists.
inline constexpr std::string_view number_attributes[] = {"opacity",
                                                         "fill-opacity",
                                                         "stroke-opacity",
                                                         "stop-opacity",
                                                         "flood-opacity",
                                                         "stroke-miterlimit",
                                                         "pathLength",
                                                         "k1",
                                                         "k2",
                                                         "k3",
                                                         "k4",
                                                         "specularExponent",
                                                         "specularConstant",
                                                         "diffuseConstant",
                                                         "surfaceScale",
                                                         "scale",
                                                         "dx",
                                                         "dy",
                                                         "horiz-adv-x",
                                                         "azimuth",
                                                         "elevation"};
// Names whose value is a run of numbers. Some of them often hold just one: stdDeviation,
// baseFrequency and radius accept either one number or a pair for the x and y directions, so
// treating them as single numbers would not cover "2 3". viewBox holds four, and points holds one
// pair per vertex. stroke-dasharray may also be the keyword "none", which rewrite_value leaves out
// before it calls the list rewriter.
inline constexpr std::string_view list_attributes[] = {
    "points",       "stroke-dasharray", "stdDeviation", "baseFrequency",
    "kernelMatrix", "tableValues",      "radius",       "viewBox"};
// The three names share one syntax, a sequence of functions such as "translate(10) scale(2)", so
// one rewriter serves them all. In SVG 1.1 they are plain attributes and not properties, which is
// why none of them is in presentation_attributes.
inline constexpr std::string_view transform_attributes[] = {"transform", "gradientTransform",
                                                            "patternTransform"};

// Tells on which elements x, y, dx, dy and rotate hold one value per character: x="10 20 30" on a
// text element places three characters separately. textPath is left out although it is a text
// element, because it is positioned by startOffset, a single length. altGlyph counts here even
// though known_elements does not list it.
inline bool is_text_positioning(std::string_view element) {
    // The name is compared as passed in, so one with a prefix, such as "svg:text", does not match.
    return element == "text" || element == "tspan" || element == "altGlyph";
}

// Editor and metadata vocabularies: nothing in them affects rendering.
bool is_editor_namespace(std::string_view uri);

// The compact form of one attribute value, or the value unchanged.
std::string rewrite_value(std::string_view element, std::string_view name, std::string_view value);

} // namespace crunchwell::svg
