#include "values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace crunchwell::svg {
namespace {

bool is_wsp(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void skip_wsp(std::string_view t, std::size_t& pos) {
    while (pos < t.size() && is_wsp(t[pos])) ++pos;
}

// Whitespace with at most one comma.
void skip_comma_wsp(std::string_view t, std::size_t& pos) {
    skip_wsp(t, pos);
    if (pos < t.size() && t[pos] == ',') {
        ++pos;
        skip_wsp(t, pos);
    }
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

std::optional<double> parse_number(std::string_view t, std::size_t& pos) {
    std::size_t p = pos;
    bool negative = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
        negative = t[p] == '-';
        ++p;
    }
    const std::size_t start = p;
    bool digits = false;
    while (p < t.size() && is_digit(t[p])) {
        ++p;
        digits = true;
    }
    if (p < t.size() && t[p] == '.') {
        std::size_t q = p + 1;
        bool frac = false;
        while (q < t.size() && is_digit(t[q])) {
            ++q;
            frac = true;
        }
        if (frac) {
            p = q;
            digits = true;
        } else if (digits) {
            p = q; // "5." is a number
        }
    }
    if (!digits) return std::nullopt;
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
        std::size_t q = p + 1;
        if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
        if (q < t.size() && is_digit(t[q])) {
            while (q < t.size() && is_digit(t[q])) ++q;
            p = q;
        }
    }
    double value = 0;
    std::string_view digits_text = t.substr(start, p - start);
    // from_chars wants a digit on both sides of the dot.
    std::string buffer;
    if (digits_text.find('.') != std::string_view::npos) {
        if (digits_text.front() == '.') buffer = "0";
        for (std::size_t i = 0; i < digits_text.size(); ++i) {
            buffer += digits_text[i];
            if (digits_text[i] == '.' &&
                (i + 1 == digits_text.size() || !is_digit(digits_text[i + 1])))
                buffer += '0';
        }
        digits_text = buffer;
    }
    auto [end, ec] =
        std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), value);
    if (ec != std::errc{} || end != digits_text.data() + digits_text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    pos = p;
    return negative ? -value : value;
}

std::optional<double> parse_plain_number(std::string_view text) {
    text = trim(text);
    std::size_t pos = 0;
    auto v = parse_number(text, pos);
    if (!v || pos != text.size()) return std::nullopt;
    return v;
}

namespace {

// Text of a value held in units of 1e-8, and the double a reader parses from it.
std::string format_units(long long units, double& rounded) {
    rounded = static_cast<double>(units) / 1e8;
    if (units == 0) {
        rounded = 0;
        return "0";
    }
    const bool negative = units < 0;
    const unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(units)
                                          : static_cast<unsigned long long>(units);
    char buf[40];
    char* p = buf;
    if (negative) *p++ = '-';
    const unsigned long long whole = u / 100000000ull;
    unsigned long long frac = u % 100000000ull;
    if (whole != 0) p = std::to_chars(p, buf + sizeof buf, whole).ptr;
    if (frac != 0) {
        char digits[8];
        for (int i = 7; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        int len = 8;
        while (digits[len - 1] == '0') --len;
        *p++ = '.';
        std::memcpy(p, digits, static_cast<std::size_t>(len));
        p += len;
    }
    return std::string(buf, p);
}

constexpr long long unit_steps[] = {100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};

} // namespace

std::string format_number(double value, double& rounded) {
    if (!std::isfinite(value)) {
        rounded = 0;
        return "0";
    }
    static_assert(max_decimals == 8);
    constexpr double scale = 1e8;
    // Integer arithmetic on the value in units of 1e-8; the quotient is the
    // double a reader parses from the text written.
    if (std::abs(value) < 1e10) return format_units(std::llround(value * scale), rounded);
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", max_decimals, value);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) {
        rounded = 0;
        return "0";
    }
    std::string s(buf, static_cast<std::size_t>(n));
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    std::size_t pos = 0;
    rounded = parse_number(s, pos).value_or(0);
    return s;
}

double round_to(double value, int decimals) {
    if (!std::isfinite(value) || std::abs(value) >= 1e10) return value;
    decimals = std::clamp(decimals, 0, max_decimals);
    const long long step = unit_steps[decimals];
    const long long units = std::llround(value * 1e8);
    // Half a step rounds away from zero, as the text of the value reads.
    const long long q = (units >= 0 ? (units + step / 2) / step : -((-units + step / 2) / step));
    return static_cast<double>(q * step) / 1e8;
}

std::string format_number(double value, int decimals) {
    return format_number(round_to(value, decimals));
}

std::string format_number(double value) {
    double rounded;
    return format_number(value, rounded);
}

void append_number(std::string& out, const std::string& number) {
    if (!out.empty() && !number.empty()) {
        const char last = out.back();
        const bool after_number = is_digit(last) || last == '.';
        if (after_number && number.front() != '-') {
            if (number.front() != '.') {
                out += ' ';
            } else {
                // ".5" may follow a number only when that number already has a dot.
                std::size_t i = out.size();
                while (i > 0 && (is_digit(out[i - 1]) || out[i - 1] == '.')) --i;
                if (out.find('.', i) == std::string::npos) out += ' ';
            }
        }
    }
    out += number;
}

