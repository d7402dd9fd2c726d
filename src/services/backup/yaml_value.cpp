/*
 * Renders JSON-like values as text and reads loosely typed ones as truth values, numbers and wall
 * times. The number readers share parse_float_word for text and give the caller's fallback for a
 * numeric zero or an empty value. The date reader first turns the value into text and then tries
 * several formats on it. Nothing is shared between calls, and unreadable input shows up as a
 * fallback or an empty optional.
 */
#include "services/backup/yaml_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/py_format.hpp"
#include "core/utf8.hpp"

namespace pagelark::services {

namespace {

// Appends to out and calls itself for nested values, all on one line. An object with b = 1 and a =
// [true, null] gives {"a": [true, null], "b": 1}.
void render_value(const PyValue& v, std::string& out) {
    switch (v.kind()) {
        case PyValue::Kind::Null: out += "null"; break;
        case PyValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        case PyValue::Kind::Int: out += std::to_string(v.as_int()); break;
        case PyValue::Kind::Big: out += v.as_big(); break;
        case PyValue::Kind::Float: append_float_py_repr(v.as_float(), out); break;
        case PyValue::Kind::Str: write_json_string(v.as_str(), out); break;
        case PyValue::Kind::Arr: {
            out += '[';
            bool first = true;
            for (const auto& item : v.as_arr()) {
                if (!first) out += ", ";
                first = false;
                render_value(item, out);
            }
            out += ']';
            break;
        }
        case PyValue::Kind::Obj: {
            // Pointers are sorted instead of the members, which leaves the const value untouched
            // and copies nothing. Sorted keys make the text independent of member order, and the
            // stable sort keeps repeated keys in their given order.
            std::vector<const PyValue::Member*> members;
            members.reserve(v.as_obj().size());
            for (const auto& m : v.as_obj()) members.push_back(&m);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            out += '{';
            bool first = true;
            for (const auto* m : members) {
                if (!first) out += ", ";
                first = false;
                write_json_string(m->first, out);
                out += ": ";
                render_value(m->second, out);
            }
            out += '}';
            break;
        }
    }
}

// NaN has no integer value and becomes 0. The upper literal rounds to 2^63 as a double, so >= is
// needed to keep that value away from the cast, where it would be undefined.
std::int64_t clamp_to_i64(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Works on the text, so "-0" and "000" count as zero, and so does an empty text.
bool big_is_zero(const std::string& digits) {
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0' || c == '-'; });
}

// Empty text is refused because std::stoi, which the callers use next, throws on it.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "...+HH:MM", "...-HH:MM", "...+HHMM" or "...Z" after a date-time: the wall
// time in +08:00.
std::optional<WallTime> parse_zoned(std::string_view s) {
    // A date-time with seconds takes 19 characters, and the zone adds at least one.
    if (s.size() < 20) return std::nullopt;
    std::chrono::minutes offset{0};
    std::string_view base;
    if (s.back() == 'Z' || s.back() == 'z') {
        base = s.substr(0, s.size() - 1);
    } else {
        auto sign = s.find_last_of("+-");
        // A sign before position 19 is a hyphen of the date, not the start of an offset.
        if (sign == std::string_view::npos || sign < 19) return std::nullopt;
        std::string_view z = s.substr(sign + 1);
        std::string hh, mm;
        if (z.size() == 5 && z[2] == ':') {
            hh = z.substr(0, 2);
            mm = z.substr(3, 2);
        } else if (z.size() == 4) {
            hh = z.substr(0, 2);
            mm = z.substr(2, 2);
        } else {
            return std::nullopt;
        }
        if (!all_digits(hh) || !all_digits(mm)) return std::nullopt;
        offset = std::chrono::hours(std::stoi(hh)) + std::chrono::minutes(std::stoi(mm));
        if (s[sign] == '-') offset = -offset;
        base = s.substr(0, sign);
    }
    auto wall = parse_datetime_loose(base);
    if (!wall) return std::nullopt;
    // Subtracting the offset gives UTC, and kCstOffset moves that to local time: 10:00 at +02:00
    // is 08:00 UTC and becomes 16:00.
    return *wall - offset + kCstOffset;
}

std::optional<WallTime> parse_plain_date(std::string_view s) {
    // "%Y-%m-%d": a (possibly short) year, month and day of one or two digits.
    auto first = s.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = s.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view y = s.substr(0, first), m = s.substr(first + 1, second - first - 1), d = s.substr(second + 1);
    // The length limits accept "2024-5-1" and also keep the std::stoi calls below within range.
    if (!all_digits(y) || !all_digits(m) || !all_digits(d) || y.size() > 4 || m.size() > 2 || d.size() > 2)
        return std::nullopt;
    int yi = std::stoi(std::string(y));
    unsigned mi = static_cast<unsigned>(std::stoi(std::string(m)));
    unsigned di = static_cast<unsigned>(std::stoi(std::string(d)));
    std::chrono::year_month_day ymd{std::chrono::year(yi), std::chrono::month(mi), std::chrono::day(di)};
    // Digits alone do not make a date; this rejects 2023-02-30 or month 13.
    if (!ymd.ok()) return std::nullopt;
    return make_wall_time(yi, mi, di);
}

}  // namespace

std::string render_json_as_yaml_value(const PyValue& value) {
    std::string out;
    render_value(value, out);
    return out;
}

std::string json_value_to_front_matter_text(const PyValue& value) {
    // Only containers go through the renderer. A string on its own takes the other path, while one
    // inside an array is written as a JSON string.
    if (value.is_arr() || value.is_obj()) return render_json_as_yaml_value(value);
    return py_value_to_str(value);
}

// Text counts by length alone, so "0" and "false" are true. NaN is true as well, because it
// compares unequal to 0.
bool json_value_truthy(const PyValue* v) {
    if (!v) return false;
    switch (v->kind()) {
        case PyValue::Kind::Null: return false;
        case PyValue::Kind::Bool: return v->as_bool();
        case PyValue::Kind::Int: return v->as_int() != 0;
        case PyValue::Kind::Big: return !big_is_zero(v->as_big());
        case PyValue::Kind::Float: return v->as_float() != 0.0;
        case PyValue::Kind::Str: return !v->as_str().empty();
        case PyValue::Kind::Arr: return !v->as_arr().empty();
        case PyValue::Kind::Obj: return !v->as_obj().empty();
    }
    return false;
}

std::optional<double> parse_float_word(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    // std::from_chars does not accept a leading plus, so the sign is taken off here and applied at
    // the end.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A second sign is refused here, since from_chars would take the minus in "+-5".
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    std::string lower = utf8::to_lower_ascii(s);
    double out = 0;
    if (lower == "inf" || lower == "infinity") {
        out = std::numeric_limits<double>::infinity();
    } else if (lower == "nan") {
        out = std::numeric_limits<double>::quiet_NaN();
    } else {
        bool digit = false;
        // Lets only decimal characters through, which keeps out other spellings that from_chars
        // knows, such as "nan(1)". At least one digit is required.
        for (char c : s) {
            if (c >= '0' && c <= '9') digit = true;
            else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
        }
        if (!digit) return std::nullopt;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
        // The whole text must be used: "1.5.2" stops after 1.5 and gives none.
        if (p != s.data() + s.size()) return std::nullopt;
        // from_chars leaves out unchanged on a range error, so the exponent's sign decides:
        // "1e-400" gives 0 and "1e400" infinity.
        if (ec == std::errc::result_out_of_range) {
            // Overflow is infinite and underflow zero, as a float parse gives them.
            bool tiny = lower.find("e-") != std::string::npos;
            out = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc()) {
            return std::nullopt;
        }
    }
    return neg ? -out : out;
}

double json_value_as_f64_or(const PyValue* v, double fallback) {
    if (!v) return fallback;
    switch (v->kind()) {
        case PyValue::Kind::Bool: return v->as_bool() ? 1.0 : fallback;
        case PyValue::Kind::Int: return v->as_int() == 0 ? fallback : static_cast<double>(v->as_int());
        case PyValue::Kind::Big: {
            auto d = parse_float_word(v->as_big());
            return d && *d != 0.0 ? *d : fallback;
        }
        case PyValue::Kind::Float: return v->as_float() == 0.0 ? fallback : v->as_float();
        case PyValue::Kind::Str:
            if (v->as_str().empty()) return fallback;
            // Text is judged by whether it parses, so "0" gives 0 although the number 0 gives the
            // fallback.
            return parse_float_word(utf8::trim(v->as_str(), true)).value_or(fallback);
        default: return fallback;
    }
}

std::int64_t json_value_as_i64_or(const PyValue* v, std::int64_t fallback) {
    if (!v) return fallback;
    switch (v->kind()) {
        case PyValue::Kind::Bool: return v->as_bool() ? 1 : fallback;
        case PyValue::Kind::Int: return v->as_int() == 0 ? fallback : v->as_int();
        case PyValue::Kind::Big:
            if (big_is_zero(v->as_big())) return fallback;
            return v->as_big().starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                                : std::numeric_limits<std::int64_t>::max();
        // Only an exact zero takes the fallback; 0.4 is not zero and is truncated to 0.
        case PyValue::Kind::Float: return v->as_float() == 0.0 ? fallback : clamp_to_i64(v->as_float());
        case PyValue::Kind::Str: {
            if (v->as_str().empty()) return fallback;
            auto d = parse_float_word(utf8::trim(v->as_str(), true));
            return d ? clamp_to_i64(*d) : fallback;
        }
        default: return fallback;
    }
}

// The zoned form is tried only when the loose parser refuses the text, and the bare date comes
// last. Falsy values give none before any parsing.
std::optional<WallTime> json_value_as_datetime(const PyValue* v) {
    if (!json_value_truthy(v)) return std::nullopt;
    std::string text = json_value_to_front_matter_text(*v);
    if (auto t = parse_datetime_loose(text)) return t;
    if (auto t = parse_zoned(text)) return t;
    return parse_plain_date(text);
}

}  // namespace pagelark::services
