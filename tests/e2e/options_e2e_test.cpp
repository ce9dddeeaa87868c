// The compress command's options, run through the built program.
#include "e2e_util.h"

namespace crunchwell::e2e {
namespace {

// Runs the built program with one argument list at a time and checks its exit status, standard
// output and standard error. Most of the work is in a table of OptionCase rows, each run by the
// same parameterised test in an empty folder of its own. The strings and helpers above the table
// spell out the program's messages, so a change of wording there has to be made here too. Separate
// tests cover the version, the help text, the command name and the word "history" used as a path.
constexpr std::string_view nothing_to_process =
    "error: no images to process (folders are searched for jpg, jpeg, png, gif, webp, avif, "
    "jxl, svg, tif, tiff, bmp and ico files)\n";

// One row of the table. The name becomes the last part of the test's name, as in
// Cli/OptionValidation.StatusAndMessage/no_arguments, so it must be unique and hold only letters,
// digits and underscores.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Exact standard error; empty for a parser error, whose wording is the
    // parser's own (then it must at least not be one of the program's messages).
    std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failing row would be described by a dump of the struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionValidation : public testing::TestWithParam<OptionCase> {};

// Accepted options with no paths end in "nothing to process" (status 1); the
// program's own checks stop with their message and status 2.
TEST_P(OptionValidation, StatusAndMessage) {
    const OptionCase& c = GetParam();
    TempDir dir;
    RunOptions options;
    // Relative paths in the rows, such as "out" or "h.jsonl", resolve inside this folder, so the
    // listing at the end would show anything written to them.
    options.cwd = dir.path();
    const RunResult r = run(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // This holds for accepted rows as well, even the one with --json: with nothing to process, no
    // totals are printed.
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err);
    } else {
        // The "error: " prefix marks the program's own messages. A row that expects a parser error
        // fails here if the value gets past the parser and is turned down by a later check.
        EXPECT_FALSE(r.err.starts_with("error: ")) << r.err;
        // A parser error still has to say something; exit status 2 with no message is a failure.
        EXPECT_NE(r.err, "");
    }
    // Accepted rows are checked too. A --history-file without --record, for example, must not
    // create the file.
    EXPECT_TRUE(list_tree(dir.path()).empty()) << "nothing may be written on a usage error";
}

const std::string quality_jpeg = "error: --jpeg-quality must be between 0 and 100\n";
const std::string quality_webp = "error: --webp-quality must be between 0 and 100\n";
// The accepted targets differ from the searched types in nothing_to_process: svg is read but is no
// target. A new format may therefore need a change in both strings, and in the "jpe" row, which
// writes the list out again.
const std::string bad_heic = "error: unsupported target format 'heic' (use png, jpeg, jpg, webp, "
                             "gif, avif, tiff, tif, bmp, ico or jxl)\n";
// The value is the one the program echoes, not always the one typed: it lowers the case and turns
// underscores into hyphens first, so the row passing "Keep_Foo" expects "keep-foo".
std::string bad_metadata(const std::string& value) {
    return "error: --metadata must be strip-all, keep-color, keep-copyright or keep-all (got '" +
           value + "')\n";
}
// The number is passed as text and appears without quotes, unlike the metadata and collision
// values.
std::string bad_colors(const std::string& value) {
    return "error: --colors must be between 2 and 256 (got " + value + ")\n";
}
std::string bad_dither(const std::string& value) {
    return "error: --dither must be between 0 and 1 (got " + value + ")\n";
}
// Here the value is echoed with its underscore. "KeepBoth" and "keepboth" are accepted but
// "keep_both" is not, so this option does not share the spelling rules of --metadata.
std::string bad_collision(const std::string& value) {
    return "error: --on-collision must be 'overwrite' or 'keep-both' (got '" + value + "')\n";
}
// A std::string copy is needed because a string_view does not convert implicitly to the err field
// of OptionCase.
const std::string accepted(nothing_to_process);

INSTANTIATE_TEST_SUITE_P(
    Cli, OptionValidation,
    testing::Values(
        OptionCase{"no_arguments", {}, 1, accepted},
        OptionCase{"jpeg_quality_150", {"--jpeg-quality", "150"}, 2, quality_jpeg},
        OptionCase{"jpeg_quality_300_parser", {"--jpeg-quality", "300"}, 2, ""},
        OptionCase{"jpeg_quality_100", {"--lossy", "--jpeg-quality", "100"}, 1, accepted},
        OptionCase{"jpeg_quality_0", {"--lossy", "--jpeg-quality=0"}, 1, accepted},
        OptionCase{"webp_quality_101", {"--webp-quality", "101"}, 2, quality_webp},
        OptionCase{"quality_checked_without_lossy", {"--webp-quality", "200"}, 2, quality_webp},
        OptionCase{"quality_not_a_number", {"--jpeg-quality", "high"}, 2, ""},
        OptionCase{"negative_threads", {"--threads=-1"}, 2, ""},
        OptionCase{"colors_out_of_range", {"--colors", "65536"}, 2, ""},
        OptionCase{"dither_not_a_number", {"--dither", "nan"}, 2, ""},
        OptionCase{"convert_upper_case", {"--convert-to", "JPG"}, 1, accepted},
        OptionCase{"convert_jxl", {"--convert-to", "JXL"}, 1, accepted},
        OptionCase{"convert_heic", {"--convert-to", "heic"}, 2, bad_heic},
        OptionCase{"convert_jpe",
                   {"--convert-to", "jpe"},
                   2,
                   "error: unsupported target format 'jpe' (use png, jpeg, jpg, webp, gif, "
                   "avif, tiff, tif, bmp, ico or jxl)\n"},
        OptionCase{"metadata_underscore", {"--metadata", "KEEP_COLOR"}, 1, accepted},
        OptionCase{"metadata_unknown", {"--metadata", "Keep_Foo"}, 2, bad_metadata("keep-foo")},
        OptionCase{"metadata_empty", {"--metadata", ""}, 2, bad_metadata("")},
        OptionCase{"metadata_empty_with_equals", {"--metadata="}, 2, bad_metadata("")},
        OptionCase{"collision_camel_case", {"--on-collision", "KeepBoth"}, 1, accepted},
        OptionCase{"collision_joined", {"--on-collision", "keepboth"}, 1, accepted},
        OptionCase{
            "collision_underscore", {"--on-collision", "keep_both"}, 2, bad_collision("keep_both")},
        // The first failing check in the fixed order is the one reported.
        OptionCase{
            "target_before_metadata", {"--metadata", "x", "--convert-to", "heic"}, 2, bad_heic},
        OptionCase{"target_before_quality",
                   {"--jpeg-quality", "150", "--convert-to", "heic"},
                   2,
                   bad_heic},
        OptionCase{"jpeg_before_webp",
                   {"--webp-quality", "150", "--jpeg-quality", "150"},
                   2,
                   quality_jpeg},
        OptionCase{
            "webp_before_metadata", {"--metadata", "x", "--webp-quality", "150"}, 2, quality_webp},
        OptionCase{"metadata_before_collision",
                   {"--on-collision", "x", "--metadata", "x"},
                   2,
                   bad_metadata("x")},
        OptionCase{"out_dir_with_in_place", {"--out-dir", "out", "--in-place"}, 2, ""},
        OptionCase{"out_dir_with_convert", {"--out-dir", "out", "--convert-to", "png"}, 2, ""},
        OptionCase{"convert_with_in_place", {"--convert-to", "png", "--in-place"}, 2, ""},
        OptionCase{"in_place_with_suffix", {"--in-place", "--suffix", "x"}, 1, accepted},
        OptionCase{"dash_value_separate", {"--suffix", "-small"}, 2, ""},
        OptionCase{"dash_value_joined", {"--suffix=-small"}, 1, accepted},
        OptionCase{"negative_number_separate", {"--dither", "-0.5"}, 2, ""},
        // Joined, the value reaches the range check.
        OptionCase{"negative_number_joined",
                   {"--dither=-0.5"},
                   2,
                   "error: --dither must be between 0 and 1 (got -0.5)\n"},
        OptionCase{"dither_above_one", {"--dither", "5"}, 2, bad_dither("5")},
        OptionCase{"dither_zero", {"--lossy", "--dither", "0"}, 1, accepted},
        OptionCase{"colors_zero", {"--colors", "0"}, 2, bad_colors("0")},
        OptionCase{"colors_one", {"--colors", "1"}, 2, bad_colors("1")},
        OptionCase{"colors_past_a_palette", {"--colors", "257"}, 2, bad_colors("257")},
        OptionCase{"colors_huge", {"--colors", "60000"}, 2, bad_colors("60000")},
        OptionCase{"colors_two", {"--lossy", "--colors", "2"}, 1, accepted},
        OptionCase{"colors_a_full_palette", {"--lossy", "--colors", "256"}, 1, accepted},
        OptionCase{"lossy_values_without_lossy",
                   {"--colors", "4", "--dither", "0.5"},
                   2,
                   "error: --colors needs --lossy\n"},
        OptionCase{"effort_max", {"--effort", "MAX"}, 1, accepted},
        OptionCase{"lossy_alpha_with_lossy", {"--lossy", "--lossy-alpha"}, 1, accepted},
        OptionCase{"lossy_alpha_needs_lossy",
                   {"--lossy-alpha"},
                   2,
                   "error: --lossy-alpha needs --lossy\n"},
        OptionCase{"effort_unknown",
                   {"--effort", "extreme"},
                   2,
                   "error: --effort must be 'normal', 'max' or 'fast' (got 'extreme')\n"},
        OptionCase{"history_file_without_record", {"--history-file", "h.jsonl"}, 1, accepted},
        OptionCase{"history_file_not_utf8", {"--history-file", "h\xff.jsonl"}, 1, accepted},
        OptionCase{"suffix_climbing_out",
                   {"--suffix=/../../../escaped"},
                   2,
                   "error: --suffix must not contain '/' or a NUL byte\n"},
        OptionCase{"suffix_into_a_folder",
                   {"--suffix", "_small/x"},
                   2,
                   "error: --suffix must not contain '/' or a NUL byte\n"},
        OptionCase{"suffix_not_utf8", {"--suffix", "-\xff"}, 2, ""},
        OptionCase{"unknown_option", {"--fast"}, 2, ""},
        OptionCase{"missing_value", {"--suffix"}, 2, ""}, OptionCase{"quiet", {"-q"}, 1, accepted},
        OptionCase{"verbose_dry_run", {"--verbose", "-n"}, 1, accepted},
        OptionCase{"json", {"--json"}, 1, accepted},
        OptionCase{"quiet_and_verbose", {"-q", "-v", "x.png"}, 2, ""},
        OptionCase{"json_and_quiet", {"--json", "--quiet", "x.png"}, 2, ""},
        OptionCase{
            "relative_alone", {"--relative", "x.png"}, 2, "error: --relative needs --out-dir\n"},
        OptionCase{"copy_unchanged_alone",
                   {"--copy-unchanged", "x.png"},
                   2,
                   "error: --copy-unchanged needs --out-dir\n"},
        OptionCase{"null_alone", {"-0", "x.png"}, 2, "error: --null needs --files-from\n"},
        OptionCase{"convert_quality_alone",
                   {"--convert-quality", "50", "x.png"},
                   2,
                   "error: --convert-quality needs --convert-to\n"},
        OptionCase{"convert_quality_lossless_target",
                   {"--convert-to", "png", "--convert-quality", "50", "x.png"},
                   2,
                   "error: --convert-quality applies to --convert-to jpeg, webp, avif or jxl\n"},
        OptionCase{"convert_quality_zero",
                   {"--convert-to", "webp", "--convert-quality=0", "x.png"},
                   2,
                   "error: --convert-quality must be between 1 and 100\n"},
        OptionCase{"convert_quality_above",
                   {"--convert-to", "jpg", "--convert-quality", "101", "x.png"},
                   2,
                   "error: --convert-quality must be between 1 and 100\n"},
        OptionCase{"convert_quality_not_a_number",
                   {"--convert-to", "avif", "--convert-quality", "high", "x.png"},
                   2,
                   ""},
        OptionCase{"files_from_missing_value", {"--files-from"}, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, VersionOnStandardOutput) {
    // The short and the long flag must print exactly the same line, and nothing on standard error.
    for (const char* flag : {"-V", "--version"}) {
        const RunResult r = run({flag});
        EXPECT_EQ(r.status, 0);
        // The version is compared in full, so this line and the one in the command name test below
        // must change with each release number.
        EXPECT_EQ(r.out, "crunchwell 1.4.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, HelpListsEveryOptionAndTheClosingParagraphs) {
    const RunResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each text is searched for as an exact substring. The last one runs across a blank line, so
    // it also fixes that the closing paragraphs follow each other in this order and that their
    // long lines are not wrapped.
    for (const char* text :
         {"Native image compression for Linux",
          "Usage: crunchwell",
          "PATHS",
          "--in-place",
          "--suffix SUFFIX",
          "--on-collision POLICY",
          "--out-dir DIR",
          "--convert-to FORMAT",
          "--lossy",
          "--colors N",
          "--dither F",
          "--jpeg-quality Q",
          "--webp-quality Q",
          "-j,--threads N",
          "--no-preserve-dates",
          "--metadata POLICY",
          "--record",
          "--history-file FILE",
          "\"overwrite\" (default) or \"keep-both\" (auto-increment: -min1, -min2…)",
          "Dithering strength 0.0–1.0 (with --lossy)",
          "Exit status: 0 when every file was compressed or was already optimal; 1 when any "
          "file failed (the others are still written) or there was nothing to process; 2 for "
          "invalid options.\n\nSavings history: `crunchwell history` (see `crunchwell history "
          "--help`)"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // The documented order of the options.
    EXPECT_LT(r.out.find("--in-place"), r.out.find("--suffix"));
    // find gives the first mention of an option, so naming it earlier, in another option's
    // description, would change the result. A missing right-hand option would give npos and pass
    // the comparison, which is why the loop above has to look for these names as well.
    EXPECT_LT(r.out.find("--record"), r.out.find("--history-file"));
    EXPECT_LT(r.out.find("--lossy"), r.out.find("--metadata"));
}

TEST(Cli, CommandNameDoesNotDependOnTheExecutableName) {
    TempDir dir;
    // A link starts the same binary under another name, so any difference in the output could come
    // only from the name it was started by.
    fs::create_symlink(CRUNCHWELL_BIN, dir / "squeeze");
    RunOptions options;
    options.program = (dir / "squeeze").string();
    const RunResult help = run({"--help"}, options);
    EXPECT_NE(help.out.find("Usage: crunchwell"), std::string::npos);
    // The whole help text is searched, not just the usage line, so the link's name may not turn up
    // in an example or a closing paragraph either.
    EXPECT_EQ(help.out.find("squeeze"), std::string::npos);
    EXPECT_EQ(run({"-V"}, options).out, "crunchwell 1.4.0\n");
}

// Only an exact first argument "history" is the subcommand; elsewhere the word
// is an ordinary path.
TEST(Cli, HistoryIsAPathUnlessItComesFirst) {
    TempDir dir;
    RunOptions options;
    // The folder is empty, so "history" names no file in it and the attempt to read it must fail.
    // That failure is what shows the word was taken as a path.
    options.cwd = dir.path();
    // Three ways to miss the subcommand: a path prefix, a place after another option, and a
    // capital letter.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"./history"}, {"--lossy", "history"}, {"History"}}) {
        const RunResult r = run(args, options);
        EXPECT_EQ(r.status, 1);
        // The path is the last argument in each list and must be echoed as typed, so "./history"
        // keeps its prefix. A file that fails is reported on standard output, with the cross in
        // front.
        EXPECT_NE(r.out.find("\u2717 " + args.back() + "  error: could not read: "),
                  std::string::npos)
            << r.out;
        // The closing total belongs to a compress run and counts the failed file, so one
        // unreadable path still gives "in 1 file(s)".
        EXPECT_NE(r.out.find("in 1 file(s)"), std::string::npos);
    }
}

} // namespace
} // namespace crunchwell::e2e
