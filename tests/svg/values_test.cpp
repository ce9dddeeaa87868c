#include <gtest/gtest.h>

#include <cmath>

#include "support/path_points.h"
#include "svg/values.h"

namespace crunchwell::svg {
namespace {

struct Case {
    std::string in;
    std::optional<std::string> out;
};

TEST(SvgValues, Numbers) {
    const std::pair<double, const char*> cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {0.5, ".5"},
        {-0.5, "-.5"},
        {10, "10"},
        {1.25, "1.25"},
        {0.1, ".1"},
        {1e-9, "0"},
        {-4e-9, "0"},
        {0.123456789, ".12345679"},
        {123456.5, "123456.5"},
        {1e6, "1000000"},
        {2.000000004, "2"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(format_number(value), text) << value;
}

TEST(SvgValues, NumberParsing) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"1", 1}, {"-.5", -0.5}, {"+2.", 2}, {"1e3", 1000}, {"1E-2", 0.01}, {".5e1", 5},
        {"", {}}, {".", {}},     {"-", {}},  {"1e999", {}}, {" 3 ", 3},     {"3px", {}},
    };
    for (auto [text, value] : cases) EXPECT_EQ(parse_plain_number(text), value) << text;
}

TEST(SvgValues, LengthsAndLists) {
    const Case lengths[] = {{"12.50px", "12.5"}, {"050%", "50%"}, {"1.0em", "1em"}, {" 3 ", "3"},
                            {"3 px", {}},        {"auto", {}},    {"2furlongs", {}}};
    for (const auto& c : lengths) EXPECT_EQ(rewrite_length(c.in), c.out) << c.in;
    const Case lists[] = {{"10,20 30 , 40", "10 20 30 40"},
                          {"1 -2 0.5 0.25", "1 -2 .5 .25"},
                          {"0.5.5", ".5 .5"},
                          {"5,5em 2", "5 5em 2"},
                          {"1,", {}},
                          {"1,,2", {}},
                          {"a b", {}}};
    for (const auto& c : lists) EXPECT_EQ(rewrite_number_list(c.in), c.out) << c.in;
}

