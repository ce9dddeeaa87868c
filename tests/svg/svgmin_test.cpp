/*
 * Checks svgmin by comparing what it returns for small inline documents and for the fixture files
 * with the text that is expected. Most tests wrap a string with view, call svgmin, assert that the
 * result holds a value and only then read the output, while the refusal tests want no value at
 * all. The default options come first, followed by a check that simplifying an output again leaves
 * it alone. The last group sets deep in Options and places fragments from a table inside a common
 * svg start tag. Table rows carry a reason or their own text, which is printed on failure to tell
 * which row broke.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "svg/svgmin.h"

namespace crunchwell::svg {
namespace {

// Gives svgmin the bytes of a string without copying them. The string must live until the call
// returns; a temporary passed within the same full expression does.
ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Case {
    // Becomes part of the test's name through the lambda at the end of the table, so it has to be
    // unique and made of letters, digits or underscores.
    const char* name;
    std::string in;
    // The whole output, byte for byte. This also pins the order of attributes: the root's width
    // and height come before its xmlns wherever the input had them.
    std::string out;
};

class Svgmin : public ::testing::TestWithParam<Case> {};

TEST_P(Svgmin, Simplifies) {
    auto out = svgmin(view(GetParam().in));
    // Stops here on a refusal and prints its error, since the next line reads the value.
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, GetParam().out);
}

// The raw strings need a delimiter because text such as url(#c)" would end a plain one. Two
// results worth tracing: translate(1 2) around scale(2) becomes matrix(2 0 0 2 1 2), with the
// translation not doubled because the group's transform applies last; and a 10 by 10 viewBox shown
// at 20 by 20 becomes scale(2) on the only child, which also takes over the root's fill. A black
// fill goes at the top level, where it is the default, but stays below a red group and inside a
// symbol, which a use can place under another fill.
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
    // The second path lists st1 before st0, yet st1 wins its fill: the order of rules in the sheet
    // counts, not the order of names in the class attribute. Its green loses to both rules. The
    // third path's yellow beats st0 because it sits in the style attribute.
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><style type="text/css">.st0{fill:#FF0000}.st1{fill:blue;stroke:#000}</style><path class="st0" d="M1 1h1"/><path class="st1 st0" fill="green" d="M1 1h2"/><path class="st0" style="fill:yellow" d="M1 1h3"/></svg>)";
    auto out = svgmin(view(doc));
    ASSERT_TRUE(out.has_value());
    // Colours come out in their shorter spelling, such as red for #FF0000 and #ff0 for yellow.
    // With every rule resolved, the sheet and the class attributes are gone. A fill that was
    // already an attribute keeps its place, while added ones follow d.
    EXPECT_EQ(
        *out,
        R"(<svg width="9" height="9" xmlns="http://www.w3.org/2000/svg"><path d="m1 1h1" fill="red"/><path fill="#00f" d="m1 1h2" stroke="#000"/><path d="m1 1h3" fill="#ff0"/></svg>)");
}

// Outline properties go only from shapes that nothing outlines.
TEST(SvgminStructure, OutlinePropertiesOfUnstrokedShapes) {
    // The first two rects inherit a stroke from their group, so their widths matter. The third has
    // no stroke from anywhere and loses both outline properties. The last has none where it
    // stands, but the use hands it blue, and its width of 3 then shows.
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
    // In a French viewer the empty group is chosen and nothing is drawn. Dropping it as an empty
    // group, as happens elsewhere, would let the second group be chosen and the rect appear.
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

// A child's size or weight relative to the group's needs the group's value:
// handing the group's attributes down would drop it.
TEST(SvgminStructure, GroupKeepsWhatItsChildIsRelativeTo) {
    // With a base size of 16, the group's 2em gives 32 and a child's 2em then gives 64. Merged
    // into one element the child's value would replace the group's and give 32. In the same way
    // 150% would fall from 48 to 24, and bolder, which makes 400 out of the group's 300, would
    // make 700 out of the normal 400.
    for (const char* child :
         {R"(font-size="2em")", R"(font-size="150%")", R"(font-weight="bolder")"}) {
        const std::string doc =
            std::string(
                R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><g font-size="2em" font-weight="300"><text )") +
            child + ">a</text></g></svg>";
        auto out = svgmin(view(doc));
        ASSERT_TRUE(out.has_value());
        // Looks for the group's start tag with both attributes still on it, which fails if the
        // group was unwrapped or if either value moved down.
        EXPECT_NE(out->find(R"(<g font-size="2em" font-weight="300">)"), std::string::npos) << *out;
    }
}

// A scaled viewBox would change what percentages refer to.
// Content kept as it is (an element this does not know) loses the editor
// attributes and elements in it with their declaration, so the output stays
// well-formed.
TEST(SvgminStructure, EditorDataGoesFromUnknownContentToo) {
    // The prefix is used three times: in the declaration on the root, on an attribute of the
    // unknown element and as the name of an element inside it. All three have to go together,
    // since a use left behind without its declaration is not well-formed with namespaces.
    const std::string doc =
        R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" width="9" height="9"><flowRoot inkscape:label="a"><inkscape:x/><flowPara>t</flowPara></flowRoot></svg>)~";
    auto out = svgmin(view(doc));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->find("inkscape"), std::string::npos) << *out;
    EXPECT_NE(out->find("<flowRoot><flowPara>t</flowPara></flowRoot>"), std::string::npos) << *out;
    // Feeds the output back in, so text that svgmin itself cannot read fails here even when both
    // searches above pass.
    EXPECT_TRUE(svgmin(view(*out)).has_value()) << *out;
}

TEST(SvgminRefusals, ViewportRelativeLengthsUnderAScaledViewBox) {
    // The viewBox is drawn at twice its size. Half of its width is 5 units, shown as 10 pixels.
    // With the viewBox folded into scale(2), 50% would refer to the root's 20 instead and give 10
    // units, shown as 20 pixels. The document is refused rather than changed.
    const std::string doc =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 10 10"><rect width="50%" height="5"/></svg>)";
    EXPECT_FALSE(svgmin(view(doc)).has_value());
    // Unscaled, the same document is fine.
    const std::string same =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" viewBox="0 0 10 10"><rect width="50%" height="5"/></svg>)";
    EXPECT_TRUE(svgmin(view(same)).has_value());
}

TEST(SvgminRefusals, RootsItCannotSize) {
    // In order: a viewBox of zero width, a viewBox with three numbers, a font-relative size with
    // no viewBox to fall back on, a zero width, and an alignment keyword that does not exist. The
    // em case is refused only for want of a viewBox; the size tests below accept one that has it.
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
    // Units are converted at 96 pixels to the inch: 2.54cm is one inch, 72pt is 96, and 10mm is 10
    // * 96 / 25.4 = 37.79527559 when cut to eight decimals. A missing side follows the viewBox's
    // proportions, so a width of 60 with a 30 by 15 box gives 60 * 15 / 30 = 30. Percentages and
    // em cannot be turned into pixels here, and the viewBox's own size is used in their place.
    const std::pair<const char*, const char*> cases[] = {
        {R"(width="1in" height="2.54cm")", R"(<svg width="96" height="96" )"},
        {R"(width="72pt" height="10mm")", R"(<svg width="96" height="37.79527559" )"},
        {R"(viewBox="0 0 30 15")", R"(<svg width="30" height="15" )"},
        {R"(width="60" viewBox="0 0 30 15")", R"(<svg width="60" height="30" )"},
        {R"(width="100%" height="50%" viewBox="0 0 30 15")", R"(<svg width="30" height="15" )"},
        {R"(width="1em" viewBox="0 0 24 24")", R"(<svg width="24" height="24" )"},
    };
    for (auto [attributes, start] : cases) {
        // The single path gives a scaled viewBox a child to be folded into. In the row with width
        // 60 the drawing is scaled by 2, so the box cannot simply be deleted.
        const std::string doc = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )") +
                                attributes + "><path d=\"M0 0h1\"/></svg>";
        auto out = svgmin(view(doc));
        ASSERT_TRUE(out.has_value()) << attributes;
        EXPECT_TRUE(out->starts_with(start)) << *out;
        // Once the root has a size in pixels, the viewBox is redundant or has been folded away, so
        // none may be left in any row.
        EXPECT_EQ(out->find("viewBox"), std::string::npos) << *out;
    }
}

// Without a viewBox, a size that is missing or relative is the viewer's: a
// 200x100 drawing given a fixed 100x100 would be cropped. The sizing stays as
// written.
TEST(SvgminSize, RootSizedByTheViewerKeepsItsSizing) {
    // Units and percentages are kept as text, and a side that was not given is not invented: a
    // width of 200 alone stays alone. What still changes is the order, with width put before
    // height, and the x in the third row, which has no effect on an outermost svg and is dropped.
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
        // The rect is written with 200.0 and expected as 200, which shows that the content is
        // still simplified although the root's sizing is left alone.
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

// Reads in binary so that line ends arrive unchanged. A file that cannot be opened gives an empty
// string instead of an error.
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
    // Descends into subfolders, so the files in svg/library are covered too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(CRUNCHWELL_FIXTURES) / "svg")) {
        if (entry.path().extension() != ".svg") continue;
        // Each mode has to be stable by itself: the second run uses the same options as the first.
        for (const Options options : {Options{}, Options{.deep = true}}) {
            auto once = svgmin(view(read_file(entry.path())), options);
            // A refused fixture has no output to run again. It is passed over and not counted.
            if (!once) continue;
            auto twice = svgmin(view(*once), options);
            // Output must always be acceptable as input, even where the text comparison below
            // would have differed anyway.
            ASSERT_TRUE(twice.has_value()) << entry.path() << ": " << twice.error();
            EXPECT_EQ(*twice, *once) << entry.path() << (options.deep ? " (deep)" : "");
            ++checked;
        }
    }
    // A fixture adds at most two, one for each mode, so more than 5 means that at least three
    // files were accepted. This catches a run in which nearly everything is refused.
    EXPECT_GT(checked, 5);
    // The loop above would also pass if a rewrite were missed both times, because the output would
    // still be stable. These checks make sure that the rewrites did happen, in a single run with
    // the default options.
    auto chain = svgmin(
        view(read_file(std::filesystem::path(CRUNCHWELL_FIXTURES) / "svg" / "gradient-chain.svg")));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->find("id=\"base\""), std::string::npos) << *chain;
    EXPECT_NE(chain->find("V25"), std::string::npos) << *chain;
}

} // namespace
} // namespace crunchwell::svg

namespace crunchwell::svg {
namespace {

// Counts the places where what occurs. The search resumes one character further on, so overlapping
// matches would count separately, though "<path" cannot overlap itself. It is case-sensitive and
// starts at the bracket, so clipPath is not counted.
std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What the deeper rules rewrite and what they leave, and why. Each document
// is written with an svg start tag around it; paths are counted after.
struct DeepCase {
    // Printed when the row fails, as the reason for the expected number.
    const char* why;
    const char* body;
    // Includes paths inside definitions, such as the one a marker draws.
    std::size_t paths; // <path elements written
    // Text the output must contain, or null for no such check.
    const char* present = nullptr;
    const char* absent = nullptr;
};

// Two neighbouring paths may become one only if the joined data paints the same pixels. Anything
// that is applied to a path as a whole rules it out: a gradient, a clip, dashes, markers, an id
// that is referred to, or a fill and an outline together.
TEST(SvgminDeep, PathsMergeOnlyWhereTheyDrawTheSame) {
    // The overlapping squares run in opposite directions, so in one path their windings would
    // cancel from 2 to 4 and leave a hole. A gradient by default spans the box of its shape: each
    // square, 2 wide, shows all of it, but in a joined box 7 wide the first would show only the
    // first 2/7. A second path that starts with a relative m is expected with M, since a leading m
    // is absolute but one further along counts from the current point.
    const DeepCase cases[] = {
        {"fills whose boxes are apart", R"~(<path d="M0 0h2v2H0z"/><path d="m5 0h2v2H5z"/>)~", 1,
         "M5 0"},
        {"fills that overlap: a winding rule could see both",
         R"~(<path d="M0 0h4v4H0z"/><path d="M2 2v4h4V2z"/>)~", 2},
        {"fills that touch at an edge", R"~(<path d="M0 0h2v2H0z"/><path d="M2 0h2v2H2z"/>)~", 2},
        {"a gradient spans the box of each path",
         R"~(<linearGradient id="g"><stop offset="0"/><stop offset="1" stop-color="#fff"/></linearGradient><path d="M0 0h2v2H0z" fill="url(#g)"/><path d="M5 0h2v2H5z" fill="url(#g)"/>)~",
         2},
        {"a gradient inherited from the group",
         R"~(<linearGradient id="g"><stop offset="0"/><stop offset="1" stop-color="#fff"/></linearGradient><g fill="url(#g)"><path d="M0 0h2v2H0z"/><path d="M5 0h2v2H5z"/></g>)~",
         2},
        {"opaque outlines, crossing: anti-aliased edges add up where drawn apart",
         R"~(<g fill="none" stroke="#000"><path d="M0 0l4 4"/><path d="M0 4l4-4"/></g>)~", 2},
        {"transparent outlines, crossing",
         R"~(<g fill="none" stroke="#000" stroke-opacity=".5"><path d="M0 0l4 4"/><path d="M0 4l4-4"/></g>)~",
         2},
        {"outlines in a colour that may be transparent",
         R"~(<g fill="none" stroke="rgba(0,0,0,.5)"><path d="M0 0l4 4"/><path d="M0 4l4-4"/></g>)~",
         2},
        {"dashes run along each path on its own",
         R"~(<g fill="none" stroke="#000" stroke-dasharray="1 2"><path d="M0 0h4"/><path d="M0 4h4"/></g>)~",
         2},
        {"filled and outlined",
         R"~(<g stroke="#000"><path d="M0 0h2v2H0z"/><path d="m5 0h2v2H5z"/></g>)~", 2},
        {"markers go on every path's ends",
         R"~(<marker id="m"><path d="M0 0h1"/></marker><g fill="none" stroke="#000" marker-end="url(#m)"><path d="M0 0h4"/><path d="M0 4h4"/></g>)~",
         3},
        {"ids",
         R"~(<path id="a" d="M0 0h2v2H0z"/><path id="b" d="m5 0h2v2H5z"/><use href="#a"/><use href="#b"/>)~",
         2},
        {"a group a use can place elsewhere, with other paint",
         R"~(<g id="t"><path d="M0 0h2v2H0z"/><path d="m5 0h2v2H5z"/></g><use href="#t" fill="#f00"/>)~",
         2},
        {"attributes that differ",
         R"~(<path d="M0 0h2v2H0z"/><path d="m5 0h2v2H5z" fill="#f00"/>)~", 2},
        {"a clip on each",
         R"~(<clipPath id="c"><rect width="3" height="3"/></clipPath><path d="M0 0h2v2H0z" clip-path="url(#c)"/><path d="m5 0h2v2H5z" clip-path="url(#c)"/>)~",
         2},
        {"transparent outlines too far apart to meet",
         R"~(<g fill="none" stroke="#000" stroke-opacity=".5"><path d="M0 0h2"/><path d="M0 5h2"/></g>)~",
         1},
        {"transparent outlines whose mitred joins could meet",
         R"~(<g fill="none" stroke="#000" stroke-opacity=".5"><path d="M0 0h2"/><path d="M0 3h2"/></g>)~",
         2},
        {"outlines in the current colour apart, then one that is not",
         R"~(<g fill="none" stroke="currentColor" stroke-linejoin="round"><path d="M0 0h2"/><path d="M0 8h2"/><path d="M0 1h2"/></g>)~",
         2, "M0 0h2M0 8h2"},
        {"lines and a polygon as paths",
         R"~(<g fill="none" stroke="#000"><line x1="1" y1="1" x2="4" y2="1"/><line x1="1" y1="6" x2="4" y2="6"/></g><polygon points="5,5 8,5 8,8"/>)~",
         2, "m1 1h3M1 6h3"},
        {"a relative start, with lines after it",
         R"~(<path d="M0 0h2v2H0z"/><path d="m5 0 2 0 0 2-2 0z"/>)~", 1, "M5 0"},
    };
    for (const auto& c : cases) {
        const std::string doc =
            std::string(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9">)~") +
            c.body + "</svg>";
        auto out = svgmin(view(doc), Options{.deep = true});
        ASSERT_TRUE(out.has_value()) << c.why;
        // The marker row expects 3 because the marker's own path is counted along with the two
        // lines. The row with lines and a polygon starts with no path at all: its two lines become
        // one and the polygon another.
        EXPECT_EQ(count_of(*out, "<path"), c.paths) << c.why << "\n" << *out;
        if (c.present) {
            EXPECT_NE(out->find(c.present), std::string::npos) << c.why << "\n" << *out;
        }
        // The default keeps every path.
        auto plain = svgmin(view(doc));
        ASSERT_TRUE(plain.has_value());
        // Compared with the input and not with c.paths. This also shows that the default leaves
        // lines and polygons as they are, since that row must still have no path.
        EXPECT_EQ(count_of(*plain, "<path"), count_of(doc, "<path")) << c.why;
    }
}

// A gradient that refers to another takes over its stops and also every attribute it does not set
// itself. Sharing is therefore right only if the second sets, to its own values, whatever should
// not come from the first.
TEST(SvgminDeep, GradientsShareStopsOnlyWhenNothingElseIsTaken) {
    // Begins with a space because it is appended directly after the last attribute of the svg
    // start tag.
    const std::string xlink = R"~( xmlns:xlink="http://www.w3.org/1999/xlink")~";
    const char* stops = R"~(<stop offset="0"/><stop offset="1" stop-color="#fff"/>)~";
    // Builds a gradient with the same two stops each time, so rows made with it differ in their
    // attributes alone.
    auto gradient = [&](std::string attributes) {
        return "<linearGradient " + attributes + ">" + stops + "</linearGradient>";
    };
    // In the third row b leaves out x2, so it runs to the default of 100%. A reference to a would
    // bring in x2="0" and turn the diagonal into a vertical, so none may appear. In the fourth row
    // b sets both values itself and loses nothing. Stops in the current colour look alike as text,
    // but one pair is drawn in red because of the group around it. In the last row b can drop its
    // own x2, since a has the same value and the same reference to s.
    const struct {
        const char* why;
        std::string declarations, defs;
        const char* present;
        const char* absent;
    } cases[] = {
        {"the same gradient again", xlink,
         gradient(R"~(id="a" x2="0" y2="1")~") + gradient(R"~(id="b" y2="1" x2="0")~"),
         R"~(<linearGradient id="b" xlink:href="#a"/>)~", nullptr},
        {"without the xlink namespace, the plain reference", "",
         gradient(R"~(id="a" x2="0" y2="1")~") + gradient(R"~(id="b" x2="0" y2="1")~"),
         R"~(<linearGradient id="b" href="#a"/>)~", nullptr},
        {"the second leaves unset what the first sets", "",
         gradient(R"~(id="a" x2="0" y2="1")~") + gradient(R"~(id="b" y2="1")~"), nullptr,
         R"~(href="#a")~"},
        {"other values for everything the first sets", "",
         gradient(R"~(id="a" x2="0" y2="1")~") + gradient(R"~(id="b" x2=".5" y2="2")~"),
         R"~(<linearGradient id="b" x2=".5" y2="2" href="#a"/>)~", nullptr},
        {"stops in the current colour", "",
         R"~(<linearGradient id="a"><stop stop-color="currentColor"/></linearGradient><g color="red"><linearGradient id="b"><stop stop-color="currentColor"/></linearGradient></g>)~",
         nullptr, R"~(href="#a")~"},
        {"several of the same: each names the first, not the one before", "",
         gradient(R"~(id="a")~") + gradient(R"~(id="b")~") + gradient(R"~(id="c")~"),
         R"~(<linearGradient id="b" href="#a"/><linearGradient id="c" href="#a"/>)~", nullptr},
        {"the same chained gradient again", xlink,
         gradient(R"~(id="s")~") +
             R"~(<linearGradient id="a" xlink:href="#s" x2="0"/><linearGradient id="b" xlink:href="#s" x2="0"/>)~",
         R"~(<linearGradient id="b" xlink:href="#a"/>)~", nullptr},
    };
    for (const auto& c : cases) {
        // The rects refer to a, b and c so that those gradients are in use; definitions nobody
        // refers to would be dropped before there was anything to share. In rows without a c the
        // third reference simply finds nothing.
        const std::string doc =
            R"~(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9")~" + c.declarations +
            "><defs>" + c.defs +
            R"~(</defs><rect width="4" height="9" fill="url(#a)"/><rect x="4" width="4" height="9" fill="url(#b)"/><rect x="8" width="1" height="9" fill="url(#c)"/></svg>)~";
        auto out = svgmin(view(doc), Options{.deep = true});
        ASSERT_TRUE(out.has_value()) << c.why;
        if (c.present) {
            EXPECT_NE(out->find(c.present), std::string::npos) << c.why << "\n" << *out;
        }
        if (c.absent) {
            EXPECT_EQ(out->find(c.absent), std::string::npos) << c.why << "\n" << *out;
        }
        // Keeps the rows with only an absent text honest: they would also pass if b had been
        // removed altogether.
        EXPECT_NE(out->find(R"~(id="b")~"), std::string::npos) << c.why;
    }
}

// A value a child inherits anyway goes; one resolved against the child
// itself, or on an element a use can place under other parents, stays.
TEST(SvgminDeep, InheritedRepeatsGo) {
    // A repeated 2em is not a repeat in effect: from a base of 16 the group has 32 and the text
    // 64, and without its own value the text would have 32. A repeated bolder likewise goes one
    // step further, from 700 to 900. Opacity is not inherited, so the two halves multiply to a
    // quarter, and dropping one would give a half. In the last row fill="none" leaves the fill's
    // opacity and rule with nothing to act on, while none itself must stay because the default is
    // black.
    const struct {
        const char* body;
        const char* expected;
    } cases[] = {
        {R"~(<g fill="red"><path d="M0 0h1" fill="red"/><path d="M0 0h2" fill="#00f"/></g>)~",
         R"~(<g fill="red"><path d="M0 0h1"/><path d="M0 0h2" fill="#00f"/></g>)~"},
        {R"~(<g font-size="2em"><text font-size="2em">a</text><text>b</text></g>)~",
         R"~(<g font-size="2em"><text font-size="2em">a</text>)~"},
        {R"~(<g font-weight="bolder"><text font-weight="bolder">a</text><text>b</text></g>)~",
         R"~(<g font-weight="bolder"><text font-weight="bolder">a</text>)~"},
        {R"~(<g fill="red" id="t"><path d="M0 0h1" fill="red"/></g><use href="#t"/>)~",
         R"~(<g fill="red" id="t"><path d="M0 0h1" fill="red"/></g><use href="#t"/>)~"},
        {R"~(<g opacity=".5"><path d="M0 0h1" opacity=".5"/></g>)~",
         R"~(<g opacity=".5"><path d="M0 0h1" opacity=".5"/></g>)~"},
        {R"~(<path d="M0 0h1" stroke="red" fill="none" fill-opacity=".5" fill-rule="evenodd"/>)~",
         R"~(<path d="M0 0h1" stroke="red" fill="none"/>)~"},
    };
    for (const auto& c : cases) {
        const std::string doc =
            std::string(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9">)~") +
            c.body + "</svg>";
        auto out = svgmin(view(doc), Options{.deep = true});
        ASSERT_TRUE(out.has_value()) << c.body;
        // Searches for a fragment because the root tag is not of interest here. In the two text
        // rows it ends after the first text; the second text is there so that the group has more
        // than one child and is not merged away.
        EXPECT_NE(out->find(c.expected), std::string::npos) << c.body << "\n" << *out;
    }
}

// A shape that draws nothing goes; one that draws through what it inherits,
// its markers, or that adds to a box something is laid out from, stays.
TEST(SvgminDeep, ShapesThatDrawNothingGo) {
    // A shape can be invisible itself and still matter. With no fill it may have an inherited
    // outline or markers. Under a filter it widens the group's box: that runs from 1 to 6 with the
    // large path but only from 2 to 3 without it, and the filter's area follows the box. In a
    // switch it is the child that gets chosen, so removing it would bring up the next one. Fill
    // opacity is inherited, not multiplied, so a child's 1 inside a group with 0 is fully visible.
    const struct {
        const char* body;
        // Whether the shape must still be in the output.
        bool drawn;
    } cases[] = {
        {R"~(<path d="M1 1h5v5H1z" fill-opacity="0"/>)~", false},
        {R"~(<path d="M1 1h5v5H1z" fill="none"/>)~", false},
        {R"~(<path d="M1 1h5v5H1z" opacity="0"/>)~", false},
        {R"~(<path d="M1 1h5v5H1z" fill="none" stroke="red" stroke-width="0"/>)~", false},
        {R"~(<g fill="none" stroke="red" stroke-opacity="0%"><path d="M1 1h5v5H1z"/></g>)~", false},
        {R"~(<path d="M1 1h5v5H1z" visibility="hidden"/>)~", false},
        {R"~(<g stroke="red"><path d="M1 1h5v5H1z" fill-opacity="0"/></g>)~", true},
        {R"~(<g fill-opacity="0"><path d="M1 1h5v5H1z" fill-opacity="1"/></g>)~", true},
        {R"~(<path d="M1 1h5v5H1z" fill="none" marker-mid="url(#m)"/>)~", true},
        {R"~(<g style="marker:url(#m)"><path d="M1 1h5v5H1z" fill="none"/></g>)~", true},
        {R"~(<path d="M1 1h5v5H1z" fill="none" style="stroke:red"/>)~", true},
        {R"~(<g filter="url(#f)"><path d="M1 1h5v5H1z" fill="none"/><path d="M2 2h1v1H2z"/></g>)~",
         true},
        {R"~(<g id="t"><path d="M1 1h5v5H1z" fill-opacity="0"/></g><use href="#t" fill-opacity="1"/>)~",
         true},
        {R"~(<switch><path d="M1 1h5v5H1z" fill="none"/><path d="M2 2h1v1H2z"/></switch>)~", true},
    };
    for (const auto& c : cases) {
        // Every document gets the marker and the filter, so that references to m and f have a
        // target in the rows that use them.
        const std::string doc =
            std::string(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9">)~") +
            R"~(<defs><marker id="m"><path d="M0 0h1v1H0z"/></marker><filter id="f"><feFlood/></filter></defs>)~" +
            c.body + "</svg>";
        auto out = svgmin(view(doc), Options{.deep = true});
        ASSERT_TRUE(out.has_value()) << c.body;
        // Only the tested shape contains "5v5"; the other paths are one unit in size. The fragment
        // leaves out the starting point, so it is found even if the move at the front is written
        // differently.
        EXPECT_EQ(out->find("5v5") != std::string::npos, c.drawn) << c.body << "\n" << *out;
    }
}

} // namespace
} // namespace crunchwell::svg
