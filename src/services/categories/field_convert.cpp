/*
 * Converts a stored field value when its field changes type. convert_field_value filters out empty
 * values, prepares a trimmed text for parsing and a display text for messages, then hands over to
 * the rule of the new type. A rule answers with a converted value, sometimes with a note about
 * what was lost, or with a manual outcome whose reason quotes the value. Nothing is written here,
 * and the option, date and truth helpers at the end of the file are the same ones the rules rely
 * on.
 */
#include "services/categories/field_convert.hpp"

#include <unicode/uchar.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

// In each pattern groups 1 to 3 are year, month and day, and parse_date_text depends on that
// order. The last one also accepts a time, which is matched for shape only and then dropped:
// 2024-3-5 10:30 gives 2024-03-05. A zone suffix such as Z does not match.
const std::array<const Regex*, 5>& date_patterns() {
    static const Regex dash(R"(^(\d{4})-(\d{1,2})-(\d{1,2})\n?$)");
    static const Regex slash(R"(^(\d{4})/(\d{1,2})/(\d{1,2})\n?$)");
    static const Regex dot(R"(^(\d{4})\.(\d{1,2})\.(\d{1,2})\n?$)");
    static const Regex cjk(R"(^(\d{4})年(\d{1,2})月(\d{1,2})日\n?$)");
    static const Regex stamp(R"(^(\d{4})-(\d{1,2})-(\d{1,2})[T ]\d{1,2}:\d{2}(:\d{2})?\n?$)");
    static const std::array<const Regex*, 5> patterns = {&dash, &slash, &dot, &cjk, &stamp};
    return patterns;
}

const Regex& number_pattern() {
    // Accepts 5, -5., +.5 and 3.14, but not a lone point or an exponent form such as 1e5. strtod
    // would read more than this, so the pattern is what decides which texts count as numbers.
    static const Regex pattern(R"(^[+-]?(\d+\.?\d*|\.\d+)\n?$)");
    return pattern;
}

ConversionOutcome converted(bj::value v, std::string note = {}) {
    ConversionOutcome o;
    o.kind = ConversionOutcome::Kind::Converted;
    o.value = std::move(v);
    o.note = std::move(note);
    return o;
}

ConversionOutcome manual(std::string reason) {
    ConversionOutcome o;
    o.kind = ConversionOutcome::Kind::Manual;
    o.reason = std::move(reason);
    return o;
}

std::string quoted(std::string_view d, std::string_view tail) { return "「" + std::string(d) + "」" + std::string(tail); }

bool is_number(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Call this only for values is_number accepts, since the last line reads a double without
// checking. Integers beyond 2^53 may be rounded.
double as_double(const bj::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

std::string py_str_trimmed(const bj::value& v) { return std::string(utf8::trim(json::json_value_to_py_str(v))); }

// Decimal digits of any script as their ASCII values; other characters kept.
std::string ascii_digits(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t next = i + utf8::next_char(text, i, cp);
        // ASCII characters take the other branch unchanged. The Arabic-Indic digit three, for
        // example, becomes a plain 3, which the ASCII-only number parsers can then read.
        if (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER)
            out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
        else
            out.append(text.substr(i, next - i));
        i = next;
    }
    return out;
}

// Maps one code point at a time, so the Latin words in the checkbox lists match in any case, while
// Chinese characters pass through unchanged.
std::string lower(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t next = i + utf8::next_char(text, i, cp);
        utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
        i = next;
    }
    return out;
}

std::optional<std::string> date_text(long long y, unsigned m, unsigned d) {
    if (y < 1) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                    std::chrono::day(d)};
    // The calendar check catches what the patterns cannot, such as month 13 or 2023-02-29. The
    // result is padded with zeros, so year 2024, month 3, day 5 gives 2024-03-05.
    if (!ymd.ok()) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
    return std::string(buf);
}

