/*
 * Feeds SVG text to compress_svg and checks either that no candidate comes back or that the output
 * text is exactly as expected. An empty candidate list is a normal, successful answer for a
 * document the pipeline declines; `run` turns it into nullopt and records a test failure if an
 * error is reported instead. One group of cases covers such refusals, including oversized and
 * deeply nested input, and the others cover how the root's size, viewBox and attributes are
 * rewritten.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipelines/svg.h"

namespace crunchwell {
namespace {

// The view points into `s` and copies nothing, so the string must outlive it. Inside `run` that
// holds even for a temporary argument, which lives until the whole call expression ends.
ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The single candidate's text, or nothing when the pipeline gave none.
std::optional<std::string> run(const std::string& svg) {
    auto result = compress_svg(view(svg));
    EXPECT_TRUE(result.has_value()) << "the SVG pipeline never reports an error";
    if (!result || result->empty()) return std::nullopt;
    EXPECT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front().method, "svgmin");
    // Copies the bytes into a string of its own, since `result` is destroyed on return.
    return std::string(result->front().bytes.begin(), result->front().bytes.end());
}

// Leaves the root tag open, so each case can add attributes before closing it. The namespace is
// included because a root without one is refused.
const std::string head = R"(<svg xmlns="http://www.w3.org/2000/svg")";

struct Refusal {
    const char* name;
    std::string svg;
};

class SvgRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SvgRefusals, GiveNoCandidate) {
    EXPECT_EQ(run(GetParam().svg), std::nullopt);
}

// The expectations lean towards refusing: `setting` merely begins with `set`, the script tag sits
// in a comment and the colour scheme query in a data attribute, yet none may give a candidate. The
// Latin-1 title holds a lone 0xE9 byte, which is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    SvgInputs, SvgRefusals,
    ::testing::Values(
        Refusal{"MediaUpperCase",
                head + "><style>@MEDIA print{rect{fill:red}}</style><rect/></svg>"},
        Refusal{"AnimateTransform",
                head + "><rect><animateTransform attributeName=\"transform\"/></rect></svg>"},
        Refusal{"ElementStartingWithSet", head + "><setting/></svg>"},
        Refusal{"ScriptInComment", head + "><!-- <SCRIPT> --><rect/></svg>"},
        Refusal{"DarkModeQueryInAttribute",
                head + " data-x=\"prefers-color-scheme\"><rect/></svg>"},
        Refusal{"Latin1", head + "><title>caf\xe9</title><rect width=\"1\" height=\"1\"/></svg>"},
        Refusal{"Malformed", head + "><g><rect></g></svg>"},
        Refusal{"NotSvgRoot", "<html xmlns=\"http://www.w3.org/2000/svg\"><rect/></html>"},
        Refusal{"NoNamespace", "<svg><rect width=\"10\" height=\"10\"/></svg>"},
        Refusal{"ExternalEntity", "<!DOCTYPE svg [<!ENTITY e SYSTEM \"/etc/hostname\">]>" + head +
                                      "><text>&e;</text></svg>"},
        Refusal{"UndeclaredPrefix", head + "><rect foo:bar=\"1\"/></svg>"},
        Refusal{"LinkedStyleSheet", "<?xml-stylesheet href=\"a.css\"?>" + head + "><rect/></svg>"}),
    [](const auto& info) { return std::string(info.param.name); });

// At 96 pixels per inch, 2in becomes 192. The path needs no closing command because filling closes
// it implicitly.
TEST(SvgPipeline, RootWithoutViewBoxStartsWithSimplifiedSize) {
    auto out = run(
        head + R"( width="2in" height="30px"><!-- c --><rect width="10.50" height="5"/></svg>)");
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        R"(<svg width="192" height="30" xmlns="http://www.w3.org/2000/svg"><path d="M0 0H10.5v5H0"/></svg>)");
}

// A percentage has no fixed pixel size, so it is kept as written and no height is made up for the
// missing one.
TEST(SvgPipeline, PercentWidthWithoutHeightKeepsSourceSizing) {
    auto out =
        run(head + R"( viewBox="0 0 10 10" width="100%"><rect width="4" height="4"/></svg>)");
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        R"(<svg viewBox="0 0 10 10" width="100%" xmlns="http://www.w3.org/2000/svg"><path d="M0 0H4v4H0"/></svg>)");
}

// The 16x16 viewBox fits the 32x16 viewport at scale min(32/16, 16/16) = 1, leaving 16 units of
// spare width. xMax moves the content to the right edge, hence translate(16), and the new viewBox
// matches the viewport.
TEST(SvgPipeline, ScaledViewBoxIsFoldedAndSizingKept) {
    auto out = run(
        head +
        R"( width="32" height="16" viewBox="0 0 16 16" preserveAspectRatio="xMaxYMid meet"><rect width="4" height="4"/></svg>)");
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        R"~(<svg viewBox="0 0 32 16" width="32" height="16" preserveAspectRatio="xMaxYMid meet" xmlns="http://www.w3.org/2000/svg"><path d="M0 0H4v4H0" transform="translate(16)"/></svg>)~");
}

// Parsing decodes the entities to plain characters, so they must be escaped again on output; a raw
// quote would end the attribute early.
TEST(SvgPipeline, KeptRootValuesAreEscaped) {
    auto out = run(
        head +
        R"( viewBox="0 0 8 8" width="a&amp;b&lt;c&quot;d" preserveAspectRatio="xMidYMid"><rect width="1" height="1"/></svg>)");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with(
        R"(<svg viewBox="0 0 8 8" width="a&amp;b&lt;c&quot;d" preserveAspectRatio="xMidYMid" xmlns=)"))
        << *out;
}

TEST(SvgPipeline, ImageReferenceIsKeptNotRead) {
    auto out = run(
        head +
        R"( width="10" height="10"><image href="/nonexistent/secret.png" width="10" height="10"/></svg>)");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find(R"(href="/nonexistent/secret.png")"), std::string::npos) << *out;
}

TEST(SvgPipeline, HostileInputGivesNoCandidate) {
    // Ten levels of ten references each: 10^10 copies once expanded.
    std::string laughs = "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">";
    const std::string names = "abcdefghijk";
    // Each entity refers ten times to the one before it, so `k` stands for 10^10 copies of twenty
    // characters, about 200 GB if expanded.
    for (std::size_t level = 1; level < names.size(); ++level) {
        laughs += "<!ENTITY ";
        laughs += names[level];
        laughs += " \"";
        for (int i = 0; i < 10; ++i) {
            laughs += '&';
            laughs += names[level - 1];
            laughs += ';';
        }
        laughs += "\">";
    }
    laughs += "]>" + head + "><text>&k;</text></svg>";
    EXPECT_EQ(run(laughs), std::nullopt);

    std::string deep = head + ">";
    // With 100000 nested groups, code that recurses once per level could exhaust the stack, so the
    // document must be declined before that happens.
    for (int i = 0; i < 100000; ++i) deep += "<g>";
    for (int i = 0; i < 100000; ++i) deep += "</g>";
    deep += "</svg>";
    EXPECT_EQ(run(deep), std::nullopt);

    std::string huge = head + "><path d=\"M0 0";
    // Reserves 50 MiB up front so that appending five bytes at a time doesn't keep reallocating
    // the string.
    huge.reserve(50u << 20);
    while (huge.size() < (50u << 20)) huge += " L1 1";
    huge += "\"/></svg>";
    EXPECT_EQ(run(huge), std::nullopt);
}

} // namespace
} // namespace crunchwell

namespace crunchwell {
namespace {

// A document whose viewBox mapping cannot be folded keeps its sizing as
// written and the rest is simplified, at every effort.
TEST(SvgPipeline, UnfoldableRootIsKeptAsWritten) {
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20" viewBox="0 0 10 5"><style>rect{fill:red}</style><rect width="5.0" height="5"/></svg>)";
    // Calls compress_svg directly because `run` takes no effort. The rect must stay a rect here,
    // since turning it into a path would stop the `rect{fill:red}` rule from matching.
    for (Effort effort : {Effort::Normal, Effort::Max}) {
        auto out = compress_svg(view(doc), effort);
        ASSERT_TRUE(out.has_value());
        // Has to be fatal: `front()` on an empty list would be undefined behaviour.
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ(
            std::string(out->front().bytes.begin(), out->front().bytes.end()),
            R"(<svg viewBox="0 0 10 5" width="40" height="20" xmlns="http://www.w3.org/2000/svg"><style>rect{fill:red}</style><rect width="5" height="5"/></svg>)");
    }
}

} // namespace
} // namespace crunchwell
