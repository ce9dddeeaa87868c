/*
 * Exercises the history of past runs, a text file with one JSON object per line, from the form of
 * a single line up to two processes writing at once. Outcomes are summed per kind in a KindTally,
 * batch_lines turns the tally into lines, append_history writes them and compacts a file that has
 * grown too large, and load_history or read_history brings them back. slurp and spit bypass that
 * code, so that file contents can be set and compared byte for byte. Cases that change environment
 * variables alter the whole process and rely on EnvGuard to put the old values back.
 */
#include "crunchwell/history.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// A file that cannot be opened reads as empty text, so a comparison with the expected contents
// fails instead of stopping the test.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. Parent folders are not created, and the temporary stream is
// closed before the function returns.
void spit(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Restores one environment variable when the test ends.
class EnvGuard {
  public:
    // Only the pointer to the name is kept, so it has to outlive the guard, as a string literal
    // does. The value is copied, because a later setenv may invalidate what getenv returned.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    // A variable that was unset is removed again, not set to empty text, since the code under test
    // can tell the two apart.
    ~EnvGuard() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // No value removes the variable, while empty text sets it to an empty string.
    void set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

} // namespace

// Failures show the line as it would be written.
void PrintTo(const Line& line, std::ostream* out) {
    *out << line_json(line);
}

namespace {

// The size before comes ahead of the size after. Swapped arguments give a line with a above b,
// which the reader refuses.
Line make_line(std::int64_t t, std::string f, std::uint64_t n, std::uint64_t b, std::uint64_t a,
               bool m = false) {
    return Line{.v = 1, .t = t, .f = std::move(f), .n = n, .b = b, .a = a, .m = m};
}

// --- the JSON form of a line --------------------------------------------------

TEST(HistoryLineJson, WritesTheDocumentedForm) {
    // Compared as text, so the order of the keys and the absence of spaces are part of the format.
    // The m key is left out when it is false.
    EXPECT_EQ(line_json(make_line(1735689600, "png", 12, 4194304, 2621440)),
              R"({"v":1,"t":1735689600,"f":"png","n":12,"b":4194304,"a":2621440})");
    EXPECT_EQ(line_json(make_line(1736942400, "png", 40, 9000000, 5000000, true)),
              R"({"v":1,"t":1736942400,"f":"png","n":40,"b":9000000,"a":5000000,"m":true})");
    // A time before 1970 keeps its sign, and quotes, backslashes and line feeds are escaped. A raw
    // line feed would split the object over two lines of the file.
    EXPECT_EQ(line_json(make_line(-86400, "a\"b\\c\n", 1, 2, 1)),
              R"({"v":1,"t":-86400,"f":"a\"b\\c\n","n":1,"b":2,"a":1})");
}

TEST(HistoryLineJson, ReadsBackWhatItWrites) {
    const std::uint64_t max = history_max_bytes;
    // These lines sit on the edges the reader still accepts: one file of one byte shrunk to
    // nothing, all three counts at the limit, and both ends of the signed 64-bit time.
    for (const Line& line :
         {make_line(0, "jpeg", 1, 1, 0),
          make_line(std::numeric_limits<std::int64_t>::min(), "x", max, max, max, true),
          make_line(std::numeric_limits<std::int64_t>::max(), "\u00e9", 3, 9, 4)}) {
        const auto back = parse_history_line(line_json(line));
        ASSERT_TRUE(back) << line_json(line);
        EXPECT_EQ(*back, line);
    }
}

// --- the reader's rules for one line ------------------------------------------

struct ReaderCase {
    // Becomes the last part of the test's name, where googletest takes only letters, digits and
    // underscores, and has to be unique within the suite.
    const char* name;
    std::string text;
    // No value means that the reader has to reject the text.
    std::optional<Line> expected;
};

class HistoryLineReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(HistoryLineReader, AcceptsOrSkips) {
    const ReaderCase& c = GetParam();
    const auto line = parse_history_line(c.text);
    if (!c.expected) {
        EXPECT_FALSE(line) << c.text;
        return;
    }
    ASSERT_TRUE(line) << c.text;
    EXPECT_EQ(*line, *c.expected);
}

// This text and the line after it describe the same record and have to change together. Several
// cases below are built from the text by wrapping, repeating or cutting it.
const std::string good = R"({"v":1,"t":100,"f":"png","n":2,"b":50,"a":20})";
const Line good_line = make_line(100, "png", 2, 50, 20);

INSTANTIATE_TEST_SUITE_P(
    Lines, HistoryLineReader,
    testing::Values(
        ReaderCase{"plain", good, good_line},
        ReaderCase{"surrounding_white_space", " \t" + good + " \r", good_line},
        ReaderCase{"keys_in_any_order", R"({"a":20,"n":2,"f":"png","b":50,"t":100,"v":1})",
                   good_line},
        ReaderCase{"extra_keys_ignored",
                   R"({"v":1,"t":100,"x":[1,{"v":2}],"f":"png","n":2,"b":50,"a":20,"y":null})",
                   good_line},
        ReaderCase{"merged", R"({"v":1,"t":100,"f":"png","n":2,"b":50,"a":20,"m":true})",
                   make_line(100, "png", 2, 50, 20, true)},
        ReaderCase{"m_false", R"({"v":1,"t":100,"f":"png","n":2,"b":50,"a":20,"m":false})",
                   good_line},
        // Values no batch produces would swamp every total.
        ReaderCase{"after_above_before", R"({"v":1,"t":-1,"f":"gif","n":1,"b":10,"a":99})",
                   std::nullopt},
        ReaderCase{"bytes_2_to_the_64_minus_1",
                   R"({"v":1,"t":1,"f":"png","n":1,"b":18446744073709551615,"a":0})", std::nullopt},
        ReaderCase{"bytes_just_above_the_limit",
                   R"({"v":1,"t":1,"f":"png","n":1,"b":9007199254740992,"a":0})", std::nullopt},
        ReaderCase{"bytes_at_the_limit",
                   R"({"v":1,"t":1,"f":"png","n":1,"b":9007199254740991,"a":0})",
                   make_line(1, "png", 1, history_max_bytes, 0)},
        ReaderCase{"more_files_than_bytes", R"({"v":1,"t":1,"f":"png","n":11,"b":10,"a":5})",
                   std::nullopt},
        ReaderCase{"empty", "", std::nullopt},
        ReaderCase{"version_2", R"({"v":2,"t":100,"f":"png","n":2,"b":50,"a":20})", std::nullopt},
        ReaderCase{"no_files", R"({"v":1,"t":100,"f":"png","n":0,"b":50,"a":20})", std::nullopt},
        ReaderCase{"text_after_object", good + " x", std::nullopt},
        ReaderCase{"second_object", good + good, std::nullopt},
        ReaderCase{"duplicate_key", R"({"v":1,"t":100,"f":"png","n":2,"n":3,"b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"duplicate_escaped_key",
                   R"({"v":1,"t":100,"f":"png","n":2,"b":50,"a":20,"\u0061":1})", std::nullopt},
        ReaderCase{"missing_key", R"({"v":1,"t":100,"f":"png","n":2,"b":50})", std::nullopt},
        ReaderCase{"negative_files", R"({"v":1,"t":100,"f":"png","n":-2,"b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"fractional_files", R"({"v":1,"t":100,"f":"png","n":2.5,"b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"exponent_files", R"({"v":1,"t":100,"f":"png","n":2e0,"b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"files_as_text", R"({"v":1,"t":100,"f":"png","n":"2","b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"bytes_above_64_bits",
                   R"({"v":1,"t":100,"f":"png","n":2,"b":18446744073709551616,"a":20})",
                   std::nullopt},
        ReaderCase{"version_above_8_bits", R"({"v":257,"t":100,"f":"png","n":2,"b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"time_above_signed_64_bits",
                   R"({"v":1,"t":9223372036854775808,"f":"png","n":2,"b":50,"a":20})",
                   std::nullopt},
        ReaderCase{"kind_not_text", R"({"v":1,"t":100,"f":7,"n":2,"b":50,"a":20})", std::nullopt},
        ReaderCase{"kind_as_object", R"({"v":1,"t":100,"f":{},"n":2,"b":50,"a":20})", std::nullopt},
        ReaderCase{"merged_not_boolean", R"({"v":1,"t":100,"f":"png","n":2,"b":50,"a":20,"m":1})",
                   std::nullopt},
        ReaderCase{"array", "[" + good + "]", std::nullopt},
        ReaderCase{"scalar", "1", std::nullopt},
        ReaderCase{"cut_short", good.substr(0, good.size() - 1), std::nullopt},
        ReaderCase{"invalid_utf8_in_kind",
                   "{\"v\":1,\"t\":100,\"f\":\"\xff\",\"n\":2,\"b\":50,\"a\":20}", std::nullopt}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// --- reading a file -----------------------------------------------------------

TEST(HistoryRead, SkipsBadAndOverlongLinesAndKeepsOrder) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    // A valid line padded with an unknown key to exactly the longest allowed length.
    std::string longest = R"({"v":1,"t":3,"f":"gif","n":1,"b":1,"a":1,"x":")";
    // The 2 leaves room for the closing quote and brace, so the finished line has exactly
    // history_max_line characters without its line feed.
    longest += std::string(history_max_line - longest.size() - 2, 'p') + "\"}";
    ASSERT_EQ(longest.size(), history_max_line);
    std::string overlong = R"({"v":1,"t":4,"f":"bmp","n":1,"b":1,"a":1,"x":")";
    // The length of 5000 has to stay above history_max_line. Otherwise this line would be
    // accepted, and both the skipped count and the list of lines would change.
    overlong += std::string(5000 - overlong.size() - 2, 'p') + "\"}";

    // The valid lines carry the times 1, 3 and 2 in that order, so a reader that sorted by time
    // would be noticed.
    spit(file, R"({"v":1,"t":1,"f":"png","n":1,"b":9,"a":3})"
               "\n\n"
               "not json\n" +
                   overlong + "\n" + longest + "\n" +
                   R"({"v":2,"t":5,"f":"png","n":1,"b":9,"a":3})" + "\n" +
                   R"({"v":1,"t":2,"f":"jpeg","n":4,"b":8,"a":8})"); // no final line feed

    const auto contents = load_history(file);
    ASSERT_TRUE(contents) << contents.error();
    // The blank line is not counted; "not json", the overlong line and version 2 are.
    EXPECT_EQ(contents->skipped, 3u);
    const auto& lines = contents->lines;
    EXPECT_EQ(read_history(file), lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], make_line(1, "png", 1, 9, 3));
    EXPECT_EQ(lines[1], make_line(3, "gif", 1, 1, 1));
    EXPECT_EQ(lines[2], make_line(2, "jpeg", 4, 8, 8));
}

