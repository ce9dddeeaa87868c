#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "console.h"

namespace crunchwell {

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
    return CLI::Validator(
        [max](std::string& value) -> std::string {
            const bool digits =
                !value.empty() && std::all_of(value.begin(), value.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) return "value " + value + " is not a whole decimal number";
            const auto first = value.find_first_not_of('0');
            value = first == std::string::npos ? "0" : value.substr(first);
            errno = 0;
            const unsigned long long parsed = std::strtoull(value.c_str(), nullptr, 10);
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
                mantissa += digits();
            }
            bool ok = mantissa > 0;
            if (ok && i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
                ++i;
                if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
                ok = digits() > 0;
            }
            if (!ok || i != value.size()) return "value " + value + " is not a decimal number";
            return {};
        },
        "");
}

// Options whose value may follow as a separate argument.
constexpr std::array<std::string_view, 13> compress_value_options = {
    "--suffix",   "--on-collision", "--out-dir",      "--convert-to", "--colors",
    "--dither",   "--jpeg-quality", "--webp-quality", "--threads",    "-j",
    "--metadata", "--history-file", "--effort",
};

} // namespace

// The parser already refuses most separate values that begin with "-" because
// they look like options; this also covers the ones that look like negative
// numbers. And the parser would take the argument after "--suffix=" as the
// value, so that "--suffix= photos" set the suffix to "photos": the empty
// value is passed on as a separate argument instead.
std::vector<std::string> normalise_value_args(const std::vector<std::string>& args,
                                              std::span<const std::string_view> value_options) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        const auto is_value_option = [&](std::string_view name) {
            return std::find(value_options.begin(), value_options.end(), name) !=
                   value_options.end();
        };
        if (arg.ends_with('=') &&
            is_value_option(std::string_view(arg).substr(0, arg.size() - 1))) {
            out.push_back(arg.substr(0, arg.size() - 1));
            out.emplace_back();
            continue;
        }
        out.push_back(arg);
        if (!is_value_option(arg)) continue;
        if (i + 1 < args.size() && args[i + 1].starts_with('-')) {
            const std::string name = arg == "-j" ? "--threads" : arg;
            throw CLI::ValidationError(arg, "the value " + args[i + 1] +
                                                " begins with '-'; write " + name + "=" +
                                                args[i + 1] + " if it is meant");
        }
        if (i + 1 < args.size()) out.push_back(args[++i]);
    }
    return out;
}

