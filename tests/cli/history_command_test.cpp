/*
 * Checks the savings history at two levels, comparing nearly all output character for character.
 * The HistoryReport tests hand Line values straight to history_report and look at grouping,
 * rounding and column layout. The HistoryCommand tests write lines to a temporary file, run
 * run_history_command in this process and check its status and both output streams. Across them, 0
 * covers success and an absent history, 1 a path that cannot be read or deleted as a history, and
 * 2 bad arguments or no location at all.
 */
#include "history_command.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace crunchwell {
namespace {

namespace fs = std::filesystem;

// Fixes v at 1, the value the command's reader accepts, and m at false, so that a test spells out
// only what it varies.
Line make_line(std::int64_t t, std::uint64_t n, std::uint64_t b, std::uint64_t a,
               std::string f = "png") {
    return Line{.v = 1, .t = t, .f = std::move(f), .n = n, .b = b, .a = a, .m = false};
}

// 2024-12-31 23:59:59, 2025-01-01 00:00:00, 2025-03-10 and 2025-04-20 UTC.
constexpr std::int64_t last_second_2024 = 1735689599;
constexpr std::int64_t first_second_2025 = 1735689600;
// This and the April time fall at noon well inside their months, so the hour added to one of them
// below stays in March.
constexpr std::int64_t march_2025 = 1741608000;
constexpr std::int64_t april_2025 = 1745150400;

TEST(HistoryReport, MonthExample) {
    // Two batches in March and one merged line in April.
    const std::vector<Line> lines = {make_line(march_2025, 1, 1'000'000, 500'000),
                                     make_line(april_2025, 12, 2'580'000, 1'883'680, "jpeg"),
                                     make_line(march_2025 + 3600, 2, 2'750'000, 1'677'136, "gif")};
    // The March lines are not adjacent, so rows must be summed by month and not by run. They add
    // up to 3,750,000 before and 2,177,136 after: 1,572,864 bytes saved is exactly 1.5 MB of
    // 1,048,576 bytes, and 41.9% rounds to 42. April saves 696,320 bytes, exactly 680 KB.
    EXPECT_EQ(history_report(lines, HistoryPeriod::Month,
                             R"(C:\Users\me\AppData\Roaming\Crunchwell\history.jsonl)"),
              "2025-03         3 file(s)     1.5 MB saved  (-42%)\n"
              "2025-04        12 file(s)     680 KB saved  (-27%)\n"
              "Total          15 file(s)     2.2 MB saved  (-36%)\n"
              "(months in UTC; C:\\Users\\me\\AppData\\Roaming\\Crunchwell\\history.jsonl)\n");
}

TEST(HistoryReport, RowsAcrossAYearBoundary) {
    // The later line comes first, yet rows appear in time order, and one second is enough to
    // separate both the months and the years.
    const std::vector<Line> lines = {make_line(first_second_2025, 2, 2048, 1024),
                                     make_line(last_second_2024, 1, 4096, 1024)};
    // The total's percentage comes from the summed sizes, 4096 saved of 6144, which is 67%;
    // averaging the rows' 75% and 50% would give a different figure.
    EXPECT_EQ(history_report(lines, HistoryPeriod::Month, "h.jsonl"),
              "2024-12         1 file(s)       3 KB saved  (-75%)\n"
              "2025-01         2 file(s)       1 KB saved  (-50%)\n"
              "Total           3 file(s)       4 KB saved  (-67%)\n"
              "(months in UTC; h.jsonl)\n");
    EXPECT_EQ(history_report(lines, HistoryPeriod::Year, "h.jsonl"),
              "2024            1 file(s)       3 KB saved  (-75%)\n"
              "2025            2 file(s)       1 KB saved  (-50%)\n"
              "Total           3 file(s)       4 KB saved  (-67%)\n"
              "(months in UTC; h.jsonl)\n");
    // With a single group the row is its own total, so no Total row follows.
    EXPECT_EQ(history_report(lines, HistoryPeriod::All, "h.jsonl"),
              "All time        3 file(s)       4 KB saved  (-67%)\n"
              "(months in UTC; h.jsonl)\n");
}

TEST(HistoryReport, EarlyYearsAndWideValues) {
    // 0999-07-01 00:00:00 UTC; counts and sizes wider than their columns are not cut.
    const std::vector<Line> lines = {make_line(-30626121600, 123456789, 3 * 1048576, 0)};
    EXPECT_EQ(history_report(lines, HistoryPeriod::Month, "h"),
              "0999-07   123456789 file(s)     3.0 MB saved  (-100%)\n"
              "Total     123456789 file(s)     3.0 MB saved  (-100%)\n"
              "(months in UTC; h)\n");
    // The label is padded to ten characters, whatever its length, which keeps month and year rows
    // aligned.
    EXPECT_EQ(history_report(lines, HistoryPeriod::Year, "h").substr(0, 10), "0999      ");
}

struct SizeCase {
    std::uint64_t before;
    std::uint64_t after;
    // The expected row without the closing line, which the test adds itself.
    const char* row;
};

TEST(HistoryReport, SavedSizesAndPercents) {
    // Bytes are used up to 1023 and KB from 1024. KB values are whole numbers with halves going to
    // the even one, so 1536 (1.5) and 2560 (2.5) both print 2 KB. A saving too small to show keeps
    // its sign as -0%, whereas no saving prints 0%, and so does an empty input, where a plain
    // division would be by zero.
    for (const SizeCase& c : std::vector<SizeCase>{
             {2046, 1023, "All time        1 file(s)     1023 B saved  (-50%)\n"},
             {1024, 0, "All time        1 file(s)       1 KB saved  (-100%)\n"},
             {1536, 0, "All time        1 file(s)       2 KB saved  (-100%)\n"},
             {2560, 0, "All time        1 file(s)       2 KB saved  (-100%)\n"},
             {2 * 1048576, 1048576, "All time        1 file(s)     1.0 MB saved  (-50%)\n"},
             {1000, 999, "All time        1 file(s)        1 B saved  (-0%)\n"},
             {0, 0, "All time        1 file(s)        0 B saved  (0%)\n"},
             {700, 700, "All time        1 file(s)        0 B saved  (0%)\n"},
         }) {
        const std::string report =
            history_report({make_line(0, 1, c.before, c.after)}, HistoryPeriod::All, "h");
        EXPECT_EQ(report, std::string(c.row) + "(months in UTC; h)\n") << c.before;
    }
}

TEST(HistoryReport, NothingRecordedYet) {
    const std::string none =
        "No history yet (/x/h.jsonl).\nCompress with --record to add batches.\n";
    // Without lines there are no rows, no total and no closing line, whichever period is asked
    // for.
    EXPECT_EQ(history_report({}, HistoryPeriod::Month, "/x/h.jsonl"), none);
    EXPECT_EQ(history_report({}, HistoryPeriod::All, "/x/h.jsonl"), none);
}

TEST(HistoryReport, PeriodNames) {
    using P = HistoryPeriod;
    // Letter case is ignored, but the whole text must match: a plural, a leading space and an
    // empty text are all refused. The last entry is a non-ASCII capital followed by LL, which must
    // not pass for "all".
    const std::vector<std::pair<const char*, std::optional<P>>> cases = {
        {"month", P::Month}, {"Monthly", P::Month}, {"YEAR", P::Year}, {"yearly", P::Year},
        {"All", P::All},     {"weekly", {}},        {"", {}},          {"months", {}},
        {" all", {}},        {"\xc3\x84LL", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_history_period(text), expected) << text;
}

// --- the command --------------------------------------------------------------

class HistoryCommand : public testing::Test {
  protected:
    // Only the path is formed here. Until a test calls write_history the file does not exist,
    // which the usage tests rely on.
    void SetUp() override { file_ = dir_ / "history.jsonl"; }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Runs the command without starting a process, with string streams in place of the real ones,
    // so environment changes made by a test reach it directly.
    Result run(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = run_history_command(args, out, err);
        return {status, out.str(), err.str()};
    }
    // Replaces the file's content. The stream is a temporary that closes at the end of the
    // statement, so the text is written out before the command reads it.
    void write_history(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

    test::TempDir dir_;
    fs::path file_;
};

TEST_F(HistoryCommand, ReportsTheFileGiven) {
    // The middle line is not JSON. It costs a warning on the error stream but neither the status
    // nor the lines around it; the total is 4096 bytes saved of 5120, or 80%.
    write_history(line_json(make_line(last_second_2024, 2, 4096, 1024)) + "\nnot a line\n" +
                  line_json(make_line(first_second_2025, 1, 1024, 0)) + "\n");
    const std::string path = file_.string();

    auto r = run({"--history-file", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: skipped 1 unreadable line(s) in " + path + "\n");
    EXPECT_EQ(r.out, "2024-12         2 file(s)       3 KB saved  (-75%)\n"
                     "2025-01         1 file(s)       1 KB saved  (-100%)\n"
                     "Total           3 file(s)       4 KB saved  (-80%)\n"
                     "(months in UTC; " +
                         path + ")\n");

    r = run({"--period", "YEARLY", "--history-file=" + path});
    EXPECT_EQ(r.status, 0);
    // The space after 2024 tells a year row from a month row, which would continue with a dash.
    EXPECT_EQ(r.out.substr(0, 5), "2024 ");
}

TEST_F(HistoryCommand, DefaultLocationFromTheEnvironment) {
    write_history(line_json(make_line(0, 1, 10, 5)) + "\n");
    ::setenv("CRUNCHWELL_HISTORY_PATH", file_.c_str(), 1);
    // Runs while the variable is set and without --history-file, so the variable is what supplies
    // the path.
    const auto r = run({"--period", "all"});
    ::unsetenv("CRUNCHWELL_HISTORY_PATH");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "All time        1 file(s)        5 B saved  (-50%)\n(months in UTC; " +
                         file_.string() + ")\n");
}

TEST_F(HistoryCommand, NoValidLinesMeansNoHistory) {
    // Both lines are well-formed JSON and are still rejected, the first for n being 0 and the
    // second for v being 2.
    write_history(R"({"v":1,"t":0,"f":"png","n":0,"b":10,"a":5})"
                  "\n"
                  R"({"v":2,"t":0,"f":"png","n":3,"b":10,"a":5})"
                  "\n");
    // A history with nothing usable and one that does not exist give the same message and status;
    // only the existing file has skipped lines to warn about.
    for (const fs::path& path : {file_, dir_ / "absent.jsonl"}) {
        const auto r = run({"--history-file", path.string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, path == file_
                             ? "warning: skipped 2 unreadable line(s) in " + path.string() + "\n"
                             : "");
        EXPECT_EQ(r.out, "No history yet (" + path.string() +
                             ").\nCompress with --record to add batches.\n");
    }
}

// A damaged line must not poison the totals: it is skipped and counted, once.
TEST_F(HistoryCommand, AbsurdValuesAreSkippedAndCounted) {
    // The second line's b is the largest 64-bit unsigned value, so adding it to 1024 would wrap
    // around to 1023. In the third, a is greater than b, and 10 minus 99 would wrap to a huge
    // saving. Only the first line counts: 512 of 1024 bytes.
    write_history(line_json(make_line(0, 1, 1024, 512)) + "\n" +
                  R"({"v":1,"t":0,"f":"png","n":1,"b":18446744073709551615,"a":0})" + "\n" +
                  R"({"v":1,"t":0,"f":"png","n":1,"b":10,"a":99})" + "\n");
    const auto r = run({"--period", "all", "--history-file", file_.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "All time        1 file(s)      512 B saved  (-50%)\n(months in UTC; " +
                         file_.string() + ")\n");
    EXPECT_EQ(r.err, "warning: skipped 2 unreadable line(s) in " + file_.string() + "\n");
}

TEST_F(HistoryCommand, RefusesAFifo) {
    const fs::path pipe = dir_ / "history.fifo";
    // Nothing ever writes to this pipe, and an ordinary blocking open for reading would wait for a
    // writer, so the command has to recognise the file type before it tries to read.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto r = run({"--history-file", pipe.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: the history " + pipe.string() + " is not a regular file\n");
}

TEST_F(HistoryCommand, Clear) {
    write_history(line_json(make_line(0, 1, 10, 5)) + "\n");
    const std::string path = file_.string();
    // The period is not looked at when clearing.
    auto r = run({"--clear", "--period", "nonsense", "--history-file", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "History cleared (" + path + ")\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(file_));

    // Clearing a history that is already gone succeeds with the same message, so the command can
    // be repeated.
    r = run({"--history-file", path, "--clear"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "History cleared (" + path + ")\n");

    // A folder with something in it must be refused and left whole: a recursive delete would
    // destroy unrelated data when the path is mistyped.
    const fs::path folder = dir_ / "folder";
    fs::create_directories(folder / "inside");
    r = run({"--clear", "--history-file", folder.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: could not delete " + folder.string() + "\n");
    EXPECT_TRUE(fs::exists(folder / "inside"));
}

struct UsageCase {
    // Becomes the last part of the test's name, so it has to be unique in the list and may hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err; // exact when not empty
};

// The fixture already derives from testing::Test, so the parameter comes from the bare interface;
// TestWithParam would bring in a second Test base.
class HistoryCommandUsage : public HistoryCommand, public testing::WithParamInterface<UsageCase> {};

TEST_P(HistoryCommandUsage, FailsWithStatus) {
    const UsageCase& c = GetParam();
    std::vector<std::string> args = c.args;
    // Added after the case's own arguments so that a missing location cannot be the reason for the
    // failure. It also puts an option right behind a bare --period, which must not swallow it as
    // its value.
    args.push_back("--history-file");
    args.push_back(file_.string());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err);
    }
    // The file was never written, so this shows that a refused command does not create it.
    EXPECT_FALSE(fs::exists(file_));
}

// The period is quoted back in lower case, so 'Weekly' is reported as 'weekly'. An equals sign
// with nothing after it gives an empty value and does not reach for the next argument, which
// leaves "all" as a stray one.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HistoryCommandUsage,
    testing::Values(UsageCase{"unknown_period",
                              {"--period", "Weekly"},
                              2,
                              "error: --period must be month, year or all (got 'weekly')\n"},
                    UsageCase{"empty_period",
                              {"--period="},
                              2,
                              "error: --period must be month, year or all (got '')\n"},
                    UsageCase{"unknown_option", {"--periods", "all"}, 2, ""},
                    UsageCase{"stray_argument", {"all"}, 2, ""},
                    UsageCase{"missing_value", {"--period"}, 2, ""},
                    UsageCase{"invalid_utf8", {"--period", "\xff"}, 2, ""},
                    UsageCase{"value_like_an_option", {"--period", "-all"}, 2, ""},
                    UsageCase{"empty_value_takes_no_argument", {"--period=", "all"}, 2, ""}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(HistoryCommand, NoLocation) {
    // Saved and restored so that later tests in this process see the usual environment.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // Values are copied into strings because a pointer from getenv may stop being valid once the
    // environment changes. An empty optional records that a variable was unset, which is restored
    // differently from one set to nothing.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "CRUNCHWELL_HISTORY_PATH"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("CRUNCHWELL_HISTORY_PATH", "", 1);
    // Both runs happen before the environment is put back, and the checks wait until after. The
    // path variable is present but empty, which has to count as no location.
    const auto listed = run({});
    const auto cleared = run({"--clear"});
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    for (const auto& r : {listed, cleared}) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: no history file location; pass --history-file\n");
    }
}

TEST_F(HistoryCommand, Help) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each phrase must appear unbroken, so a help layout that wrapped a line inside one of them
    // would fail here.
    for (const char* text :
         {"Show the local savings history (files processed and bytes saved)", "crunchwell history",
          "--period PERIOD", "Group totals by \"month\" (default), \"year\" or \"all\"", "--clear",
          "Delete the history", "--history-file FILE",
          "History file (default: the user data folder, or $CRUNCHWELL_HISTORY_PATH)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

} // namespace
} // namespace crunchwell
