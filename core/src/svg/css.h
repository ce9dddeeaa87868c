// The CSS the simplifier reads and writes: style sheets made compact, style
// attributes split into declarations, declarations turned into attributes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svg/xml.h"

namespace crunchwell::svg {

struct Declaration {
    std::string property;
    std::string value;
};

// Whitespace and comments out; strings kept byte for byte.
std::string compact_css(std::string_view css);

// A value safe to move from a style declaration into an attribute.
bool plain_css_value(std::string_view v);

// Whether a declaration of one property can set some of what a declaration
// of the other sets: the same property, a shorthand and one of its
// longhands (marker and marker-mid, font and font-weight), or "all".
bool properties_overlap(std::string_view a, std::string_view b);

// The presentation attributes a shorthand sets; "*" for "all", which sets
// every property; nothing for a property that is no shorthand of any.
std::vector<std::string_view> presentation_longhands(std::string_view shorthand);

// Splits a style attribute; nothing when it uses syntax this does not handle.
std::optional<std::vector<Declaration>> parse_style(std::string_view style);

// set_attribute for each declaration in turn, in one sweep over the
// element's attributes.
void set_attributes(Node& n, std::vector<Declaration>& decls);

// The declarations of a list with one entry per property, each holding the
// last value given, in the order the properties first appear.
std::vector<Declaration> last_of_each(std::vector<Declaration> decls);

} // namespace crunchwell::svg
