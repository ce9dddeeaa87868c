// The root of the written document: its size in px, and a viewBox mapping
// folded into a group transform around the content.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>

#include "svg/svgmin.h"
#include "svg/values.h"

namespace crunchwell::svg {

// A width or height of the root: in px for an absolute unit (none, px, in,
// cm, mm, pt, pc), as written with absolute false for any other; nothing
// when it is missing or not a number.
struct RootLength {
    double value;
    bool absolute;
};
std::optional<RootLength> parse_root_length(const std::string* text);

// The root's viewport: its size in px and the mapping of its viewBox onto it
// (none without a viewBox), or why it cannot be read.
struct RootViewport {
    // Neither a viewBox nor an absolute size: the viewer sizes the document,
    // so its own width and height stay as written and nothing is folded.
    bool sized_by_viewer = false;
    double width = 0, height = 0;
    Matrix transform{1, 0, 0, 1, 0, 0};
};
std::expected<RootViewport, std::string> root_viewport(const Node& root);

// has_sheet: the document keeps a style sheet (whose rules could match the
// folding group). used_prefixes: the namespace prefixes still in use.
// keep_unfoldable: a root whose size or viewBox mapping cannot be written as
// px and a group transform keeps its sizing attributes as written (viewBox
// first) instead of failing. scalable: see Options::scalable_root.
std::expected<void, std::string> rebuild_root(Document& doc, bool has_sheet,
                                              const std::set<std::string>& used_prefixes,
                                              bool keep_unfoldable, bool scalable);

// xmlns:prefix declarations below the root that nothing uses any more.
void drop_unused_declarations(Node& n, const std::set<std::string>& used, bool is_root);

} // namespace crunchwell::svg