std::variant<Cli, int> parse_compress_command(const std::vector<std::string>& args) {
    Cli cli;
    CLI::App app{"Native, cross-platform image compression", program_name};
    app.set_version_flag("-V,--version", std::string(program_name) + " " + program_version);
    app.footer("Exit status: 0 when every file was compressed or was already optimal; 1 when "
               "any file failed (the others are still written) or there was nothing to "
               "process; 2 for invalid options.\n\n"
               "Savings history: `crunchwell history` (see `crunchwell history --help`)");

    // The parser reads 8-bit integers as characters; read wider ones and
    // narrow after the range check.
    std::uint64_t jpeg_quality = cli.jpeg_quality;
    std::uint64_t webp_quality = cli.webp_quality;
    std::string history_file;
    std::string cache_file;

    app.add_option("PATHS", cli.paths,
                   "Files to compress. A folder is searched recursively for images (hidden "
                   "files and folders are skipped, and so is the --out-dir folder; without "
                   "--in-place or --out-dir, files already ending in the suffix, e.g. "
                   "photo-min.jpg, are skipped too)")
        ->type_name("")
        ->check(utf8_text());
    auto* in_place = app.add_flag("--in-place", cli.in_place,
                                  "Overwrite the original (by default a suffixed copy is created)");
    app.add_option("--suffix", cli.suffix, "Suffix for the copy when --in-place is not used")
        ->type_name("SUFFIX")
        ->check(utf8_text())
        ->capture_default_str();
    app.add_option("--on-collision", cli.on_collision,
                   "What to do if the suffixed copy already exists: \"overwrite\" (default) or "
                   "\"keep-both\" (auto-increment: -min1, -min2…). Also applies to "
                   "--convert-to: with keep-both an existing photo.webp that is not the source "
                   "stays and the result is photo1.webp")
        ->type_name("POLICY")
        ->check(utf8_text())
        ->capture_default_str();
    auto* out_dir = app.add_option("--out-dir", cli.out_dir,
                                   "Write the optimized files into this directory, keeping each "
                                   "original filename. Mutually exclusive with --in-place and "
                                   "--convert-to")
                        ->type_name("DIR")
                        ->check(utf8_text());
    auto* convert_to =
        app.add_option("--convert-to", cli.convert_to,
                       "Convert each image to this format: png, jpeg/jpg, webp, gif, avif, "
                       "tiff/tif, bmp or ico. The output keeps the original location but gets "
                       "the target extension. Mutually exclusive with --in-place and --out-dir")
            ->type_name("FORMAT")
            ->check(utf8_text());
    app.add_flag("--lossy", cli.lossy, "Enable lossy compression (PNG: palette quantization)");
    app.add_option("--colors", cli.colors,
                   "Maximum number of colors in the PNG palette (with --lossy)")
        ->type_name("N")
        ->transform(decimal_up_to(std::numeric_limits<std::uint16_t>::max()))
        ->capture_default_str();
    app.add_option("--dither", cli.dither, "Dithering strength 0.0–1.0 (with --lossy)")
        ->type_name("F")
        ->check(decimal_float())
        ->default_str("1");
    app.add_option("--jpeg-quality", jpeg_quality, "JPEG re-encode quality 0–100 (with --lossy)")
        ->type_name("Q")
        ->transform(decimal_up_to(255))
        ->capture_default_str();
    app.add_option("--webp-quality", webp_quality, "WebP lossy quality 0–100 (with --lossy)")
        ->type_name("Q")
        ->transform(decimal_up_to(255))
        ->capture_default_str();
    app.add_option("-j,--threads", cli.threads,
                   "Total thread budget for the batch (0 = automatic: number of CPUs)")
        ->type_name("N")
        ->transform(decimal_up_to(std::numeric_limits<std::uint64_t>::max()))
        ->capture_default_str();
    app.add_flag("--no-preserve-dates", cli.no_preserve_dates,
                 "Give written files today's date instead of keeping the original's "
                 "modification, access and (on macOS and Windows) creation dates");
    app.add_option("--metadata", cli.metadata,
                   "What metadata to keep: strip-all (default: removes EXIF, GPS and the "
                   "rest), keep-color (only the color profile), keep-copyright or keep-all")
        ->type_name("POLICY")
        ->check(utf8_text())
        ->capture_default_str();
    app.add_option("--effort", cli.effort,
                   "How hard to search for smaller files: normal (default) or max (much "
                   "slower, smaller lossless results in every format)")
        ->type_name("LEVEL")
        ->check(utf8_text())
        ->capture_default_str();
    app.add_flag("--record", cli.record,
                 "Add this batch to the local savings history (see `crunchwell history`). Off "
                 "by default; nothing ever leaves this computer");
    auto* history = app.add_option("--history-file", history_file,
                                   "History file to use with --record (default: the user data "
                                   "folder, or $CRUNCHWELL_HISTORY_PATH)")
                        ->type_name("FILE");
    app.add_flag("--cache", cli.cache,
                 "Remember what became of each file (in $XDG_CACHE_HOME/crunchwell/cache.sqlite, "
                 "else ~/.cache/crunchwell/cache.sqlite), so that files already optimal or "
                 "already written are not worked on again. Results are the same with or "
                 "without it");
    auto* cache =
        app.add_option("--cache-file", cache_file, "The cache file to use (implies --cache)")
            ->type_name("FILE");

    out_dir->excludes(in_place);
    out_dir->excludes(convert_to);
    convert_to->excludes(in_place);

    try {
        const std::vector<std::string> normalised =
            normalise_value_args(args, compress_value_options);
        // The parser takes its arguments last first; passing them this way also
        // keeps the command name fixed whatever the executable is called.
        std::vector<std::string> reversed(normalised.rbegin(), normalised.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e, std::cout, std::cerr);
        std::cout.flush();
        return status == 0 ? 0 : 2;
    }
    cli.jpeg_quality = static_cast<std::uint8_t>(jpeg_quality);
    cli.webp_quality = static_cast<std::uint8_t>(webp_quality);
    if (history->count() > 0) cli.history_file = std::filesystem::path(history_file);
    if (cache->count() > 0) {
        cli.cache = true;
        cli.cache_file = std::filesystem::path(cache_file);
    }
    return cli;
}

