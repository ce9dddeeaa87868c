/*
 * Fixes the exact text that the console report prints, from single numbers up to whole lines.
 * Sizes and percentages are checked first, since the outcome and total lines below show them in
 * the same form. The other tests cover the reporter's failure count and the progress line, which
 * must stay narrower than the terminal. Most of the edge cases concern rounding: ties go to the
 * even digit.
 */
#include <gtest/gtest.h>

#include "report.h"

namespace crunchwell {
namespace {

struct SizeCase {
    std::uint64_t bytes;
    const char* text;
};

class FormatSize : public testing::TestWithParam<SizeCase> {};

TEST_P(FormatSize, UsesBinaryUnitsAndRoundsHalfToEven) {
    EXPECT_EQ(format_size(GetParam().bytes), GetParam().text);
}

// KB is shown whole and MB with one decimal. 1536 bytes are 1.5 KB and 2560 are 2.5 KB, and both
// ties land on 2. The unit is chosen before rounding, so 1048575, one byte short of a megabyte,
// reads 1024 KB and not 1.0 MB.
INSTANTIATE_TEST_SUITE_P(Report, FormatSize,
                         testing::Values(SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"},
                                         SizeCase{1024, "1 KB"}, SizeCase{1536, "2 KB"},
                                         SizeCase{2560, "2 KB"}, SizeCase{2048, "2 KB"},
                                         SizeCase{1048575, "1024 KB"}, SizeCase{1048576, "1.0 MB"},
                                         SizeCase{1500000, "1.4 MB"}, SizeCase{1000000, "977 KB"},
                                         // 1.25 MB and 1.35 MB: the first is an exact
                                         // tie (to even), the second is not.
                                         SizeCase{1310720, "1.2 MB"}, SizeCase{1415578, "1.4 MB"}),
                         [](const auto& info) { return std::to_string(info.param.bytes); });

struct ChangeCase {
    std::uint64_t before;
    std::uint64_t after;
    const char* text;
};

class FormatChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(FormatChange, KeepsTheSignOfSmallSavings) {
    EXPECT_EQ(format_change(GetParam().before, GetParam().after), GetParam().text);
}

// An original size of 0 gives 0% whatever follows, as there is nothing to divide by. From 1000 to
// 997 is -0.3%, which rounds to zero but keeps its minus sign, so a tiny saving still differs from
// none. Growth has no plus sign: 100 to 250 reads 150%.
INSTANTIATE_TEST_SUITE_P(Report, FormatChange,
                         testing::Values(ChangeCase{0, 0, "0%"}, ChangeCase{0, 500, "0%"},
                                         ChangeCase{1500000, 1000000, "-33%"},
                                         ChangeCase{1000, 1000, "0%"}, ChangeCase{1000, 997, "-0%"},
                                         ChangeCase{1000, 995, "-0%"}, // -0.5: tie to even
                                         ChangeCase{1000, 985, "-2%"}, // -1.5: tie to even
                                         ChangeCase{100, 250, "150%"}, ChangeCase{200, 0, "-100%"}),
                         [](const auto& info) {
                             return std::to_string(info.param.before) + "_to_" +
                                    std::to_string(info.param.after);
                         });

// The kind is PNG whatever the path says, since the lines tested here do not show it.
FileOutcome failed(const char* path, ErrorKind kind, std::string detail) {
    return FileOutcome::failure(path, ImageKind::Png, FileError{kind, std::move(detail)}, 0);
}

TEST(Report, OutcomeLines) {
    // A read error gets "could not read:" in front of its detail; a compression error, checked
    // next, prints the detail alone.
    EXPECT_EQ(outcome_line(failed("a/b.png", ErrorKind::Read, "gone")),
              "\u2717 a/b.png  error: could not read: gone\n");
    EXPECT_EQ(outcome_line(failed("x.gif", ErrorKind::Compress, "boom")),
              "\u2717 x.gif  error: boom\n");
    // Searched and not smaller, against never tried: the line says which.
    EXPECT_EQ(outcome_line(FileOutcome::left_as_is("c.jpg", ImageKind::Jpeg,
                                                   KeptReason::NoSmallerEncoding, 2048)),
              "\u2022 c.jpg  2 KB  (already optimal)\n");
    EXPECT_EQ(outcome_line(
                  FileOutcome::left_as_is("d.png", ImageKind::Png, KeptReason::AnimatedPng, 100)),
              "\u2022 d.png  100 B  (left as it is: animated PNG)\n");
    EXPECT_EQ(outcome_line(FileOutcome::left_as_is("e.bmp", ImageKind::Bmp,
                                                   KeptReason::BmpNotRecompressed, 10)),
              "\u2022 e.bmp  10 B  (left as it is: BMP files are not recompressed)\n");
    // The method in brackets is printed as given, here a JPEG method on a PNG name. 500000 of
    // 1500000 bytes saved gives -33%.
    EXPECT_EQ(
        outcome_line(FileOutcome::written("big.png", ImageKind::Png, OutcomeStatus::Compressed,
                                          "jpegtran:optimize", 1500000, 1000000)),
        "\u2713 big.png  1.4 MB \u2192 977 KB  (-33%)  [jpegtran:optimize]\n");
}

TEST(Report, TotalsLineCountsOutcomesAndSaysWhenNothingWasWritten) {
    BatchTotals one;
    one.files = 1;
    one.unchanged = 1;
    // With both byte totals at 0 the line still has to print a percentage, and it is 0%.
    EXPECT_EQ(totals_line(one),
              "\nTotal: 0 B \u2192 0 B  (0%) in 1 file(s): 0 compressed, 1 left as they are, 0 "
              "failed\n");
    BatchTotals mixed;
    mixed.files = 6;
    mixed.original_bytes = 1500000;
    mixed.final_bytes = 1000000;
    mixed.compressed = 3;
    mixed.unchanged = 2;
    mixed.failed = 1;
    // The second argument marks a dry run and changes only the opening words; the counts and sizes
    // are printed as before.
    EXPECT_EQ(totals_line(mixed, true),
              "\nTotal (dry run, nothing written): 1.4 MB \u2192 977 KB  (-33%) in 6 file(s): 3 "
              "compressed, 2 left as they are, 1 failed\n");
    // A conversion run counts what it converted.
    BatchTotals converted;
    converted.files = 2;
    converted.converted = 2;
    EXPECT_EQ(totals_line(converted),
              "\nTotal: 0 B \u2192 0 B  (0%) in 2 file(s): 2 converted, 0 left as they are, 0 "
              "failed\n");
}

TEST(Report, CountsFailuresOnly) {
    ConsoleReporter reporter;
    // Capturing keeps the reporter's own lines out of the test output. It lasts until
    // GetCapturedStdout is called below, whose text is dropped.
    testing::internal::CaptureStdout();
    reporter.file_finished(failed("a.png", ErrorKind::Compress, "boom"));
    reporter.file_finished(
        FileOutcome::left_as_is("b.png", ImageKind::Png, KeptReason::NoSmallerEncoding, 5));
    reporter.file_finished(failed("c.png", ErrorKind::Write, "again"));
    testing::internal::GetCapturedStdout();
    // The compression and write failures count; the file left as it is between them does not.
    EXPECT_EQ(reporter.failures(), 2u);
}

} // namespace
} // namespace crunchwell

