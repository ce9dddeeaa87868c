/*
 * Chains parsing, simplifying and writing over one Document that is edited in place; the first
 * step to fail ends the run and its error text goes back to the caller.
 */
#include "svg/svgmin.h"

#include "svg/passes.h"
#include "svg/root.h"
#include "svg/vocabulary.h"

namespace crunchwell::svg {

std::expected<Document, std::string> parse_document(ByteView data, const Limits& limits) {
    auto parsed = parse_xml(data, limits);
    if (!parsed) return std::unexpected(parsed.error());
    Document doc{std::move(parsed->root), parsed->links_stylesheet};
    if (doc.root.name != "svg") return std::unexpected("root element is not svg");
    const std::string* ns = doc.root.attribute("xmlns");
    // The default xmlns declaration has to sit on the root itself: a missing one is refused just
    // like a different one.
    if (!ns || *ns != svg_ns) return std::unexpected("root element is not in the SVG namespace");
    return doc;
}

std::expected<void, std::string> simplify(Document& doc, const Options& options) {
    // Refused here and not in parse_document, so such a document still parses.
    if (doc.links_stylesheet) return std::unexpected("linked style sheet");
    auto passes = run_passes(doc, options);
    if (!passes) return std::unexpected(passes.error());
    // Relies on the prefixes the passes report as still used, so it must follow them.
    drop_unused_declarations(doc.root, passes->used_prefixes, true);
    // deep serves as keep_unfoldable. A failure here comes after doc has been edited.
    return rebuild_root(doc, passes->has_sheet, passes->used_prefixes, options.deep,
                        options.scalable_root);
}

std::string write_document(const Document& doc) {
    std::string out;
    write_xml(doc.root, out);
    return out;
}

std::expected<std::string, std::string> svgmin(ByteView data, const Options& options,
                                               const Limits& limits) {
    auto doc = parse_document(data, limits);
    if (!doc) return std::unexpected(doc.error());
    if (auto ok = simplify(*doc, options); !ok) return std::unexpected(ok.error());
    return write_document(*doc);
}

} // namespace crunchwell::svg
