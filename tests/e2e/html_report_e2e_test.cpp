// The HTML report written by the built program, in each kind of run.
#include <nlohmann/json.hpp>

#include <cctype>

#include "e2e_util.h"

namespace crunchwell::e2e {
namespace {

// Runs the built program over copies of the sample images with --report and checks the HTML page
// it leaves behind. Each test fills the "in" folder of its own TempDir, runs the program there,
// and then searches the page as plain text instead of parsing it. The spelling, order and spacing
// of the attributes searched for are therefore part of what is tested. The parameterised test
// compares the page with the JSON totals of the same run; the others look at embedded images, dry
// runs and refused report paths.
const fs::path samples = fs::path(CRUNCHWELL_SOURCE_DIR) / "samples";

// The copies keep the in-place runs away from the source tree. The samples folder must stay flat,
// because copy_file throws on a subfolder.
void copy_samples(const TempDir& dir) {
    fs::create_directories(dir / "in");
    for (const auto& entry : fs::directory_iterator(samples)) {
        fs::copy_file(entry.path(), dir / "in" / entry.path().filename());
    }
}

// The value the page gives a summary figure.
std::string figure(const std::string& page, const std::string& id) {
    const std::string key = "id=\"" + id + "\" data-value=\"";
    const auto at = page.find(key);
    if (at == std::string::npos) return "missing";
    const auto start = at + key.size();
    // Without a closing quote find returns npos, and substr then clamps the huge count to the end
    // of the page.
    return page.substr(start, page.find('"', start) - start);
}

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
};

class HtmlReportRun : public testing::TestWithParam<ModeCase> {};

// Every kind of run writes the page, and its figures are the JSON report's.
TEST_P(HtmlReportRun, SummaryEqualsTheJsonTotals) {
    TempDir dir;
    copy_samples(dir);
    std::vector<std::string> args = GetParam().args;
    // The mode's own arguments come first, so "in" stays the last argument, the path to process.
    args.insert(args.end(), {"--json", "--report", "report.html", "in"});
    const RunResult result = run_in(dir, args);
    // A conversion onto a sample's own name fails that file, not the page.
    ASSERT_TRUE(result.status == 0 || result.status == 1) << result.err;
    const auto lines = split_lines(result.out);
    ASSERT_FALSE(lines.empty());
    // With --json the totals object is the last line of output; the type check below confirms
    // that.
    const auto totals = nlohmann::json::parse(lines.back());
    ASSERT_EQ(totals["type"], "totals");
    const std::string page = read_file(dir / "report.html");
    EXPECT_EQ(figure(page, "total-files"), totals["files"].dump());
    EXPECT_EQ(figure(page, "total-before"), totals["bytes_before"].dump());
    EXPECT_EQ(figure(page, "total-after"), totals["bytes_after"].dump());
    EXPECT_EQ(figure(page, "count-compressed"), totals["compressed"].dump());
    EXPECT_EQ(figure(page, "count-unchanged"), totals["unchanged"].dump());
    EXPECT_EQ(figure(page, "count-failed"), totals["failed"].dump());
    // Without this, a run that compressed nothing could pass with matching zeros.
    EXPECT_GT(totals["compressed"].get<int>(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HtmlReport, HtmlReportRun,
    testing::Values(ModeCase{"beside", {}}, ModeCase{"out_dir", {"--out-dir", "out"}},
                    ModeCase{"in_place_lossy", {"--in-place", "--lossy"}},
                    ModeCase{"convert", {"--convert-to", "webp", "--convert-quality", "70"}},
                    ModeCase{"dry_run", {"--dry-run", "--lossy"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Base64 turns three bytes into four characters, so "Man" becomes "TWFu".
std::string data_uri_of(const std::string& bytes, const char* type) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = std::string("data:") + type + ";base64,";
    std::size_t i = 0;
    // Where char is signed, a byte of 0x80 or more would otherwise widen to a negative number and
    // spoil the higher bits.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (const std::size_t left = bytes.size() - i; left) {
        // Missing bytes count as zero and are marked by padding: "M" gives "TQ==", "Ma" gives
        // "TWE=".
        const unsigned v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(HtmlReport, InPlaceKeepsTheOriginalsItReplaced) {
    TempDir dir;
    copy_samples(dir);
    // Both originals must be read before the run, which overwrites them.
    const std::string jpeg = read_file(dir / "in/photo.jpg");
    const std::string png = read_file(dir / "in/sunset.png");
    const RunResult result = run_in(dir, {"--in-place", "--lossy", "--report", "r.html", "in"});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_NE(read_file(dir / "in/photo.jpg"), jpeg);
    const std::string page = read_file(dir / "r.html");
    EXPECT_NE(page.find(data_uri_of(jpeg, "image/jpeg")), std::string::npos);
    EXPECT_NE(page.find(data_uri_of(png, "image/png")), std::string::npos);
    // A lossy photo gets its distances; a lossless PNG is measured identical.
    EXPECT_NE(page.find(" dB</td>"), std::string::npos);
    const auto row = page.find("data-name=\"in/photo.jpg\"");
    ASSERT_NE(row, std::string::npos);
    // Cutting at the tag's end keeps the search below from finding another row's distance.
    const std::string attributes = page.substr(row, page.find('>', row) - row);
    const auto distance = attributes.find("data-butteraugli=\"");
    ASSERT_NE(distance, std::string::npos) << attributes;
    // The prefix data-butteraugli=" is 18 characters long, so this is the first character of the
    // value.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(attributes[distance + 18]))) << attributes;
}

TEST(HtmlReport, DryRunWritesOnlyThePage) {
    TempDir dir;
    copy_samples(dir);
    const auto before = list_tree(dir.path());
    const RunResult result = run_in(dir, {"--dry-run", "--report", "r.html", "in"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto after = list_tree(dir.path());
    // The report is the one new name allowed; the listings must otherwise match.
    after.erase(std::remove(after.begin(), after.end(), "r.html"), after.end());
    EXPECT_EQ(after, before);
    const std::string page = read_file(dir / "r.html");
    EXPECT_NE(page.find("id=\"dry-run\""), std::string::npos);
    EXPECT_NE(page.find("alt=\"after\" src=\"data:image/png;base64,"), std::string::npos);
}

TEST(HtmlReport, ANowhereToWriteIsRefusedBeforeTheRun) {
    TempDir dir;
    copy_samples(dir);
    // The first path lies in a folder that does not exist, the second is itself a folder.
    for (const char* report : {"missing/r.html", "in"}) {
        const RunResult result = run_in(dir, {"--report", report, "in"});
        EXPECT_EQ(result.status, 2) << report;
        EXPECT_NE(result.err.find("error: "), std::string::npos) << result.err;
        // A compressed copy beside the photo would show that work had begun before the refusal.
        EXPECT_FALSE(fs::exists(dir / "in/photo-min.jpg")) << report;
    }
    EXPECT_EQ(run_in(dir, {"--report=", "in"}).status, 2);
}

} // namespace
} // namespace crunchwell::e2e