namespace {

// Units that may follow a number in a length; "px" is the user unit.
bool is_unit(std::string_view u) {
    static constexpr std::string_view units[] = {"",   "px", "%",  "em", "ex",  "in",
                                                 "cm", "mm", "pt", "pc", "rem", "deg"};
    for (auto x : units)
        if (u == x) return true;
    return false;
}

struct NumberToken {
    double value;
    std::string unit;
};

std::optional<NumberToken> parse_length_token(std::string_view t, std::size_t& pos) {
    auto v = parse_number(t, pos);
    if (!v) return std::nullopt;
    std::size_t u = pos;
    while (u < t.size() && (t[u] == '%' || (lower(t[u]) >= 'a' && lower(t[u]) <= 'z'))) ++u;
    std::string unit = to_lower(t.substr(pos, u - pos));
    if (!is_unit(unit)) return std::nullopt;
    // Keep the unit's spelling for anything but px: case matters to some parsers.
    NumberToken tok{*v, std::string(t.substr(pos, u - pos))};
    if (unit == "px") tok.unit = "px";
    pos = u;
    return tok;
}

} // namespace

std::optional<std::string> rewrite_length(std::string_view value, bool keep_px) {
    std::string_view t = trim(value);
    std::size_t pos = 0;
    auto tok = parse_length_token(t, pos);
    if (!tok || pos != t.size()) return std::nullopt;
    std::string out = format_number(tok->value);
    if (tok->unit != "px" || keep_px) out += tok->unit;
    return out;
}

