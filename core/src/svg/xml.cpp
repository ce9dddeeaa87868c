/*
 * Builds a Node tree from XML bytes through expat callbacks and writes such a tree back as text.
 * parse_xml gives each callback the same Builder: on_start pushes an element on its stack, on_end
 * pops it, and on_text adds to the element on top. The first failure is stored in the Builder and
 * stops the parser, and parse_xml then returns that message. write_xml walks the finished tree and
 * escapes text and values so that reading them again gives the same characters.
 */
#include "xml.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>

namespace crunchwell::svg {

const std::string* Node::attribute(std::string_view key) const {
    for (const auto& a : attributes)
        if (a.name == key) return &a.value;
    return nullptr;
}

// The pointer refers into the attributes vector, so adding or removing an attribute may invalidate
// it.
std::string* Node::attribute(std::string_view key) {
    for (auto& a : attributes)
        if (a.name == key) return &a.value;
    return nullptr;
}

// An existing attribute keeps its position; a new one goes last.
void Node::set_attribute(std::string_view key, std::string value) {
    if (std::string* v = attribute(key))
        *v = std::move(value);
    else
        attributes.push_back({std::string(key), std::move(value)});
}

bool Node::remove_attribute(std::string_view key) {
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (it->name == key) {
            // Erasing invalidates the iterator, so the loop must end here.
            attributes.erase(it);
            return true;
        }
    }
    return false;
}

namespace {

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserOwner = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

struct Builder {
    XML_Parser parser = nullptr;
    std::size_t max_depth = 0;
    std::size_t max_value_length = 0;
    ParsedDocument doc;
    // The open elements, outermost first. The pointers stay valid because only the innermost
    // element's children vector grows; a sibling is added only after the one before it was popped.
    std::vector<Node*> stack;
    bool have_root = false;
    std::string error;

    void fail(std::string message) {
        // The first message is kept, since expat may still deliver some callbacks after being
        // stopped.
        if (error.empty()) error = std::move(message);
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* b = static_cast<Builder*>(data);
    if (!b->error.empty()) return;
    // The stack holds the ancestors only: with a limit of 2, a third level finds size 2 and is
    // refused.
    if (b->stack.size() >= b->max_depth) return b->fail("elements nested too deeply");
    Node node;
    node.name = name;
    // Names and values alternate, and a null name ends the array.
    for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
        const std::size_t len = std::strlen(attrs[i + 1]);
        if (len > b->max_value_length) return b->fail("attribute value too long");
        node.attributes.push_back({attrs[i], std::string(attrs[i + 1], len)});
    }
    if (b->stack.empty()) {
        b->doc.root = std::move(node);
        b->have_root = true;
        b->stack.push_back(&b->doc.root);
    } else {
        Node* parent = b->stack.back();
        parent->children.push_back(std::move(node));
        b->stack.push_back(&parent->children.back());
    }
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    if (!b->stack.empty()) b->stack.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (!b->error.empty() || b->stack.empty() || len <= 0) return;
    Node* parent = b->stack.back();
    // Expat may deliver one run of text in several calls, for example around line breaks and
    // entities, so they are joined in one text node.
    if (parent->children.empty() || !parent->children.back().is_text) {
        Node text;
        text.is_text = true;
        parent->children.push_back(std::move(text));
    }
    std::string& t = parent->children.back().text;
    // The limit applies to the joined run, not to each piece.
    if (t.size() + static_cast<std::size_t>(len) > b->max_value_length)
        return b->fail("text too long");
    t.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_pi(void* data, const XML_Char* target, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    if (std::strcmp(target, "xml-stylesheet") == 0) b->doc.links_stylesheet = true;
}

// An entity the parser could not expand from the internal subset: its text is
// unknown, so the document cannot be rewritten faithfully.
void XMLCALL on_skipped_entity(void* data, const XML_Char*, int) {
    static_cast<Builder*>(data)->fail("undefined entity");
}

// External entities are never fetched; referring to one refuses the document.
int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
    // This status is zero, which makes expat abort the parse.
    return XML_STATUS_ERROR;
}

void escape(std::string_view s, std::string& out, bool attribute) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '"':
            if (attribute)
                out += "&quot;";
            else
                out += c;
            break;
        case '>':
            // Only "]]>" must not appear in text.
            if (!attribute && i >= 2 && s[i - 1] == ']' && s[i - 2] == ']')
                out += "&gt;";
            else
                out += c;
            break;
        // Parsers turn a raw carriage return into a newline, so it survives only as a character
        // reference.
        case '\r':
            out += "&#13;";
            break;
        // In an attribute value a raw newline or tab would be read back as a space.
        case '\n':
            if (attribute)
                out += "&#10;";
            else
                out += c;
            break;
        case '\t':
            if (attribute)
                out += "&#9;";
            else
                out += c;
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::expected<ParsedDocument, std::string> parse_xml(ByteView data, const Limits& limits) {
    // XML_Parse takes the length as an int.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("file too large");
    ParserOwner owner(XML_ParserCreate(nullptr));
    if (!owner) return std::unexpected("could not create the XML parser");
    XML_Parser p = owner.get();
    Builder b;
    b.parser = p;
    b.max_depth = limits.xml_depth;
    b.max_value_length = limits.xml_value_bytes;
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetProcessingInstructionHandler(p, on_pi);
    XML_SetSkippedEntityHandler(p, on_skipped_entity);
    XML_SetExternalEntityRefHandler(p, on_external_entity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    const auto status = XML_Parse(p, reinterpret_cast<const char*>(data.data()),
                                  static_cast<int>(data.size()), XML_TRUE);
    // Checked before the status, because after a deliberate stop expat itself would only report
    // that parsing was aborted.
    if (!b.error.empty()) return std::unexpected("XML parse failed: " + b.error);
    if (status != XML_STATUS_OK)
        return std::unexpected(std::string("XML parse failed: ") +
                               XML_ErrorString(XML_GetErrorCode(p)));
    if (!b.have_root) return std::unexpected("XML parse failed: no root element");
    return std::move(b.doc);
}

void write_xml(const Node& node, std::string& out) {
    if (node.is_text) {
        escape(node.text, out, false);
        return;
    }
    out += '<';
    out += node.name;
    for (const auto& a : node.attributes) {
        out += ' ';
        out += a.name;
        out += "=\"";
        escape(a.value, out, true);
        out += '"';
    }
    // An element without children is written as a self-closing tag, even if the source had a
    // separate end tag.
    if (node.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const auto& c : node.children) write_xml(c, out);
    out += "</";
    out += node.name;
    out += '>';
}

} // namespace crunchwell::svg
