#include "services/habits/habit_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/issue_ctx.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::habits {
namespace {

using std::chrono::year_month_day;

Issue field_issue(std::string_view member, std::optional<std::size_t> index, std::string kind, std::string msg,
                  PyValue input, std::optional<PyValue> ctx = std::nullopt) {
    Issue i{std::move(kind), {PyValue("body"), PyValue(member)}, std::move(msg), std::move(input), std::move(ctx)};
    if (index) i.loc.emplace_back(static_cast<std::int64_t>(*index));
    return i;
}

Issue value_error(std::string_view member, PyValue input, std::string_view message) {
    return field_issue(member, std::nullopt, "value_error", "Value error, " + std::string(message), std::move(input),
                       to_py(issue_ctx::RaisedError{}));
}

Issue bool_issue(std::string_view member, PyValue input, BoolError e) {
    if (e == BoolError::Type)
        return field_issue(member, std::nullopt, "bool_type", "Input should be a valid boolean", std::move(input));
    return field_issue(member, std::nullopt, "bool_parsing", "Input should be a valid boolean, unable to interpret input",
                       std::move(input));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single "_" between two digits.
bool digits_with_underscores(std::string_view s) {
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_digit(s[i])) continue;
        if (s[i] != '_' || !is_digit(s[i + 1]) || !is_digit(s[i - 1])) return false;
    }
    return true;
}

// The lax integer rule of a JSON value.
std::variant<std::int64_t, Issue> lax_int(std::string_view member, std::optional<std::size_t> index, const PyValue& v) {
    auto fail = [&](const char* kind, const char* msg) {
        return field_issue(member, index, kind, msg, v);
    };
    constexpr const char* kType = "Input should be a valid integer";
    switch (v.kind()) {
        case PyValue::Kind::Bool: return std::int64_t(v.as_bool() ? 1 : 0);
        case PyValue::Kind::Int: return v.as_int();
        case PyValue::Kind::Big:
            return v.as_big().starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                               : std::numeric_limits<std::int64_t>::max();
        case PyValue::Kind::Float: {
            double d = v.as_float();
            if (!std::isfinite(d) || d != std::trunc(d))
                return fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
            if (std::fabs(d) >= 9.2e18) return fail("int_type", kType);
            return static_cast<std::int64_t>(d);
        }
        case PyValue::Kind::Str: {
            auto n = parse_int_like_text(v.as_str());
            if (!n) return fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
            if (*n > std::numeric_limits<std::int64_t>::max() || *n < std::numeric_limits<std::int64_t>::min())
                return fail("int_type", kType);
            return static_cast<std::int64_t>(*n);
        }
        default: return fail("int_type", kType);
    }
}

std::variant<double, Issue> lax_float(std::string_view member, const PyValue& v) {
    auto type_issue = [&] { return field_issue(member, std::nullopt, "float_type", "Input should be a valid number", v); };
    switch (v.kind()) {
        case PyValue::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
        case PyValue::Kind::Int: return static_cast<double>(v.as_int());
        case PyValue::Kind::Big: {
            auto d = parse_float_text(v.as_big());
            if (!d) return type_issue();
            return *d;
        }
        case PyValue::Kind::Float: return v.as_float();
        case PyValue::Kind::Str: {
            auto d = parse_float_text(v.as_str());
            if (!d)
                return field_issue(member, std::nullopt, "float_parsing",
                                   "Input should be a valid number, unable to parse string as a number", v);
            return *d;
        }
        default: return type_issue();
    }
}

class Reader {
public:
    Reader(const PyValue& body, Issues& issues) : body_(body), issues_(issues) {}

    const PyValue* get(std::string_view member) const { return body_.find(member); }
    void add(Issue i) { issues_.push_back(std::move(i)); }
    void missing(std::string_view member) {
        add(field_issue(member, std::nullopt, "missing", "Field required", body_));
    }