std::optional<std::string> rewrite_number_list(std::string_view value,
                                               std::optional<int> decimals) {
    std::string_view t = trim(value);
    std::string out;
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto tok = parse_length_token(t, pos);
        if (!tok) return std::nullopt;
        const bool user_units = tok->unit.empty() || tok->unit == "px";
        std::string number = decimals && user_units ? format_number(tok->value, *decimals)
                                                    : format_number(tok->value);
        // Numbers of a list are always separated: path data may run "1-2.5",
        // but renderers read lists (points, viewBox, dash arrays) by the
        // stricter list grammar, and librsvg drops a whole "4-4" points list.
        if (!out.empty()) out += ' ';
        out += number;
        const bool unit = !tok->unit.empty() && tok->unit != "px";
        if (unit) out += tok->unit;
        if (pos < t.size()) {
            const std::size_t before = pos;
            skip_comma_wsp(t, pos);
            if (pos == before && !(t[pos] == '-' || t[pos] == '+' || t[pos] == '.'))
                return std::nullopt;
            if (pos == t.size()) return std::nullopt; // trailing separator
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------- path data

namespace {

struct Point {
    double x = 0, y = 0;
};

using Segment = PathSegment;

std::size_t arg_count(char type) {
    switch (type) {
    case 'M':
    case 'L':
    case 'T':
        return 2;
    case 'H':
    case 'V':
        return 1;
    case 'C':
        return 6;
    case 'S':
    case 'Q':
        return 4;
    case 'A':
        return 7;
    default:
        return 0;
    }
}

std::optional<double> parse_flag(std::string_view t, std::size_t& pos) {
    if (pos < t.size() && (t[pos] == '0' || t[pos] == '1'))
        return static_cast<double>(t[pos++] - '0');
    return std::nullopt;
}

std::optional<std::vector<Segment>> parse_path(std::string_view t) {
    std::vector<Segment> out;
    std::size_t pos = 0;
    Point cur, start;
    skip_wsp(t, pos);
    if (pos == t.size()) return std::nullopt;
    char command = 0;
    bool first = true;
    while (true) {
        skip_wsp(t, pos);
        if (pos == t.size()) break;
        char c = t[pos];
        const bool letter = c != 0 && std::strchr("MmLlHhVvCcSsQqTtAaZz", c) != nullptr;
        if (letter) {
            command = c;
            ++pos;
        } else if (command == 0 || command == 'Z' || command == 'z') {
            return std::nullopt;
        } else if (command == 'M') {
            command = 'L';
        } else if (command == 'm') {
            command = 'l';
        }
        if (first && command != 'M' && command != 'm') return std::nullopt;
        first = false;
        const char type = static_cast<char>(command & ~0x20);
        const bool relative = command != type;
        if (type == 'Z') {
            out.push_back(Segment{'Z', {}, relative});
            cur = start;
            continue;
        }
        Segment seg{type, {}, relative};
        const std::size_t n = arg_count(type);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0)
                skip_comma_wsp(t, pos);
            else
                skip_wsp(t, pos);
            std::optional<double> v;
            if (type == 'A' && (i == 3 || i == 4))
                v = parse_flag(t, pos);
            else
                v = parse_number(t, pos);
            if (!v) return std::nullopt;
            seg.args[i] = *v;
        }
        // Make every coordinate absolute.
        if (relative) {
            if (type == 'H')
                seg.args[0] += cur.x;
            else if (type == 'V')
                seg.args[0] += cur.y;
            else if (type == 'A') {
                seg.args[5] += cur.x;
                seg.args[6] += cur.y;
            } else {
                for (std::size_t i = 0; i < n; i += 2) {
                    seg.args[i] += cur.x;
                    seg.args[i + 1] += cur.y;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(seg.args[i])) return std::nullopt;
        switch (type) {
        case 'H':
            cur.x = seg.args[0];
            break;
        case 'V':
            cur.y = seg.args[0];
            break;
        case 'A':
            cur = {seg.args[5], seg.args[6]};
            break;
        default:
            cur = {seg.args[n - 2], seg.args[n - 1]};
            break;
        }
        if (type == 'M') start = cur;
        out.push_back(seg);
        skip_comma_wsp(t, pos);
    }
    return out;
}

struct Writer {
    std::string out;
    char last_command = 0;

    // Writes one segment as the command letter (unless implied) and values.
    static bool implied(char previous, char command) {
        if (command == 'Z' || command == 'z' || command == 'M' || command == 'm') return false;
        if (previous == command) return true;
        return (previous == 'M' && command == 'L') || (previous == 'm' && command == 'l');
    }
};

// Text of one segment's values in one form and the point the reader ends at.
struct Encoded {
    std::string text;
    Point end;
    char command;
};

Encoded encode(const Segment& s, char type, bool relative, Point cur, const std::string& prefix) {
    Encoded e;
    e.command = relative ? static_cast<char>(type | 0x20) : type;
    e.text = prefix;
    auto coord = [&](double target, double base) {
        double written;
        if (!relative) {
            append_number(e.text, format_number(target, written));
            return written;
        }
        append_number(e.text, format_number(target - base, written));
        return base + written;
    };
    auto plain = [&](double v) { append_number(e.text, format_number(v)); };
    e.end = cur;
    switch (type) {
    case 'H':
        e.end.x = coord(s.type == 'L' ? s.args[0] : s.args[0], cur.x);
        break;
    case 'V':
        e.end.y = coord(s.type == 'L' ? s.args[1] : s.args[0], cur.y);
        break;
    case 'A':
        plain(s.args[0]);
        plain(s.args[1]);
        plain(s.args[2]);
        // Flags are single characters: only the first may need a separator.
        append_number(e.text, s.args[3] != 0 ? "1" : "0");
        e.text += s.args[4] != 0 ? '1' : '0';
        {
            // The value after the flags needs no separator either.
            std::string rest;
            double written;
            rest = format_number(relative ? s.args[5] - cur.x : s.args[5], written);
            e.end.x = relative ? cur.x + written : written;
            e.text += rest;
        }
        e.end.y = coord(s.args[6], cur.y);
        break;
    default: {
        const std::size_t n = arg_count(type);
        for (std::size_t i = 0; i < n; i += 2) {
            double x = coord(s.args[i], cur.x);
            double y = coord(s.args[i + 1], cur.y);
            if (i + 2 == n) e.end = {x, y};
        }
    }
    }
    return e;
}

} // namespace

std::optional<std::vector<PathSegment>> parse_path_data(std::string_view value) {
    return parse_path(value);
}

namespace {

// A line that keeps one coordinate is written as H or V.
// Two coordinates that are written as the same number: the line is then
// horizontal or vertical in the output, whatever the source's arithmetic
// left below the last decimal (so a second run writes it the same way).
bool same_written(double a, double b) {
    if (std::abs(a - b) <= 1e-9) return true;
    if (std::abs(a) >= 1e10 || std::abs(b) >= 1e10) return false;
    return std::llround(a * 1e8) == std::llround(b * 1e8);
}

char line_type(const Segment& s, Point cur) {
    if (s.type != 'L') return s.type;
    if (same_written(s.args[1], cur.y)) return 'H';
    if (same_written(s.args[0], cur.x)) return 'V';
    return 'L';
}

bool same_point(double x, double y, Point p) {
    return std::abs(x - p.x) <= 1e-9 && std::abs(y - p.y) <= 1e-9;
}

// End point of a segment in absolute coordinates.
Point end_of(const Segment& s, Point cur) {
    switch (s.type) {
    case 'H':
        return {s.args[0], cur.y};
    case 'V':
        return {cur.x, s.args[0]};
    case 'A':
        return {s.args[5], s.args[6]};
    default: {
        const std::size_t n = arg_count(s.type);
        return {s.args[n - 2], s.args[n - 1]};
    }
    }
}

bool touches_zero(const Segment& s) {
    const std::size_t n = arg_count(s.type);
    for (std::size_t i = 0; i < n; ++i) {
        if (s.type == 'A' && i < 5) continue;
        if (std::abs(s.args[i]) < 1e-6) return true;
    }
    return false;
}

// A curve whose first control point is the reflection of the previous
// curve's last one is written in the shorthand form that implies it.
void shorten_curves(std::vector<Segment>& segments) {
    Point cur, start, reflected;
    char previous = 0;
    for (Segment& s : segments) {
        const Point from = cur;
        const bool cubic_before = previous == 'C' || previous == 'S';
        const bool quadratic_before = previous == 'Q' || previous == 'T';
        Point next_control{};
        if (s.type == 'C') {
            const Point implied = cubic_before ? reflected : from;
            if (same_point(s.args[0], s.args[1], implied))
                s = Segment{'S', {s.args[2], s.args[3], s.args[4], s.args[5]}, s.relative};
        } else if (s.type == 'Q') {
            const Point implied = quadratic_before ? reflected : from;
            if (same_point(s.args[0], s.args[1], implied))
                s = Segment{'T', {s.args[2], s.args[3]}, s.relative};
        }
        switch (s.type) {
        case 'C':
            next_control = {s.args[2], s.args[3]};
            break;
        case 'S':
            next_control = {s.args[0], s.args[1]};
            break;
        case 'Q':
            next_control = {s.args[0], s.args[1]};
            break;
        case 'T':
            next_control = quadratic_before ? reflected : from;
            break;
        default:
            break;
        }
        if (s.type == 'Z') {
            cur = start;
        } else {
            cur = end_of(s, from);
            if (s.type == 'M') start = cur;
        }
        // The reflection of the last control point about the new current point.
        reflected = {2 * cur.x - next_control.x, 2 * cur.y - next_control.y};
        previous = s.type;
    }
}

constexpr double pi_value = 3.14159265358979323846;

// How far the radii of an arc from `from` fall short of reaching its end
// point: below 1 they do, above they are scaled up to. Close to 1 the
// centre moves far for a small change of any value, and renderers working
// in single precision place it by their rounding noise.
double arc_reach(Point from, const Segment& s) {
    const double rx = std::abs(s.args[0]), ry = std::abs(s.args[1]);
    if (rx == 0 || ry == 0) return 0;
    const double phi = s.args[2] * pi_value / 180, c = std::cos(phi), sn = std::sin(phi);
    const double dx = (from.x - s.args[5]) / 2, dy = (from.y - s.args[6]) / 2;
    const double x1 = c * dx + sn * dy, y1 = -sn * dx + c * dy;
    return x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
}

constexpr double arc_edge_margin = 1e-3;

// An arc whose radii only just reach its end point.
bool arc_on_edge(Point from, const Segment& s, double margin) {
    return std::abs(arc_reach(from, s) - 1) < margin;
}

// Points along an arc from `from`, as a renderer draws it: radii too small to
// reach the end point are scaled up; a zero radius is a straight line.
// Nothing when the arc draws nothing.
std::optional<std::array<Point, 17>> arc_samples(Point from, const Segment& s) {
    const Point to{s.args[5], s.args[6]};
    if (from.x == to.x && from.y == to.y) return std::nullopt;
    std::array<Point, 17> out;
    double rx = std::abs(s.args[0]), ry = std::abs(s.args[1]);
    if (rx == 0 || ry == 0) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / (out.size() - 1);
            out[i] = {from.x + t * (to.x - from.x), from.y + t * (to.y - from.y)};
        }
        return out;
    }
    const double phi = s.args[2] * pi_value / 180, c = std::cos(phi), sn = std::sin(phi);
    const double dx = (from.x - to.x) / 2, dy = (from.y - to.y) / 2;
    const double x1 = c * dx + sn * dy, y1 = -sn * dx + c * dy;
    const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    double k = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    if ((s.args[3] != 0) == (s.args[4] != 0)) k = -k;
    const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
    const double cx = c * cx1 - sn * cy1 + (from.x + to.x) / 2;
    const double cy = sn * cx1 + c * cy1 + (from.y + to.y) / 2;
    const double a1 = std::atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
    double sweep = std::atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx) - a1;
    if (s.args[4] != 0 && sweep < 0) sweep += 2 * pi_value;
    if (s.args[4] == 0 && sweep > 0) sweep -= 2 * pi_value;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double a = a1 + sweep * static_cast<double>(i) / (out.size() - 1);
        const double ex = rx * std::cos(a), ey = ry * std::sin(a);
        out[i] = {c * ex - sn * ey + cx, sn * ex + c * ey + cy};
    }
    return out;
}

} // namespace

