// The in-house SVG simplifier: parse → simplify → write.
//
// The written document renders as the source does. Its root start tag begins
// with the document's size in px as width and height, then the namespace
// declarations, and carries no viewBox: a viewBox mapping is folded into a
// group transform around the content. A source with neither a viewBox nor an
// absolute size is sized by whatever shows it: its root begins with its own
// width and height as written, or with neither. Options change the root's
// start (see Options).
#pragma once

#include <expected>
#include <string>

#include "crunchwell/records.h"
#include "svg/xml.h"

namespace crunchwell::svg {

inline constexpr const char* svgmin_label = "svgmin";

struct Document {
    Node root;
    bool links_stylesheet = false;
};

struct Options {
    // The rules that look at more than one element at a time (coordinates
    // rounded to each element's scale, shared gradient stops, merged paths,
    // transforms taken into points, dropped hidden layers and inherited
    // repeats), and roots whose sizing cannot be folded kept as written
    // instead of refused. Every effort level sets it; without it the
    // simplifier works as its first, plainer form did.
    bool deep = false;
    // A source with a viewBox stays scalable: the root begins with
    // viewBox="0 0 W H" (its size in px) and the source's own width, height
    // and preserveAspectRatio as written, instead of the px size alone.
    bool scalable_root = false;
};

// Fails for text that is not well-formed XML, for a root that is not an SVG
// element, and for documents the simplifier cannot rewrite faithfully.
std::expected<Document, std::string> parse_document(ByteView data,
                                                    const Limits& limits = default_limits);
std::expected<void, std::string> simplify(Document& doc, const Options& options = {});
std::string write_document(const Document& doc);

// All three steps.
std::expected<std::string, std::string> svgmin(ByteView data, const Options& options = {},
                                               const Limits& limits = default_limits);

} // namespace crunchwell::svg