TEST(HistoryRead, LinesAcrossReadChunks) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    std::string text;
    std::vector<Line> written;
    // Enough lines of varying length that several straddle the reader's chunk edges.
    for (int i = 0; i < 700; ++i) {
        // The kind's length cycles from 1 to 13, which keeps shifting where each line ends. Every
        // line also stays valid: for i = 699 it holds 700 files, 1699 bytes before and 699 after.
        written.push_back(make_line(i, std::string(1 + i % 13, 'k'), 1 + i, 1000 + i, i));
        text += line_json(written.back()) + "\n";
    }
    // Guards the premise of the test: if lines became shorter, the text might no longer span
    // several chunks.
    ASSERT_GT(text.size(), 4u * 8192u);
    spit(file, text);
    EXPECT_EQ(read_history(file), written);
}

TEST(HistoryRead, MissingOrUnreadableFileIsEmpty) {
    TempDir dir;
    // read_history answers a missing file and a refused path alike, with no lines. load_history
    // tells them apart: a missing file is a success with nothing in it, a folder an error.
    EXPECT_TRUE(read_history(dir / "absent.jsonl").empty());
    EXPECT_TRUE(read_history(dir.path()).empty());
    const auto absent = load_history(dir / "absent.jsonl");
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->lines.empty());
    EXPECT_EQ(absent->skipped, 0u);
}

