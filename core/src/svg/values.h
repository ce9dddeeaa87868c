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

// value rounded to decimals places (0 to max_decimals), half away from zero,
// as the text format_number writes for it reads back.
double round_to(double value, int decimals);
// Shortest text for value rounded to decimals places.
std::string format_number(double value, int decimals);

// Appends a number to out with the fewest separators needed after the text
// already there.
void append_number(std::string& out, const std::string& number);

// "12.50px" → "12.5" (user units) or keeps the unit; keep_px keeps "px".
std::optional<std::string> rewrite_length(std::string_view value, bool keep_px = false);
// Whitespace or comma separated numbers with optional units; with decimals,
// numbers in user units are rounded to that many places.
std::optional<std::string> rewrite_number_list(std::string_view value,
                                               std::optional<int> decimals = std::nullopt);

// One path segment with every coordinate absolute; type is the upper-case
// command letter. Arguments in the command's order (arc flags as 0 or 1).
struct PathSegment {
    char type;
    std::array<double, 7> args{};
    bool relative = false; // as written in the source
};
std::optional<std::vector<PathSegment>> parse_path_data(std::string_view value);
// The same with shorthand curves written out: S as C and T as Q, each with
// its implied control point.
std::optional<std::vector<PathSegment>> parse_path_data_explicit(std::string_view value);

// fill_only: the path is only filled (no stroke, no markers, no text on it),
// so closes that a fill implies may go. rounding: every position is first
// rounded to the grid it gives (relative values are then exact differences
// of rounded positions); without, values keep max_decimals.
// Affine matrix a b c d e f.
using Matrix = std::array<double, 6>;

// How far coordinates may move: rounded to decimals places, and no point
// further than tolerance (in the same units) from where it was. to_pixels
// maps the coordinates to pixels of the drawing at its own size: a
// coordinate that lies on the fixed-point grid of a rasteriser there or at
// four times the size stays exactly where it is (an edge moved off it by a
// hair can flip a sample, or give the pixel beside it a trace of colour).
struct Rounding {
    int decimals = max_decimals;
    double tolerance = 0;
    Matrix to_pixels{1, 0, 0, 1, 0, 0};
};

// Whether the coordinates of a point, one by one, fall within window steps
// of a multiple of 1/grid px under to_pixels; only a coordinate whose pixel
// position depends on it alone can.
std::pair<bool, bool> on_grid(const Matrix& to_pixels, double x, double y, double grid,
                              double window);
// The same for the fixed-point grid of a rasteriser (1/256 px) at four
// times the size, where to_pixels is made of short numbers.
std::pair<bool, bool> on_pixel_edge(const Matrix& to_pixels, double x, double y);
// For each coordinate on that grid, the value with the fewest decimals that
// keeps it on the same grid point.
std::pair<std::optional<double>, std::optional<double>> pixel_grid_place(const Matrix& to_pixels,
                                                                         double x, double y);

std::optional<std::string> rewrite_path_data(std::string_view value, bool fill_only = false,
                                             std::optional<Rounding> rounding = std::nullopt);

Matrix multiply(const Matrix& left, const Matrix& right);
std::optional<Matrix> parse_transform(std::string_view value);
// Shortest of the list re-written and the merged matrix; an empty string for
// the identity.
std::optional<std::string> rewrite_transform(std::string_view value);
// Shortest text for a matrix ("" for the identity).
std::string format_matrix(const Matrix& m);

std::optional<std::string> rewrite_color(std::string_view value);

} // namespace crunchwell::svg
