// A small XML tree on expat: elements, attributes in document order, and text.
// Comments, processing instructions and the document type declaration are not
// kept. Entities of an internal subset are expanded; nothing external is ever
// loaded, and nesting deeper than max_depth is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.h"

namespace crunchwell::svg {

inline constexpr std::size_t max_depth = 256;
// Longest single attribute value or text run accepted.
inline constexpr std::size_t max_value_length = 4u << 20;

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

std::expected<ParsedDocument, std::string> parse_xml(ByteView data);

// Compact serialisation: no whitespace added, values in double quotes.
void write_xml(const Node& node, std::string& out);

} // namespace crunchwell::svg