// A FIFO would block the reader and a device never end: both are refused at once.
TEST(HistoryRead, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    // No process ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test here.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    for (const fs::path& path : {dir / "pipe", fs::path("/dev/zero"), dir.path()}) {
        const auto contents = load_history(path);
        ASSERT_FALSE(contents) << path;
        EXPECT_EQ(contents.error(), "is not a regular file");
        EXPECT_TRUE(read_history(path).empty()) << path;
    }
}

// --- calendar -----------------------------------------------------------------

struct MonthCase {
    std::int64_t t;
    std::int32_t year;
    // Counts from 1 for January to 12 for December.
    unsigned month;
};

class HistoryCalendar : public testing::TestWithParam<MonthCase> {};

TEST_P(HistoryCalendar, MonthOfUnixTime) {
    const MonthCase& c = GetParam();
    EXPECT_EQ(calendar_month(c.t), (CalendarMonth{c.year, c.month})) << c.t;
}

// Times before 1970 have to round down to the day: -1 divided by 86400 and cut toward zero would
// give day 0 and so January 1970, not December 1969. Year 0 exists and is followed downwards by
// -1. At the ends of the 64-bit range the year no longer fits 32 bits and stops at the type's
// limit, in December at the top and in January at the bottom.
INSTANTIATE_TEST_SUITE_P(Times, HistoryCalendar,
                         testing::Values(MonthCase{0, 1970, 1}, MonthCase{-1, 1969, 12},
                                         MonthCase{-86400, 1969, 12},
                                         MonthCase{1735689599, 2024, 12},
                                         MonthCase{1735689600, 2025, 1},
                                         MonthCase{1709164800, 2024, 2},  // 2024-02-29 00:00
                                         MonthCase{1709251199, 2024, 2},  // 2024-02-29 23:59:59
                                         MonthCase{951782400, 2000, 2},   // 2000-02-29
                                         MonthCase{-30626121600, 999, 7}, // 0999-07-01
                                         MonthCase{-62167219200, 0, 1},   // 0000-01-01
                                         MonthCase{-62167219201, -1, 12},
                                         MonthCase{std::numeric_limits<std::int64_t>::max(),
                                                   std::numeric_limits<std::int32_t>::max(), 12},
                                         MonthCase{std::numeric_limits<std::int64_t>::min(),
                                                   std::numeric_limits<std::int32_t>::min(), 1}));

