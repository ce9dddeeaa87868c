/*
 * Checks how file names become text that can be printed on a terminal. utf8_lossy swaps ill-formed
 * bytes for U+FFFD and so loses them, while display_text keeps them by quoting the name as a shell
 * word with escapes. path_text has to give the same answer as display_text for the same name. The
 * last test compares the printed forms of a set of look-alike names with one another instead of
 * with fixed text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// The count of marks follows from how far a sequence could still be valid. E2 9C begins a real
// three-byte character, so the pair is one piece and gets one mark. C0 can begin nothing, A0 may
// not follow ED, and 90 may not follow F4, so in those cases each byte gets its own.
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

struct DisplayCase {
    const char* name;
    std::string in;
    std::string out;
};

// Names are printed as one shell word when they hold controls, bytes that
// are not UTF-8 or characters that reorder the line; nothing else about them
// changes.
TEST(Console, DisplayTextQuotesControlCharacters) {
    // The expected words join '...' for plain runs and $'...' for escaped ones, with no space
    // between, so a shell reads them as one word. Bytes are written in octal: U+009B is C2 9B in
    // UTF-8 and becomes \302\233. A quote inside a quoted name closes the run, is escaped, and
    // opens it again, as in 'it'\''s'.
    const std::vector<DisplayCase> cases = {
        {"plain", "photos/a b.png", "photos/a b.png"},
        {"quote without controls", "it's.png", "it's.png"},
        {"ill-formed only", "a\xff.png", "'a'$'\\377''.png'"},
        {"cut-off sequence", "caf\xc3.png", "'caf'$'\\303''.png'"},
        {"right-to-left override", "gnp.\u202Eexe", "'gnp.'$'\\342\\200\\256''exe'"},
        {"isolate", "a\u2067b", "'a'$'\\342\\201\\247''b'"},
        {"line separator", "a\u2028b", "'a'$'\\342\\200\\250''b'"},
        {"paragraph separator", "a\u2029", "'a'$'\\342\\200\\251'"},
        {"right-to-left mark", "\u200Fa", "$'\\342\\200\\217''a'"},
        {"letters of a right-to-left script stay", "\u05E9\u05DC\u05D5\u05DD.png",
         "\u05E9\u05DC\u05D5\u05DD.png"},
        {"replacement character as such stays", "a\uFFFD.png", "a\uFFFD.png"},
        {"title sequence", "a\x1b]0;owned\a.png", "'a'$'\\033'']0;owned'$'\\a''.png'"},
        {"forged line", "x.png\n\u2713 fake.jpg", "'x.png'$'\\n''\u2713 fake.jpg'"},
        {"leading and trailing controls", "\t\r.png\x7f", "$'\\t\\r''.png'$'\\177'"},
        {"quote beside a control", "it's\b", "'it'\\''s'$'\\b'"},
        {"C1 control", "a\u009b2J", "'a'$'\\302\\233''2J'"},
        {"ill-formed beside a control", "\xff\n", "$'\\377\\n'"},
        {"no-break space is printable", "a\u00a0b", "a\u00a0b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_text(c.in), c.out) << c.name;
        // The same bytes by way of a path object must print the same.
        EXPECT_EQ(path_text(std::filesystem::path(c.in)), c.out) << c.name;
    }
}

// Names whose bytes differ print differently, whichever bytes they are.
TEST(Console, DifferentNamesNeverPrintAlike) {
    const std::vector<std::string> names = {
        "a\xff.png",   "a\xfe.png",   "a\uFFFD.png", "a\xef\xbf.png", "a\xc3.png", "a\u00c3.png",
        "a\u202E.png", "a\u202D.png", "a.png",       "'a'.png",       "a\n.png",   "a\\n.png",
    };
    std::vector<std::string> shown;
    for (const auto& name : names) shown.push_back(display_text(name));
    // Sorting brings equal strings next to each other, so one pass over neighbours finds a
    // duplicate among all the pairs.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end())
        << testing::PrintToString(shown);
}

} // namespace
} // namespace crunchwell
