#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "svg/svgmin.h"

namespace crunchwell::svg {
namespace {

ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

class Svgmin : public ::testing::TestWithParam<Case> {};

TEST_P(Svgmin, Simplifies) {
    auto out = svgmin(view(GetParam().in));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    SvgminDocuments, Svgmin,
    ::testing::Values(
        Case{"DropsWhatNeverRenders", R"~(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY c "#FF0000">]><?editor x?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" xmlns:xlink="http://www.w3.org/1999/xlink" inkscape:version="1"><!-- note --><metadata><x/></metadata><inkscape:grid/><rect width="5" height="5" fill="&c;" inkscape:label="r"/></svg>)~", R"~(<svg width="10" height="10" xmlns="http://www.w3.org/2000/svg"><rect width="5" height="5" fill="red"/></svg>)~"}, Case{"DropsUnreferencedIdsAndDefinitions", R"~(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" xmlns:xlink="http://www.w3.org/1999/xlink"><defs><linearGradient id="used"><stop offset="0" stop-color="#fff"/></linearGradient><linearGradient id="unused"><stop offset="0"/></linearGradient><path id="shape" d="M0 0h1"/></defs><clipPath id="c"><rect width="3" height="3"/></clipPath><path id="p1" d="M0 0h2" fill="url(#used)" clip-path="url(#c)"/><use xlink:href="#p2"/><path id="p2" d="M0 0h3"/><g aria-labelledby="t"><title id="t">x</title></g><g></g><defs/></svg>)~", R"~(<svg width="10" height="10" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><defs><linearGradient id="used"><stop offset="0" stop-color="#fff"/></linearGradient><path id="shape" d="M0 0h1"/></defs><clipPath id="c"><rect width="3" height="3"/></clipPath><path d="M0 0h2" fill="url(#used)" clip-path="url(#c)"/><use xlink:href="#p2"/><path id="p2" d="M0 0h3"/><g aria-labelledby="t"><title id="t">x</title></g></svg>)~"}, Case{"MergesGroupsOnlyWhenNothingChanges", R"~(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><g transform="translate(1 2)" fill="red"><path d="M0 0h1" transform="scale(2)"/></g><g opacity=".5"><rect width="1" height="1" transform="rotate(45)"/></g><g fill="red"><rect id="keep" width="1" height="1"/></g><g stroke="red"><rect width="1" height="1" stroke="inherit"/></g><g><g><circle r="1"/></g></g></svg>)~", R"~(<svg width="10" height="10" xmlns="http://www.w3.org/2000/svg"><path d="M0 0h1" fill="red" transform="matrix(2 0 0 2 1 2)"/><g opacity=".5"><rect width="1" height="1" transform="rotate(45)"/></g><rect width="1" height="1" fill="red"/><g stroke="red"><rect width="1" height="1" stroke="inherit"/></g><circle r="1"/></svg>)~"},
        Case{
            "DropsDefaultsWhereInheritanceAllows",
            R"~(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><path d="M0 0h1" fill="#000" stroke="none" stroke-width="1" opacity="1"/><g fill="red"><path d="M0 0h1" fill="#000"/><path d="M0 0h1"/></g><symbol id="s"><path d="M0 0h1" fill="#000"/></symbol><rect x="0" y="0" width="1" height="1" style="fill:#0000FF;stroke-width:2px;mix-blend-mode:multiply"/><rect width="1" height="1" style="fill:url('#a')"/></svg>)~",
            R"~(<svg width="10" height="10" xmlns="http://www.w3.org/2000/svg"><path d="M0 0h1"/><g fill="red"><path d="M0 0h1" fill="#000"/><path d="M0 0h1"/></g><symbol id="s"><path d="M0 0h1" fill="#000"/></symbol><rect width="1" height="1" style="mix-blend-mode:multiply" fill="#00f"/><rect width="1" height="1" style="fill:url('#a')"/></svg>)~"},
        Case{
            "KeepsTextForeignAndUnknownContent",
            R"~(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" xml:space="preserve"><text x="1" y="5">  a  <tspan>b</tspan>
 c </text><foreignObject width="5" height="5"><div xmlns="http://www.w3.org/1999/xhtml">  <b>hi</b>  </div></foreignObject><blink foo="  1.000 "><rect width="1.0" height="1"/></blink></svg>)~",
            R"~(<svg width="10" height="10" xmlns="http://www.w3.org/2000/svg" xml:space="preserve"><text x="1" y="5">  a  <tspan>b</tspan>
 c </text><foreignObject width="5" height="5"><div xmlns="http://www.w3.org/1999/xhtml">  <b>hi</b>  </div></foreignObject><blink foo="  1.000 "><rect width="1.0" height="1"/></blink></svg>)~"},
        Case{
            "StyleSheetKeepsStructure",
            R"~(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><style type="text/css">
  /* c */ .a , .b > rect { fill : #FF0000 ; }
  #k{stroke:blue}
</style><g><rect id="k" class="a" width="1.0" height="1" style="fill: blue"/></g><g/></svg>)~",
            R"~(<svg width="10" height="10" xmlns="http://www.w3.org/2000/svg"><style>.a,.b>rect{fill:#FF0000}#k{stroke:blue}</style><g><rect id="k" class="a" width="1" height="1" style="fill:blue"/></g><g/></svg>)~"},
        Case{
            "FoldsViewBoxIntoTheOnlyChild",
            R"~(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 10 10" fill="red"><path d="M0 0h5"/></svg>)~",
            R"~(<svg width="20" height="20" xmlns="http://www.w3.org/2000/svg"><path d="M0 0h5" fill="red" transform="scale(2)"/></svg>)~"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sheet of plain class rules becomes attributes: a rule outranks the
// element's attribute, the later of two rules wins, the style attribute
// outranks both.
TEST(SvgminStructure, ClassSheetIsResolved) {
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><style type="text/css">.st0{fill:#FF0000}.st1{fill:blue;stroke:#000}</style><path class="st0" d="M1 1h1"/><path class="st1 st0" fill="green" d="M1 1h2"/><path class="st0" style="fill:yellow" d="M1 1h3"/></svg>)";
    auto out = svgmin(view(doc));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(
        *out,
        R"(<svg width="9" height="9" xmlns="http://www.w3.org/2000/svg"><path d="m1 1h1" fill="red"/><path fill="#00f" d="m1 1h2" stroke="#000"/><path d="m1 1h3" fill="#ff0"/></svg>)");
}

// Outline properties go only from shapes that nothing outlines.
TEST(SvgminStructure, OutlinePropertiesOfUnstrokedShapes) {
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><g stroke="red"><rect width="3" height="3" stroke-width="3"/><rect width="3" height="3" stroke-width="2"/></g><rect width="3" height="3" stroke-width="3" stroke-linejoin="round"/><rect id="r" width="3" height="3" stroke-width="3"/><use href="#r" stroke="blue"/></svg>)";
    auto out = svgmin(view(doc));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(
        *out,
        R"(<svg width="9" height="9" xmlns="http://www.w3.org/2000/svg"><g stroke="red"><rect width="3" height="3" stroke-width="3"/><rect width="3" height="3" stroke-width="2"/></g><rect width="3" height="3"/><rect id="r" width="3" height="3" stroke-width="3"/><use href="#r" stroke="#00f"/></svg>)");
}

// The first child of a switch whose conditions hold is drawn, even when it
// is empty, so nothing there is dropped or unwrapped.
TEST(SvgminStructure, SwitchChildrenStay) {
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><switch><g systemLanguage="fr"/><g><rect width="4" height="4"/></g></switch></svg>)";
    auto out = svgmin(view(doc));
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(
        out->find(
            R"(<switch><g systemLanguage="fr"/><g><rect width="4" height="4"/></g></switch>)"),
        std::string::npos)
        << *out;
}

// A scaled viewBox would change what percentages refer to.
TEST(SvgminRefusals, ViewportRelativeLengthsUnderAScaledViewBox) {
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 10 10"><rect width="50%" height="5"/></svg>)";
    EXPECT_FALSE(svgmin(view(doc)).has_value());
    // Unscaled, the same document is fine.
    const std::string same =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" viewBox="0 0 10 10"><rect width="50%" height="5"/></svg>)";
    EXPECT_TRUE(svgmin(view(same)).has_value());
}

TEST(SvgminRefusals, RootsItCannotSize) {
    const char* docs[] = {
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 10"/>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10"/>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="2em" height="2em"/>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="10"/>)",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9" viewBox="0 0 3 3" preserveAspectRatio="xMidYMid bogus"/>)",
    };
    for (const char* d : docs) EXPECT_FALSE(svgmin(view(d)).has_value()) << d;
}

TEST(SvgminSize, RootSizeFromUnitsAndViewBox) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(width="1in" height="2.54cm")", R"(<svg width="96" height="96" )"},
        {R"(width="72pt" height="10mm")", R"(<svg width="96" height="37.79527559" )"},
        {R"(viewBox="0 0 30 15")", R"(<svg width="30" height="15" )"},
        {R"(width="60" viewBox="0 0 30 15")", R"(<svg width="60" height="30" )"},
        {R"(width="100%" height="50%" viewBox="0 0 30 15")", R"(<svg width="30" height="15" )"},
        {R"(width="1em" viewBox="0 0 24 24")", R"(<svg width="24" height="24" )"},
    };
    for (auto [attributes, start] : cases) {
        const std::string doc = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )") +
                                attributes + "><path d=\"M0 0h1\"/></svg>";
        auto out = svgmin(view(doc));
        ASSERT_TRUE(out.has_value()) << attributes;
        EXPECT_TRUE(out->starts_with(start)) << *out;
        EXPECT_EQ(out->find("viewBox"), std::string::npos) << *out;
    }
}

// Without a viewBox, a size that is missing or relative is the viewer's: a
// 200x100 drawing given a fixed 100x100 would be cropped. The sizing stays as
// written.
TEST(SvgminSize, RootSizedByTheViewerKeepsItsSizing) {
    const std::pair<const char*, const char*> cases[] = {
        {"", R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="200" height="100"/></svg>)"},
        {R"(width="100%" height="100%")",
         R"(<svg width="100%" height="100%" xmlns="http://www.w3.org/2000/svg"><rect width="200" height="100"/></svg>)"},
        {R"(height="50%" width="200px" x="3")",
         R"(<svg width="200px" height="50%" xmlns="http://www.w3.org/2000/svg"><rect width="200" height="100"/></svg>)"},
        {R"(width="200")",
         R"(<svg width="200" xmlns="http://www.w3.org/2000/svg"><rect width="200" height="100"/></svg>)"},
    };
    for (auto [attributes, expected] : cases) {
        const std::string doc = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )") +
                                attributes + R"(><rect width="200.0" height="100"/></svg>)";
        auto out = svgmin(view(doc));
        ASSERT_TRUE(out.has_value()) << attributes;
        EXPECT_EQ(*out, expected);
    }
}

} // namespace
} // namespace crunchwell::svg

namespace crunchwell::svg {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Simplifying the output again changes nothing: definitions that only
// removed ones referred to go in the same run, and a line whose end is
// written with the start's coordinate is written as horizontal or vertical
// the first time.
TEST(SvgminFixedPoint, OutputSimplifiesToItself) {
    int checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(CRUNCHWELL_FIXTURES) / "svg")) {
        if (entry.path().extension() != ".svg") continue;
        for (const Options options : {Options{}, Options{.deep = true}}) {
            auto once = svgmin(view(read_file(entry.path())), options);
            if (!once) continue;
            auto twice = svgmin(view(*once), options);
            ASSERT_TRUE(twice.has_value()) << entry.path() << ": " << twice.error();
            EXPECT_EQ(*twice, *once) << entry.path() << (options.deep ? " (deep)" : "");
            ++checked;
        }
    }
    EXPECT_GT(checked, 5);
    auto chain = svgmin(
        view(read_file(std::filesystem::path(CRUNCHWELL_FIXTURES) / "svg" / "gradient-chain.svg")));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->find("id=\"base\""), std::string::npos) << *chain;
    EXPECT_NE(chain->find("V25"), std::string::npos) << *chain;
}

} // namespace
} // namespace crunchwell::svg