TEST(SvgValues, PathData) {
    const Case cases[] = {
        {"M 10 10 L 20 10 L 20 20 Z", "m10 10h10v10z"},
        {"M0,0 L 0.5,0.5 L 1,1", "M0 0 .5.5 1 1"},
        {"m 1 1 2 2 3 3", "m1 1 2 2 3 3"},
        {"M 100 100 C 100 200 200 200 200 100 S 300 0 300 100",
         "m100 100c0 100 100 100 100 0S300 0 300 100"},
        {"M2 2a1 1 0 1 0 2 0", "m2 2a1 1 0 102 0"},
        {"M2 2a1 1 0 1,1 0.5 0.5", "m2 2a1 1 0 11.5.5"},
        {"M1e2 0", "M100 0"},
        {"M 0 0 z m 5 5 l 1 1", "M0 0zm5 5 1 1"},
        // Control points that mirror the previous curve's are implied.
        {"M10 10 C11 11 12 11 13 10 C14 9 15 9 16 10", "m10 10c1 1 2 1 3 0s2-1 3 0"},
        {"M10 10 Q11 11 12 10 Q13 9 14 10 Q15 11 16 10", "m10 10q1 1 2 0t2 0 2 0"},
        {"M10 10 C11 11 12 11 13 10 C14 11 15 9 16 10", "m10 10c1 1 2 1 3 0 1 1 2-1 3 0"},
        {"M1 1 C1 1 2 2 3 3", "m1 1s1 1 2 2"},
        {"L 1 1", {}},
        {"M 1", {}},
        {"M 1 1 X 2", {}},
        {"M 1 1 a 1 1 0 2 0 1 1", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_path_data(c.in), c.out) << c.in;
}

// Points on the zero line, and segments after an arc, are reached the way the
// source reached them; some rasterisers draw a point a rounding step outside
// the canvas edge differently from one on it.
TEST(SvgValues, PathDataKeepsHowEdgesAreReached) {
    const Case cases[] = {
        {"m5 5 l-5 1", "m5 5-5 1"},
        {"M5 5 L0 6", "M5 5 0 6"},
        {"M2 2 a1 1 0 0 1 1 1 L4 4", "m2 2a1 1 0 011 1L4 4"},
        {"M2 2 a1 1 0 0 1 1 1 l1 1", "m2 2a1 1 0 011 1l1 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_path_data(c.in), c.out) << c.in;
    // A close after an arc stays even where a fill would imply it.
    EXPECT_EQ(rewrite_path_data("M2 2 a1 1 0 0 1 1 1 z", true), "m2 2a1 1 0 011 1z");
    EXPECT_EQ(rewrite_path_data("M2 2 l1 1 z", true), "m2 2 1 1");
}

TEST(SvgValues, PathDataForFillOnly) {
    const Case cases[] = {
        // A line back to the start before a close is the close itself.
        {"M0 0 L10 0 L10 10 L0 0 Z", "M0 0H10v10"},
        // A close at the end is implied by the fill; one before a move or a
        // segment starts the next one from the exact start point.
        {"M0 0h4v4z M10 10h2v2z", "M0 0h4v4zm10 10h2v2"},
        {"M0 0h4v4z l1 1", "M0 0h4v4zl1 1"},
        {"M0 0 L10 0 L10 10 L0 0", "M0 0H10v10L0 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_path_data(c.in, true), c.out) << c.in;
}

using test::path_points;

// Relative values are measured from the point the reader will have reached,
// so long chains of rounded values do not drift.
TEST(SvgValues, PathDataKeepsEveryPoint) {
    const char* paths[] = {
        "M 0.123456789 0.987654321 l 0.333333333 0.333333333 l 0.333333333 0.333333333 l "
        "0.333333333 0.333333333 l 0.333333333 0.333333333 h 1.111111111 v -2.222222222 z m 3 3 "
        "c 1 2 3 4 5 6 s 7 8 9 10 q 1 1 2 2 t 3 3 a 5 6 30 0 1 7 8",
        "M600.5,300.25C700.125,350.0625,800,400,900,300.333L100.1,100.9H50V2000.00001Z",
    };
    for (const char* p : paths) {
        auto out = rewrite_path_data(p);
        ASSERT_TRUE(out) << p;
        auto a = parse_path_data(p), b = parse_path_data(*out);
        ASSERT_TRUE(a && b) << *out;
        auto pa = path_points(*a), pb = path_points(*b);
        ASSERT_EQ(pa.size(), pb.size()) << *out;
        for (std::size_t i = 0; i < pa.size(); ++i) {
            EXPECT_NEAR(pa[i].first, pb[i].first, 2e-8) << *out << " point " << i;
            EXPECT_NEAR(pa[i].second, pb[i].second, 2e-8) << *out << " point " << i;
        }
    }
}

TEST(SvgValues, Transforms) {
    const Case cases[] = {
        {"translate(10, 0)", "translate(10)"},
        {"translate(0.5 -0.5)", "translate(.5-.5)"},
        {"scale(2, 2)", "scale(2)"},
        {"matrix(1,0,0,1,0,0)", ""},
        {"translate(10 20) translate(-10 -20)", ""},
        {"matrix(1 0 0 1 5 6)", "translate(5 6)"},
        {"matrix(2 0 0 3 0 0)", "scale(2 3)"},
        {"rotate(45 12 12)", "rotate(45 12 12)"},
        {"rotate(90)", "rotate(90)"},
        {"translate(1 2) scale(3)", "matrix(3 0 0 3 1 2)"},
        {"skewX(30)", "skewX(30)"},
        {"rotate(1 2)", {}},
        {"translate(1", {}},
        {"frobnicate(1)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_transform(c.in), c.out) << c.in;
}

TEST(SvgValues, Colors) {
    const Case cases[] = {
        {"#FFFFFF", "#fff"},    {"#ff0000", "red"},   {"rgb(0, 0, 255)", "#00f"},
        {"#123456", "#123456"}, {"White", "#fff"},    {"#d2b48c", "tan"},
        {"#abc", "#abc"},       {"none", {}},         {"currentColor", {}},
        {"url(#a)", {}},        {"rgb(10%,0,0)", {}}, {"rgb(300,0,0)", {}},
        {"#12345", {}},         {"transparent", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_color(c.in), c.out) << c.in;
}

} // namespace
} // namespace crunchwell::svg