ConversionOutcome number_rule(const bj::value& value, const std::string& s, const std::string& d) {
    if (value.is_bool()) return converted(bj::value(static_cast<std::int64_t>(value.get_bool() ? 1 : 0)));
    if (is_number(value)) return converted(value);
    std::string t;
    // Commas are dropped wherever they stand, so 1,234.50 is read as 1234.50. No check is made
    // that they separate groups of three.
    for (char c : s)
        if (c != ',') t += c;
    if (!number_pattern().matches(t)) return manual(quoted(d, "不是有效数字"));
    // The pattern is tested before the digits are rewritten, and strtod gets the rewritten text
    // because it does not read digits of other scripts.
    std::string ascii = ascii_digits(t);
    if (!ascii.empty() && ascii.back() == '\n') ascii.pop_back();
    double x = std::strtod(ascii.c_str(), nullptr);
    // A digit text beyond the range of a double has no number to store.
    if (!std::isfinite(x)) return manual(quoted(d, "不是有效数字"));
    // Whole results are stored as integers: 12.0 becomes 12, while 12.5 stays a double. The bound
    // lies just under 2^63 (about 9.22e18), so the cast cannot overflow; larger whole numbers stay
    // doubles.
    if (std::fabs(x) < 9.2e18 && std::trunc(x) == x) return converted(bj::value(static_cast<std::int64_t>(x)));
    return converted(bj::value(x));
}

ConversionOutcome date_rule(const bj::value& value, const std::string& s, const std::string& d) {
    if (value.is_bool()) return manual("勾选值无法转日期");
    if (is_number(value)) {
        double x = as_double(value);
        double whole = std::trunc(x);
        // An eight-digit number is tried as yyyymmdd first: 20240305 gives 2024-03-05. If it is no
        // real date, such as 20241305, it is also too small for the timestamp range below and ends
        // as manual.
        if (whole >= 10000000.0 && whole <= 99999999.0) {
            auto digits = std::to_string(static_cast<long long>(whole));
            auto text = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
            if (auto date = parse_date_text(text)) return converted(bj::value(*date));
        }
        // Values above 1e12 are taken as milliseconds, so 1709600000000 and 1709600000 both give
        // 2024-03-05. The range test comes after the division and therefore applies to seconds in
        // both cases.
        if (x > 1e12) x /= 1000.0;
        if (x >= 1e9 && x <= 4.1e10)
            if (auto date = timestamp_to_date_text(static_cast<std::int64_t>(std::floor(x))))
                return converted(bj::value(*date));
        return manual("数字不是可识别的日期（支持 yyyymmdd/时间戳）");
    }
    if (auto date = parse_date_text(s)) return converted(bj::value(*date));
    return manual(quoted(d, "不是有效日期"));
}

ConversionOutcome checkbox_rule(const std::string& s, const std::string& d) {
    static constexpr std::array<std::string_view, 16> yes = {"1",    "y",    "on",      "yes",    "是",  "对",
                                                             "真",   "完",   "true",    "done",   "完成", "已完",
                                                             "已做", "打卡", "checked", "已完成"};
    static constexpr std::array<std::string_view, 13> no = {"0",    "n",    "no",   "off",  "否",   "假",    "未",
                                                            "todo", "false", "未完", "待办", "没做", "未完成"};
    // The whole text must equal a listed word; there is no partial match. Booleans arrive here as
    // "true" or "false" and integers as their digits, so 1 and 0 convert, while 2 is left for
    // manual handling.
    std::string key = lower(s);
    for (auto t : yes)
        if (key == t) return converted(bj::value(true));
    for (auto t : no)
        if (key == t) return converted(bj::value(false));
    return manual(quoted(d, "无法识别为真/假"));
}

// Returns nullptr when there is no options member, which option_allowed treats as no restriction.
const bj::value* options_of(const bj::value& new_field) {
    if (!new_field.is_object()) return nullptr;
    return new_field.get_object().if_contains("options");
}