std::pair<bool, bool> on_grid(const Matrix& m, double x, double y, double grid, double window) {
    auto aligned = [&](double px) {
        const double steps = grid * px;
        return std::abs(steps - std::round(steps)) < window;
    };
    const double px = m[0] * x + m[2] * y + m[4], py = m[1] * x + m[3] * y + m[5];
    auto zero = [](double v) { return std::abs(v) < 1e-12; };
    if (zero(m[1]) && zero(m[2])) return {aligned(px), aligned(py)};
    if (zero(m[0]) && zero(m[3])) return {aligned(py), aligned(px)};
    return {false, false};
}

std::pair<std::optional<double>, std::optional<double>> pixel_grid_place(const Matrix& m, double x,
                                                                         double y) {
    // Only a mapping of short numbers gives the same answer for the output
    // read again, whose transforms carry the rounding of their own digits.
    for (double v : m)
        if (std::abs(v - round_to(v, 4)) > 1e-9) return {};
    // Rasterisers hold positions in fixed point (down to 1/256 px): a value
    // on that grid at four times the size sits on a boundary of it, where
    // any move, however small, may flip a sample.
    const auto [kx, ky] = on_grid(m, x, y, 1024, 4e-3);
    if (!kx && !ky) return {};
    // The value with the fewest decimals that stays on the grid point:
    // within half the window, so that the output read again finds it too.
    auto place = [](double v, double scale, double offset) {
        const double target = std::round(1024 * (scale * v + offset));
        for (int d = 0; d < max_decimals; ++d) {
            const double c = round_to(v, d);
            if (std::abs(1024 * (scale * c + offset) - target) < 2e-3) return c;
        }
        return round_to(v, max_decimals);
    };
    std::pair<std::optional<double>, std::optional<double>> out;
    const bool straight = std::abs(m[1]) < 1e-12 && std::abs(m[2]) < 1e-12;
    if (kx)
        out.first = straight ? place(x, m[0], m[4] + m[2] * y) : place(x, m[1], m[5] + m[3] * y);
    if (ky)
        out.second = straight ? place(y, m[3], m[5] + m[1] * x) : place(y, m[2], m[4] + m[0] * x);
    return out;
}