std::expected<ImageKind, std::string> parse_target_format(std::string_view text) {
    const std::string value = ascii_lower(text);
    struct Entry {
        std::string_view name;
        ImageKind kind;
    };
    static constexpr std::array<Entry, 10> targets = {{
        {"jpeg", ImageKind::Jpeg},
        {"jpg", ImageKind::Jpeg},
        {"png", ImageKind::Png},
        {"gif", ImageKind::Gif},
        {"webp", ImageKind::WebP},
        {"avif", ImageKind::Avif},
        {"tiff", ImageKind::Tiff},
        {"tif", ImageKind::Tiff},
        {"bmp", ImageKind::Bmp},
        {"ico", ImageKind::Ico},
    }};
    for (const Entry& entry : targets) {
        if (entry.name == value) return entry.kind;
    }
    return std::unexpected("unsupported target format '" + value +
                           "' (use png, jpeg, jpg, webp, gif, avif, tiff, tif, bmp or ico)");
}

std::expected<MetadataPolicy, std::string> parse_metadata_policy(std::string_view text) {
    std::string value = ascii_lower(text);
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
    if (value == "keep-both" || value == "keepboth") return CollisionPolicy::KeepBoth;
    return std::unexpected("--on-collision must be 'overwrite' or 'keep-both' (got '" + value +
                           "')");
}

std::expected<Effort, std::string> parse_effort(std::string_view text) {
    const std::string value = ascii_lower(text);
    if (value == "normal") return Effort::Normal;
    if (value == "max") return Effort::Max;
    return std::unexpected("--effort must be 'normal' or 'max' (got '" + value + "')");
}

std::expected<CompressCommand, std::string> validate_cli(const Cli& cli) {
    std::optional<ImageKind> target;
    if (cli.convert_to) {
        auto kind = parse_target_format(*cli.convert_to);
        if (!kind) return std::unexpected(kind.error());
        target = *kind;
    }
    if (cli.jpeg_quality > 100) return std::unexpected("--jpeg-quality must be between 0 and 100");
    if (cli.webp_quality > 100) return std::unexpected("--webp-quality must be between 0 and 100");
    auto metadata = parse_metadata_policy(cli.metadata);
    if (!metadata) return std::unexpected(metadata.error());
    auto collision = parse_collision_policy(cli.on_collision);
    if (!collision) return std::unexpected(collision.error());
    auto effort = parse_effort(cli.effort);
    if (!effort) return std::unexpected(effort.error());

    CompressCommand command;
    command.paths = cli.paths;
    CompressSettings& s = command.settings;
    s.mode = cli.lossy ? CompressionMode::Lossy : CompressionMode::Lossless;
    s.png_max_colors = cli.colors;
    s.dither = cli.dither;
    s.jpeg_quality = cli.jpeg_quality;
    s.webp_quality = cli.webp_quality;
    s.metadata = *metadata;
    s.collision = *collision;
    s.preserve_dates = !cli.no_preserve_dates;
    s.effort = *effort;
    if (target) {
        s.output = ConvertTo{*target};
    } else if (cli.out_dir) {
        s.output = OutDir{std::filesystem::path(*cli.out_dir)};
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
    return command;
}

} // namespace crunchwell