ConversionOutcome select_one(const bj::value& value, const bj::value* options) {
    // What gets stored is the trimmed text, even when the old value was a number, because options
    // are compared as strings.
    std::string t = py_str_trimmed(value);
    if (option_allowed(options, t)) return converted(bj::value(t));
    return manual(quoted(value_display_text(value), "不在选项中"));
}

ConversionOutcome select_rule(const bj::value& value, const bj::value* options) {
    if (!value.is_array()) return select_one(value, options);
    // Empty elements are removed before counting, so a list like ["", "a"] is handled as the
    // single value a and carries no note about lost values.
    std::vector<const bj::value*> kept;
    for (const auto& e : value.get_array())
        if (field_value_truthy(e)) kept.push_back(&e);
    if (kept.empty()) return {};
    if (kept.size() == 1) return select_one(*kept[0], options);
    // Only the first remaining element is considered. If it is not among the options, the outcome
    // is manual, even when a later element would have fitted.
    std::string t = py_str_trimmed(*kept[0]);
    if (option_allowed(options, t)) return converted(bj::value(t), "多值只保留第一个");
    return manual(quoted(value_display_text(value), "不在选项中"));
}

ConversionOutcome multi_rule(std::string_view old_type, const bj::value& value, const std::string& s,
                             const bj::value* options) {
    if (old_type == "relation") return manual("关联记录不支持自动转多选");
    std::vector<std::string> items;
    if (value.is_string()) {
        static constexpr std::array<std::string_view, 5> seps = {",", ";", "、", "，", "；"};
        std::size_t start = 0, i = 0;
        // Adds the piece from `start` up to `end`, trimmed, and skips empty ones, so "a,,b" gives
        // a and b.
        auto flush = [&](std::size_t end) {
            auto piece = utf8::trim(std::string_view(s).substr(start, end - start));
            if (!piece.empty()) items.emplace_back(piece);
        };
        while (i < s.size()) {
            std::size_t hit = 0;
            for (auto sep : seps)
                if (std::string_view(s).substr(i).starts_with(sep)) hit = sep.size();
            if (hit) {
                flush(i);
                i += hit;
                start = i;
            } else {
                ++i;
            }
        }
        flush(s.size());
    } else if (value.is_array()) {
        for (const auto& e : value.get_array()) {
            // List elements are taken whole: ["a,b"] remains one item, whereas the plain text
            // "a,b" is split into two.
            auto t = py_str_trimmed(e);
            if (!t.empty()) items.push_back(std::move(t));
        }
    } else if (!s.empty()) {
        items.push_back(s);
    }
    if (items.empty()) return {};
    // The conversion is all or nothing. With only a among the options, "a,b,c" is left for manual
    // handling and the reason names both b and c.
    std::string missing;
    for (const auto& item : items)
        if (!option_allowed(options, item)) missing += (missing.empty() ? "" : "、") + item;
    if (!missing.empty()) return manual(quoted(missing, "不在选项中"));
    bj::array out;
    for (auto& item : items) out.emplace_back(bj::string(item));
    return converted(bj::value(std::move(out)));
}

}  // namespace

// Strings are judged by length alone, so "0" and a single space count as true, while 0, false,
// null and empty containers count as false.
bool field_value_truthy(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return false;
        case bj::kind::bool_: return v.get_bool();
        case bj::kind::int64: return v.get_int64() != 0;
        case bj::kind::uint64: return v.get_uint64() != 0;
        case bj::kind::double_: return v.get_double() != 0.0;
        case bj::kind::string: return !v.get_string().empty();
        case bj::kind::array: return !v.get_array().empty();
        case bj::kind::object: return !v.get_object().empty();
    }
    return false;
}


