// The fixed parts of the HTML report page.
#pragma once

#include <string_view>

namespace crunchwell {

extern const std::string_view report_style;
extern const std::string_view report_script;

} // namespace crunchwell
