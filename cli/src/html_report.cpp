/*
 * Renders a batch run as one HTML page and collects the data for it while the batch is under way.
 * HtmlReporter wraps another reporter and passes file starts, file ends and the end of the batch
 * on to it. For a file with bytes to show, file_result measures and embeds the images and parks
 * them in seen_ under the path; file_finished then takes that entry out and turns it into a row.
 * batch_finished fills in the byte totals and sorts the rows, and write() renders them and puts
 * the page in place, so it belongs after the batch. mutex_ guards the parked entries, rows and
 * counts, while embedded_ keeps the shared image budget.
 */
#include "html_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "crunchwell/compare.h"
#include "crunchwell/format.h"
#include "crunchwell/preview.h"
#include "crunchwell/psnr.h"
#include "html_report_page.h"
#include "report.h"
#include "version.h"

namespace crunchwell {

namespace fs = std::filesystem;

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again. Both quote characters are covered, which lets the result stand inside a quoted
// attribute as well as in text. It must be applied once per value: escaping "&lt;" a second time
// would show the entity itself on the page.
std::string html_escape(std::string_view text) {
    std::string out;
    // An eighth on top leaves room for a few entities; text with more of them still works and only
    // makes the string grow.
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Percent-encodes the path byte by byte, leaving the slashes as separators. A space becomes "%20",
// and a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9". A name like "a b.png" comes out as
// "./a%20b.png".
std::string relative_url(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path.native()) {
        // The unsigned cast matters for bytes above 127: where char is signed, c >> 4 would be
        // negative and index outside hex.
        const auto c = static_cast<unsigned char>(ch);
        // Spelled-out ranges keep the choice independent of the locale, which isalnum would not.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // A first segment with a colon would read as a scheme; "./" keeps it a path.
    if (!out.empty() && out.front() != '/' && out.front() != '.') out.insert(0, "./");
    return out;
}

// An empty result means that the browser has no way to show the kind. file_result, source_image
// and result_image test for that to choose between the image itself, a PNG preview and a note, so
// a kind added here changes what gets embedded and linked.
std::string_view media_type(ImageKind kind) {
    switch (kind) {
    case ImageKind::Jpeg:
        return "image/jpeg";
    case ImageKind::Png:
        return "image/png";
    case ImageKind::Gif:
        return "image/gif";
    case ImageKind::WebP:
        return "image/webp";
    case ImageKind::Avif:
        return "image/avif";
    case ImageKind::Svg:
        return "image/svg+xml";
    case ImageKind::Bmp:
        return "image/bmp";
    case ImageKind::Ico:
        return "image/x-icon";
    default:
        return {};
    }
}

// Takes the media type from the bytes themselves, not from a file name, so a PNG preview of
// another format is labelled as PNG. Callers pass only kinds that media_type knows; otherwise the
// type part would be empty.
std::string data_uri(ByteView bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:";
    out += media_type(detect_kind(bytes));
    out += ";base64,";
    // Base64 turns each started group of three bytes into four characters: 4 bytes give (4 + 2) /
    // 3 * 4 = 8. Reserving this at once spares large images repeated copies.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs of fewer than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes may be left over. The missing ones count as zero and "=" marks them: the
    // single byte 4D gives v = 4D0000, the indexes 19 and 16, and so "TQ==".
    if (const std::size_t left = bytes.size() - i; left != 0) {
        const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// Which of the table's status filters a file falls under.
std::string_view status_group(OutcomeStatus status) {
    // The three results are also the option values of the page's status filter and go into each
    // row's data-group, so both places must change together.
    switch (status) {
    case OutcomeStatus::Compressed:
    case OutcomeStatus::Converted:
        return "changed";
    case OutcomeStatus::AlreadyOptimal:
    case OutcomeStatus::Skipped:
        return "left";
    case OutcomeStatus::Failed:
        // Leaving the switch here instead of returning gives the function a result for a value
        // outside the enum too, which then counts as failed.
        break;
    }
    return "failed";
}

std::string status_label(OutcomeStatus status) {
    switch (status) {
    case OutcomeStatus::Compressed:
        return "compressed";
    case OutcomeStatus::Converted:
        return "converted";
    case OutcomeStatus::AlreadyOptimal:
        return "already optimal";
    case OutcomeStatus::Skipped:
        return "left as it is";
    case OutcomeStatus::Failed:
        break;
    }
    return "failed";
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    // snprintf returns a negative number on an error, which becomes an empty string here.
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Tells the two statuses that produced a result from those that left the file alone or failed.
// Savings and the list of reasons rest on it.
bool written(const ReportRow& row) {
    return row.status == OutcomeStatus::Compressed || row.status == OutcomeStatus::Converted;
}

// Per cent saved, as the filter compares it; none for a failed file.
std::optional<double> saving(const ReportRow& row) {
    // No value rather than zero: the row's data-saving stays empty and the cell shows a dash, so a
    // failure is not taken for a file that saved nothing.
    if (row.status == OutcomeStatus::Failed) return std::nullopt;
    // The test for an empty original also keeps the division below from dividing by zero.
    if (!written(row) || row.before == 0) return 0.0;
    // Both sizes become doubles before the subtraction because unsigned values would wrap when a
    // conversion grows the file. 200 bytes down to 150 gives 25, and 100 up to 120 gives -20.
    return (static_cast<double>(row.before) - static_cast<double>(row.after)) /
           static_cast<double>(row.before) * 100.0;
}

// For the reader's eye: a dash where nothing was measured, and a word for the infinite value that
// equal pixels give.
std::string psnr_text(const std::optional<double>& psnr) {
    if (!psnr) return "\u2014";
    if (std::isinf(*psnr)) return "identical";
    return fixed(*psnr, 1) + " dB";
}

// The same measurement for the data-psnr attribute, without a unit: empty when not measured, "inf"
// for equal pixels, otherwise two decimals, one more than the cell shows.
std::string psnr_value(const std::optional<double>& psnr) {
    if (!psnr) return "";
    if (std::isinf(*psnr)) return "inf";
    return fixed(*psnr, 2);
}

// The arrow appears only for a conversion whose result was recognised and differs from the source,
// so a file converted to its own kind shows one name.
std::string kind_text(const ReportRow& row) {
    std::string text(kind_name(row.kind));
    if (row.status == OutcomeStatus::Converted && row.result_kind != ImageKind::Unknown &&
        row.result_kind != row.kind) {
        text += " \u2192 " + std::string(kind_name(row.result_kind));
    }
    return text;
}

// One format's line in the chart and in the table of totals. The sizes are sums over its files,
// failed ones included.
struct FormatSum {
    std::string name;
    std::uint64_t files = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// Groups by the kind of the source, so a converted file counts under the format it came from.
std::vector<FormatSum> per_format(const std::vector<ReportRow>& rows) {
    std::map<std::string, FormatSum> sums;
    for (const ReportRow& row : rows) {
        FormatSum& sum = sums[std::string(kind_name(row.kind))];
        sum.name = kind_name(row.kind);
        ++sum.files;
        sum.before += row.before;
        sum.after += row.after;
    }
    std::vector<FormatSum> out;
    // The map hands out the formats by name and the sort below is stable, so formats with equal
    // bytes before stay in alphabetical order and the page does not depend on the order of the
    // rows.
    for (auto& [name, sum] : sums) out.push_back(sum);
    std::stable_sort(out.begin(), out.end(),
                     [](const FormatSum& a, const FormatSum& b) { return a.before > b.before; });
    return out;
}

// Before and after bars per format, scaled to the largest format.
std::string chart(const std::vector<FormatSum>& sums) {
    constexpr int width = 760, label = 70, right = 210, bar = 12, gap = 2, row_height = 40;
    // 760 - 70 - 210 leaves 480 units for the longest bar; the 210 on the right hold the figures.
    const int track = width - label - right;
    // Starting at 1 keeps the scale from dividing by zero when the sums are all zero or there are
    // no formats.
    std::uint64_t most = 1;
    for (const FormatSum& s : sums) most = std::max({most, s.before, s.after});
    // One row of 40 units per format plus a small margin: three formats give 126.
    const int height = static_cast<int>(sums.size()) * row_height + 6;
    std::string out = "<svg class=\"chart\" id=\"chart\" role=\"img\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(height) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\"><title>Bytes before and after, "
                      "by format</title>";
    int y = 4;
    for (const FormatSum& s : sums) {
        const auto length = [&](std::uint64_t v) {
            const double w = static_cast<double>(v) / static_cast<double>(most) * track;
            // A size that is not zero gets at least one unit so that it stays visible. With a
            // largest value of 1000, 250 bytes draw 120.0 units, while 1 byte would draw 0.48 and
            // is raised to 1.0.
            return fixed(v == 0 ? 0.0 : std::max(1.0, w), 1);
        };
        const std::string name = html_escape(s.name);
        // The exact byte counts travel as data attributes because the visible text holds only
        // rounded sizes.
        out += "<g data-kind=\"" + name + "\" data-before=\"" + std::to_string(s.before) +
               "\" data-after=\"" + std::to_string(s.after) + "\">";
        out += "<text class=\"lbl\" x=\"0\" y=\"" + std::to_string(y + bar + 4) + "\">" + name +
               "</text>";
        out += "<rect x=\"" + std::to_string(label) + "\" y=\"" + std::to_string(y) +
               "\" width=\"" + length(s.before) + "\" height=\"" + std::to_string(bar) +
               "\" rx=\"2\" fill=\"#b9c0cc\"><title>before: " + format_size(s.before) +
               "</title></rect>";
        out += "<rect x=\"" + std::to_string(label) + "\" y=\"" + std::to_string(y + bar + gap) +
               "\" width=\"" + length(s.after) + "\" height=\"" + std::to_string(bar) +
               "\" rx=\"2\" fill=\"#2f7d5b\"><title>after: " + format_size(s.after) +
               "</title></rect>";
        out += "<text class=\"val\" x=\"" + std::to_string(width - right + 10) + "\" y=\"" +
               std::to_string(y + bar + 4) + "\">" + format_size(s.before) + " \u2192 " +
               format_size(s.after) + "  (" + format_change(s.before, s.after) + ", " +
               std::to_string(s.files) + (s.files == 1 ? " file" : " files") + ")</text>";
        out += "</g>";
        y += row_height;
    }
    out += "</svg>";
    return out;
}

// Only the value is escaped. The id, label and class go in as they are, so they must be fixed
// text, as in the calls below. The raw number, when given, keeps the exact figure beside a
// formatted one.
std::string card(std::string_view id, const std::string& value, std::string_view label,
                 std::string_view extra_class = {}, std::optional<std::uint64_t> raw = {}) {
    std::string out = "<div class=\"card";
    if (!extra_class.empty()) out += " " + std::string(extra_class);
    out += "\"><b id=\"" + std::string(id) + "\"";
    if (raw) out += " data-value=\"" + std::to_string(*raw) + "\"";
    out += ">" + html_escape(value) + "</b><span>" + std::string(label) + "</span></div>";
    return out;
}

// An empty url is the signal that there is no image to show; the note then takes its place. The
// side is written unescaped into text and attribute, so it must be fixed text too.
std::string image_cell(std::string_view side, std::string_view cls, const ReportImage& image) {
    std::string out = "<div>" + std::string(side);
    if (image.preview) out += " (shown as PNG)";
    if (image.url.empty()) {
        out += "<p class=\"note\">" + html_escape(image.note) + "</p>";
    } else {
        out += "<img class=\"" + std::string(cls) +
               "\" loading=\"lazy\" decoding=\"async\" alt=\"" + std::string(side) + "\" src=\"" +
               html_escape(image.url) + "\">";
    }
    return out + "</div>";
}

// Returns plain text. The caller escapes the finished line once, so escaping the method in here
// would put visible entities on the page.
std::string facts(const ReportRow& row) {
    std::string out = format_size(row.before) + " \u2192 " + format_size(row.after) + " (" +
                      format_change(row.before, row.after) + ") \u00b7 " + row.method;
    if (row.butteraugli) out += " \u00b7 Butteraugli " + fixed(*row.butteraugli, 2);
    if (row.psnr) out += " \u00b7 PSNR " + psnr_text(row.psnr);
    if (row.animated) out += " \u00b7 animated";
    return out;
}

} // namespace

// Works from its arguments alone and appends the page from top to bottom. The row index links the
// parts: a table row has the id "f" plus the index, its link points to "v" plus the index, and the
// figure further down carries that id. Both loops must therefore walk the same rows in the same
// order.
std::string render_html_report(const ReportRun& run, const std::vector<ReportRow>& rows,
                               const ReportTotals& totals, const std::string& nonce) {
    constexpr std::size_t rows_per_block = 200;
    std::string out;
    out.reserve(64 * 1024 + rows.size() * 1024);
    // The policy refuses whatever it does not list: images may come from the page's own place,
    // data URIs or files, and a script runs only with this nonce. The script element at the end
    // must carry the same value, or sorting, filters and the viewer stop working.
    out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "img-src 'self' data: file:; style-src 'unsafe-inline'; script-src 'nonce-" +
           nonce + "'; base-uri 'none'; form-action 'none'\">";
    out += "<meta name=\"referrer\" content=\"no-referrer\">";
    out += "<title>crunchwell report</title><style>";
    out += report_style;
    out += "</style></head><body>\n<header><h1>crunchwell report</h1><p class=\"sub\">" +
           html_escape(run.operation) + (run.lossy ? ", lossy" : ", lossless") + " \u00b7 " +
           std::to_string(totals.files) + (totals.files == 1 ? " file" : " files") + " \u00b7 " +
           html_escape(run.generated) + "</p>";
    if (run.dry_run) {
        out += "<p class=\"notice\" id=\"dry-run\">Dry run: nothing was written. Sizes and "
               "results are what the run would write.</p>";
    }
    if (run.in_place) {
        out += "<p class=\"notice\" id=\"in-place\">In place: each original was replaced by its "
               "result, so the before images shown are copies kept in this page.</p>";
    }
    out +=
        "</header>\n<main>\n<section id=\"summary\" aria-label=\"Summary\"><div class=\"cards\">";
    // Clamped at zero because the unsigned difference would wrap when the run made the files
    // larger in sum. 100 bytes grown to 120 show 0 saved, while the change beside it is still
    // worked out from both totals.
    const std::uint64_t saved = totals.before > totals.after ? totals.before - totals.after : 0;
    out += card("total-files", std::to_string(totals.files), "files", {}, totals.files);
    out += card("total-before", format_size(totals.before), "before", {}, totals.before);
    out += card("total-after", format_size(totals.after), "after", {}, totals.after);
    out += card("total-saved",
                format_size(saved) + " (" + format_change(totals.before, totals.after) + ")",
                "saved", "good", saved);
    out += card("count-compressed", std::to_string(totals.compressed),
                run.dry_run ? "would be written" : "written", {}, totals.compressed);
    out += card("count-unchanged", std::to_string(totals.unchanged), "left as they are", {},
                totals.unchanged);
    out += card("count-failed", std::to_string(totals.failed), "failed", totals.failed ? "bad" : "",
                totals.failed);
    out += "</div>\n<div class=\"split\"><div class=\"panel\"><h2 style=\"margin-top:0\">Bytes "
           "by format</h2>";
    // Used three times: for the chart, for the table of formats and for the choices of the format
    // filter.
    const std::vector<FormatSum> sums = per_format(rows);
    out += chart(sums);
    out += "<p class=\"legend\"><i style=\"background:#b9c0cc\"></i>before<i "
           "style=\"background:#2f7d5b\"></i>after</p>";
    out += "<table id=\"format-totals\"><thead><tr><th>Format</th><th class=\"num\">Files</th>"
           "<th class=\"num\">Before</th><th class=\"num\">After</th><th "
           "class=\"num\">Change</th></tr></thead><tbody>";
    for (const FormatSum& s : sums) {
        out += "<tr data-kind=\"" + html_escape(s.name) + "\" data-before=\"" +
               std::to_string(s.before) + "\" data-after=\"" + std::to_string(s.after) + "\"><td>" +
               html_escape(s.name) + "</td><td class=\"num\">" + std::to_string(s.files) +
               "</td><td class=\"num\">" + format_size(s.before) + "</td><td class=\"num\">" +
               format_size(s.after) + "</td><td class=\"num\">" + format_change(s.before, s.after) +
               "</td></tr>";
    }
    // The last line takes its figures from the totals passed in, not from adding up the lines
    // above.
    out += "<tr id=\"format-total\" data-before=\"" + std::to_string(totals.before) +
           "\" data-after=\"" + std::to_string(totals.after) + "\"><th>all</th><th class=\"num\">" +
           std::to_string(totals.files) + "</th><th class=\"num\">" + format_size(totals.before) +
           "</th><th class=\"num\">" + format_size(totals.after) + "</th><th class=\"num\">" +
           format_change(totals.before, totals.after) + "</th></tr></tbody></table></div>";

    // Why files were left as they are, and what failed.
    std::map<std::string, std::uint64_t> reasons;
    // Holds pointers into rows, which stay valid because the vector is not changed during the
    // call.
    std::vector<const ReportRow*> failures;
    for (const ReportRow& row : rows) {
        if (row.status == OutcomeStatus::Failed) {
            failures.push_back(&row);
        } else if (!written(row)) {
            // Counts files by the wording of their reason, so two files share a line only when
            // their texts are equal. The map lists the reasons in alphabetical order.
            ++reasons[row.detail];
        }
    }
    out += "<div class=\"panel\"><h2 style=\"margin-top:0\">Left as they are</h2>";
    if (reasons.empty())
        out += "<p class=\"sub\">None.</p>";
    else {
        out += "<ul class=\"reasons\" id=\"reasons\">";
        for (const auto& [reason, count] : reasons) {
            out += "<li><b>" + std::to_string(count) + "</b> " + html_escape(reason) + "</li>";
        }
        out += "</ul>";
    }
    out += "<h2>Failed</h2>";
    if (failures.empty())
        out += "<p class=\"sub\">None.</p>";
    else {
        // Up to 20 failures are shown opened; a longer list starts folded so that it does not push
        // the file table far down.
        out += std::string("<details id=\"failures\"") + (failures.size() <= 20 ? " open" : "") +
               "><summary>" + std::to_string(failures.size()) +
               (failures.size() == 1 ? " file" : " files") + "</summary><ul class=\"reasons\">";
        for (const ReportRow* row : failures) {
            out += "<li><span class=\"name\">" + html_escape(row->name) +
                   "</span>: " + html_escape(row->detail) + "</li>";
        }
        out += "</ul></details>";
    }
    out += "</div></div></section>\n";

    // The table of files.
    std::vector<std::string> kinds;
    // The sums are ordered by size, but a menu is easier to search by name, hence a sorted copy.
    for (const FormatSum& s : sums) kinds.push_back(s.name);
    std::sort(kinds.begin(), kinds.end());
    out += "<section id=\"files\"><h2>Files</h2><form class=\"filters\" "
           "id=\"filters\"><label>Status <select id=\"f-status\"><option "
           "value=\"\">all</option><option value=\"changed\">" +
           std::string(run.dry_run ? "would be written" : "written") +
           "</option><option value=\"left\">left as they are</option><option "
           "value=\"failed\">failed</option></select></label><label>Format <select "
           "id=\"f-kind\"><option value=\"\">all</option>";
    for (const std::string& kind : kinds) {
        // An option without a value attribute uses its text as its value, so it matches the kind
        // name that each row carries in data-kind.
        out += "<option>" + html_escape(kind) + "</option>";
    }
    out += "</select></label><label>Saving at least <input id=\"f-saving\" type=\"number\" "
           "step=\"1\" style=\"width:5em\"> %</label><label>Name <input id=\"f-name\" "
           "type=\"search\" placeholder=\"part of the path\"></label><span class=\"sub\" "
           "id=\"shown\"></span></form>";
    out += "<table id=\"files-table\" data-chunk=\"" + std::to_string(rows_per_block) +
           "\"><thead><tr><th data-key=\"name\">File</th><th data-key=\"kind\">Format</th><th "
           "data-key=\"status\">Status</th><th class=\"num\" data-key=\"before\">Before</th><th "
           "class=\"num\" data-key=\"after\">After</th><th class=\"num\" "
           "data-key=\"saving\">Saving</th><th data-key=\"method\">Method</th><th class=\"num\" "
           "data-key=\"butteraugli\" title=\"Perceptual distance from the source; below 1 "
           "is hard to see\">Butteraugli</th><th class=\"num\" "
           "data-key=\"psnr\">PSNR</th><th>View</th></tr></thead>";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Starts a new body every 200 rows: row 0 opens the first one, row 200 closes it and opens
        // the second. The table's data-chunk attribute states the same number.
        if (i % rows_per_block == 0) out += i == 0 ? "<tbody>" : "</tbody><tbody>";
        const ReportRow& row = rows[i];
        const std::optional<double> saved_part = saving(row);
        const std::string name = html_escape(row.name);
        // The data attributes repeat the row in plain form, with exact bytes, numbers without
        // units and empty strings for what is missing, so that sorting and filtering need not read
        // the formatted cells.
        out += "<tr id=\"f" + std::to_string(i) + "\" data-name=\"" + name + "\" data-kind=\"" +
               html_escape(kind_name(row.kind)) + "\" data-status=\"" +
               std::string(status_name(row.status)) + "\" data-group=\"" +
               std::string(status_group(row.status)) + "\" data-method=\"" +
               html_escape(row.method) + "\" data-before=\"" + std::to_string(row.before) +
               "\" data-after=\"" + std::to_string(row.after) + "\" data-saving=\"" +
               (saved_part ? fixed(*saved_part, 2) : "") + "\" data-psnr=\"" +
               psnr_value(row.psnr) + "\" data-butteraugli=\"" +
               (row.butteraugli ? fixed(*row.butteraugli, 3) : "") + "\">";
        out += "<td class=\"name\">" + name + "</td><td>" + html_escape(kind_text(row)) +
               "</td><td><span class=\"st st-" + std::string(status_name(row.status)) + "\">" +
               status_label(row.status) + "</span>";
        if (!row.detail.empty())
            out += "<span class=\"why\">" + html_escape(row.detail) + "</span>";
        out +=
            "</td><td class=\"num\">" + format_size(row.before) + "</td><td class=\"num\">" +
            (row.status == OutcomeStatus::Failed ? std::string("\u2014") : format_size(row.after)) +
            "</td><td class=\"num\">";
        if (!saved_part) {
            out += "\u2014";
        } else {
            // Only a real gain gets the class; zero and negative savings stay unmarked.
            out += std::string("<span class=\"") + (*saved_part > 0 ? "gain" : "") + "\">" +
                   fixed(*saved_part, 1) + "%</span>";
        }
        out += "</td><td>" + html_escape(row.method) + "</td><td class=\"num\">" +
               (row.butteraugli ? fixed(*row.butteraugli, 2) : std::string("\u2014")) +
               "</td><td class=\"num\">" + psnr_text(row.psnr) + "</td><td>";
        if (row.has_view) {
            out += "<a class=\"view-link\" href=\"#v" + std::to_string(i) + "\">view</a>";
        }
        out += "</td></tr>";
    }
    // Closes the last body. Without rows none was opened, so there is nothing to close.
    if (!rows.empty()) out += "</tbody>";
    out += "</table></section>\n";

    // A before/after view of every file written.
    out += "<section id=\"views\"><h2>Before and after</h2>";
    out += "<div class=\"views\">";
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ReportRow& row = rows[i];
        // Skips the row but not its index, so the figure ids may have gaps and still match the
        // links in the table.
        if (!row.has_view) continue;
        any = true;
        out += "<figure class=\"view\" id=\"v" + std::to_string(i) + "\" data-name=\"" +
               html_escape(row.name) + "\" data-anim=\"" + (row.animated ? "1" : "0") +
               "\" data-kind=\"" + html_escape(kind_name(row.kind)) + "\"><figcaption><b>" +
               html_escape(row.name) + "</b><br><span class=\"facts\">" + html_escape(facts(row)) +
               "</span></figcaption><div class=\"pair\">";
        out += image_cell("before", "before", row.source);
        out += image_cell("after", "after", row.result);
        out += "</div><button class=\"open\" type=\"button\">Compare</button></figure>";
    }
    out += "</div>";
    if (!any) out += "<p class=\"sub\">No file was written, so there is nothing to compare.</p>";
    out += "</section>\n</main>\n";

    // A dialog without the open attribute stays hidden, so a reader without scripts does not meet
    // this empty viewer.
    out += "<dialog id=\"viewer\" aria-label=\"Before and after\"><div class=\"vbar\"><strong "
           "id=\"vtitle\"></strong><span class=\"seg\"><button type=\"button\" "
           "data-mode=\"slider\">Slider</button><button type=\"button\" "
           "data-mode=\"toggle\">Toggle</button><button type=\"button\" data-mode=\"side\">Side "
           "by side</button></span><button type=\"button\" id=\"vflip\" title=\"Show the other "
           "one (T)\">Before \u21c4 after</button><span class=\"seg\"><button type=\"button\" "
           "data-fit=\"fit\">Fit</button><button type=\"button\" "
           "data-fit=\"actual\">1:1</button></span><label>Zoom <input type=\"range\" "
           "id=\"vzoom\" min=\"-3\" max=\"4\" step=\"0.25\" value=\"0\"></label><output "
           "id=\"vzoomv\">100%</output><button type=\"button\" id=\"vprev\" "
           "title=\"Previous\">\u2039</button><button type=\"button\" id=\"vnext\" "
           "title=\"Next\">\u203a</button><button type=\"button\" "
           "id=\"vclose\">Close</button></div><div id=\"vstage\"><div id=\"vframe\" "
           "class=\"slider\"><img id=\"vb\" alt=\"before\"><img id=\"va\" alt=\"after\"><div "
           "id=\"vhandle\"></div></div></div><div class=\"vfoot\"><input type=\"range\" "
           "id=\"vsplit\" min=\"0\" max=\"100\" step=\"0.1\" value=\"50\" aria-label=\"Where "
           "before ends and after begins\"><p class=\"ends\"><span>\u25c0 before</span><span "
           "id=\"vinfo\"></span><span>after \u25b6</span></p></div></dialog>";
    out += "<footer>Made by crunchwell " + std::string(program_version) +
           ". The summary and the table read without scripts; with them the table sorts and "
           "filters and each view opens as a slider.</footer>";
    out += "<script nonce=\"" + nonce + "\">";
    out += report_script;
    out += "</script></body></html>\n";
    return out;
}

// Keeps a reference to the wrapped reporter, which must therefore outlive this object.
HtmlReporter::HtmlReporter(BatchReporter& inner, fs::path report, const CompressSettings& settings,
                           HtmlImagePolicy policy)
    : inner_(inner), report_(std::move(report)), settings_(settings), policy_(policy) {
    std::error_code ec;
    fs::path absolute = fs::absolute(report_, ec);
    if (ec) absolute = report_;
    // The report's folder is fixed here as a normalised absolute path, because link() works out
    // every address from it. If the absolute path cannot be had, the path as given has to do.
    report_dir_ = absolute.lexically_normal().parent_path();
}

void HtmlReporter::file_started(const fs::path& path) {
    inner_.file_started(path);
}

// Returns the data URI only if the image fits both its own limit and what is left of the budget
// that the whole page shares. Without a value the caller falls back to a link or a note.
std::optional<std::string> HtmlReporter::embed(ByteView bytes, std::uint64_t limit) {
    if (bytes.size() > limit) return std::nullopt;
    // Claims the bytes first and checks afterwards, so that two threads cannot both take the same
    // remainder. With a budget of 100 and 80 in use, an image of 30 makes 110, is refused and
    // gives its 30 back. The budget counts raw bytes; base64 adds about a third to that in the
    // page.
    const std::uint64_t before = embedded_.fetch_add(bytes.size());
    if (before + bytes.size() > policy_.budget_bytes) {
        embedded_.fetch_sub(bytes.size());
        return std::nullopt;
    }
    return data_uri(bytes);
}

// Must run before file_finished for the same path, which collects the entry stored here. Decoding,
// comparing and encoding happen outside the lock, so several files can be measured at once.
void HtmlReporter::file_result(const fs::path& path, ByteView input, ByteView output) {
    Seen seen;
    const ImageKind source_kind = detect_kind(input);
    seen.result_kind = detect_kind(output);
    seen.source_size = input.size();
    seen.result_size = output.size();
    // Rasters only: a document's rendering is the browser's to show.
    if (source_kind != ImageKind::Svg && seen.result_kind != ImageKind::Svg) {
        // Both decoded once, for PSNR and for the perceptual distance.
        const auto before = decode_first_image(input);
        // An error of the first decode is carried over, so after.error() below speaks for
        // whichever side failed, and the result is not decoded when the source already could not
        // be.
        const auto after = before ? decode_first_image(output) : std::unexpected(before.error());
        if (after) {
            if (const std::optional<double> value = psnr(*before, *after)) {
                seen.psnr = *value;
                // The perceptual distance costs far more than PSNR; it only says
                // something where the pixels changed.
                if (!std::isinf(*value)) {
                    // A comparison that fails leaves the distance empty, and file_finished then
                    // keeps the one from the outcome.
                    if (auto distance = compare_images(*before, *after)) {
                        seen.butteraugli = distance->butteraugli;
                    }
                }
            }
        } else if (after.error().kind == ErrorKind::AnimatedConversion) {
            // An animation is refused by the decoder with this error. It gets no measurements, but
            // the row and its view are marked as animated.
            seen.animated = true;
        }
    }
    const bool in_place = std::holds_alternative<InPlace>(settings_.output);
    // A kind the browser cannot show (TIFF) is shown by a PNG of its pixels.
    if (!media_type(source_kind).empty()) {
        // An in-place run replaces the original, so there will be no file to link to and the limit
        // for kept copies applies. Otherwise the inline limit does, and a link can stand in for a
        // larger image.
        seen.source_uri = embed(input, in_place ? policy_.kept_bytes : policy_.inline_bytes);
    } else if (auto preview = preview_png(input)) {
        // A preview exists nowhere on disk, so it too goes by the limit for kept copies.
        seen.source_uri = embed(*preview, policy_.kept_bytes);
        seen.source_preview = true;
    }
    if (!media_type(seen.result_kind).empty()) {
        // A dry run leaves no result on disk to link to, hence the limit for kept copies.
        seen.result_uri =
            embed(output, settings_.dry_run ? policy_.kept_bytes : policy_.inline_bytes);
    } else if (auto preview = preview_png(output)) {
        seen.result_uri = embed(*preview, policy_.kept_bytes);
        seen.result_preview = true;
    }
    std::lock_guard lock(mutex_);
    // A second result for the same path replaces the first.
    seen_[path] = std::move(seen);
}

// Purely a matter of text: no symbolic link is followed and the file need not exist. With the
// report in /w/out, the file /w/img/a.png becomes "../img/a.png".
std::string HtmlReporter::link(const fs::path& file) const {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) absolute = file;
    return relative_url(absolute.lexically_normal().lexically_relative(report_dir_));
}

// The order of the tests matters: an embedded copy comes first, then the kinds without a picture,
// then originals that are gone, and only what remains is linked. The preview mark counts only
// together with an embedded image.
ReportImage HtmlReporter::source_image(const FileOutcome& outcome, const Seen* seen) {
    if (seen && seen->source_uri) return {*seen->source_uri, {}, seen->source_preview};
    if (media_type(outcome.kind).empty()) {
        return {{}, "the browser cannot show " + std::string(kind_debug_name(outcome.kind))};
    }
    // A dry run leaves the original where it is, so it can still be linked even with in-place
    // output.
    if (std::holds_alternative<InPlace>(settings_.output) && !settings_.dry_run) {
        return {{},
                "replaced in place; at " +
                    format_size(seen ? seen->source_size : outcome.original_size) +
                    " the original was too large to keep in this page"};
    }
    return {link(outcome.path), {}};
}

ReportImage HtmlReporter::result_image(const FileOutcome& outcome, const Seen* seen) {
    // The kind found in the result's bytes comes first, since after a conversion it differs from
    // the source's. Without an entry only the source's kind is known.
    const ImageKind kind = seen ? seen->result_kind : outcome.kind;
    if (seen && seen->result_uri) return {*seen->result_uri, {}, seen->result_preview};
    if (media_type(kind).empty()) {
        return {{}, "the browser cannot show " + std::string(kind_debug_name(kind))};
    }
    // Also covers an outcome without an output path, so the dereference below is reached only with
    // a value.
    if (settings_.dry_run || !outcome.output_path) {
        return {{},
                "not written (dry run); at " + format_size(outcome.output_size) +
                    " the result was too large to keep in this page"};
    }
    return {link(*outcome.output_path), {}};
}

// Takes the lock twice for short moments, first to fetch the entry and then to store the row. The
// row is built between them without holding up other files.
void HtmlReporter::file_finished(const FileOutcome& outcome) {
    inner_.file_finished(outcome);
    std::optional<Seen> seen;
    {
        std::lock_guard lock(mutex_);
        if (auto it = seen_.find(outcome.path); it != seen_.end()) {
            // Moved out and erased, so the parked images do not stay in the map for the rest of
            // the run.
            seen = std::move(it->second);
            seen_.erase(it);
        }
    }
    ReportRow row;
    row.name = path_text(outcome.path);
    row.status = outcome.status;
    row.kind = outcome.kind;
    // Without an entry the result kind equals the source kind, so kind_text shows no arrow.
    row.result_kind = seen ? seen->result_kind : outcome.kind;
    row.method = outcome.method;
    row.before = outcome.original_size;
    row.after = outcome.output_size;
    if (outcome.failed()) {
        row.detail = outcome.error_message();
    } else if (outcome.unchanged()) {
        // An unchanged file without a recorded reason is listed as having no smaller encoding.
        row.detail = kept_reason_text(outcome.kept.value_or(KeptReason::NoSmallerEncoding));
    }
    row.butteraugli = outcome.distance;
    if (seen) {
        row.psnr = seen->psnr;
        // The distance measured from the two images takes precedence over the one in the outcome,
        // which stays when nothing was measured.
        if (seen->butteraugli) row.butteraugli = seen->butteraugli;
        row.animated = seen->animated;
    }
    row.has_view = !outcome.failed() && !outcome.unchanged();
    if (row.has_view) {
        const Seen* s = seen ? &*seen : nullptr;
        row.source = source_image(outcome, s);
        row.result = result_image(outcome, s);
    }
    std::lock_guard lock(mutex_);
    if (outcome.failed()) {
        ++totals_.failed;
    } else if (outcome.unchanged()) {
        ++totals_.unchanged;
    } else {
        // Counts conversions as well: every file that neither failed nor stayed unchanged.
        ++totals_.compressed;
    }
    rows_.push_back(std::move(row));
}

namespace {

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    // With a four-digit year the text has 20 characters and fits with its terminator.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &parts);
    return buffer;
}

// Eight draws give four hex digits each, 32 in all, from the low 16 bits of every draw; low bits
// of 1a2b come out as "b2a1". Hex digits need no escaping in the policy or the attribute.
std::string fresh_nonce() {
    std::random_device device;
    std::string out;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned v = device();
        for (int k = 0; k < 4; ++k) out += digits[(v >> (k * 4)) & 15];
    }
    return out;
}

} // namespace