std::pair<bool, bool> on_pixel_edge(const Matrix& m, double x, double y) {
    const auto [px, py] = pixel_grid_place(m, x, y);
    return {px.has_value(), py.has_value()};
}

namespace {

bool has_arc_on_edge(const std::vector<Segment>& segments) {
    Point cur, start;
    for (const Segment& s : segments) {
        if (s.type == 'A' && arc_on_edge(cur, s, arc_edge_margin)) return true;
        if (s.type == 'Z') {
            cur = start;
            continue;
        }
        cur = end_of(s, cur);
        if (s.type == 'M') start = cur;
    }
    return false;
}

// Shorthand curves with their implied control point written out, so that
// each control point can be rounded on its own: an implied one follows the
// rounding of the points it is reflected from, and along a chain of
// shorthands those errors would add up.
void make_controls_explicit(std::vector<Segment>& segments) {
    Point cur, start, control;
    char previous = 0;
    for (Segment& s : segments) {
        const bool cubic_before = previous == 'C';
        const bool quadratic_before = previous == 'Q';
        const Point reflected{2 * cur.x - control.x, 2 * cur.y - control.y};
        if (s.type == 'S') {
            const Point c1 = cubic_before ? reflected : cur;
            s = Segment{'C', {c1.x, c1.y, s.args[0], s.args[1], s.args[2], s.args[3]}, s.relative};
        } else if (s.type == 'T') {
            const Point c = quadratic_before ? reflected : cur;
            s = Segment{'Q', {c.x, c.y, s.args[0], s.args[1]}, s.relative};
        }
        if (s.type == 'C') control = {s.args[2], s.args[3]};
        if (s.type == 'Q') control = {s.args[0], s.args[1]};
        if (s.type == 'Z') {
            cur = start;
        } else {
            cur = end_of(s, cur);
            if (s.type == 'M') start = cur;
        }
        previous = s.type;
    }
}

} // namespace

std::optional<std::vector<PathSegment>> parse_path_data_explicit(std::string_view value) {
    auto segments = parse_path(value);
    if (segments) make_controls_explicit(*segments);
    return segments;
}

