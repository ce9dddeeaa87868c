// Compact re-writing of SVG attribute values: numbers, number lists, path data,
// transforms and colours. Every function returns nothing when it cannot rewrite
// the value exactly; the caller then keeps the value as it was.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crunchwell::svg {

// Digits kept after the decimal point.
inline constexpr int max_decimals = 8;

// Parses one SVG number at the start of text; on success advances pos.
std::optional<double> parse_number(std::string_view text, std::size_t& pos);
// The whole text as one number (surrounding whitespace allowed).
std::optional<double> parse_plain_number(std::string_view text);

// Shortest text for value rounded to max_decimals: no leading zero, no
// trailing zeros, "0" for negative zero.
std::string format_number(double value);
// The same, also giving the value a reader gets back from the text.
std::string format_number(double value, double& rounded);

// Appends a number to out with the fewest separators needed after the text
// already there.
void append_number(std::string& out, const std::string& number);

// "12.50px" → "12.5" (user units) or keeps the unit; keep_px keeps "px".
std::optional<std::string> rewrite_length(std::string_view value, bool keep_px = false);
// Whitespace or comma separated numbers with optional units.
std::optional<std::string> rewrite_number_list(std::string_view value);

// One path segment with every coordinate absolute; type is the upper-case
// command letter. Arguments in the command's order (arc flags as 0 or 1).
struct PathSegment {
    char type;
    std::array<double, 7> args{};
    bool relative = false; // as written in the source
};
std::optional<std::vector<PathSegment>> parse_path_data(std::string_view value);

// fill_only: the path is only filled (no stroke, no markers, no text on it),
// so closes that a fill implies may go.
std::optional<std::string> rewrite_path_data(std::string_view value, bool fill_only = false);

// Affine matrix a b c d e f.
using Matrix = std::array<double, 6>;
Matrix multiply(const Matrix& left, const Matrix& right);
std::optional<Matrix> parse_transform(std::string_view value);
// Shortest of the list re-written and the merged matrix; an empty string for
// the identity.
std::optional<std::string> rewrite_transform(std::string_view value);
// Shortest text for a matrix ("" for the identity).
std::string format_matrix(const Matrix& m);

std::optional<std::string> rewrite_color(std::string_view value);

} // namespace crunchwell::svg
