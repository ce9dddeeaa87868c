// Parsing and validation of the compress command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "crunchwell/records.h"
#include "crunchwell/shard.h"
#include "version.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace crunchwell {

inline constexpr const char* program_name = "crunchwell";

// The compress command as parsed, before validation.
struct Cli {
    std::vector<std::string> paths;
    bool in_place = false;
    std::string suffix = "-min";
    std::string on_collision = "overwrite";
    std::optional<std::string> out_dir;
    std::optional<std::string> convert_to;
    bool lossy = false;
    bool lossy_alpha = false;
    std::uint16_t colors = 256;
    float dither = 1.0f;
    // Read as wider integers (the parser takes 8-bit ones for characters) and
    // narrowed after the range check.
    std::uint16_t jpeg_quality = 82;
    std::uint16_t webp_quality = 80;
    // --quality auto, and the distance it keeps within.
    std::optional<std::string> quality;
    std::optional<float> target_distance;
    std::uint64_t threads = 0;
    bool no_preserve_dates = false;
    std::string metadata = "strip-all";
    std::string effort = "normal";
    bool record = false;
    std::optional<std::filesystem::path> history_file;
    bool cache = false;
    std::optional<std::filesystem::path> cache_file;
    bool quiet = false;
    bool verbose = false;
    bool dry_run = false;
    bool json = false;
    std::optional<std::string> files_from;
    bool null_separated = false;
    bool relative = false;
    bool copy_unchanged = false;
    std::optional<std::uint16_t> convert_quality;
    std::optional<std::string> shard;
    std::optional<std::string> memory_limit;
    std::optional<std::string> min_gain;
    bool to_stdout = false;
    // The long names of the options given, whatever their values: an option
    // set to its default is still one the user asked for.
    std::vector<std::string> given;
    std::optional<std::filesystem::path> report_file;
};

// How the report is written.
enum class ReportStyle : std::uint8_t { Normal, Quiet, Verbose, Json };

// What the batch driver works with once the options are accepted.
struct CompressCommand {
    std::vector<std::string> paths;
    CompressSettings settings;
    std::uint64_t threads = 0; // 0: automatic
    bool record = false;
    std::optional<std::filesystem::path> history_file;
    // Set when --cache or --cache-file is given; empty: the default location.
    std::optional<std::filesystem::path> cache_file;
    bool cache = false;
    ReportStyle report = ReportStyle::Normal;
    bool dry_run = false;
    // Where more paths are read from ("-": standard input), and whether the
    // list is NUL-separated rather than one path a line.
    std::optional<std::string> files_from;
    bool null_separated = false;
    std::optional<Shard> shard;     // none: every file
    std::uint64_t memory_limit = 0; // bytes; 0: no budget
    // Where the HTML report goes; none: no report.
    std::optional<std::filesystem::path> report_file;
    // One image from standard input ("-") or one named file, its result to
    // standard output and its report line to standard error.
    bool stream = false;
};

// What a shell completion offers for an option's value.
enum class ValueHint : std::uint8_t { None, File, Folder, Choice, Number, Text };

// How one option (or the positional paths) reads and documents itself. The
// compress and history commands each have one table of these; the parser, the
// help, the manual page and the shell completions all come from it.
struct OptionDoc {
    constexpr OptionDoc(std::string_view names_, std::string_view value_name_,
                        std::string_view help_, ValueHint hint_ = ValueHint::None,
                        std::string_view choices_ = {})
        : names(names_), value_name(value_name_), help(help_), hint(hint_), choices(choices_) {}

    std::string_view names;      // "-j,--threads"; a bare word for positionals
    std::string_view value_name; // empty for flags
    std::string_view help;
    ValueHint hint;
    std::string_view choices; // space-separated values, with ValueHint::Choice
};

// Whether a compress option can change what a file becomes. Those that can
// are part of the outcome cache's key (a test changes each option and checks
// the key against this); the others (where results go, how the run is shaped
// and reported) must leave the key as it is.
enum class Effect : std::uint8_t { Result, None };

template <class Target> struct OptionSpec {
    using Add = CLI::Option* (*)(CLI::App& app, Target& target, const OptionDoc& doc);

    constexpr OptionSpec(OptionDoc doc_, Add add_) requires(!std::is_same_v<Target, Cli>)
        : doc(doc_), add(add_) {}
    // Every compress option says what it affects.
    constexpr OptionSpec(OptionDoc doc_, Effect effect_,
                         Add add_) requires std::is_same_v<Target, Cli>
        : doc(doc_), effect(effect_), add(add_) {}

    OptionDoc doc;
    Effect effect = Effect::None;
    // Adds the option to the parser, bound to its field of `Target`.
    Add add;
};

std::span<const OptionSpec<Cli>> compress_option_table();

// Every option of a parser as it is actually built, each spelling on its own
// ("-j", "--threads"), help and version included; for the checks that the
// manual and completions leave none out.
std::vector<std::string> parser_option_names(const CLI::App& app);

// The compress command's parser, bound to `cli`, with help, version and footer.
void build_compress_parser(CLI::App& app, Cli& cli);

template <class Target> std::vector<OptionDoc> docs_of(std::span<const OptionSpec<Target>> table) {
    std::vector<OptionDoc> docs;
    docs.reserve(table.size());
    for (const auto& spec : table) docs.push_back(spec.doc);
    return docs;
}

// Each spelling ("-j", "--threads") of an option's names.
std::vector<std::string_view> option_spellings(std::string_view names);

// The spellings of the value-taking options of a table.
std::vector<std::string_view> value_option_names(std::span<const OptionDoc> docs);

// The compress command's description and closing paragraphs, as --help and
// the manual show them.
extern const std::string_view compress_description;
extern const std::string_view compress_footer;

// Parses the arguments after the program name. Help, version and usage errors
// are printed by the parser; the int is then the exit status (0 or 2).
std::variant<Cli, int> parse_compress_command(const std::vector<std::string>& args);
// The same parse for a caller that prints nothing itself: the error is the
// parser's message (help and version are errors here too).
std::expected<Cli, std::string> parse_compress_options(const std::vector<std::string>& args);
// True when the compress option of this spelling takes a value.
bool takes_value(std::string_view name);
// "5%" or "1.5%" (hundredths of a percent at most) or a whole number of bytes
// from 1 on.
std::expected<MinGain, std::string> parse_min_gain(std::string_view text);

// Checks the parsed values in a fixed order and builds the settings; the error
// is the message to print after "error: ".
std::expected<CompressCommand, std::string> validate_cli(const Cli& cli);

// ASCII letters lower-cased; other bytes as they are.
std::string ascii_lower(std::string_view text);

// How every command reads option values: a value given as a separate argument
// may not begin with "-" ("--suffix=-small" says it plainly), and "--opt="
// is an empty value rather than a request for the next argument. Throws the
// parser's validation error.
std::vector<std::string> normalise_value_args(const std::vector<std::string>& args,
                                              std::span<const std::string_view> value_options);

std::expected<ImageKind, std::string> parse_target_format(std::string_view text);
std::expected<MetadataPolicy, std::string> parse_metadata_policy(std::string_view text);
std::expected<CollisionPolicy, std::string> parse_collision_policy(std::string_view text);
std::expected<Effort, std::string> parse_effort(std::string_view text);
// A memory size such as 512M, 4G or 1.5GiB (K, M, G, T are powers of 1024, an
// optional B or iB may follow, any case; a plain number is bytes). Zero and
// sizes past 2^63 are refused.
std::expected<std::uint64_t, std::string> parse_memory_size(std::string_view text);

} // namespace crunchwell