namespace crunchwell {
namespace {

TEST(ProgressText, CountsSavedTimeAndEstimateWithinTheWidth) {
    using std::chrono::milliseconds;
    // With no file finished there is no pace to go by, so the estimate is left out.
    EXPECT_EQ(ProgressLine::text(0, 1600, 0, milliseconds(400), 80),
              "0/1600 files  0 B saved  0:00");
    // 400 files took 30 seconds, so the 1200 that remain take three times as long, 1:30.
    EXPECT_EQ(ProgressLine::text(400, 1600, 3 * 1048576, milliseconds(30'000), 80),
              "400/1600 files  3.0 MB saved  0:30  ~1:30 left");
    // 3700 seconds are 1:01:40; the hours appear once they are needed.
    EXPECT_EQ(ProgressLine::text(1, 2, 0, milliseconds(3'700'000), 80),
              "1/2 files  0 B saved  1:01:40  ~1:01:40 left");
    EXPECT_EQ(ProgressLine::text(2, 2, 0, milliseconds(5'000), 80), "2/2 files  0 B saved  0:05");
    // Three files are in work: one is named and the other two are counted as +2. One file a second
    // leaves eight seconds for the other eight.
    EXPECT_EQ(ProgressLine::text(1, 9, 0, milliseconds(1'000), 80, 3, "photo.png"),
              "1/9 files  0 B saved  0:01  ~0:08 left  working on photo.png +2");
    // Never as wide as the terminal, so that it cannot wrap, nor cut inside a character.
    EXPECT_EQ(ProgressLine::text(0, 9, 0, milliseconds(0), 42, 1, "\u00e9t\u00e9.png"),
              "0/9 files  0 B saved  0:00  working on \u00e9");
    // The text before the name takes 39 bytes and the first letter of the name two. Width 42
    // allows 41 bytes, so the letter just fits above; width 41 allows 40, and the letter is
    // dropped whole instead of being split.
    EXPECT_EQ(ProgressLine::text(0, 9, 0, milliseconds(0), 41, 1, "\u00e9t\u00e9.png"),
              "0/9 files  0 B saved  0:00  working on ");
    // Width 12 leaves 11 characters, and the cut may fall inside a word.
    EXPECT_EQ(ProgressLine::text(400, 1600, 0, milliseconds(30'000), 12), "400/1600 fi");
}

} // namespace
} // namespace crunchwell
