/*
 * Turns command line arguments into a checked CompressCommand in two stages. First the arguments
 * are normalised and given to a CLI11 parser built from compress_options, which fills a plain Cli;
 * then validate_cli reads the text values, checks ranges and combinations, and builds the
 * settings. The parse functions do not call validate_cli, so a Cli they return can still hold
 * values out of range. The same table tells normalise_value_args which options take a value, so a
 * new option is an entry there plus its handling in validate_cli. Errors travel as text, except in
 * parse_compress_command, which prints them and returns an exit status.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "console.h"
#include "crunchwell/handlers.h"

namespace crunchwell {

// Changes A to Z and nothing else, whatever the locale. The bytes of multi-byte UTF-8 characters
// lie outside that range, so they pass unchanged and valid text stays valid and of the same
// length.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// Text values must be UTF-8 so that messages, names and suffix comparisons
// are well defined.
CLI::Validator utf8_text() {
    // An empty string returned from a CLI11 validator accepts the value; other text is the error
    // message. The empty description keeps a note about the check out of the help text.
    return CLI::Validator(
        [](std::string& value) -> std::string {
            return is_valid_utf8(value) ? std::string{} : "value is not valid UTF-8";
        },
        "");
}

// Plain decimal digits only. The parser's own integer reading also takes
// octal ("010" is 8), hexadecimal and wrapped negatives ("-1" as the largest
// value), none of which a user means. Leading zeros are dropped so that "08"
// reads as 8.
CLI::Validator decimal_up_to(std::uint64_t max) {
    // The value is rewritten in place, so this validator has to be attached with transform().
    // CLI11 runs validators attached with check() on a copy, and the removal of leading zeros
    // would be lost before the number is converted.
    return CLI::Validator(
        [max](std::string& value) -> std::string {
            // The test for an empty value is needed because all_of is true for an empty range;
            // without it "" would count as a number.
            const bool digits =
                !value.empty() && std::all_of(value.begin(), value.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) return "value " + value + " is not a whole decimal number";
            const auto first = value.find_first_not_of('0');
            // "0080" becomes "80". A value of zeros alone, such as "000", has no other digit to
            // start from, so it becomes "0" instead of an empty string.
            value = first == std::string::npos ? "0" : value.substr(first);
            // strtoull signals overflow through errno but does not clear it on success, so a value
            // left by an earlier call would look like an overflow here.
            errno = 0;
            const unsigned long long parsed = std::strtoull(value.c_str(), nullptr, 10);
            // When max is the largest 64-bit number, as for --threads, parsed can never exceed it
            // and ERANGE is the one sign that the value was too big.
            if (errno == ERANGE || parsed > max) {
                return "value " + value + " not in range 0 to " + std::to_string(max);
            }
            return {};
        },
        "");
}

// A decimal number with an optional fraction and exponent; the parser would
// otherwise also take "nan", "inf" and hexadecimal floats.
CLI::Validator decimal_float() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // A cursor that moves through the value. digits() advances it past a run of digits,
            // possibly an empty one, and returns the length of the run.
            std::size_t i = 0;
            const auto digits = [&] {
                const std::size_t start = i;
                while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
                return i - start;
            };
            if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
            std::size_t mantissa = digits();
            if (i < value.size() && value[i] == '.') {
                ++i;
                // Digits on both sides of the point are counted together, so "5." and ".5" are
                // accepted while a lone "." has none and is refused.
                mantissa += digits();
            }
            bool ok = mantissa > 0;
            // An exponent is looked for only after a valid mantissa and needs digits of its own:
            // "1e-3" passes, "1e" and "1e+" do not.
            if (ok && i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
                ++i;
                if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
                ok = digits() > 0;
            }
            // The cursor must have consumed the whole value. "0x10" stops at the x and "1.2.3" at
            // the second point, so both are refused. The range of the number is left to
            // validate_cli.
            if (!ok || i != value.size()) return "value " + value + " is not a decimal number";
            return {};
        },
        "");
}

} // namespace

// The parser already refuses most separate values that begin with "-" because
// they look like options; this also covers the ones that look like negative
// numbers. And the parser would take the argument after "--suffix=" as the
// value, so that "--suffix= photos" set the suffix to "photos": the empty
// value is passed on as a separate argument instead.
std::vector<std::string> normalise_value_args(const std::vector<std::string>& args,
                                              std::span<const std::string_view> value_options) {
    std::vector<std::string> out;
    // Splitting one "--name=" adds one element, which the extra place allows for; with more of
    // them the vector simply grows.
    out.reserve(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // What follows "--" is a path even if it looks like an option, so the rest is copied
        // untouched, the marker included. A file named "--suffix=" after it is not split.
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        const auto is_value_option = [&](std::string_view name) {
            return std::find(value_options.begin(), value_options.end(), name) !=
                   value_options.end();
        };
        // Splits an option whose value is empty. In "--suffix=x=" the text before the last "=" is
        // "--suffix=x", which is no option name, so the argument passes whole; so does a path such
        // as "a=".
        if (arg.ends_with('=') &&
            is_value_option(std::string_view(arg).substr(0, arg.size() - 1))) {
            out.push_back(arg.substr(0, arg.size() - 1));
            out.emplace_back();
            continue;
        }
        out.push_back(arg);
        // Flags, paths and the "--name=value" form have no separate value to look at, so the next
        // argument is examined in its own right.
        if (!is_value_option(arg)) continue;
        // A lone "-" is a value of its own: standard input.
        if (i + 1 < args.size() && args[i + 1].starts_with('-') && args[i + 1] != "-") {
            // The message advises the "name=value" form, which belongs to long names, so for -j it
            // has to name --threads instead.
            const std::string name = arg == "-j" ? "--threads" : arg;
            throw CLI::ValidationError(arg, "the value " + args[i + 1] +
                                                " begins with '-'; write " + name + "=" +
                                                args[i + 1] + " if it is meant");
        }
        // Copies the value with its option and steps over it, so that it is not itself taken for
        // an option name or for "--". An option that ends the line without a value is passed on
        // alone, and the parser reports it.
        if (i + 1 < args.size()) out.push_back(args[++i]);
    }
    return out;
}

const std::string_view compress_description = "Native image compression for Linux";
// The status 2 promised here for invalid options is what parse_compress_command returns for a
// parse error, whatever code CLI11 gives it; the two have to change together.
const std::string_view compress_footer =
    "Exit status: 0 when every file was compressed or was already optimal; 1 when any file "
    "failed (the others are still written) or there was nothing to process; 2 for invalid "
    "options.\n\n"
    "Savings history: `crunchwell history` (see `crunchwell history --help`)";

namespace {

// CLI11 takes its names and texts as std::string, while the option table and the constants here
// hold views.
std::string str(std::string_view text) {
    return std::string(text);
}

// The member to fill is a template argument, so flag<&Cli::lossy> is a complete function that the
// table can name without any captured state. The parser writes straight into cli, which must
// therefore outlive the parse.
template <auto Member> CLI::Option* flag(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    return app.add_flag(str(doc.names), cli.*Member, str(doc.help));
}

// UTF-8 text with its default shown.
template <auto Member> CLI::Option* text(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // capture_default_str reads the member as it stands when the option is added, so --help shows
    // the value that Cli was constructed with. The parser has to be built on a fresh Cli for that
    // to be the true default.
    return app.add_option(str(doc.names), cli.*Member, str(doc.help))
        ->type_name(str(doc.value_name))
        ->check(utf8_text())
        ->capture_default_str();
}

// UTF-8 text that is absent unless given.
template <auto Member> CLI::Option* optional_text(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // The member is an optional: it stays empty when the option is absent, which validate_cli can
    // tell apart from an option given with an empty value.
    return app.add_option(str(doc.names), cli.*Member, str(doc.help))
        ->type_name(str(doc.value_name))
        ->check(utf8_text());
}

// Max bounds what the parser will read, not what makes sense for the option. With --jpeg-quality,
// 300 is refused here because it is above 255, while 200 gets through and is refused by
// validate_cli, whose limit is 100.
template <auto Member, std::uint64_t Max>
CLI::Option* whole(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    return app.add_option(str(doc.names), cli.*Member, str(doc.help))
        ->type_name(str(doc.value_name))
        ->transform(decimal_up_to(Max))
        ->capture_default_str();
}

// Paths are opened by their bytes, whatever they are, like names found in a
// folder; only their printed text is escaped.
CLI::Option* paths(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // A name without a leading dash makes this the positional argument, and the empty type name
    // keeps a type from being printed after it in the help.
    return app.add_option(str(doc.names), cli.paths, str(doc.help))->type_name("");
}

CLI::Option* dither(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // The default shown is fixed text and is not read from cli, so it has to be kept equal to the
    // member's initial value by hand. check() is enough here because decimal_float does not
    // rewrite the value.
    return app.add_option(str(doc.names), cli.dither, str(doc.help))
        ->type_name(str(doc.value_name))
        ->check(decimal_float())
        ->default_str("1");
}

CLI::Option* target_distance(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // The callback runs when the option is given, so otherwise the distance stays unset.
    // validate_cli depends on that twice: to refuse a distance without --quality auto, and to fill
    // in 1.0, the default shown here, when the search is on and no distance was named.
    return app
        .add_option_function<float>(
            str(doc.names), [&cli](const float& value) { cli.target_distance = value; },
            str(doc.help))
        ->type_name(str(doc.value_name))
        ->check(decimal_float())
        ->default_str("1.0");
}

// The file is used exactly as named, whatever its bytes.
CLI::Option* history_file(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // Setting the optional in a callback leaves it unset when the option is absent, so the command
    // passes on "no file named" and not an empty name.
    return app
        .add_option_function<std::string>(
            str(doc.names), [&cli](const std::string& value) { cli.history_file = value; },
            str(doc.help))
        ->type_name(str(doc.value_name));
}

CLI::Option* cache_file(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // Naming a file also switches the cache on. This does not put --cache in cli.given, which
    // records options that were actually typed, so checks based on was_given have to list both
    // names.
    return app
        .add_option_function<std::string>(
            str(doc.names),
            [&cli](const std::string& value) {
                cli.cache = true;
                cli.cache_file = value;
            },
            str(doc.help))
        ->type_name(str(doc.value_name));
}

// The file is used exactly as named, whatever its bytes.
CLI::Option* report_file(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // An empty name is accepted at this point and refused in validate_cli, where the error can
    // name the option.
    return app
        .add_option_function<std::string>(
            str(doc.names), [&cli](const std::string& value) { cli.report_file = value; },
            str(doc.help))
        ->type_name(str(doc.value_name));
}

CLI::Option* files_from(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // Like the paths themselves, the name of the list is taken without a UTF-8 check. A lone "-"
    // reaches it because normalise_value_args lets that value through.
    return app.add_option(str(doc.names), cli.files_from, str(doc.help))
        ->type_name(str(doc.value_name));
}

CLI::Option* convert_quality(CLI::App& app, Cli& cli, const OptionDoc& doc) {
    // Left unset unless given, so that a conversion without it keeps the quality ConvertTo starts
    // with. The 255 is a reading limit; 1 to 100 is enforced in validate_cli, once the target
    // format is known.
    return app
        .add_option_function<std::uint16_t>(
            str(doc.names), [&cli](const std::uint16_t& value) { cli.convert_quality = value; },
            str(doc.help))
        ->type_name(str(doc.value_name))
        ->transform(decimal_up_to(255));
}

// In the order --help lists them. Options added here reach the parser, the
// help, the manual page and the shell completions alike; each also says
// whether its value can change a result (and so the outcome cache's key).
const OptionSpec<Cli> compress_options[] = {
    {{"PATHS", "",
      "Files to compress. A folder is searched recursively for images (hidden files and folders "
      "are skipped, and so is the --out-dir folder; without --in-place or --out-dir, files "
      "already ending in the suffix, e.g. photo-min.jpg, are skipped too)",
      ValueHint::File},
     Effect::None,
     paths},
    {{"--in-place", "", "Overwrite the original (by default a suffixed copy is created)"},
     Effect::None,
     flag<&Cli::in_place>},
    {{"--suffix", "SUFFIX", "Suffix for the copy when --in-place is not used", ValueHint::Text},
     Effect::None,
     text<&Cli::suffix>},
    {{"--on-collision", "POLICY",
      "What to do if the suffixed copy already exists: \"overwrite\" (default) or \"keep-both\" "
      "(auto-increment: -min1, -min2…). Also applies to --convert-to: with keep-both an existing "
      "photo.webp that is not the source stays and the result is photo1.webp",
      ValueHint::Choice, "overwrite keep-both"},
     Effect::None,
     text<&Cli::on_collision>},
    {{"--out-dir", "DIR",
      "Write the optimized files into this directory, keeping each original filename. Mutually "
      "exclusive with --in-place and --convert-to",
      ValueHint::Folder},
     Effect::None,
     optional_text<&Cli::out_dir>},
    {{"--relative", "",
      "With --out-dir: keep each file's path below the folder argument it was found in "
      "(site/img/a.png given as site is written to DIR/img/a.png)"},
     Effect::None,
     flag<&Cli::relative>},
    {{"--copy-unchanged", "",
      "With --out-dir: also copy the files left as they are, so that the folder is complete"},
     Effect::None,
     flag<&Cli::copy_unchanged>},
    {{"--convert-to", "FORMAT",
      "Convert each image to this format: png, jpeg/jpg, webp, gif, avif, tiff/tif, bmp, ico or "
      "jxl. The output keeps the original location but gets the target extension. Mutually "
      "exclusive with --in-place and --out-dir",
      ValueHint::Choice, "png jpeg jpg webp gif avif tiff tif bmp ico jxl"},
     Effect::Result,
     optional_text<&Cli::convert_to>},
    {{"--convert-quality", "Q",
      "With --convert-to jpeg, webp, avif or jxl: encode lossily at this quality, 1–100 (without "
      "it conversion keeps its fixed settings)",
      ValueHint::Number},
     Effect::Result,
     convert_quality},
    {{"--lossy", "", "Enable lossy compression (PNG: palette quantization)"},
     Effect::Result,
     flag<&Cli::lossy>},
    {{"--lossy-alpha", "",
      "With --lossy: also give PNG images with partial transparency a palette, whose entries "
      "carry alpha (same --colors and --dither; without it such images stay lossless)"},
     Effect::Result,
     flag<&Cli::lossy_alpha>},
    {{"--colors", "N", "Maximum number of colors in the PNG palette (with --lossy)",
      ValueHint::Number},
     Effect::Result,
     whole<&Cli::colors, std::numeric_limits<std::uint16_t>::max()>},
    {{"--dither", "F", "Dithering strength 0.0–1.0 (with --lossy)", ValueHint::Number},
     Effect::Result,
     dither},
    {{"--min-gain", "N[%]",
      "Write a result only when it saves at least N bytes, or N percent of the file (default: "
      "1 byte, any saving)",
      ValueHint::Text},
     Effect::Result,
     optional_text<&Cli::min_gain>},
    {{"--stdout", "",
      "With one file: write its result (or the file itself when nothing smaller was found) to "
      "standard output and the report line to standard error. The path - reads the image from "
      "standard input and implies this"},
     Effect::None,
     flag<&Cli::to_stdout>},
    {{"--jpeg-quality", "Q", "JPEG re-encode quality 0–100 (with --lossy)", ValueHint::Number},
     Effect::Result,
     whole<&Cli::jpeg_quality, 255>},
    {{"--webp-quality", "Q", "WebP lossy quality 0–100 (with --lossy)", ValueHint::Number},
     Effect::Result,
     whole<&Cli::webp_quality, 255>},
    {{"--quality", "MODE",
      "With --lossy: \"auto\" searches, for each image, the lowest JPEG quality (and the chroma "
      "subsampling), WebP quality or PNG palette size whose result stays within "
      "--target-distance of the source, in place of the fixed --jpeg-quality and --webp-quality "
      "(--colors becomes the upper bound)",
      ValueHint::Choice, "auto"},
     Effect::Result,
     optional_text<&Cli::quality>},
    {{"--target-distance", "D",
      "With --quality auto: the largest Butteraugli distance (3-norm) a result may have from its "
      "source; 1.0 (default) is visually lossless at normal viewing, 0.5 closer, 2–3 visibly "
      "changed on a close look",
      ValueHint::Number},
     Effect::Result,
     target_distance},
    {{"-j,--threads", "N", "Total thread budget for the batch (0 = automatic: number of CPUs)",
      ValueHint::Number},
     Effect::None,
     whole<&Cli::threads, std::numeric_limits<std::uint64_t>::max()>},
    {{"--memory-limit", "SIZE",
      "Start a file only while the estimated peak memory of the files being worked on stays "
      "within SIZE (e.g. 512M, 4G); a file that alone needs more fails",
      ValueHint::Text},
     Effect::None,
     optional_text<&Cli::memory_limit>},
    {{"--shard", "INDEX/COUNT",
      "Process only part INDEX of COUNT (0 <= INDEX < COUNT) of the files found, chosen by a "
      "stable hash of each file's path relative to its folder argument: COUNT runs with INDEX 0 "
      "to COUNT-1 process every file exactly once, on any machine",
      ValueHint::Text},
     Effect::None,
     optional_text<&Cli::shard>},
    {{"--no-preserve-dates", "",
      "Give written files today's date instead of keeping the original's modification and "
      "access dates"},
     Effect::None,
     flag<&Cli::no_preserve_dates>},
    {{"--metadata", "POLICY",
      "What metadata to keep: strip-all (default: removes EXIF, GPS and the rest), keep-color "
      "(only the color profile), keep-copyright or keep-all",
      ValueHint::Choice, "strip-all keep-color keep-copyright keep-all"},
     Effect::Result,
     text<&Cli::metadata>},
    {{"--effort", "LEVEL",
      "How hard to search for smaller files: normal (default), max (much slower, smaller "
      "lossless results in every format) or fast (for very large trees and CI runs: about 0.3× "
      "the CPU time of normal for JPEG and 0.7× for PNG, for up to 1.5 % more bytes; JPEG XL: "
      "a quicker, larger encoding)",
      ValueHint::Choice, "normal max fast"},
     Effect::Result,
     text<&Cli::effort>},
    {{"--files-from", "FILE",
      "Also process the paths listed in FILE, one a line (\"-\": standard input); they are "
      "treated like paths given on the command line",
      ValueHint::File},
     Effect::None,
     files_from},
    {{"-0,--null", "",
      "With --files-from: the paths are separated by NUL bytes, as find "
      "-print0 writes them"},
     Effect::None,
     flag<&Cli::null_separated>},
    {{"-n,--dry-run", "",
      "Do all the work and report what would be written, but write, create and record nothing"},
     Effect::None,
     flag<&Cli::dry_run>},
    {{"-q,--quiet", "", "Print only failures and the totals line"},
     Effect::None,
     flag<&Cli::quiet>},
    {{"-v,--verbose", "", "For every file left as it is, also print why"},
     Effect::None,
     flag<&Cli::verbose>},
    {{"--json", "",
      "Instead of the report, print one JSON object per file and a final totals object"},
     Effect::None,
     flag<&Cli::json>},
    {{"--report", "FILE",
      "Also write an HTML page to FILE with the totals, a table of every file and a before/after "
      "view of each one written (with --dry-run: of what would be written). The page needs no "
      "network; small images are embedded in it, larger ones are linked by their paths",
      ValueHint::File},
     Effect::None,
     report_file},
    {{"--record", "",
      "Add this batch to the local savings history (see `crunchwell history`). Off by default; "
      "nothing ever leaves this computer"},
     Effect::None,
     flag<&Cli::record>},
    {{"--history-file", "FILE",
      "History file to use with --record (default: the user data folder, or "
      "$CRUNCHWELL_HISTORY_PATH)",
      ValueHint::File},
     Effect::None,
     history_file},
    {{"--cache", "",
      "Remember what became of each file (in $XDG_CACHE_HOME/crunchwell/cache.sqlite, else "
      "~/.cache/crunchwell/cache.sqlite), so that files already optimal or already written are "
      "not worked on again. Results are the same with or without it"},
     Effect::None,
     flag<&Cli::cache>},
    {{"--cache-file", "FILE", "The cache file to use (implies --cache)", ValueHint::File},
     Effect::None,
     cache_file},
};

// Options that cannot be given together.
constexpr std::pair<std::string_view, std::string_view> exclusive_pairs[] = {
    {"--out-dir", "--in-place"}, {"--out-dir", "--convert-to"}, {"--convert-to", "--in-place"},
    {"--quiet", "--verbose"},    {"--json", "--quiet"},         {"--json", "--verbose"},
};

} // namespace

// The table has static storage, so the span stays valid after the call and needs no owner.
std::span<const OptionSpec<Cli>> compress_option_table() {
    return compress_options;
}

// Splits "-j,--threads" into "-j" and "--threads"; an empty text gives an empty list. The results
// are views into names, so the text behind it must outlive them.
std::vector<std::string_view> option_spellings(std::string_view names) {
    std::vector<std::string_view> out;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        out.push_back(names.substr(0, comma));
        // Leaving here is what ends the loop for the last spelling: npos + 1 wraps to 0,
        // remove_prefix would remove nothing, and the same name would be added for ever.
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return out;
}

// Lists every spelling of the options that expect a value, so both "-j" and "--threads" appear.
// The views refer to the text behind the names in docs and must not outlive it.
std::vector<std::string_view> value_option_names(std::span<const OptionDoc> docs) {
    std::vector<std::string_view> out;
    for (const OptionDoc& doc : docs) {
        // An empty value name marks a flag, and a name without a dash is the positional argument;
        // neither has a value that follows an option name.
        if (doc.value_name.empty() || !doc.names.starts_with('-')) continue;
        for (std::string_view name : option_spellings(doc.names)) out.push_back(name);
    }
    return out;
}

// CLI11 keeps names without their dashes, so they are put back here. The parser's own help and
// version options are included, while the positional argument has neither a short nor a long name
// and adds nothing.
std::vector<std::string> parser_option_names(const CLI::App& app) {
    std::vector<std::string> out;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_snames()) out.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) out.push_back("--" + name);
    }
    return out;
}

// Options added here keep references to cli, so cli must live at least as long as app is used for
// parsing.
void build_compress_parser(CLI::App& app, Cli& cli) {
    app.description(str(compress_description));
    app.set_version_flag("-V,--version", std::string(program_name) + " " + program_version);
    app.footer(str(compress_footer));
    for (const OptionSpec<Cli>& spec : compress_options) spec.add(app, cli, spec.doc);
    // Has to come after all options are added, because get_option throws for a name it does not
    // know. CLI11 applies an exclusion in both directions, so a pair is listed once.
    for (const auto& [a, b] : exclusive_pairs) app.get_option(str(a))->excludes(str(b));
}

namespace {

// Runs the whole parse for both public functions. Errors leave as exceptions derived from
// CLI::ParseError, including the ValidationError thrown by normalise_value_args, so one catch in
// each caller covers them.
void parse_into(CLI::App& app, Cli& cli, const std::vector<std::string>& args) {
    const std::vector<OptionDoc> docs = docs_of(compress_option_table());
    const std::vector<std::string_view> value_options = value_option_names(docs);
    const std::vector<std::string> normalised = normalise_value_args(args, value_options);
    // The parser takes its arguments last first; passing them this way also
    // keeps the command name fixed whatever the executable is called.
    std::vector<std::string> reversed(normalised.rbegin(), normalised.rend());
    app.parse(reversed);
    // Records which options were typed, since a value equal to its default looks the same in cli
    // as one never given. This has to follow the parse, which sets the counts. The long name is
    // stored even if the short one was used: -q is noted as "--quiet".
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() != 0 && !option->get_lnames().empty()) {
            cli.given.push_back("--" + option->get_lnames().front());
        }
    }
}

// Compares with the long names stored by parse_into, dashes included, so asking for "-j" would
// find nothing even when it was used.
bool was_given(const Cli& cli, std::string_view name) {
    return std::find(cli.given.begin(), cli.given.end(), name) != cli.given.end();
}

} // namespace

// Returns the filled Cli when the program should go on, or an exit status when it should stop: 0
// after --help or --version, 2 after an error. The message has been printed by then.
std::variant<Cli, int> parse_compress_command(const std::vector<std::string>& args) {
    Cli cli;
    CLI::App app{"", program_name};
    build_compress_parser(app, cli);
    try {
        parse_into(app, cli, args);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help or the version as an exception too. exit() prints those
        // texts to standard output with status 0 and real errors to standard error with a code of
        // its own.
        const int status = app.exit(e, std::cout, std::cerr);
        std::cout.flush();
        // CLI11 has a different nonzero code for each kind of error; they all become 2, the status
        // the help text promises.
        return status == 0 ? 0 : 2;
    }
    return cli;
}

// The same parse without printing anything, for callers that want the error as text. A request for
// --help or --version also comes back as an error here, because CLI11 signals it with a
// ParseError.
std::expected<Cli, std::string> parse_compress_options(const std::vector<std::string>& args) {
    Cli cli;
    CLI::App app{"", program_name};
    build_compress_parser(app, cli);
    try {
        parse_into(app, cli, args);
    } catch (const CLI::ParseError& e) {
        return std::unexpected(std::string(e.what()));
    }
    return cli;
}

// The name must be spelled with its dashes: "-j" and "--threads" give true, a flag such as
// "--lossy" or the positional "PATHS" gives false.
bool takes_value(std::string_view name) {
    const std::vector<OptionDoc> docs = docs_of(compress_option_table());
    const std::vector<std::string_view> names = value_option_names(docs);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The result holds an amount and whether it is a percentage. Bytes are stored as they are,
// percentages in hundredths: "512" gives 512 and false, "2.5%" gives 250 and true. Working in
// whole hundredths avoids rounding errors.
std::expected<MinGain, std::string> parse_min_gain(std::string_view text) {
    const auto fail = [&] {
        return std::unexpected("--min-gain must be a number of bytes (1 or more) or a percentage "
                               "above 0 and at most 100, such as 512 or 2.5% (got '" +
                               std::string(text) + "')");
    };
    const bool percent = text.ends_with('%');
    if (percent) text.remove_suffix(1);
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Up to this bound, ten times the number plus a last digit of 9 still fits in 64 bits, so
        // the next line cannot wrap.
        if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return fail();
        whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // At least one digit must come before the point, so ".5%" has to be written "0.5%".
    if (i == 0) return fail();
    if (!percent) {
        // Bytes have no fraction: "1.5" stops at the point and is refused, as is anything else
        // after the digits. Zero is refused because a gain must be at least one byte.
        if (i != text.size() || whole == 0) return fail();
        return MinGain{whole, false};
    }
    // Hundredths of a percent: up to two decimals.
    std::uint64_t hundredths = 0;
    int decimals = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // A third decimal is refused, not rounded, so that the limit applied is exactly the
            // one written.
            if (++decimals > 2) return fail();
            hundredths = hundredths * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        // A point needs a digit after it: "5.%" is refused.
        if (decimals == 0) return fail();
    }
    // Checking the whole part first keeps the multiplication by 100 below from overflowing.
    if (i != text.size() || whole > 100) return fail();
    // Brings one decimal, or none, to hundredths. For "2.5%" hundredths is 5 after one decimal and
    // becomes 50, making 250; for "2.05%" it is already 5 after two, making 205.
    for (; decimals < 2; ++decimals) hundredths *= 10;
    const std::uint64_t amount = whole * 100 + hundredths;
    // Catches what the check on the whole part cannot: "0.00%" comes to 0, and "100.01%" to 10001
    // although its whole part is 100.
    if (amount == 0 || amount > 10000) return fail();
    return MinGain{amount, true};
}

// Case does not matter. The accepted names and the list in the message both come from functions
// elsewhere, so a new format needs no change here.
std::expected<ImageKind, std::string> parse_target_format(std::string_view text) {
    const std::string value = ascii_lower(text);
    if (const auto kind = target_kind(value)) return *kind;
    return std::unexpected("unsupported target format '" + value + "' (use " + target_names_text() +
                           ")");
}

std::expected<MetadataPolicy, std::string> parse_metadata_policy(std::string_view text) {
    std::string value = ascii_lower(text);
    // Underscores count as hyphens, so "KEEP_COLOR" is read as "keep-color". The message on
    // failure shows the value in this altered form.
    std::replace(value.begin(), value.end(), '_', '-');
    if (value == "strip-all") return MetadataPolicy::StripAll;
    if (value == "keep-color") return MetadataPolicy::KeepColor;
    if (value == "keep-copyright") return MetadataPolicy::KeepCopyright;
    if (value == "keep-all") return MetadataPolicy::KeepAll;
    return std::unexpected("--metadata must be strip-all, keep-color, keep-copyright or keep-all "
                           "(got '" +
                           value + "')");
}

std::expected<CollisionPolicy, std::string> parse_collision_policy(std::string_view text) {
    const std::string value = ascii_lower(text);
    if (value == "overwrite") return CollisionPolicy::Overwrite;
    // The spelling without a hyphen is accepted as well, although the help lists just "keep-both".
    if (value == "keep-both" || value == "keepboth") return CollisionPolicy::KeepBoth;
    return std::unexpected("--on-collision must be 'overwrite' or 'keep-both' (got '" + value +
                           "')");
}

std::expected<Effort, std::string> parse_effort(std::string_view text) {
    const std::string value = ascii_lower(text);
    if (value == "normal") return Effort::Normal;
    if (value == "max") return Effort::Max;
    if (value == "fast") return Effort::Fast;
    return std::unexpected("--effort must be 'normal', 'max' or 'fast' (got '" + value + "')");
}

// Units are powers of 1024, and "4g", "4GB" and "4GiB" mean the same. For "1.5G" whole is 1,
// fraction 5 and scale 10: 1073741824 bytes plus 536870912 give 1610612736. A success is always
// between 1 and 2^63.
std::expected<std::uint64_t, std::string> parse_memory_size(std::string_view text) {
    const auto fail = [&] {
        return std::unexpected("--memory-limit must be a size such as 512M or 4G (got '" +
                               std::string(text) + "')");
    };
    std::size_t i = 0;
    std::uint64_t whole = 0;
    // Counts digits on both sides of the point, so ".5G" and "2.G" are accepted while "G" or "."
    // alone is refused below.
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return fail();
        whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // Up to nine fraction digits, kept as an exact numerator over 10^n.
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // After nine fraction digits scale has reached this value, so a tenth is refused. That
            // keeps both fraction and scale far from overflowing.
            if (scale >= 1'000'000'000) return fail();
            fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
            scale *= 10;
        }
    }
    if (digits == 0) return fail();
    // Everything after the number is the unit. A space is not skipped, so "4 G" has the unit " g"
    // and is refused.
    const std::string unit = ascii_lower(text.substr(i));
    unsigned shift = 0;
    if (!unit.empty()) {
        constexpr std::string_view letters = "kmgt";
        const std::size_t at = letters.find(unit[0]);
        const std::string_view tail = std::string_view(unit).substr(1);
        // A single "b" means plain bytes and is tested by itself, since b is not among the letters
        // that have a multiplier.
        if (unit == "b") {
            shift = 0;
        } else if (at != std::string_view::npos && (tail.empty() || tail == "b" || tail == "ib")) {
            // The position of the letter gives the power of 1024: k is at 0 and shifts by 10, g is
            // at 2 and shifts by 30, t is at 3 and shifts by 40.
            shift = 10 * static_cast<unsigned>(at + 1);
        } else {
            return fail();
        }
    }
    // The limit is shifted down instead of the number up, so the comparison itself cannot
    // overflow. For T it is 2^23, or 8388608.
    if (whole > (std::uint64_t{1} << 63) >> shift) return fail();
    // whole << shift stays within 2^63; the fraction adds less than one unit.
    const std::uint64_t part = static_cast<std::uint64_t>(
        static_cast<long double>(fraction) * static_cast<long double>(std::uint64_t{1} << shift) /
        static_cast<long double>(scale));
    const std::uint64_t bytes = (whole << shift) + part;
    // Zero covers "0" as well as fractions of a byte such as "0.5". The upper check is still
    // needed after the earlier one: "8388608.5T" passes there and exceeds 2^63 once its fraction
    // is added.
    if (bytes == 0 || bytes > (std::uint64_t{1} << 63)) return fail();
    return bytes;
}

// Returns at the first problem, so the order of the checks decides which message the user sees
// when several apply. Pairs that exclude each other are refused by the parser and not looked for
// again here; a Cli filled by other means would have to respect them itself.
std::expected<CompressCommand, std::string> validate_cli(const Cli& cli) {
    // Worked out first because the checks on --convert-quality need to know the format.
    std::optional<ImageKind> target;
    if (cli.convert_to) {
        auto kind = parse_target_format(*cli.convert_to);
        if (!kind) return std::unexpected(kind.error());
        target = *kind;
    }
    // These limits also guarantee that the casts of both qualities to eight bits further down lose
    // nothing.
    if (cli.jpeg_quality > 100) return std::unexpected("--jpeg-quality must be between 0 and 100");
    if (cli.webp_quality > 100) return std::unexpected("--webp-quality must be between 0 and 100");
    // A palette has at most 256 entries, and the quantiser needs two.
    if (cli.colors < 2 || cli.colors > 256) {
        return std::unexpected("--colors must be between 2 and 256 (got " +
                               std::to_string(cli.colors) + ")");
    }
    // Written as a negated range so that NaN is refused too: every comparison with it is false,
    // and the plain form "below 0 or above 1" would let it through.
    if (!(cli.dither >= 0.0f && cli.dither <= 1.0f)) {
        return std::unexpected("--dither must be between 0 and 1 (got " +
                               fmt::format("{}", cli.dither) + ")");
    }
    auto metadata = parse_metadata_policy(cli.metadata);
    if (!metadata) return std::unexpected(metadata.error());
    auto collision = parse_collision_policy(cli.on_collision);
    if (!collision) return std::unexpected(collision.error());
    auto effort = parse_effort(cli.effort);
    if (!effort) return std::unexpected(effort.error());
    // The copy goes beside its file: a separator would put it in another folder.
    if (cli.suffix.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::unexpected("--suffix must not contain '/' or a NUL byte");
    // An option that has no effect without another is refused, not ignored, here and in the
    // similar checks below, so that a forgotten option is noticed.
    if (cli.relative && !cli.out_dir) return std::unexpected("--relative needs --out-dir");
    if (cli.lossy_alpha && !cli.lossy) return std::unexpected("--lossy-alpha needs --lossy");
    if (cli.quality) {
        // The value is compared as written, without the lowering of case that the other named
        // values get.
        if (*cli.quality != "auto") return std::unexpected("--quality must be auto");
        if (!cli.lossy) return std::unexpected("--quality auto needs --lossy");
    }
    // Giving no distance is fine with --quality auto; 1.0 is filled in when the settings are
    // built.
    if (cli.target_distance) {
        if (!cli.quality) return std::unexpected("--target-distance needs --quality auto");
        if (!(*cli.target_distance >= 0.1f && *cli.target_distance <= 15.0f))
            return std::unexpected("--target-distance must be between 0.1 and 15");
    }
    if (cli.copy_unchanged && !cli.out_dir) {
        return std::unexpected("--copy-unchanged needs --out-dir");
    }
    if (cli.null_separated && !cli.files_from) return std::unexpected("--null needs --files-from");
    std::optional<Shard> shard;
    if (cli.shard) {
        auto parsed = parse_shard(*cli.shard);
        if (!parsed) return std::unexpected(parsed.error());
        shard = *parsed;
    }
    // Zero stands for "no limit given". parse_memory_size refuses zero, so a limit the user wrote
    // cannot be mistaken for it.
    std::uint64_t memory_limit = 0;
    if (cli.memory_limit) {
        auto parsed = parse_memory_size(*cli.memory_limit);
        if (!parsed) return std::unexpected(parsed.error());
        memory_limit = *parsed;
    }
    if (cli.convert_quality) {
        // Must come before the handler is looked up, which reads the target.
        if (!target) return std::unexpected("--convert-quality needs --convert-to");
        // A format may have no handler, so the pointer is tested before its field is read. Either
        // way the message lists the formats that do take a quality.
        if (const FormatHandler* handler = handler_for(*target);
            !handler || !handler->takes_quality) {
            return std::unexpected("--convert-quality applies to --convert-to " +
                                   quality_target_names_text());
        }
        // Unlike --jpeg-quality and --webp-quality, which start at 0, this one starts at 1.
        if (*cli.convert_quality < 1 || *cli.convert_quality > 100) {
            return std::unexpected("--convert-quality must be between 1 and 100");
        }
    }

    if (cli.report_file && cli.report_file->empty())
        return std::unexpected("--report needs a file name");

    // Options that only the lossy pipelines read would otherwise do nothing.
    if (!cli.lossy) {
        // Looks at what was typed and not at the values, since these four have defaults and always
        // hold something. Naming one is an error even if it repeats the default; with several, the
        // first in this list is reported.
        for (std::string_view name : {"--jpeg-quality", "--webp-quality", "--colors", "--dither"}) {
            if (!was_given(cli, name)) continue;
            std::string message = std::string(name) + " needs --lossy";
            // With a conversion the missing --lossy may not be what the user wants, so the message
            // points to the option that sets its quality.
            if (cli.convert_to) message += " (a conversion's quality is set by --convert-quality)";
            return std::unexpected(message);
        }
    }
    // Without the option this keeps the values MinGain starts with.
    MinGain min_gain;
    if (cli.min_gain) {
        auto parsed = parse_min_gain(*cli.min_gain);
        if (!parsed) return std::unexpected(parsed.error());
        min_gain = *parsed;
    }

    // One image to standard output: nothing of a batch applies.
    const bool from_stdin = std::find(cli.paths.begin(), cli.paths.end(), "-") != cli.paths.end();
    // A "-" anywhere among the paths turns streaming on even without --stdout, so that mixing it
    // with other paths is caught by the count below.
    const bool stream = cli.to_stdout || from_stdin;
    if (stream) {
        // --files-from is refused even beside a single path because its list could add more. With
        // --stdout and no path at all the count is 0, which fails too.
        if (cli.paths.size() != 1 || cli.files_from) {
            return std::unexpected(from_stdin ? "- (standard input) must be the only path"
                                              : "--stdout takes exactly one file");
        }
        // With an error code is_directory does not throw: a path that is missing or cannot be
        // examined gives false and passes this check.
        std::error_code ec;
        if (!from_stdin && std::filesystem::is_directory(cli.paths.front(), ec)) {
            return std::unexpected("--stdout takes a file, not a folder");
        }
        // Tests what was typed, so even "--on-collision overwrite", which states the default, is
        // refused. --convert-to is not in the list: a converted image may go to standard output.
        for (std::string_view name :
             {"--in-place", "--suffix", "--on-collision", "--out-dir", "--relative",
              "--copy-unchanged", "--files-from", "--null", "--shard", "--report", "--record",
              "--history-file", "--cache", "--cache-file", "--json", "--dry-run",
              "--no-preserve-dates"}) {
            if (was_given(cli, name)) {
                return std::unexpected(std::string(name) +
                                       " does not apply when the result goes to "
                                       "standard output");
            }
        }
    }

    // Nothing fails from here on. The parsed policies and the effort were checked above, so they
    // can be read directly.
    CompressCommand command;
    command.paths = cli.paths;
    CompressSettings& s = command.settings;
    s.mode = cli.lossy ? CompressionMode::Lossy : CompressionMode::Lossless;
    s.png_max_colors = cli.colors;
    s.dither = cli.dither;
    s.png_lossy_alpha = cli.lossy_alpha;
    s.jpeg_quality = static_cast<std::uint8_t>(cli.jpeg_quality);
    s.webp_quality = static_cast<std::uint8_t>(cli.webp_quality);
    // A distance reaches the settings only with --quality auto; otherwise the field keeps its
    // initial state and the fixed qualities apply.
    if (cli.quality) s.target_distance = cli.target_distance.value_or(1.0f);
    s.metadata = *metadata;
    s.collision = *collision;
    s.preserve_dates = !cli.no_preserve_dates;
    s.effort = *effort;
    s.dry_run = cli.dry_run;
    s.min_gain = min_gain;
    if (target) {
        ConvertTo convert(*target);
        // Without --convert-quality the quality that ConvertTo starts with is left alone.
        if (cli.convert_quality) convert.quality = static_cast<std::uint8_t>(*cli.convert_quality);
        s.operation = convert;
    }
    // With --convert-to this is always the suffixed copy (the other two are
    // refused with it), and a conversion does not read it.
    if (cli.out_dir) {
        // --relative and --copy-unchanged have a place only in this kind of output, which is why
        // both were refused above when no folder is given.
        s.output = OutDir{std::filesystem::path(*cli.out_dir), cli.relative, cli.copy_unchanged};
    } else if (cli.in_place) {
        s.output = InPlace{};
    } else {
        s.output = SuffixedCopy{cli.suffix};
    }
    command.threads = cli.threads;
    command.record = cli.record;
    command.history_file = cli.history_file;
    command.cache = cli.cache;
    command.cache_file = cli.cache_file;
    // The parser refuses any two of these three together, so the order matters just for a Cli
    // filled in another way. With none of them the report keeps the style the command starts with.
    if (cli.json) {
        command.report = ReportStyle::Json;
    } else if (cli.quiet) {
        command.report = ReportStyle::Quiet;
    } else if (cli.verbose) {
        command.report = ReportStyle::Verbose;
    }
    // The flag is held both in the settings and in the command, and both copies must come from the
    // same value, or parts of one run could disagree on whether to write.
    command.dry_run = cli.dry_run;
    command.files_from = cli.files_from;
    command.null_separated = cli.null_separated;
    command.shard = shard;
    // Carries the combined answer, so it is true for the path "-" even when --stdout was not
    // typed; cli.to_stdout alone would miss that case.
    command.stream = stream;
    command.memory_limit = memory_limit;
    command.report_file = cli.report_file;
    return command;
}

} // namespace crunchwell
