// The passes of the simplifier over a parsed document: what never renders
// goes, sheets of plain class rules become attributes, values are written
// compactly, unused definitions and empty groups go, and attributes equal to
// their initial values are dropped.
#pragma once

#include <expected>
#include <set>
#include <string>

#include "svg/svgmin.h"
#include "svg/xml.h"

namespace crunchwell::svg {

struct PassOutcome {
    // A style sheet is left in the document: its selectors may match
    // anything, so nothing was restructured.
    bool has_sheet = false;
    // Namespace prefixes still used by an element or attribute name.
    std::set<std::string> used_prefixes;
};

// Fails for documents that cannot be rewritten faithfully.
std::expected<PassOutcome, std::string> run_passes(Document& doc, const Options& options);

// A group around one element hands its attributes to that element when
// nothing about the result can differ.
void merge_single_child(Node& g);

} // namespace crunchwell::svg
