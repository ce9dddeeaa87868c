/*
 * Tests the HTML report at three levels: the helpers that escape text and build addresses, the
 * page rendered from hand-made rows, and the reporter that gathers events and writes the page to
 * disk. The first two compare strings in memory. The reporter tests use a temporary folder and
 * follow the order of a run: a file's image bytes, its finished event, the end of the batch, then
 * write. Events also have to reach the reporter wrapped inside, which Sink stands for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "crunchwell/handlers.h"
#include "html_report.h"
#include "support/temp_dir.h"

namespace crunchwell {
namespace {

// Counts the places where part begins. The search moves on by one character, so overlapping
// matches count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(HtmlReport, EscapesEveryCharacterThatCanEndTextOrAnAttribute) {
    // An ampersand is escaped even where it already begins an entity: &amp; becomes &amp;amp;, so
    // the browser shows the name as it was typed.
    EXPECT_EQ(html_escape("<a href=\"x\" title='y'>&amp;</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
    EXPECT_EQ(html_escape("plain \xC3\xA9t\xC3\xA9"), "plain \xC3\xA9t\xC3\xA9");
}

struct UrlCase {
    const char* path;
    const char* url;
};

class RelativeUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(RelativeUrl, NamesExactlyThatFile) {
    EXPECT_EQ(relative_url(GetParam().path), GetParam().url);
}

// Slashes stay as separators, and a path that does not begin with ../ gains a leading ./ here. The
// percent sign has to become %25: z%41 is written z%2541 and decodes to z%41 again, where an
// untouched z%41 would decode to zA and name another file.
INSTANTIATE_TEST_SUITE_P(
    HtmlReport, RelativeUrl,
    testing::Values(UrlCase{"out/a.png", "./out/a.png"},
                    UrlCase{"../in/a b.png", "../in/a%20b.png"},
                    // A query, a fragment or a percent sign in a name is part of the name.
                    UrlCase{"x?y#z%41.png", "./x%3Fy%23z%2541.png"},
                    // A colon in the first segment would otherwise read as a scheme.
                    UrlCase{"javascript:alert(1)", "./javascript%3Aalert%281%29"},
                    UrlCase{"\xC3\xA9\"<>.png", "./%C3%A9%22%3C%3E.png"}));

TEST(HtmlReport, DataUriIsBase64OfTheBytesWithTheirMediaType) {
    const auto uri = [](std::string_view text) {
        return data_uri(Bytes(text.begin(), text.end()));
    };
    // Base64 turns three bytes into four characters: one byte needs two padding signs, two bytes
    // need one, and the six of "foobar" need none. Bytes of no known image kind leave the media
    // type empty.
    EXPECT_EQ(uri(""), "data:;base64,");
    EXPECT_EQ(uri("f"), "data:;base64,Zg==");
    EXPECT_EQ(uri("fo"), "data:;base64,Zm8=");
    EXPECT_EQ(uri("foobar"), "data:;base64,Zm9vYmFy");
    // The type is found from the leading bytes alone. The prefix is 22 characters long, so the
    // encoded data stays out of the comparison.
    EXPECT_EQ(uri("GIF89a").substr(0, 22), "data:image/gif;base64,");
}

// A compressed row goes from 1000 to 600 bytes and any other stays at 1000, so one of each adds up
// to the 2000 and 1600 that the tests below pass as totals.
ReportRow row(std::string name, OutcomeStatus status) {
    ReportRow r;
    r.name = std::move(name);
    r.status = status;
    r.kind = ImageKind::Png;
    r.result_kind = ImageKind::Png;
    r.before = 1000;
    r.after = status == OutcomeStatus::Compressed ? 600 : 1000;
    return r;
}

TEST(HtmlReport, NamesMessagesAndMethodsAreTextNeverMarkup) {
    const std::string hostile = "<script>alert(1)</script>.png";
    std::vector<ReportRow> rows;
    rows.push_back(row(hostile, OutcomeStatus::Compressed));
    rows.back().method = "<img src=x onerror=alert(2)>";
    rows.back().has_view = true;
    // One side is given an address and the other a note, so that both ways of filling a side go
    // through the page.
    rows.back().source = {"./%3Cscript%3E.png", {}};
    rows.back().result = {{}, "<b>not kept</b>"};
    rows.push_back(row("\"quoted\" & 'single'.png", OutcomeStatus::Failed));
    rows.back().detail = "could not read: <iframe>";
    ReportTotals totals{2, 1, 0, 1, 2000, 1600};
    const std::string page = render_html_report({}, rows, totals, "n0nce");

    EXPECT_EQ(page.find(hostile), std::string::npos);
    // The escaped form must be present as well: the check above would also pass if the name were
    // dropped from the page.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;.png"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.find("<iframe>"), std::string::npos);
    EXPECT_EQ(page.find("<b>not kept"), std::string::npos);
    EXPECT_NE(page.find("&quot;quoted&quot; &amp; &#39;single&#39;.png"), std::string::npos);
    // The page's own script is the only one, and only it carries the nonce.
    EXPECT_EQ(count(page, "<script"), 1u);
    EXPECT_NE(page.find("<script nonce=\"n0nce\">"), std::string::npos);
    // The policy has to name the same nonce as the script tag, or a browser that honours it would
    // refuse to run the page's own script.
    EXPECT_NE(page.find("script-src 'nonce-n0nce'"), std::string::npos);
}

TEST(HtmlReport, SummaryCountsAndTableReadWithoutScripts) {
    std::vector<ReportRow> rows{row("a.png", OutcomeStatus::Compressed),
                                row("b.png", OutcomeStatus::AlreadyOptimal)};
    // 36.25 is exact in binary, so one decimal is a tie and goes to the even 36.2. The second
    // score is shown as 1.23 but keeps 1.234 in its data attribute. The 40.0% is the first row's
    // own saving, 400 of 1000 bytes; the totals would give 20%.
    rows[0].psnr = 36.25;
    rows[0].butteraugli = 1.234;
    rows[1].detail = "no smaller encoding found";
    const std::string page = render_html_report({}, rows, {2, 1, 1, 0, 2000, 1600}, "n");
    for (const char* part :
         {"id=\"total-before\" data-value=\"2000\"", "id=\"total-after\" data-value=\"1600\"",
          "id=\"count-compressed\" data-value=\"1\"", "id=\"count-unchanged\" data-value=\"1\"",
          "id=\"count-failed\" data-value=\"0\"", "<b>1</b> no smaller encoding found", ">36.2 dB<",
          ">1.23<", "data-butteraugli=\"1.234\"", ">40.0%<", "<svg class=\"chart\""}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
}

} // namespace
} // namespace crunchwell

namespace crunchwell {
namespace {

// Takes the events the HTML reporter passes on, and nothing more.
struct Sink final : BatchReporter {
    void file_started(const std::filesystem::path&) override {}
    // Counted so that the test can see that HtmlReporter passes the event on.
    void file_finished(const FileOutcome&) override { ++finished; }
    void batch_finished(const BatchTotals&) override {}
    int finished = 0;
};

// A 4 by 4 image takes 16 pixels of four bytes, hence 64, alpha included. Different shades give
// different files, so a page that swapped before and after would fail the test.
Bytes png_of(std::uint8_t shade) {
    RgbaImage image{4, 4, Bytes(64, shade)};
    return *handler_for(ImageKind::Png)->encode(image, std::nullopt, default_limits);
}

struct PolicyCase {
    const char* name;
    Destination output;
    bool dry_run;
    HtmlImagePolicy policy;
    const char* before; // "data", "link" or the start of the note
    const char* after;
};

class HtmlReportImages : public testing::TestWithParam<PolicyCase> {};

// What one written file's view shows, for the destination and the sizes.
TEST_P(HtmlReportImages, EmbedsWhatExistsNowhereElseAndLinksTheRest) {
    const auto& c = GetParam();
    test::TempDir dir;
    const Bytes source = png_of(10), result = png_of(200);
    CompressSettings settings;
    settings.output = c.output;
    settings.dry_run = c.dry_run;
    Sink sink;
    HtmlReporter html(sink, dir / "report.html", settings, c.policy);
    FileOutcome outcome =
        FileOutcome::written(dir / "in" / "a b.png", ImageKind::Png, OutcomeStatus::Compressed,
                             "pngopt", source.size(), result.size());
    // Neither image is written to disk; the paths matter only for the links, which are checked as
    // text.
    outcome.output_path = dir / "out" / "a b.png";
    // The bytes are handed over before the finished event and under the same path; the outcome was
    // built from their sizes alone.
    html.file_result(outcome.path, source, result);
    html.file_finished(outcome);
    html.batch_finished({1, source.size(), result.size()});
    ASSERT_TRUE(html.write());
    EXPECT_EQ(sink.finished, 1);
    const auto bytes = test::read_file(dir / "report.html");
    const std::string page(bytes.begin(), bytes.end());

    // Looks for one side of the view. The searched text starts at the class and ends with the
    // closing quote of src, so the whole address has to match, not just its beginning. Any word
    // other than data or link means that the side has no image and a note starting with that word.
    const auto expect_side = [&](std::string_view cls, std::string_view want, const Bytes& data,
                                 std::string_view link) {
        const std::string img = "class=\"" + std::string(cls) +
                                "\" loading=\"lazy\" decoding=\"async\" alt=\"" + std::string(cls) +
                                "\" src=\"";
        if (want == "data") {
            EXPECT_NE(page.find(img + data_uri(data) + "\""), std::string::npos) << cls;
        } else if (want == "link") {
            EXPECT_NE(page.find(img + std::string(link) + "\""), std::string::npos) << cls;
        } else {
            EXPECT_EQ(page.find(img), std::string::npos) << cls;
            EXPECT_NE(page.find("<p class=\"note\">" + std::string(want)), std::string::npos)
                << cls;
        }
    };
    // Links are relative to the folder that holds report.html, and the space in the name becomes
    // %20.
    expect_side("before", c.before, source, "./in/a%20b.png");
    expect_side("after", c.after, result, "./out/a%20b.png");
}

constexpr HtmlImagePolicy roomy{};
// As the cases below show, the limits are the size up to which an image is embedded though a file
// could be linked, the size up to which one that exists nowhere else is kept, and the budget for
// the page. 1 << 20 is far above the size of these tiny images.
constexpr HtmlImagePolicy nothing_inline{0, 1 << 20, 1 << 20};
constexpr HtmlImagePolicy nothing_kept{0, 0, 1 << 20};
constexpr HtmlImagePolicy no_budget{1 << 20, 1 << 20, 0};

// Which side must be embedded depends on what is left on disk. In place, the result overwrites the
// original, so the before side is embedded or replaced by a note. In a dry run no result is
// written, so the same holds for the after side. With an output folder both files exist, and links
// are enough.
INSTANTIATE_TEST_SUITE_P(
    HtmlReport, HtmlReportImages,
    testing::Values(
        PolicyCase{"small_files_inline", OutDir{"out"}, false, roomy, "data", "data"},
        PolicyCase{"large_files_linked", OutDir{"out"}, false, nothing_inline, "link", "link"},
        PolicyCase{"in_place_keeps_the_original", InPlace{}, false, nothing_inline, "data", "link"},
        PolicyCase{"in_place_says_what_it_could_not_keep", InPlace{}, false, nothing_kept,
                   "replaced in place", "link"},
        PolicyCase{"dry_run_keeps_the_result", OutDir{"out"}, true, nothing_inline, "link", "data"},
        PolicyCase{"dry_run_says_what_it_could_not_keep", OutDir{"out"}, true, nothing_kept, "link",
                   "not written (dry run)"},
        PolicyCase{"spent_budget_links_instead", OutDir{"out"}, false, no_budget, "link", "link"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlReport, PutsThePageInPlaceWholeOrNotAtAll) {
    test::TempDir dir;
    Sink sink;
    // The folder "missing" is not created, so the page cannot be put there and write has to return
    // the system's message.
    HtmlReporter html(sink, dir / "missing" / "report.html", CompressSettings{});
    html.batch_finished({});
    const auto written = html.write();
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("No such file"), std::string::npos) << written.error();
    HtmlReporter ok(sink, dir / "report.html", CompressSettings{});
    ok.batch_finished({});
    ASSERT_TRUE(ok.write());
    // The listing is compared whole, so a temporary file left by either the failed or the
    // successful write would show up here.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.html"});
}

} // namespace
} // namespace crunchwell
