// Parsing and validation of the compress command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records.h"

namespace crunchwell {

inline constexpr const char* program_name = "crunchwell";
inline constexpr const char* program_version = "1.4.0";

// The compress command as parsed, before validation.
struct Cli {
    std::vector<std::string> paths;
    bool in_place = false;
    std::string suffix = "-min";
    std::string on_collision = "overwrite";
    std::optional<std::string> out_dir;
    std::optional<std::string> convert_to;
    bool lossy = false;
    std::uint16_t colors = 256;
    float dither = 1.0f;
    std::uint8_t jpeg_quality = 82;
    std::uint8_t webp_quality = 80;
    std::uint64_t threads = 0;
    bool no_preserve_dates = false;
    std::string metadata = "strip-all";
    std::string effort = "normal";
    bool record = false;
    std::optional<std::filesystem::path> history_file;
    bool cache = false;
    std::optional<std::filesystem::path> cache_file;
};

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
};

// Parses the arguments after the program name. Help, version and usage errors
// are printed by the parser; the int is then the exit status (0 or 2).
std::variant<Cli, int> parse_compress_command(const std::vector<std::string>& args);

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

} // namespace crunchwell
