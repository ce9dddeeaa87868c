#include <gtest/gtest.h>

#include "console.h"

namespace crunchwell {
namespace {

struct LossyCase {
    std::string in;
    std::string out;
};

class Utf8Lossy : public testing::TestWithParam<LossyCase> {};

// One U+FFFD per maximal ill-formed piece; well-formed text passes unchanged.
TEST_P(Utf8Lossy, ReplacesIllFormedSequences) {
    EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Console, Utf8Lossy,
    testing::Values(LossyCase{"photo.png", "photo.png"},
                    LossyCase{"caf\u00e9 \u2713 \U0001F600", "caf\u00e9 \u2713 \U0001F600"},
                    LossyCase{"a\xff.png", "a\uFFFD.png"},
                    LossyCase{"a\xe2\x9c.png", "a\uFFFD.png"},       // cut-off sequence
                    LossyCase{"\xc0\xaf", "\uFFFD\uFFFD"},           // overlong slash
                    LossyCase{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
                    LossyCase{"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                    LossyCase{"end\xe2", "end\uFFFD"}));

} // namespace
} // namespace crunchwell