// The byte totals and the file count come from the batch, while the counts by result were gathered
// in file_finished. Until this has run, the page would lack the former.
void HtmlReporter::batch_finished(const BatchTotals& totals) {
    inner_.batch_finished(totals);
    std::lock_guard lock(mutex_);
    totals_.files = totals.files;
    totals_.before = totals.original_bytes;
    totals_.after = totals.final_bytes;
    // Rows arrive in the order in which files finish, which can vary from run to run; sorting by
    // name gives the page a steady order and fixes the indexes used for its ids.
    std::sort(rows_.begin(), rows_.end(),
              [](const ReportRow& a, const ReportRow& b) { return a.name < b.name; });
}

// Reads the rows and totals without taking the lock, so no file may still be reported while it
// runs. It changes no member, and each call renders the page again with a new time and nonce.
std::expected<void, std::string> HtmlReporter::write() const {
    ReportRun run;
    run.dry_run = settings_.dry_run;
    // A dry run does not count as in place, since the notice on the page says that the originals
    // were replaced.
    run.in_place = std::holds_alternative<InPlace>(settings_.output) && !settings_.dry_run;
    run.lossy = settings_.mode == CompressionMode::Lossy;
    if (const auto* convert = std::get_if<ConvertTo>(&settings_.operation)) {
        run.operation = "convert to " + std::string(kind_name(convert->target));
    } else {
        run.operation = "compress";
    }
    run.generated = utc_now();
    const std::string page = render_html_report(run, rows_, totals_, fresh_nonce());

    // Written beside its final name and renamed over it, so that no reader
    // ever sees half a page.
    std::string temp = report_.native() + ".XXXXXX";
    // Replaces the six X characters in temp with the name it chose, so temp is the real path from
    // here on.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Takes the error by value because close and unlink may change errno before the message is
    // made.
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    };
    std::string_view left = page;
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write may take only part of the data; the loop goes on with the rest.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // The mask can be read only by setting it, so it is set to zero and put back at once. It is
    // needed because mkstemp makes the file accessible to its owner alone.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Gives the page the rights of an ordinary new file: a mask of 022 turns 0666 into 0644. The
    // sync comes before the rename so that the final name does not point to data that has not
    // reached the disk.
    if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) return fail(errno);
    // Handled apart from fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    }
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces an older report in one step. If that name is a symbolic link, the link itself is
    // replaced, not its target.
    if (::rename(temp.c_str(), report_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    }
    return {};
}

} // namespace crunchwell
