// Renders fixtures before and after simplification with rsvg-convert and
// compares the pixels. Skips when rsvg-convert is not installed.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "pipelines/svg.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

struct Raster {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

bool have_rsvg() {
    return std::system("rsvg-convert --version >/dev/null 2>&1") == 0;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void write_text(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}

std::optional<Raster> decode_png(const fs::path& p) {
    std::string data = read_text(p);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx || spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
    Raster r{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
    if (spng_decode_image(ctx.get(), r.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0)
        return std::nullopt;
    return r;
}

class RenderDir {
  public:
    // rsvg-convert at the document's own size, scaled up so edges show.
    std::optional<Raster> render(const std::string& svg, const std::string& name) {
        const fs::path in = dir_ / (name + ".svg"), out = dir_ / (name + ".png");
        write_text(in, svg);
        const std::string cmd =
            "rsvg-convert -z 3 -o '" + out.string() + "' '" + in.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return std::nullopt;
        return decode_png(out);
    }

  private:
    test::TempDir dir_;
};

// Pixels whose channels differ by more than 8 of 255 count as different; a
// few are allowed for anti-aliasing along edges that moved by a rounding step.
void expect_same_rendering(const Raster& a, const Raster& b, const std::string& what) {
    ASSERT_EQ(a.width, b.width) << what;
    ASSERT_EQ(a.height, b.height) << what;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        int worst = 0;
        for (std::size_t c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])));
        if (worst > 8) ++differing;
    }
    const std::size_t pixels = a.rgba.size() / 4;
    EXPECT_LE(differing, pixels / 2000)
        << what << ": " << differing << " of " << pixels << " pixels differ";
}

std::string simplified(const std::string& source, Effort effort = Effort::Normal) {
    ByteView view(reinterpret_cast<const std::uint8_t*>(source.data()), source.size());
    auto result = compress_svg(view, effort);
    if (!result || result->empty()) return {};
    return {result->front().bytes.begin(), result->front().bytes.end()};
}

// Documents the default leaves as they are, which the deeper search rewrites.
bool only_at_max(const std::string& name) {
    return name == "sheet-scaled-viewbox";
}

// Every fixture renders the same after simplifying; the deeper search is
// also never larger than the default, where the default rewrites at all.
void expect_fixtures_render_the_same(Effort effort) {
    RenderDir dir;
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(CRUNCHWELL_FIXTURES) / "svg")) {
        if (entry.path().extension() != ".svg") continue;
        const std::string name = entry.path().stem().string();
        if (effort == Effort::Normal && only_at_max(name)) continue;
        const std::string source = read_text(entry.path());
        const std::string output = simplified(source, effort);
        ASSERT_FALSE(output.empty()) << name << " gave no candidate";
        if (effort == Effort::Max && !only_at_max(name)) {
            EXPECT_LE(output.size(), simplified(source).size()) << name;
        }
        auto before = dir.render(source, name + "-in");
        auto after = dir.render(output, name + "-out");
        ASSERT_TRUE(before && after) << name << ": rendering failed\n" << output;
        expect_same_rendering(*before, *after, name + "\n" + output);
        ++compared;
    }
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
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids)
        EXPECT_NE(output.find("id=\"" + id + "\""), std::string::npos) << id << "\n" << output;
    if (!have_rsvg()) GTEST_SKIP() << "rsvg-convert not installed";
    RenderDir dir;
    auto with_use = [](std::string doc, const std::string& id) {
        const std::size_t end = doc.rfind("</svg>");
        doc.insert(end, "<use href=\"#" + id + "\" width=\"32\" height=\"32\"/>");
        // Both documents drawn at the same size, whatever the root says.
        const std::size_t tag_end = doc.find('>');
        std::string tag = std::regex_replace(doc.substr(0, tag_end),
                                             std::regex(" (width|height)=\"[^\"]*\""), "");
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
    const std::regex glyph(R"re(<glyph glyph-name="([a-z]+)" unicode="([^"]+)" d="([^"]+)"/>)re");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), glyph);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    EXPECT_EQ(names, (std::vector<std::string>{"home", "dot"})) << output;
    EXPECT_NE(output.find(R"(d="M500 800 100 400h100V0H800v400h100z")"), std::string::npos)
        << output;
    EXPECT_NE(output.find("unicode=\"\xee\x80\x81\""), std::string::npos) << output;
}

} // namespace
} // namespace crunchwell