TEST(HistoryCalendar, MonthStartsAndMidMonthAgree) {
    // Every month of six centuries either side of the epoch: its first second,
    // its last second and its mid-month time all fall in that month.
    for (std::int32_t year = 1400; year <= 2600; ++year) {
        for (unsigned month = 1; month <= 12; ++month) {
            const std::int64_t start = days_from_civil(year, month, 1) * 86400;
            // December has no month 13 to ask for, so its end is the start of January in the next
            // year.
            const std::int64_t next = month == 12 ? days_from_civil(year + 1, 1, 1) * 86400
                                                  : days_from_civil(year, month + 1, 1) * 86400;
            const CalendarMonth expected{year, month};
            ASSERT_EQ(calendar_month(start), expected) << year << "-" << month;
            ASSERT_EQ(calendar_month(next - 1), expected) << year << "-" << month;
            // Fourteen days and twelve hours after the start is noon on the 15th, a day that every
            // month has, whatever its length.
            ASSERT_EQ(mid_month_time(expected), start + 14 * 86400 + 43200);
        }
    }
    // Worked out by hand: 1735689600 for 1 January, plus 1209600 for 14 days, plus 43200 for 12
    // hours.
    EXPECT_EQ(mid_month_time({2025, 1}), 1736942400);
}

TEST(HistoryCalendar, IgnoresTheLocalTimeZone) {
    EnvGuard tz("TZ");
    // Etc/GMT-14 is fourteen hours ahead of UTC despite its sign. The last second of 2024 in UTC
    // is already January 2025 there, so any use of local time would give the wrong month.
    for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT-14", "America/Los_Angeles"}) {
        // Setting the variable is not enough by itself: the tzset call that follows makes the C
        // library take up the new zone.
        tz.set(zone);
        ::tzset();
        EXPECT_EQ(calendar_month(1735689599), (CalendarMonth{2024, 12})) << zone;
        EXPECT_EQ(calendar_month(-1), (CalendarMonth{1969, 12})) << zone;
    }
    tz.set(std::nullopt);
    ::tzset();
}

// --- location -----------------------------------------------------------------

// Home folders are real ones (/usr): one that does not exist is refused.
struct LocationCase {
    const char* name;
    // In this and the next two fields, no value leaves the variable unset, while empty text sets
    // it to nothing. Both occur in the cases below.
    std::optional<std::string> explicit_path;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
};

class HistoryLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(HistoryLocation, Resolves) {
    const LocationCase& c = GetParam();
    // All three variables are guarded before the first one changes, and the early return below
    // restores them too.
    EnvGuard explicit_path("CRUNCHWELL_HISTORY_PATH"), xdg("XDG_DATA_HOME"), home("HOME");
    explicit_path.set(c.explicit_path);
    xdg.set(c.xdg);
    home.set(c.home);
    const auto location = history_location();
    if (!c.expected) {
        // The streamed text is evaluated only when the expectation fails, so an empty location is
        // not dereferenced here.
        EXPECT_FALSE(location) << location->string();
        return;
    }
    ASSERT_TRUE(location);
    EXPECT_EQ(location->string(), *c.expected);
}

#ifndef __APPLE__
// The order is the explicit path, then XDG_DATA_HOME, then HOME. An explicit path is taken as it
// stands, even a relative one, while a relative or empty XDG_DATA_HOME is passed over in favour of
// HOME. The /xdg folder need not exist, but the home folder must.
INSTANTIATE_TEST_SUITE_P(
    Environment, HistoryLocation,
    testing::Values(
        LocationCase{"explicit_wins", "rel/h.jsonl", "/xdg", "/usr", "rel/h.jsonl"},
        LocationCase{"empty_explicit_ignored", "", "/xdg", "/usr", "/xdg/Crunchwell/history.jsonl"},
        LocationCase{"xdg", std::nullopt, "/xdg", "/usr", "/xdg/Crunchwell/history.jsonl"},
        LocationCase{"relative_xdg_ignored", std::nullopt, "xdg", "/usr",
                     "/usr/.local/share/Crunchwell/history.jsonl"},
        LocationCase{"empty_xdg_ignored", std::nullopt, "", "/usr",
                     "/usr/.local/share/Crunchwell/history.jsonl"},
        LocationCase{"home", std::nullopt, std::nullopt, "/usr",
                     "/usr/.local/share/Crunchwell/history.jsonl"},
        LocationCase{"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        LocationCase{"empty_home", "", "rel", "", std::nullopt},
        // A home that is not a folder is no place to make one.
        LocationCase{"missing_home", std::nullopt, std::nullopt, "/nonexistent/home", std::nullopt},
        LocationCase{"home_is_a_file", std::nullopt, std::nullopt, "/etc/passwd", std::nullopt}),
    [](const testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });
#endif

// --- tally and batch lines ----------------------------------------------------

struct SafeNameCase {
    std::string name;
    std::string expected;
};

TEST(HistoryBatchLines, SafeKindNames) {
    // Letters become lower case, and spaces, dots, underscores and non-ASCII characters are
    // dropped, so "a+b-c_d.e" ends as "a+b-cde". At most 16 characters are kept: the alphabet
    // stops after p. A name with nothing left becomes "other".
    for (const SafeNameCase& c : std::vector<SafeNameCase>{
             {"png", "png"},
             {" \tPNG\n", "png"},
             {"\u00a0svg\u3000", "svg"},
             {"Jpeg XL", "jpegxl"},
             {"a+b-c_d.e", "a+b-cde"},
             {"\u00e9t\u00e9", "t"},
             {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
             {"", "other"},
             {" _.\u00e9 ", "other"},
         })
        EXPECT_EQ(safe_kind_name(c.name), c.expected) << c.name;
}

// Equal sizes stand for a file that was kept as it was, and different sizes for one that was
// written smaller.
FileOutcome outcome(ImageKind kind, std::uint64_t before, std::uint64_t after) {
    if (before == after)
        return FileOutcome::left_as_is("f", kind, KeptReason::NoSmallerEncoding, before);
    return FileOutcome::written("f", kind, OutcomeStatus::Compressed, "test", before, after);
}

// The tally counts each file under the kind processing detected; it reads no file.
TEST(HistoryBatchLines, TallyByOutcomeKind) {
    KindTally tally;
    tally_outcome(tally, outcome(ImageKind::Png, 1000, 600));
    tally_outcome(tally, outcome(ImageKind::Png, 3000, 1000));
    // An unchanged file still counts, with the same size before and after.
    tally_outcome(tally, outcome(ImageKind::Jpeg, 500, 500));
    // Not counted: failures and files of 0 bytes.
    tally_outcome(
        tally, FileOutcome::failure("f", ImageKind::Png, FileError{ErrorKind::Write, "full"}, 700));
    tally_outcome(tally, outcome(ImageKind::Png, 0, 0));
    // An unknown kind is listed as "other": 10 + 8 bytes before and 10 + 7 after give 18 and 17.
    tally_outcome(tally, outcome(ImageKind::Unknown, 10, 10));
    tally_outcome(tally, outcome(ImageKind::Unknown, 8, 7));

    const auto lines = batch_lines(tally, 1735689600);
    // Lines come out sorted by kind, not in the order the files were tallied, and all carry the
    // time that was passed in.
    EXPECT_EQ(lines, (std::vector<Line>{make_line(1735689600, "jpeg", 1, 500, 500),
                                        make_line(1735689600, "other", 2, 18, 17),
                                        make_line(1735689600, "png", 2, 4000, 1600)}));
}

TEST(HistoryBatchLines, MergesNamesCapsAfterAndSkipsEmptyEntries) {
    KindTally tally;
    // This entry and the next clean up to the same name and are added first: 3 files, 110 bytes
    // before, 140 after. The cap then applies to the sums and gives 110. Capping each entry by
    // itself would give 90 + 10 = 100. Without a cap the reader would refuse the line.
    tally.kinds["PNG"] = {1, 100, 90};
    tally.kinds["png"] = {2, 10, 50}; // after above before overall: capped
    tally.kinds["gif"] = {0, 0, 0};
    tally.kinds[""] = {1, 7, 7};
    EXPECT_EQ(batch_lines(tally, -5), (std::vector<Line>{make_line(-5, "other", 1, 7, 7),
                                                         make_line(-5, "png", 3, 110, 110)}));
}

// --- appending, compaction, deletion ------------------------------------------

TEST(HistoryAppend, WritesOneLinePerKindAndRepairsAMissingLineFeed) {
    TempDir dir;
    // Neither of the two folders exists yet, so the append has to create them.
    const fs::path file = dir / "deep" / "er" / "history.jsonl";
    const std::vector<Line> batch = {make_line(1735689600, "jpeg", 1, 500, 500),
                                     make_line(1735689600, "png", 2, 4000, 1600)};
    ASSERT_TRUE(append_history(file, batch));
    const std::string expected =
        "{\"v\":1,\"t\":1735689600,\"f\":\"jpeg\",\"n\":1,\"b\":500,\"a\":500}\n"
        "{\"v\":1,\"t\":1735689600,\"f\":\"png\",\"n\":2,\"b\":4000,\"a\":1600}\n";
    EXPECT_EQ(slurp(file), expected);

    // A hand-edited file whose last line lost its line feed.
    spit(file, expected.substr(0, expected.size() - 1));
    // The missing line feed has to be written ahead of the new line. Otherwise two objects would
    // share one line, and the reader would skip both.
    ASSERT_TRUE(append_history(file, {make_line(7, "gif", 1, 2, 1)}));
    EXPECT_EQ(slurp(file), expected + "{\"v\":1,\"t\":7,\"f\":\"gif\",\"n\":1,\"b\":2,\"a\":1}\n");
}

TEST(HistoryAppend, ABatchWithNothingCountedCreatesNothing) {
    TempDir dir;
    const fs::path file = dir / "sub" / "history.jsonl";
    KindTally tally;
    tally_outcome(tally, FileOutcome::failure(dir / "x.png", ImageKind::Unknown,
                                              FileError{ErrorKind::Read, "gone"}, 100));
    // The failed file leaves the tally empty, so there are no lines to write. That is a success,
    // and not even the parent folder may appear.
    ASSERT_TRUE(append_history(file, batch_lines(tally, 1)));
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(HistoryAppend, FailsWhenTheFileCannotBeWritten) {
    TempDir dir;
    spit(dir / "plain", "x");
    fs::create_directory(dir / "folder");
    // The first target is itself a folder, and the second would need a folder where a plain file
    // stands.
    EXPECT_FALSE(append_history(dir / "folder", {make_line(1, "png", 1, 2, 1)}));
    EXPECT_FALSE(append_history(dir / "plain" / "history.jsonl", {make_line(1, "png", 1, 2, 1)}));
    // Paths that name no file, and no lock file left where they point.
    EXPECT_FALSE(append_history("", {make_line(1, "png", 1, 2, 1)}));
    // Joining an empty name leaves a path that ends in a separator and so has no file name.
    EXPECT_FALSE(append_history(dir.path() / "", {make_line(1, "png", 1, 2, 1)}));
    EXPECT_FALSE(fs::exists(dir / ".lock"));
}

// 2025-03-01 00:00:00 and 2025-04-01 00:00:00 UTC.
constexpr std::int64_t march_2025 = 1740787200;
// March has 31 days, and 1740787200 + 31 * 86400 gives this value.
constexpr std::int64_t april_2025 = 1743465600;

TEST(HistoryCompact, MergesByMonthAndKind) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    // The line at april_2025 - 1 falls in the last second of March and joins the first one: 1 + 2
    // files, 100 + 200 bytes before and 60 + 100 after give 3, 300 and 160.
    spit(file, line_json(make_line(march_2025 + 5, "png", 1, 100, 60)) + "\n" +
                   line_json(make_line(april_2025 + 9, "png", 4, 400, 300)) + "\n" + "garbage\n" +
                   line_json(make_line(march_2025 + 86400 * 20, "jpeg", 2, 50, 40)) + "\n" +
                   line_json(make_line(april_2025 - 1, "png", 2, 200, 100)) + "\n");
    ASSERT_TRUE(compact_history(file));
    // Sorted by month and then by kind, with the unreadable line gone. Each time becomes the
    // middle of its month, so the original times are lost, and m marks the line as merged.
    EXPECT_EQ(slurp(file),
              "{\"v\":1,\"t\":1742040000,\"f\":\"jpeg\",\"n\":2,\"b\":50,\"a\":40,\"m\":true}\n"
              "{\"v\":1,\"t\":1742040000,\"f\":\"png\",\"n\":3,\"b\":300,\"a\":160,\"m\":true}\n"
              "{\"v\":1,\"t\":1744718400,\"f\":\"png\",\"n\":4,\"b\":400,\"a\":300,\"m\":true}\n");
    EXPECT_EQ(calendar_month(1742040000), (CalendarMonth{2025, 3}));
    EXPECT_EQ(calendar_month(1744718400), (CalendarMonth{2025, 4}));
}

// Merged sums stop at the largest value a line may hold, so that the merged
// line still reads back.
TEST(HistoryCompact, SumsSaturate) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    const std::uint64_t max = history_max_bytes;
    // Added up, the files would come to max + 2, the bytes before to max + 3 and the bytes after
    // to max + 2. Each one stops at max, which also keeps a from exceeding b.
    spit(file, line_json(make_line(0, "png", max, max, max - 1)) + "\n" +
                   line_json(make_line(1, "png", 2, 3, 3)) + "\n");
    ASSERT_TRUE(compact_history(file));
    EXPECT_EQ(read_history(file), (std::vector<Line>{make_line(mid_month_time({1970, 1}), "png",
                                                               max, max, max, true)}));
}

TEST(HistoryCompact, RunsWhenAnAppendCrossesTheThreshold) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    const Line gif = make_line(april_2025, "gif", 1, 10, 5);
    // The added 1 is the line feed that the append writes after the object.
    const std::size_t gif_size = line_json(gif).size() + 1;
    std::string text;
    std::uint64_t files = 0;
    // Stopping about 1000 bytes short leaves room for the padding and the gif line, so the
    // unsigned subtraction below cannot wrap.
    while (text.size() < history_compaction_threshold - 1000) {
        // Times advance by one second per line, so all of them fall in March as long as there are
        // fewer than 2678400 lines.
        text += line_json(make_line(march_2025 + files, "png", 1, 100, 50)) + "\n";
        ++files;
    }
    // Padding that the reader skips, so that the next append lands exactly on the threshold.
    text += std::string(history_compaction_threshold - gif_size - text.size() - 1, '#') + "\n";
    spit(file, text);

    // Exactly at the threshold afterwards: appended, not compacted.
    ASSERT_TRUE(append_history(file, {gif}));
    // Reaching the threshold is not enough to compact: the size has to go beyond it.
    EXPECT_EQ(fs::file_size(file), history_compaction_threshold);
    EXPECT_EQ(read_history(file).size(), files + 1);

    // Compaction takes in the lines just appended as well: the two gif lines become one with 2
    // files, 20 bytes before and 10 after.
    ASSERT_TRUE(append_history(file, {gif, make_line(april_2025, "png", 1, 100, 50)}));
    EXPECT_EQ(read_history(file),
              (std::vector<Line>{
                  make_line(mid_month_time({2025, 3}), "png", files, files * 100, files * 50, true),
                  make_line(mid_month_time({2025, 4}), "gif", 2, 20, 10, true),
                  make_line(mid_month_time({2025, 4}), "png", 1, 100, 50, true)}));
}