    // A text within [min, max] characters.
    std::optional<std::string> text_value(std::string_view member, const PyValue& v, std::size_t min,
                                          std::optional<std::size_t> max) {
        if (!v.is_str()) {
            add(field_issue(member, std::nullopt, "string_type", "Input should be a valid string", v));
            return std::nullopt;
        }
        std::size_t n = utf8::char_count(v.as_str());
        if (n < min) {
            std::string msg = "String should have at least " + std::to_string(min) + " character" + (min == 1 ? "" : "s");
            add(field_issue(member, std::nullopt, "string_too_short", std::move(msg), v,
                            to_py(issue_ctx::MinLength{static_cast<std::int64_t>(min)})));
            return std::nullopt;
        }
        if (max && n > *max) {
            std::string msg = "String should have at most " + std::to_string(*max) + " characters";
            add(field_issue(member, std::nullopt, "string_too_long", std::move(msg), v,
                            to_py(issue_ctx::MaxLength{static_cast<std::int64_t>(*max)})));
            return std::nullopt;
        }
        return v.as_str();
    }
    std::optional<std::string> required_text(std::string_view member, std::size_t min, std::optional<std::size_t> max) {
        const PyValue* v = get(member);
        if (!v) {
            missing(member);
            return std::nullopt;
        }
        return text_value(member, *v, min, max);
    }
    // Absent or null: none. Sets failed when an issue was added.
    std::optional<std::string> optional_text(std::string_view member, std::optional<std::size_t> max, bool& failed) {
        const PyValue* v = get(member);
        failed = false;
        if (!v || v->is_null()) return std::nullopt;
        auto t = text_value(member, *v, 0, max);
        failed = !t;
        return t;
    }
    // Present only: the text, or the default when absent.
    std::string text_or(std::string_view member, std::size_t max, std::string fallback) {
        const PyValue* v = get(member);
        if (!v) return fallback;
        return text_value(member, *v, 0, max).value_or(std::string());
    }
    std::optional<double> optional_float(std::string_view member) {
        const PyValue* v = get(member);
        if (!v || v->is_null()) return std::nullopt;
        auto r = lax_float(member, *v);
        if (auto* i = std::get_if<Issue>(&r)) {
            add(std::move(*i));
            return std::nullopt;
        }
        return std::get<double>(r);
    }
    // base_revision, at least 0.
    std::optional<std::int64_t> base_revision(bool optional) {
        const PyValue* v = get("base_revision");
        if (!v) {
            if (!optional) missing("base_revision");
            return std::nullopt;
        }
        if (v->is_null() && optional) return std::nullopt;
        auto r = lax_int("base_revision", std::nullopt, *v);
        if (auto* i = std::get_if<Issue>(&r)) {
            add(std::move(*i));
            return std::nullopt;
        }
        std::int64_t n = std::get<std::int64_t>(r);
        if (n < 0) {
            add(field_issue("base_revision", std::nullopt, "greater_than_equal", "Input should be greater than or equal to 0",
                            *v, to_py(issue_ctx::Ge{0})));
            return std::nullopt;
        }
        return n;
    }
    // Absent: the default; null: bool_type (strict) or none.
    std::optional<bool> boolean(std::string_view member, std::optional<bool> absent, bool null_is_none) {
        const PyValue* v = get(member);
        if (!v) return absent;
        if (v->is_null()) {
            if (null_is_none) return std::nullopt;
            add(bool_issue(member, PyValue(), BoolError::Type));
            return absent;
        }
        auto r = coerce_bool(*v);
        if (auto* e = std::get_if<BoolError>(&r)) {
            add(bool_issue(member, *v, *e));
            return absent;
        }
        return std::get<bool>(r);
    }
    // A date text checked with the date rule.
    void check_date(std::string_view member, const std::optional<std::string>& text) {
        if (!text) return;
        if (!parse_habit_date(*text))
            add(value_error(member, *get(member), "日期不合法：" + *text + "（需 YYYY-MM-DD）"));
    }

private:
    const PyValue& body_;
    Issues& issues_;
};