std::string value_display_text(const bj::value& value) {
    if (value.is_null()) return {};
    if (value.is_bool()) return value.get_bool() ? "true" : "false";
    if (value.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& e : value.get_array()) {
            if (!first) out += ", ";
            first = false;
            // Elements are rendered by json_value_to_py_str, not by this function, so the boolean
            // case above applies only to a value standing alone.
            out += json::json_value_to_py_str(e);
        }
        return out;
    }
    return json::json_value_to_py_str(value);
}

bool option_allowed(const bj::value* options, std::string_view t) {
    // A missing or non-array list allows any text, but an empty array allows none. The comparison
    // is exact, including case, and entries that are not strings are skipped.
    if (!options || !options->is_array()) return true;
    for (const auto& o : options->get_array())
        if (o.is_string() && std::string_view(o.get_string().data(), o.get_string().size()) == t) return true;
    return false;
}

std::optional<std::string> parse_date_text(std::string_view text) {
    std::string_view t = utf8::trim(text);
    for (const Regex* pattern : date_patterns()) {
        std::optional<std::string> out;
        bool matched = false;
        pattern->each(t, [&](const Regex::Match& m) {
            matched = true;
            // A group holds at most four digits, so stoll cannot overflow. The digits are
            // converted first because stoll reads only ASCII ones.
            auto num = [&](std::size_t g) { return std::stoll(ascii_digits(m.group(t, g))); };
            out = date_text(num(1), static_cast<unsigned>(num(2)), static_cast<unsigned>(num(3)));
            return false;
        });
        // The first pattern that matches decides: 2024-02-30 has the right shape but is no real
        // date, so the result is empty and no further pattern is tried.
        if (matched) return out;
    }
    return std::nullopt;
}

std::optional<std::string> timestamp_to_date_text(std::int64_t seconds) {
    using namespace std::chrono;
    constexpr std::int64_t kLimit = 1'000'000'000'000LL;  // far beyond any date we show
    // Tested before the addition below, so extreme input cannot overflow it.
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    // Dates are taken on a clock eight hours ahead of UTC: 1709654400 is 16:00 UTC on 2024-03-05
    // and gives 2024-03-06.
    std::int64_t local = seconds + 8 * 3600;
    // Rounds towards earlier days for negative times as well. With local = -1 the result is day
    // -1, 1969-12-31, where plain division would cut it to day 0.
    std::int64_t days_since = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    year_month_day ymd{sys_days{days{days_since}}};
    return date_text(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

ConversionOutcome convert_field_value(std::string_view old_type, std::string_view new_type, const bj::value& value,
                                      const bj::value& new_field) {
    // Null, blank text and lists without a truthy element return a default outcome before any rule
    // runs. A lone 0 or false is not empty and goes on to the rules.
    if (value.is_null()) return {};
    if (value.is_string() && utf8::trim(std::string_view(value.get_string().data(), value.get_string().size())).empty())
        return {};
    if (value.is_array()) {
        bool any = false;
        for (const auto& e : value.get_array()) any = any || field_value_truthy(e);
        if (!any) return {};
    }
    // `s` is what the rules parse and `d` is what messages quote. A list is joined with ", " for
    // both, so the text, number, date and checkbox rules see it as one string.
    std::string s;
    if (value.is_bool())
        s = value.get_bool() ? "true" : "false";
    else if (value.is_array())
        s = value_display_text(value);
    else
        s = py_str_trimmed(value);
    std::string d = value_display_text(value);
    const bj::value* options = options_of(new_field);

    if (new_type == "text") return converted(bj::value(s));
    if (new_type == "number") return number_rule(value, s, d);
    if (new_type == "date") return date_rule(value, s, d);
    if (new_type == "checkbox") return checkbox_rule(s, d);
    if (new_type == "select") return select_rule(value, options);
    // Only this rule looks at the old type, to turn relation values away. Target types without a
    // branch here end in the manual outcome below.
    if (new_type == "multi") return multi_rule(old_type, value, s, options);
    return manual("该类型组合暂不支持自动转换");
}

}  // namespace pagelark::services
