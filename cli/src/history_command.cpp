#include "history_command.h"

namespace crunchwell {

// Placeholder until the history command lands.
int run_history_command(const std::vector<std::string>&) { return 2; }

} // namespace crunchwell
