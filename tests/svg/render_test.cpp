// Renders fixtures before and after simplification with rsvg-convert and
// compares the pixels. Skips when rsvg-convert is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "pipelines/svg.h"
#include "svg/rendering.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;
using test::expect_same_rendering;
using test::have_rsvg;
using test::read_text;
using test::RenderDir;

// Runs the compressor on a text and returns its first candidate. An error and an empty candidate
// list both come back as an empty string, so callers check for emptiness before they compare
// anything.
std::string simplified(const std::string& source, Effort effort = Effort::Normal) {
    // The view only points into source, which has to outlive the call below.
    ByteView view(reinterpret_cast<const std::uint8_t*>(source.data()), source.size());
    auto result = compress_svg(view, effort);
    if (!result || result->empty()) return {};
    return {result->front().bytes.begin(), result->front().bytes.end()};
}

// Every fixture renders the same after simplifying; the deeper search is
// also never larger than the default.
void expect_fixtures_render_the_same(Effort effort) {
    // One directory serves the whole loop, so names must not clash: within one folder the stems of
    // .svg files are unique, and -in and -out separate the two pictures of a fixture.
    RenderDir dir;
    int compared = 0;
    // This iterator does not descend, so svg/library is not visited; the sprite and the font there
    // have tests of their own below.
    for (const auto& entry : fs::directory_iterator(fs::path(CRUNCHWELL_FIXTURES) / "svg")) {
        if (entry.path().extension() != ".svg") continue;
        const std::string name = entry.path().stem().string();
        const std::string source = read_text(entry.path());
        const std::string output = simplified(source, effort);
        // A failed ASSERT returns from this helper only, which ends the loop at the first fixture
        // without output.
        ASSERT_FALSE(output.empty()) << name << " gave no candidate";
        if (effort == Effort::Max) {
            EXPECT_LE(output.size(), simplified(source).size()) << name;
        }
        auto before = dir.render(source, name + "-in");
        auto after = dir.render(output, name + "-out");
        ASSERT_TRUE(before && after) << name << ": rendering failed\n" << output;
        expect_same_rendering(*before, *after, name + "\n" + output);
        ++compared;
    }
    // Without this, a folder with no .svg file would pass with nothing compared.
    EXPECT_GT(compared, 0);
}

TEST(SvgRender, FixturesRenderTheSame) {
    if (!have_rsvg()) GTEST_SKIP() << "rsvg-convert not installed";
    expect_fixtures_render_the_same(Effort::Normal);
}

TEST(SvgRender, FixturesRenderTheSameAtEffortMax) {
    if (!have_rsvg()) GTEST_SKIP() << "rsvg-convert not installed";
    expect_fixtures_render_the_same(Effort::Max);
}

// An icon sprite is used from outside through <use>: every symbol keeps its id
// and draws the same when referenced.
TEST(SvgRender, SpriteEntriesRenderTheSameThroughUse) {
    const std::string source =
        read_text(fs::path(CRUNCHWELL_FIXTURES) / "svg" / "library" / "sprite.svg");
    const std::string output = simplified(source);
    ASSERT_FALSE(output.empty());
    const std::regex id_pattern("id=\"([^\"]+)\"");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), id_pattern);
         it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    // Pins the fixture: if the pattern found no ids, the loops below would pass without checking
    // anything.
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids)
        EXPECT_NE(output.find("id=\"" + id + "\""), std::string::npos) << id << "\n" << output;
    // The skip comes after the id checks, so those run even where nothing can be drawn.
    if (!have_rsvg()) GTEST_SKIP() << "rsvg-convert not installed";
    RenderDir dir;
    auto with_use = [](std::string doc, const std::string& id) {
        // The last closing tag is the root's, so the use lands after everything else in the
        // document.
        const std::size_t end = doc.rfind("</svg>");
        doc.insert(end, "<use href=\"#" + id + "\" width=\"32\" height=\"32\"/>");
        // Both documents drawn at the same size, whatever the root says.
        const std::size_t tag_end = doc.find('>');
        // Only the root's start tag is edited. The space at the front of the pattern keeps
        // stroke-width from matching.
        std::string tag = std::regex_replace(doc.substr(0, tag_end),
                                             std::regex(" (width|height)=\"[^\"]*\""), "");
        // Replaces the four characters "<svg", so the document has to begin with its root tag,
        // with no XML declaration before it.
        tag.replace(0, 4, "<svg width=\"32\" height=\"32\"");
        return tag + doc.substr(tag_end);
    };
    for (const auto& id : ids) {
        auto before = dir.render(with_use(source, id), id + "-in");
        auto after = dir.render(with_use(output, id), id + "-out");
        ASSERT_TRUE(before && after) << id;
        expect_same_rendering(*before, *after, id);
    }
}

// A font file is nothing but glyphs: every one stays, with its name, code
// point and outline.
TEST(SvgRender, FontKeepsEveryGlyph) {
    const std::string source =
        read_text(fs::path(CRUNCHWELL_FIXTURES) / "svg" / "library" / "font.svg");
    const std::string output = simplified(source);
    ASSERT_FALSE(output.empty());
    EXPECT_NE(output.find(R"(<font id="iconfont" horiz-adv-x="1000">)"), std::string::npos)
        << output;
    EXPECT_NE(output.find("<font-face "), std::string::npos) << output;
    EXPECT_NE(output.find("<missing-glyph "), std::string::npos) << output;
    // Matches only self-closed glyphs with exactly these three attributes in this order; one
    // written differently would be missing from names and fail the comparison.
    const std::regex glyph(R"re(<glyph glyph-name="([a-z]+)" unicode="([^"]+)" d="([^"]+)"/>)re");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), glyph);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    EXPECT_EQ(names, (std::vector<std::string>{"home", "dot"})) << output;
    EXPECT_NE(output.find(R"(d="M500 800 100 400h100V0H800v400h100z")"), std::string::npos)
        << output;
    // The code point is expected as raw UTF-8 bytes, not as a character reference.
    EXPECT_NE(output.find("unicode=\"\xee\x80\x81\""), std::string::npos) << output;
}

} // namespace
} // namespace crunchwell
