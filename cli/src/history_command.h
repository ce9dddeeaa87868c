// The `crunchwell history` subcommand.
#pragma once

#include <string>
#include <vector>

namespace crunchwell {

// Runs the history command on the arguments after "history"; returns the exit status.
int run_history_command(const std::vector<std::string>& args);

} // namespace crunchwell