// Opens the body and lets `read` take its members: the value read, or every
// issue found (the single one of a body that is not an object).
template <class F>
auto read_body(std::string_view body, F&& read) -> std::variant<std::invoke_result_t<F&, Reader&>, Issues> {
    auto parsed = parse_habit_body(body, kModelAttrsType, kModelAttrsMsg);
    if (auto* i = std::get_if<Issue>(&parsed)) return Issues{std::move(*i)};
    Issues issues;
    Reader r(std::get<PyValue>(parsed), issues);
    auto value = read(r);
    if (!issues.empty()) return issues;
    return value;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

std::variant<PyValue, Issue> parse_habit_body(std::string_view body, std::string_view type_code,
                                              std::string_view message) {
    auto missing = [] { return Issue{"missing", {PyValue("body")}, "Field required", PyValue(), std::nullopt}; };
    if (body.empty()) return missing();
    std::string text = utf8::lossy(body);
    auto parsed = parse_py_json(text);
    if (!parsed.ok()) {
        std::size_t at = std::min(parsed.error->pos, text.size());
        auto chars = static_cast<std::int64_t>(utf8::char_count(std::string_view(text).substr(0, at)));
        return Issue{"json_invalid",
                     {PyValue("body"), PyValue(chars)},
                     "JSON decode error",
                     PyValue(PyValue::Object{}),
                     to_py(issue_ctx::Error{std::string(parsed.error->message())})};
    }
    if (parsed.value.is_null()) return missing();
    if (!parsed.value.is_obj())
        return Issue{std::string(type_code), {PyValue("body")}, std::string(message), std::move(parsed.value), std::nullopt};
    return std::move(parsed.value);
}

std::optional<std::int64_t> parse_py_int(std::string_view text) {
    std::string_view s = utf8::trim(text, true);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (!digits_with_underscores(s)) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    for (char c : s) {
        if (c == '_') continue;
        int d = c - '0';
        if (v > (kMax - d) / 10)
            v = kMax;
        else
            v = v * 10 + d;
    }
    return neg ? -v : v;
}

std::optional<year_month_day> parse_habit_date(std::string_view text) {
    const std::vector<std::string_view> parts = utf8::split(text, '-');
    if (parts.size() != 3) return std::nullopt;
    auto y = parse_py_int(parts[0]), m = parse_py_int(parts[1]), d = parse_py_int(parts[2]);
    if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                       std::chrono::day(static_cast<unsigned>(*d))};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::optional<Int128> parse_int_like_text(std::string_view text) {
    std::string_view s = utf8::trim(text, true);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    auto dot = s.find('.');
    if (dot != std::string_view::npos) {
        std::string_view frac = s.substr(dot + 1);
        s = s.substr(0, dot);
        if (s.empty() || frac.empty()) return std::nullopt;
        for (char c : s)
            if (!is_digit(c)) return std::nullopt;
        for (char c : frac)
            if (c != '0') return std::nullopt;
    } else if (!digits_with_underscores(s)) {
        return std::nullopt;
    }
    Int128 v = 0;
    for (char c : s) {
        if (c == '_') continue;
        int d = c - '0';
        if (v > (kInt128Max - d) / 10) {
            v = kInt128Max;
        } else {
            v = v * 10 + d;
        }
    }
    if (neg) v = v == kInt128Max ? kInt128Min : -v;
    return v;
}

std::optional<double> parse_float_text(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    std::string rest = utf8::to_lower_ascii(s.substr(i));
    bool neg = s[0] == '-';
    if (rest == "inf" || rest == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t k = i, digits = 0;
    while (k < s.size() && is_digit(s[k])) ++k, ++digits;
    if (k < s.size() && s[k] == '.') {
        ++k;
        while (k < s.size() && is_digit(s[k])) ++k, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        ++k;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        std::size_t exp_digits = 0;
        while (k < s.size() && is_digit(s[k])) ++k, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (k != s.size()) return std::nullopt;
    std::string copy(s);
    errno = 0;
    return std::strtod(copy.c_str(), nullptr);
}

std::variant<bool, BoolError> coerce_bool(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Bool: return v.as_bool();
        case PyValue::Kind::Int:
            if (v.as_int() == 0) return false;
            if (v.as_int() == 1) return true;
            return BoolError::Parsing;
        case PyValue::Kind::Big: return BoolError::Parsing;
        case PyValue::Kind::Float:
            if (v.as_float() == 0.0) return false;
            if (v.as_float() == 1.0) return true;
            return BoolError::Type;
        case PyValue::Kind::Str: {
            std::string s = utf8::to_lower_ascii(v.as_str());
            if (one_of(s, {"0", "f", "n", "no", "off", "false"})) return false;
            if (one_of(s, {"1", "t", "y", "on", "yes", "true"})) return true;
            return BoolError::Parsing;
        }
        default: return BoolError::Type;
    }
}

std::variant<HabitIn, Issues> validate_habit_body(std::string_view body, HabitBodyMode mode) {
    return read_body(body, [&](Reader& r) {
        HabitIn in;
        in.name = r.required_text("name", 1, 64).value_or("");
        if (auto kind = r.required_text("kind", 0, std::nullopt)) {
            if (!one_of(*kind, {"once", "count", "value"}))
                r.add(value_error("kind", *r.get("kind"), "kind 必须是 once/count/value"));
            in.kind = *kind;
        }
        if (const PyValue* t = r.get("target"); !t) {
            r.missing("target");
        } else {
            auto f = lax_float("target", *t);
            if (auto* i = std::get_if<Issue>(&f)) {
                r.add(std::move(*i));
            } else {
                double x = std::get<double>(f);
                if (x <= 0)
                    r.add(field_issue("target", std::nullopt, "greater_than", "Input should be greater than 0", *t,
                                      to_py(issue_ctx::GtFloat{0.0})));
                else if (std::isnan(x) || x > 1000000)
                    r.add(field_issue("target", std::nullopt, "less_than_equal",
                                      "Input should be less than or equal to 1000000", *t,
                                      to_py(issue_ctx::LeFloat{1000000.0})));
                in.target = x;
            }
        }
        in.unit = r.text_or("unit", 16, "");
        if (const PyValue* p = r.get("plan_type")) {
            if (auto t = r.text_value("plan_type", *p, 0, std::nullopt)) {
                if (!one_of(*t, {"daily", "weekly"}))
                    r.add(value_error("plan_type", *p, "plan_type 必须是 daily/weekly"));
                in.plan_type = *t;
            }
        }
        if (const PyValue* w = r.get("weekdays")) {
            if (!w->is_arr()) {
                r.add(field_issue("weekdays", std::nullopt, "list_type", "Input should be a valid list", *w));
            } else {
                const auto& items = w->as_arr();
                for (std::size_t i = 0; i < items.size(); ++i) {
                    auto n = lax_int("weekdays", i, items[i]);
                    if (auto* issue = std::get_if<Issue>(&n))
                        r.add(std::move(*issue));
                    else if (auto d = std::get<std::int64_t>(n); d >= 0 && d <= 6)
                        in.weekdays.push_back(d);
                }
                std::sort(in.weekdays.begin(), in.weekdays.end());
                in.weekdays.erase(std::unique(in.weekdays.begin(), in.weekdays.end()), in.weekdays.end());
            }
        }
        bool failed = false;
        in.start_date = r.optional_text("start_date", std::nullopt, failed);
        r.check_date("start_date", in.start_date);
        in.end_date = r.optional_text("end_date", std::nullopt, failed);
        r.check_date("end_date", in.end_date);
        in.group = r.text_or("group", 64, "");
        in.prompt = r.text_or("prompt", 64, "");
        in.icon = r.text_or("icon", 32, "");
        in.color = r.text_or("color", 16, "");
        in.show_in_todo = r.boolean("show_in_todo", true, false).value_or(true);
        if (mode == HabitBodyMode::Create) {
            in.from_template_id = r.optional_text("from_template_id", 64, failed);
        } else {
            in.base_revision = r.base_revision(false);
            in.favorite = r.boolean("favorite", true, false).value_or(true);
            in.paused = r.boolean("paused", std::nullopt, true);
        }
        return in;
    });
}

double habit_target_value(const HabitIn& in) { return in.kind == "once" ? 1.0 : in.target; }

std::string cut_to_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i = std::min(text.size(), i + len);
        ++chars;
    }
    return std::string(text.substr(0, i));
}

