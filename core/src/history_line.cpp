// The history's line codec: one record as JSON text and back, with the
// reader's rules for what makes a line bad.
#include "crunchwell/history.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "history_detail.h"

namespace crunchwell {

using history_detail::trim_ascii;

namespace {

constexpr std::size_t max_kind_length = 16;

enum class Field : unsigned { V, T, F, N, B, A, M, Other };

Field field_of(std::string_view key) {
    static constexpr std::array<std::string_view, 7> keys = {"v", "t", "f", "n", "b", "a", "m"};
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<Field>(i);
    return Field::Other;
}

constexpr unsigned bit(Field field) {
    return 1u << static_cast<unsigned>(field);
}

constexpr unsigned required_fields =
    bit(Field::V) | bit(Field::T) | bit(Field::F) | bit(Field::N) | bit(Field::B) | bit(Field::A);

// Event-level reader, so that a repeated key is seen instead of silently
// replacing the first value. Any callback returning false ends the parse and
// the line is skipped.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    Line line;
    unsigned seen = 0;

    bool null() override { return scalar(); }
    bool boolean(bool value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        if (current_ != Field::M) return false;
        line.m = value;
        return true;
    }
    bool number_integer(number_integer_t value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        if (current_ == Field::T) {
            line.t = value;
            return true;
        }
        // Only "-0" reaches here as a non-negative value.
        if (value < 0) return false;
        return number_unsigned(static_cast<number_unsigned_t>(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        switch (current_) {
        case Field::V:
            if (value > std::numeric_limits<std::uint8_t>::max()) return false;
            line.v = static_cast<std::uint8_t>(value);
            return true;
        case Field::T:
            if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            line.t = static_cast<std::int64_t>(value);
            return true;
        case Field::N:
            line.n = value;
            return true;
        case Field::B:
            line.b = value;
            return true;
        case Field::A:
            line.a = value;
            return true;
        default:
            return false;
        }
    }
    bool number_float(number_float_t, const string_t&) override {
        if (!scalar()) return false;
        return !at_field();
    }
    bool string(string_t& value) override {
        if (!scalar()) return false;
        if (!at_field()) return true;
        if (current_ != Field::F) return false;
        line.f = value;
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;
        return open();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& value) override {
        if (depth_ != 1) return true;
        current_ = field_of(value);
        if (current_ == Field::Other) return true;
        if ((seen & bit(current_)) != 0) return false;
        seen |= bit(current_);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    int depth_ = 0;
    Field current_ = Field::Other;

    // A scalar outside any object means the line is not an object.
    bool scalar() const { return depth_ > 0; }
    // True when the scalar is the value of a top-level key we interpret.
    bool at_field() const { return depth_ == 1 && current_ != Field::Other; }
    bool open() {
        // A nested value under one of our keys has the wrong type.
        if (at_field()) return false;
        ++depth_;
        return true;
    }
};

} // namespace

std::string safe_kind_name(std::string_view name) {
    // Keeping only ASCII letters, digits, "+" and "-" drops all white space,
    // so trimming needs no separate step.
    std::string safe;
    for (char c : name) {
        if (safe.size() == max_kind_length) break;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-')
            safe.push_back(c);
    }
    return safe.empty() ? std::string("other") : safe;
}

std::string line_json(const Line& line) {
    // nlohmann's dump gives the standard escapes for the kind text.
    std::string json =
        "{\"v\":" + std::to_string(line.v) + ",\"t\":" + std::to_string(line.t) + ",\"f\":" +
        nlohmann::json(line.f).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        ",\"n\":" + std::to_string(line.n) + ",\"b\":" + std::to_string(line.b) +
        ",\"a\":" + std::to_string(line.a);
    if (line.m) json += ",\"m\":true";
    json += '}';
    return json;
}

std::optional<Line> parse_history_line(std::string_view text) {
    text = trim_ascii(text);
    if (text.empty()) return std::nullopt;
    LineReader reader;
    bool parsed = false;
    try {
        // Strict: nothing but white space may follow the object.
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                           nlohmann::json::input_format_t::json, true);
    } catch (...) {
        parsed = false;
    }
    if (!parsed || (reader.seen & required_fields) != required_fields) return std::nullopt;
    Line line = std::move(reader.line);
    if (line.v != 1 || line.n == 0) return std::nullopt;
    // Every counted file has at least one byte and never grows.
    if (line.b > history_max_bytes || line.a > line.b || line.n > line.b) return std::nullopt;
    return line;
}

} // namespace crunchwell