TEST(HistoryClear, DeletesTheFileOnly) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    spit(file, "x\n");
    EXPECT_TRUE(clear_history(file));
    EXPECT_FALSE(fs::exists(file));
    // Clearing leads to a state, no history file, so finding nothing to delete counts as success.
    EXPECT_TRUE(clear_history(file)); // already gone
    EXPECT_TRUE(clear_history(dir / "missing" / "history.jsonl"));

    // A folder given by mistake is refused, even when empty.
    fs::create_directory(dir / "folder");
    // A plain filesystem remove would delete an empty folder without complaint, so clearing has to
    // look at the type of the path first.
    EXPECT_FALSE(clear_history(dir / "folder"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_FALSE(clear_history(""));
}

// --- two processes recording at once ------------------------------------------

TEST(HistoryConcurrency, TwoProcessesLoseNoLine) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    constexpr int batches = 200;
    // Long kind texts make the file cross the compaction threshold every few
    // dozen batches, so compactions by one process overlap appends by the other.
    const std::string kind(3000, 'k');

    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has to leave through _exit. Returning would run the TempDir destructor in
            // the child and delete the folder that the parent and the other child still use.
            bool ok = true;
            // The append stands to the left of the && so that it still runs after an earlier
            // failure, and one failure is enough to turn the exit status to 1.
            for (int i = 0; i < batches; ++i)
                ok =
                    append_history(file, {make_line(march_2025 + i, kind, 1, 10 + child, 1)}) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Both children have to be finished before the file is read, or the sums below would miss
        // their last lines.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Sums are compared, not the number of lines, because compaction folds many lines into one
    // while the totals stay the same.
    std::uint64_t files = 0, before = 0, merged = 0;
    for (const Line& line : read_history(file)) {
        files += line.n;
        before += line.b;
        merged += line.m ? 1 : 0;
    }
    // Without a merged line the threshold was never crossed, and the test would have shown nothing
    // about compaction overlapping with appends.
    EXPECT_GT(merged, 0u) << "no compaction happened";
    EXPECT_EQ(files, 2u * batches);
    // The children record 10 and 11 bytes per file, giving 200 * 10 + 200 * 11 = 4200. A line lost
    // by one child and doubled by the other would leave the file count right but not this sum.
    EXPECT_EQ(before, batches * 10u + batches * 11u);
}