namespace {

// Every coordinate rounded to the grid of rounding.decimals places where it
// lies, so relative values written later are differences of rounded
// positions and errors do not add up along the path. Within
// rounding.tolerance of where it was, a point may instead take the place
// that lets a shorter form be written: the current point's coordinate (a
// horizontal or vertical line) or the reflection of the previous control
// point (a shorthand curve). An arc must still pass within the tolerance of
// where it went (one close to a half turn can swing far for a small move of
// its ends); false when one does not.
bool round_to_grid(std::vector<Segment>& segments, Rounding rounding) {
    make_controls_explicit(segments);
    const double tolerance = rounding.tolerance;
    auto near = [&](Point p, double x, double y) {
        return std::hypot(p.x - x, p.y - y) <= tolerance;
    };
    // A point moves to a shorter form's place only by what the tolerance
    // leaves after rounding, measured from the rounded point: the output
    // read again then makes the same choice.
    const double slack = tolerance - std::sqrt(0.5) * std::pow(10.0, -rounding.decimals);
    auto within_slack = [&](double x0, double y0, double x, double y) {
        return std::hypot(x0 - x, y0 - y) <= slack;
    };
    Point cur, start, exact_cur, exact_start, control;
    char previous = 0;
    for (Segment& s : segments) {
        const bool cubic_before = previous == 'C';
        const bool quadratic_before = previous == 'Q';
        previous = s.type;
        if (s.type == 'Z') {
            cur = start;
            exact_cur = exact_start;
            continue;
        }
        const Segment exact = s;
        const std::size_t n = arg_count(s.type);
        for (std::size_t i = 0; i < n; ++i) {
            if (s.type == 'A' && (i == 3 || i == 4)) continue;
            s.args[i] = round_to(s.args[i], rounding.decimals);
        }
        // Positions on the rasterisers' grid keep their place on it.
        auto keep = [&](std::size_t ix, std::size_t iy) {
            const auto [x, y] =
                pixel_grid_place(rounding.to_pixels, exact.args[ix], exact.args[iy]);
            if (x) s.args[ix] = *x;
            if (y) s.args[iy] = *y;
        };
        if (s.type == 'H' || s.type == 'V') {
            const bool h = s.type == 'H';
            const auto [x, y] =
                pixel_grid_place(rounding.to_pixels, h ? exact.args[0] : exact_cur.x,
                                 h ? exact_cur.y : exact.args[0]);
            if (h && x) s.args[0] = *x;
            if (!h && y) s.args[0] = *y;
        } else if (s.type == 'A') {
            keep(5, 6);
        } else {
            for (std::size_t i = 0; i < n; i += 2) keep(i, i + 1);
        }
        const Point reflected{2 * cur.x - control.x, 2 * cur.y - control.y};
        switch (s.type) {
        case 'L':
            if (within_slack(s.args[0], s.args[1], s.args[0], cur.y))
                s.args[1] = cur.y;
            else if (within_slack(s.args[0], s.args[1], cur.x, s.args[1]))
                s.args[0] = cur.x;
            break;
        case 'C':
        case 'Q': {
            const Point implied =
                (s.type == 'C' ? cubic_before : quadratic_before) ? reflected : cur;
            if (within_slack(s.args[0], s.args[1], implied.x, implied.y)) {
                s.args[0] = implied.x;
                s.args[1] = implied.y;
            }
            control = s.type == 'C' ? Point{s.args[2], s.args[3]} : Point{s.args[0], s.args[1]};
            break;
        }
        case 'A': {
            // The rotation of a circle changes nothing.
            if (s.args[0] == s.args[1]) s.args[2] = 0;
            if (arc_on_edge(cur, s, arc_edge_margin)) return false;
            const auto before = arc_samples(exact_cur, exact);
            const auto after = arc_samples(cur, s);
            if (before.has_value() != after.has_value()) return false;
            if (before)
                for (std::size_t i = 0; i < before->size(); ++i)
                    if (!near((*before)[i], (*after)[i].x, (*after)[i].y)) return false;
            break;
        }
        default:
            break;
        }
        exact_cur = end_of(exact, exact_cur);
        cur = end_of(s, cur);
        if (s.type == 'M') {
            start = cur;
            exact_start = exact_cur;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> rewrite_path_data(std::string_view value, bool fill_only,
                                             std::optional<Rounding> rounding) {
    auto parsed = parse_path(value);
    if (!parsed) return std::nullopt;
    // A path with an arc the rounding would bend, or whose radii only just
    // reach its end (where the source's own rendering depends on the
    // renderer's arithmetic), keeps its precision. (More decimals for such a
    // path would pass; but its output, read again, could then pass with
    // fewer, and a second run should change nothing.)
    if (rounding && !has_arc_on_edge(*parsed)) {
        std::vector<Segment> rounded = *parsed;
        if (round_to_grid(rounded, *rounding)) *parsed = std::move(rounded);
    }
    std::vector<Segment> segments;
    segments.reserve(parsed->size());
    if (!fill_only) {
        segments = std::move(*parsed);
    } else {
        // For a fill, a line back to the start before a close is the close
        // itself, and a close at the end is implied.
        Point target, start;
        const auto& in = *parsed;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Segment& s = in[i];
            const bool next_closes = i + 1 < in.size() && in[i + 1].type == 'Z';
            if (s.type == 'Z') {
                target = start;
                // After an arc the close is what puts the pen back exactly.
                const bool after_arc = !segments.empty() && segments.back().type == 'A';
                // Only the last close goes: one before a move is where a
                // relative move starts from, and the pen should get there
                // exactly, not by the sum of the subpath's steps.
                if (!after_arc && i + 1 == in.size()) continue;
                segments.push_back(s);
                continue;
            }
            const Point end = end_of(s, target);
            const bool line = s.type == 'L' || s.type == 'H' || s.type == 'V';
            if (line && next_closes && same_point(end.x, end.y, start)) {
                target = end;
                continue;
            }
            target = end;
            if (s.type == 'M') start = end;
            segments.push_back(s);
        }
    }
    shorten_curves(segments);
    // A point on the zero line (usually the edge of the canvas) is reached
    // the way the source reached it: rasterisers treat a point just outside
    // an edge differently from one on it. Likewise after an arc, whose end a
    // renderer reaches only approximately.
    // A horizontal or vertical line keeps the coordinate it does not write.
    auto forced = [&](std::size_t i, Point from) {
        const Segment& s = segments[i];
        const bool kept_zero = (s.type == 'H' && std::abs(from.y) < 1e-6) ||
                               (s.type == 'V' && std::abs(from.x) < 1e-6);
        return touches_zero(s) || kept_zero || (i > 0 && segments[i - 1].type == 'A');
    };
    Writer w;
    Point cur, start;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (s.type == 'Z') {
            w.out += 'z';
            w.last_command = 'z';
            cur = start;
            continue;
        }
        const char type = line_type(s, cur);
        // The separator before the first value depends only on the last number written.
        std::size_t tail = w.out.size();
        while (tail > 0 && (is_digit(w.out[tail - 1]) || w.out[tail - 1] == '.')) --tail;
        const std::string context = w.out.substr(tail);
        std::optional<Encoded> forms[2];
        for (bool relative : {true, false}) {
            const char command = relative ? static_cast<char>(type | 0x20) : type;
            const bool implied = Writer::implied(w.last_command, command);
            Encoded e = encode(s, type, relative, cur, implied ? context : std::string(1, command));
            if (implied) e.text.erase(0, context.size());
            forms[relative ? 0 : 1] = std::move(e);
        }
        std::size_t pick = forms[1]->text.size() < forms[0]->text.size() ? 1 : 0;
        // On a tie, take the case that lets the next segment drop its letter.
        if (forced(i, cur)) {
            pick = s.relative ? 0 : 1;
        } else if (forms[0]->text.size() == forms[1]->text.size() && i + 1 < segments.size() &&
                   segments[i + 1].type != 'Z' && segments[i + 1].type != 'M') {
            const Segment& n = segments[i + 1];
            const Point from = forms[0]->end;
            const char next_type = line_type(n, from);
            const std::size_t rel = encode(n, next_type, true, from, "x").text.size();
            const std::size_t abs = encode(n, next_type, false, from, "x").text.size();
            const bool next_relative = forced(i + 1, from) ? segments[i + 1].relative : rel <= abs;
            const char next_command =
                next_relative ? static_cast<char>(next_type | 0x20) : next_type;
            for (std::size_t k = 0; k < 2; ++k)
                if (Writer::implied(forms[k]->command, next_command)) pick = k;
        }
        Encoded& best = *forms[pick];
        w.out += best.text;
        w.last_command = best.command;
        cur = best.end;
        if (s.type == 'M') start = cur;
    }
    return w.out;
}

// ---------------------------------------------------------------- transforms

Matrix multiply(const Matrix& l, const Matrix& r) {
    return {l[0] * r[0] + l[2] * r[1],        l[1] * r[0] + l[3] * r[1],
            l[0] * r[2] + l[2] * r[3],        l[1] * r[2] + l[3] * r[3],
            l[0] * r[4] + l[2] * r[5] + l[4], l[1] * r[4] + l[3] * r[5] + l[5]};
}

namespace {

constexpr Matrix identity{1, 0, 0, 1, 0, 0};
constexpr double pi = 3.14159265358979323846;

struct TransformFunction {
    std::string name;
    std::vector<double> args;
};

std::optional<std::vector<TransformFunction>> parse_transform_list(std::string_view t) {
    std::vector<TransformFunction> out;
    std::size_t pos = 0;
    skip_wsp(t, pos);
    while (pos < t.size()) {
        std::size_t name_end = pos;
        while (name_end < t.size() && std::isalpha(static_cast<unsigned char>(t[name_end])))
            ++name_end;
        TransformFunction f{std::string(t.substr(pos, name_end - pos)), {}};
        pos = name_end;
        skip_wsp(t, pos);
        if (pos >= t.size() || t[pos] != '(') return std::nullopt;
        ++pos;
        skip_wsp(t, pos);
        while (pos < t.size() && t[pos] != ')') {
            auto v = parse_number(t, pos);
            if (!v) return std::nullopt;
            f.args.push_back(*v);
            skip_comma_wsp(t, pos);
        }
        if (pos >= t.size()) return std::nullopt;
        ++pos; // ')'
        const std::size_t n = f.args.size();
        const bool ok = (f.name == "matrix" && n == 6) ||
                        ((f.name == "translate" || f.name == "scale") && (n == 1 || n == 2)) ||
                        (f.name == "rotate" && (n == 1 || n == 3)) ||
                        ((f.name == "skewX" || f.name == "skewY") && n == 1);
        if (!ok) return std::nullopt;
        out.push_back(std::move(f));
        skip_comma_wsp(t, pos);
    }
    return out;
}

Matrix to_matrix(const TransformFunction& f) {
    const auto& a = f.args;
    if (f.name == "matrix") return {a[0], a[1], a[2], a[3], a[4], a[5]};
    if (f.name == "translate") return {1, 0, 0, 1, a[0], a.size() > 1 ? a[1] : 0};
    if (f.name == "scale") return {a[0], 0, 0, a.size() > 1 ? a[1] : a[0], 0, 0};
    if (f.name == "rotate") {
        const double r = a[0] * pi / 180;
        Matrix rot{std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
        if (a.size() == 3) {
            Matrix to{1, 0, 0, 1, a[1], a[2]}, back{1, 0, 0, 1, -a[1], -a[2]};
            return multiply(multiply(to, rot), back);
        }
        return rot;
    }
    if (f.name == "skewX") return {1, 0, std::tan(a[0] * pi / 180), 1, 0, 0};
    return {1, std::tan(a[0] * pi / 180), 0, 1, 0, 0};
}

std::string call(std::string_view name, std::initializer_list<double> args) {
    std::string out(name);
    out += '(';
    for (double v : args) append_number(out, format_number(v));
    out += ')';
    return out;
}

bool zero(double v) {
    return format_number(v) == "0";
}
bool one(double v) {
    return format_number(v) == "1";
}

} // namespace

std::optional<Matrix> parse_transform(std::string_view value) {
    auto list = parse_transform_list(value);
    if (!list) return std::nullopt;
    Matrix m = identity;
    for (const auto& f : *list) m = multiply(m, to_matrix(f));
    return m;
}

std::string format_matrix(const Matrix& m) {
    const auto [a, b, c, d, e, f] = m;
    if (zero(b) && zero(c)) {
        const bool translate = !zero(e) || !zero(f);
        const bool scale = !one(a) || !one(d);
        std::string out;
        if (translate) out = zero(f) ? call("translate", {e}) : call("translate", {e, f});
        if (scale) {
            if (!out.empty()) out += ' ';
            out +=
                format_number(a) == format_number(d) ? call("scale", {a}) : call("scale", {a, d});
        }
        if (out.size() <= call("matrix", {a, b, c, d, e, f}).size()) return out;
    }
    return call("matrix", {a, b, c, d, e, f});
}

std::optional<std::string> rewrite_transform(std::string_view value) {
    auto list = parse_transform_list(value);
    if (!list) return std::nullopt;
    // The list as written, each function in its shortest spelling.
    std::string listed;
    Matrix merged = identity;
    for (const auto& f : *list) {
        merged = multiply(merged, to_matrix(f));
        const auto& a = f.args;
        std::string text;
        if (f.name == "translate") {
            text = (a.size() == 1 || zero(a[1])) ? call("translate", {a[0]})
                                                 : call("translate", {a[0], a[1]});
        } else if (f.name == "scale") {
            text = (a.size() == 1 || format_number(a[0]) == format_number(a[1]))
                       ? call("scale", {a[0]})
                       : call("scale", {a[0], a[1]});
        } else if (f.name == "rotate") {
            text = (a.size() == 1 || (zero(a[1]) && zero(a[2])))
                       ? call("rotate", {a[0]})
                       : call("rotate", {a[0], a[1], a[2]});
        } else if (f.name == "matrix") {
            text = format_matrix({a[0], a[1], a[2], a[3], a[4], a[5]});
        } else {
            text = call(f.name, {a[0]});
        }
        if (text.empty()) continue;
        if (!listed.empty()) listed += ' ';
        listed += text;
    }
    std::string matrix = format_matrix(merged);
    if (matrix.size() < listed.size()) return matrix;
    return listed;
}

// ---------------------------------------------------------------- colours

namespace {

struct NamedColor {
    std::string_view name;
    std::uint32_t rgb;
};

// Names whose hex form is shorter, and names shorter than their hex form.
constexpr NamedColor named_colors[] = {
    {"black", 0x000000},     {"white", 0xffffff},     {"red", 0xff0000},
    {"yellow", 0xffff00},    {"fuchsia", 0xff00ff},   {"magenta", 0xff00ff},
    {"aqua", 0x00ffff},      {"cyan", 0x00ffff},      {"blue", 0x0000ff},
    {"lime", 0x00ff00},      {"navy", 0x000080},      {"green", 0x008000},
    {"teal", 0x008080},      {"gray", 0x808080},      {"grey", 0x808080},
    {"silver", 0xc0c0c0},    {"maroon", 0x800000},    {"purple", 0x800080},
    {"olive", 0x808000},     {"orange", 0xffa500},    {"tan", 0xd2b48c},
    {"plum", 0xdda0dd},      {"peru", 0xcd853f},      {"gold", 0xffd700},
    {"snow", 0xfffafa},      {"pink", 0xffc0cb},      {"linen", 0xfaf0e6},
    {"khaki", 0xf0e68c},     {"azure", 0xf0ffff},     {"beige", 0xf5f5dc},
    {"brown", 0xa52a2a},     {"coral", 0xff7f50},     {"ivory", 0xfffff0},
    {"wheat", 0xf5deb3},     {"indigo", 0x4b0082},    {"orchid", 0xda70d6},
    {"salmon", 0xfa8072},    {"sienna", 0xa0522d},    {"tomato", 0xff6347},
    {"violet", 0xee82ee},    {"bisque", 0xffe4c4},    {"crimson", 0xdc143c},
    {"darkred", 0x8b0000},   {"skyblue", 0x87ceeb},   {"dimgray", 0x696969},
    {"dimgrey", 0x696969},   {"lightgray", 0xd3d3d3}, {"lightgrey", 0xd3d3d3},
    {"darkgray", 0xa9a9a9},  {"darkgrey", 0xa9a9a9},  {"whitesmoke", 0xf5f5f5},
    {"gainsboro", 0xdcdcdc},
};

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::uint32_t> parse_color(std::string_view v) {
    if (v.starts_with('#')) {
        std::string_view h = v.substr(1);
        if (h.size() != 3 && h.size() != 6) return std::nullopt;
        std::uint32_t rgb = 0;
        for (char c : h) {
            int x = hex_value(c);
            if (x < 0) return std::nullopt;
            rgb = rgb << 4 | static_cast<std::uint32_t>(x);
            if (h.size() == 3) rgb = rgb << 4 | static_cast<std::uint32_t>(x);
        }
        return rgb;
    }
    std::string l = to_lower(v);
    if (l.starts_with("rgb(") && l.ends_with(')')) {
        std::string_view body = std::string_view(l).substr(4, l.size() - 5);
        std::size_t pos = 0;
        std::uint32_t rgb = 0;
        for (int i = 0; i < 3; ++i) {
            skip_wsp(body, pos);
            std::size_t s = pos;
            while (pos < body.size() && is_digit(body[pos])) ++pos;
            if (pos == s || pos - s > 3) return std::nullopt;
            int x = 0;
            std::from_chars(body.data() + s, body.data() + pos, x);
            if (x > 255) return std::nullopt;
            rgb = rgb << 8 | static_cast<std::uint32_t>(x);
            skip_wsp(body, pos);
            if (i < 2) {
                if (pos >= body.size() || body[pos] != ',') return std::nullopt;
                ++pos;
            }
        }
        if (pos != body.size()) return std::nullopt;
        return rgb;
    }
    for (const auto& n : named_colors)
        if (n.name == l) return n.rgb;
    return std::nullopt;
}

} // namespace

std::optional<std::string> rewrite_color(std::string_view value) {
    auto rgb = parse_color(trim(value));
    if (!rgb) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex = "#";
    for (int shift = 20; shift >= 0; shift -= 4) hex += digits[(*rgb >> shift) & 0xf];
    if (hex[1] == hex[2] && hex[3] == hex[4] && hex[5] == hex[6])
        hex = std::string{'#', hex[1], hex[3], hex[5]};
    for (const auto& n : named_colors)
        if (n.rgb == *rgb && n.name.size() < hex.size()) return std::string(n.name);
    return hex;
}

} // namespace crunchwell::svg
