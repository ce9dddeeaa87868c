// The default over the corpus SVGs: no file comes out larger than the
// previous default wrote it (the simplifier without its deeper rules, which
// stays a setting for this comparison), every id the source has that the
// previous default kept is still there, and the drawing is the same at its
// own size and at 4×, where an edge may move by less than a quarter pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "pipelines/svg.h"
#include "support/corpus.h"
#include "svg/rendering.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

// What crunchwell writes for the file: the candidate where it is smaller.
std::string written(const std::string& source, const svg::Options& options) {
    ByteView view(reinterpret_cast<const std::uint8_t*>(source.data()), source.size());
    auto result = compress_svg(view, options);
    if (!result || result->empty() || result->front().bytes.size() >= source.size()) return source;
    return {result->front().bytes.begin(), result->front().bytes.end()};
}

std::set<std::string> ids(const std::string& doc) {
    static const std::regex id(R"re(\sid="([^"]*)")re");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), id); it != std::sregex_iterator();
         ++it)
        out.insert((*it)[1]);
    return out;
}

// A paint server or effect that nothing in the output refers to draws
// nothing and goes with its id, as it always has; here it was used only by
// a hidden layer that went.
bool unused_definition(const std::string& before, const std::string& after, const std::string& id) {
    const std::size_t at = before.find(" id=\"" + id + "\"");
    const std::size_t open = before.rfind('<', at);
    if (at == std::string::npos || open == std::string::npos) return false;
    const std::string name =
        before.substr(open + 1, before.find_first_of(" \t\n\r/>", open) - open - 1);
    static const std::set<std::string> definitions = {
        "linearGradient", "radialGradient", "pattern", "clipPath", "mask", "filter", "marker"};
    return definitions.contains(name) && after.find("#" + id) == std::string::npos;
}

TEST(SvgCorpus, DefaultIsNeverLargerThanThePreviousDefaultAndKeepsItsIds) {
    const auto files = test::corpus_files("svg", ".svg");
    if (files.empty()) GTEST_SKIP() << "no corpus SVGs";
    const svg::Options previous{.deep = false, .scalable_root = true};
    std::size_t before_total = 0, after_total = 0;
    for (const auto& file : files) {
        const std::string source = test::read_text(file);
        const std::string before = written(source, previous);
        const std::string after = written(source, svg_options(Effort::Normal));
        EXPECT_LE(after.size(), before.size()) << file.filename();
        const auto kept_after = ids(after);
        for (const auto& id : ids(before))
            if (!kept_after.contains(id) && !unused_definition(before, after, id))
                ADD_FAILURE() << file.filename() << " lost the id " << id;
        before_total += before.size();
        after_total += after.size();
    }
    RecordProperty("bytes_previous_default", std::to_string(before_total));
    RecordProperty("bytes_default", std::to_string(after_total));
}

TEST(SvgCorpus, DefaultDrawsTheSame) {
    const auto files = test::corpus_files("svg", ".svg");
    if (files.empty()) GTEST_SKIP() << "no corpus SVGs";
    if (!test::have_rsvg()) GTEST_SKIP() << "rsvg-convert not installed";
    test::RenderDir dir;
    int drawn = 0;
    for (const auto& file : files) {
        const std::string source = test::read_text(file);
        const std::string output = written(source, svg_options(Effort::Normal));
        if (output == source) continue;
        const std::string name = file.stem().string();
        auto own = dir.render(source, name + "-in", 1);
        // A document the renderer cannot draw on its own (a sprite without
        // a size) has nothing to compare.
        if (!own) continue;
        // 4× where that stays within 2048 px a side, else as large as that.
        const double zoom = std::min(4.0, 2048.0 / std::max(own->width, own->height));
        for (double z : {1.0, zoom}) {
            auto before = z == 1.0 ? own : dir.render(source, name + "-in", z);
            auto after = dir.render(output, name + "-out", z);
            ASSERT_TRUE(before && after) << file.filename() << " at " << z << "×";
            test::expect_same_drawing(*before, *after,
                                      file.filename().string() + " at " + std::to_string(z) + "×",
                                      z == zoom ? std::optional(0.25 * z / 4) : std::nullopt);
        }
        ++drawn;
    }
    EXPECT_GT(drawn, 0);
}

} // namespace
} // namespace crunchwell
