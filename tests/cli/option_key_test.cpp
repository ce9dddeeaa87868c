// Every compress option against the outcome cache's key: an option that can
// change a result must change the key, and one that cannot must leave it.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crunchwell/outcome_cache.h"
#include "options.h"

namespace crunchwell {
namespace {

// The key of a command line, or none when the command is refused.
std::optional<ContentHash> key_of(std::vector<std::string> args) {
    args.push_back("x.png");
    // Refusals are expected here; their messages are not the point.
    std::ostringstream sink;
    std::streambuf* const out = std::cout.rdbuf(sink.rdbuf());
    std::streambuf* const err = std::cerr.rdbuf(sink.rdbuf());
    auto parsed = parse_compress_command(args);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    const Cli* cli = std::get_if<Cli>(&parsed);
    if (!cli) return std::nullopt;
    const auto command = validate_cli(*cli);
    if (!command) return std::nullopt;
    return settings_fingerprint(command->settings, "1.0");
}

// Values to try for options whose values are neither a listed choice nor a
// number. An option missing here fails the test below until it is added.
const std::map<std::string, std::vector<std::string>> text_samples = {
    {"--suffix", {"-small", ""}},        {"--out-dir", {"elsewhere"}},
    {"--memory-limit", {"512M"}},        {"--shard", {"0/2", "1/3"}},
    {"--files-from", {"list.txt", "-"}}, {"--history-file", {"h.jsonl"}},
    {"--cache-file", {"c.sqlite"}},      {"--report", {"r.html"}},
    {"--min-gain", {"1", "100", "5%"}},
};

// The settings each probe is tried on top of, so that an option that only
// matters together with another (--lossy-alpha with --lossy) is tried there.
const std::vector<std::vector<std::string>> contexts = {
    {},
    {"--lossy"},
    {"--lossy", "--quality", "auto"},
    {"--convert-to", "jpeg"},
    {"--out-dir", "out"},
    {"--files-from", "list"},
};

TEST(OptionKey, EveryOptionChangesTheKeyExactlyWhenItCanChangeAResult) {
    for (const OptionSpec<Cli>& spec : compress_option_table()) {
        const OptionDoc& doc = spec.doc;
        if (!doc.names.starts_with('-')) continue; // the paths
        const std::string name(option_spellings(doc.names).back());
        SCOPED_TRACE(name);
        std::vector<std::vector<std::string>> probes;
        if (doc.value_name.empty()) {
            probes.push_back({name});
        } else if (doc.hint == ValueHint::Choice) {
            std::istringstream choices{std::string(doc.choices)};
            for (std::string choice; choices >> choice;) probes.push_back({name, choice});
        } else if (doc.hint == ValueHint::Number) {
            for (const char* value : {"0", "1", "7", "64", "100"}) probes.push_back({name, value});
        } else if (const auto found = text_samples.find(name); found != text_samples.end()) {
            for (const std::string& value : found->second) probes.push_back({name + "=" + value});
        } else {
            ADD_FAILURE() << "no sample values for " << name << ": add some to text_samples";
            continue;
        }

        int compared = 0;
        int changed = 0;
        for (const auto& context : contexts) {
            const auto base = key_of(context);
            ASSERT_TRUE(base);
            for (const auto& probe : probes) {
                std::vector<std::string> args = context;
                args.insert(args.end(), probe.begin(), probe.end());
                const auto key = key_of(args);
                if (!key) continue;
                ++compared;
                if (*key != *base) ++changed;
                if (spec.effect == Effect::None) {
                    EXPECT_EQ(*key, *base) << "declared as not changing results, yet "
                                           << testing::PrintToString(args) << " changes the key";
                }
            }
        }
        EXPECT_GT(compared, 0) << "no sample value was accepted";
        if (spec.effect == Effect::Result) {
            EXPECT_GT(changed, 0) << "declared as changing results, yet no value changes the key";
        }
    }
}

} // namespace
} // namespace crunchwell
