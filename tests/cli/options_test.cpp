#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace crunchwell {
namespace {

// A suffix that could name another folder is refused, whatever the caller
// (the command line cannot pass a NUL, a program can).
TEST(Options, SuffixWithSeparatorOrNulRefused) {
    for (const std::string& suffix : {std::string("/x"), std::string("a/b"), std::string("a\0b", 3),
                                      std::string("/../../escaped")}) {
        Cli cli;
        cli.suffix = suffix;
        const auto command = validate_cli(cli);
        ASSERT_FALSE(command) << suffix;
        EXPECT_EQ(command.error(), "--suffix must not contain '/' or a NUL byte");
    }
    Cli plain;
    plain.suffix = "_small.v2";
    EXPECT_TRUE(validate_cli(plain));
}

} // namespace
} // namespace crunchwell
