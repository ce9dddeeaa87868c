// The root of the written document: its size in px, and a viewBox mapping
// folded into a group transform around the content.
#pragma once

#include <expected>
#include <set>
#include <string>

#include "svg/svgmin.h"

namespace crunchwell::svg {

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