TEST(HistoryConcurrency, WorkerThreadsShareOneTallyAndOneHistory) {
    TempDir dir;
    const fs::path file = dir / "history.jsonl";
    constexpr int threads = 8;
    constexpr int rounds = 50;

    KindTally tally;
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) {
        // The worker number is captured by value, since the loop changes it while threads are
        // running. The tally and the path are shared by reference and outlive the threads, which
        // are joined below.
        workers.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                // All workers add to the same entry of one tally with no lock here, so
                // tally_outcome has to do its own locking.
                tally_outcome(tally, outcome(ImageKind::Png, 10, 4));
                // Appends from several threads of one process at once.
                if (i % 10 == 0) append_history(file, {make_line(w, "gif", 1, 2, 1)});
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    // 8 threads with 50 rounds each make 400 files, 4000 bytes before and 1600 after. A lost
    // update would lower one of these numbers.
    EXPECT_EQ(batch_lines(tally, 9),
              (std::vector<Line>{make_line(9, "png", threads * rounds, threads * rounds * 10,
                                           threads * rounds * 4)}));
    // Each thread appends in rounds 0, 10, 20, 30 and 40, so 8 threads leave 40 lines. Their small
    // size keeps compaction out of the count.
    EXPECT_EQ(read_history(file).size(), threads * rounds / 10u);
}

} // namespace
} // namespace crunchwell
