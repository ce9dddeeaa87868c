// A small XML tree on expat: elements, attributes in document order, and text.
// Comments, processing instructions and the document type declaration are not
// kept. Entities of an internal subset are expanded; nothing external is ever
// loaded; nesting deeper than limits.xml_depth is refused, and so is an
// attribute value or a text run longer than limits.xml_value_bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::svg {

struct Attribute {
    std::string name;
    std::string value;
};

struct Node {
    bool is_text = false;
    std::string name; // element name as written, prefix included
    std::vector<Attribute> attributes;
    std::string text; // text nodes only
    std::vector<Node> children;

    const std::string* attribute(std::string_view key) const;
    std::string* attribute(std::string_view key);
    void set_attribute(std::string_view key, std::string value);
    bool remove_attribute(std::string_view key);
};

struct ParsedDocument {
    Node root;
    // An xml-stylesheet instruction links a sheet from outside the file.
    bool links_stylesheet = false;
};

std::expected<ParsedDocument, std::string> parse_xml(ByteView data,
                                                     const Limits& limits = default_limits);

// Compact serialisation: no whitespace added, values in double quotes.
void write_xml(const Node& node, std::string& out);

} // namespace crunchwell::svg
