// The passes of the simplifier over a parsed document: what never renders
// goes, sheets of plain class rules become attributes, values are written
// compactly, unused definitions and empty groups go, and attributes equal to
// their initial values are dropped. The deeper setting also drops values a
// child inherits anyway, merges neighbouring paths that provably draw the
// same as one, lets a repeated gradient take its stops from the first,
// writes rectangles as paths, takes a filled path's transform into its
// points where shorter and drops shapes that draw nothing; the passes then
// go again until nothing changes.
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