std::string trim_and_cut_text(std::string_view text, std::size_t n) { return cut_to_chars(utf8::trim(text, true), n); }

std::string habit_unit_text(const HabitIn& in) { return in.kind == "once" ? std::string() : trim_and_cut_text(in.unit, 16); }

std::optional<std::string> habit_weekdays_text(const HabitIn& in) {
    if (in.plan_type != "weekly" || in.weekdays.empty()) return std::nullopt;
    std::string out;
    for (auto d : in.weekdays) {
        if (!out.empty()) out += ',';
        out += std::to_string(d);
    }
    return out;
}

std::variant<HabitDayOpIn, Issues> validate_habit_day_op(std::string_view body) {
    return read_body(body, [&](Reader& r) {
        HabitDayOpIn in;
        in.operation_id = r.required_text("operation_id", 8, 64).value_or("");
        in.habit_id = r.required_text("habit_id", 8, 36).value_or("");
        if (auto d = r.required_text("local_date", 0, std::nullopt)) {
            r.check_date("local_date", d);
            in.local_date = *d;
        }
        if (auto a = r.required_text("action", 0, std::nullopt)) {
            if (!one_of(*a, {"increment", "set_value", "undo", "set_note", "set_skipped"}))
                r.add(value_error("action", *r.get("action"),
                                  "action 必须是 increment/set_value/undo/set_note/set_skipped"));
            in.action = *a;
        }
        in.value = r.optional_float("value");
        in.previous_value = r.optional_float("previous_value");
        in.skipped = r.boolean("skipped", std::nullopt, true);
        bool failed = false;
        in.note = r.optional_text("note", 500, failed);
        in.base_revision = r.base_revision(true);
        in.tz = r.optional_text("tz", 64, failed);
        in.source = r.optional_text("source", 16, failed);
        return in;
    });
}

