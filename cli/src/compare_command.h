#pragma once

#include <string>
#include <vector>

namespace crunchwell {

#include <string_view>

// `crunchwell compare A B`: how far B is from A as the eye sees it.
extern const std::string_view compare_description;

int run_compare_command(const std::vector<std::string>& args);

} // namespace crunchwell
