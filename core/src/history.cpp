#include "history.h"

namespace crunchwell {

// Placeholders until the savings history lands.
std::optional<std::filesystem::path> history_location() {
    return std::nullopt;
}
void tally_outcome(KindTally&, const FileOutcome&) {}
std::vector<Line> batch_lines(KindTally&, std::int64_t) {
    return {};
}
bool append_history(const std::filesystem::path&, const std::vector<Line>&) {
    return false;
}
std::vector<Line> read_history(const std::filesystem::path&) {
    return {};
}
std::expected<void, std::string> compact_history(const std::filesystem::path&) {
    return {};
}
bool clear_history(const std::filesystem::path&) {
    return false;
}

} // namespace crunchwell