std::variant<HabitArchiveIn, Issues> validate_habit_archive_body(std::string_view body) {
    return read_body(body, [&](Reader& r) {
        HabitArchiveIn in;
        if (!r.get("archived"))
            r.missing("archived");
        else
            in.archived = r.boolean("archived", false, false).value_or(false);
        in.base_revision = r.base_revision(false).value_or(0);
        return in;
    });
}

std::variant<HabitDeleteIn, Issues> validate_habit_delete_body(std::string_view body) {
    return read_body(body, [&](Reader& r) {
        HabitDeleteIn in;
        in.base_revision = r.base_revision(false).value_or(0);
        return in;
    });
}

std::variant<std::vector<std::string>, Issues> validate_habit_reorder_body(std::string_view body) {
    return read_body(body, [&](Reader& r) {
        std::vector<std::string> ids;
        const PyValue* v = r.get("ids");
        if (!v) {
            r.missing("ids");
        } else if (!v->is_arr()) {
            r.add(field_issue("ids", std::nullopt, "list_type", "Input should be a valid list", *v));
        } else {
            const auto& items = v->as_arr();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].is_str())
                    ids.push_back(items[i].as_str());
                else
                    r.add(field_issue("ids", i, "string_type", "Input should be a valid string", items[i]));
            }
            auto n = static_cast<std::int64_t>(items.size());
            if (n < 1)
                r.add(field_issue("ids", std::nullopt, "too_short",
                                  "List should have at least 1 item after validation, not " + std::to_string(n), *v,
                                  to_py(issue_ctx::ListTooShort{"List", 1, n})));
            else if (n > 500)
                r.add(field_issue("ids", std::nullopt, "too_long",
                                  "List should have at most 500 items after validation, not " + std::to_string(n), *v,
                                  to_py(issue_ctx::ListTooLong{"List", 500, n})));
        }
        return ids;
    });
}

std::variant<std::string, Issues> validate_habit_preferences_body(std::string_view body) {
    return read_body(body, [](Reader& r) { return r.text_or("timezone", 64, ""); });
}

std::variant<std::string, Issue> require_query_text(const QueryMap& q, std::string_view name) {
    auto it = q.find(std::string(name));
    if (it == q.end()) return Issue{"missing", {PyValue("query"), PyValue(name)}, "Field required", PyValue(), std::nullopt};
    return it->second;
}

std::variant<std::int64_t, Issue> require_query_int(const QueryMap& q, std::string_view name, std::int64_t ge,
                                                    std::int64_t le) {
    auto it = q.find(std::string(name));
    std::vector<PyValue> loc{PyValue("query"), PyValue(name)};
    if (it == q.end()) return Issue{"missing", loc, "Field required", PyValue(), std::nullopt};
    const std::string& text = it->second;
    auto n = parse_int_like_text(text);
    if (!n)
        return Issue{"int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                     PyValue(text), std::nullopt};
    if (*n < ge)
        return Issue{"greater_than_equal", loc, "Input should be greater than or equal to " + std::to_string(ge),
                     PyValue(text), to_py(issue_ctx::Ge{ge})};
    if (*n > le)
        return Issue{"less_than_equal", loc, "Input should be less than or equal to " + std::to_string(le), PyValue(text),
                     to_py(issue_ctx::Le{le})};
    return static_cast<std::int64_t>(*n);
}

}  // namespace pagelark::services::habits
