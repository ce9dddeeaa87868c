// Shapes that draw nothing: no fill that shows, no outline that shows, no
// markers.
#pragma once

#include <map>
#include <string>

#include "svg/xml.h"

namespace crunchwell::svg {

// Whether shape draws nothing where it stands, given the inherited
// properties in force there (a value this cannot read counts as drawing).
// Only shapes without an id, style, class or effect of their own qualify;
// whether they may go (nothing laid out from their parent's bounding box,
// no <use> placing them under other properties) is for the caller.
bool draws_nothing(const Node& shape, const std::map<std::string, std::string>& inherited);

} // namespace crunchwell::svg
