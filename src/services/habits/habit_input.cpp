/*
 * Turns habit request bodies and queries into typed input structs. Text becomes a PyValue through
 * parse_habit_json, the read methods take members from a PyFields or PyQuery, and the small
 * parsers here handle integers, floats, dates and booleans. A bad member adds an Issue to the
 * reader and reading mostly goes on with a default or the refused value, so a returned struct is
 * only meaningful once the reader's issues have been looked at. Broken JSON takes another way:
 * document and read_body throw it as a validation error at once. The helpers after the habit
 * readers derive the target, unit and weekday text from a habit already read.
 */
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single "_" between two digits.
bool digits_with_underscores(std::string_view s) {
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_digit(s[i])) continue;
        // The neighbours s[i - 1] and s[i + 1] exist because the first and last characters were
        // found to be digits, so an underscore is never at either end. "1_000" passes, "1__0"
        // fails at the first underscore.
        if (s[i] != '_' || !is_digit(s[i + 1]) || !is_digit(s[i - 1])) return false;
    }
    return true;
}

// Takes loc before kind, the reverse of the order in Issue itself.
Issue loc_issue(std::vector<PyValue> loc, std::string kind, std::string msg, PyValue input,
                std::optional<PyValue> ctx = std::nullopt) {
    return Issue{std::move(kind), std::move(loc), std::move(msg), std::move(input), std::move(ctx)};
}

// The lax integer of the kit's readers, with this area's bounds: a whole
// float or a text past 64 bits is the wrong type, a number past 64 bits its
// nearest end.
constexpr PyRules kHabitRules{.finite_number = false};
std::optional<std::int64_t> habit_int(PyFields& in, std::vector<PyValue> loc, const PyValue& v) {
    // Must come before coerce_lax_int, which would otherwise get the float. The bound is a little
    // under 2^63 (about 9.223e18), so a whole float that gets past this line fits 64 bits.
    if (const double* d = v.if_float(); d && std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) >= 9.2e18) {
        in.add(loc_issue(std::move(loc), "int_type", "Input should be a valid integer", v));
        return std::nullopt;
    }
    auto r = coerce_lax_int(v, kHabitRules);
    if (auto* fail = std::get_if<LaxIntFailure>(&r)) {
        in.add(lax_int_issue(std::move(loc), v, *fail));
        return std::nullopt;
    }
    const Int128 n = std::get<Int128>(r);
    // Only text is refused for its size here; a JSON number past 64 bits falls through to
    // clamp_i64 and ends as the nearest 64-bit limit.
    if (v.is_str() && !fit_i64(n)) {
        in.add(loc_issue(std::move(loc), "int_type", "Input should be a valid integer", v));
        return std::nullopt;
    }
    return clamp_i64(n);
}

// Infinity and NaN can come out of this, from a float or from texts such as "inf" and "nan", so a
// caller that needs a bounded number must check for them, as read_habit does for target. Text
// isn't trimmed: " 5" is a float_parsing issue.
std::optional<double> habit_float(PyFields& in, std::string_view member, const PyValue& v) {
    auto type_issue = [&] {
        in.add(loc_issue(in.loc(member), "float_type", "Input should be a valid number", v));
        return std::nullopt;
    };
    switch (v.kind()) {
        case PyValue::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
        case PyValue::Kind::Int: return static_cast<double>(v.as_int());
        case PyValue::Kind::Big: {
            // An integer too big for the Int kind is read from its digits, which gives the nearest
            // double, or infinity when past the range of double.
            auto d = parse_float_text(v.as_big());
            if (!d) return type_issue();
            return *d;
        }
        case PyValue::Kind::Float: return v.as_float();
        case PyValue::Kind::Str: {
            auto d = parse_float_text(v.as_str());
            if (!d) {
                in.add(loc_issue(in.loc(member), "float_parsing",
                                 "Input should be a valid number, unable to parse string as a number", v));
                return std::nullopt;
            }
            return *d;
        }
        default: return type_issue();
    }
}

// Absent or null: none.
std::optional<double> opt_float(PyFields& in, std::string_view member) {
    const PyValue* v = in.member(member);
    if (!v || v->is_null()) return std::nullopt;
    return habit_float(in, member, *v);
}

// A text that is read when given, null included.
std::optional<std::string> given_text(PyFields& in, std::string_view member, Length length = {}) {
    if (!in.member(member)) return std::nullopt;
    return in.text(member, length);
}

// base_revision, at least 0: required, or absent and null alike none.
std::optional<std::int64_t> read_base_revision(PyFields& in, bool optional) {
    // A required revision that is null isn't treated as absent: it goes on to habit_int like a
    // value. Nullopt after a failure looks the same as nullopt for an absent optional one; only
    // the issue added to the reader tells them apart.
    const PyValue* v = in.member("base_revision");
    if (!v) {
        if (!optional) in.add(in.missing("base_revision"));
        return std::nullopt;
    }
    if (v->is_null() && optional) return std::nullopt;
    auto n = habit_int(in, in.loc("base_revision"), *v);
    if (!n) return std::nullopt;
    if (*n < 0) {
        in.add(int_bound_issue(in.loc("base_revision"), *v, *n, 0, kInt128Max));
        return std::nullopt;
    }
    return n;
}

// A date text checked with the date rule.
void check_date(PyFields& in, std::string_view member, const std::optional<std::string>& text) {
    // No text means nothing to check. When there is a text it was read from this same member,
    // which is why the member can be dereferenced below.
    if (!text || parse_habit_date(*text)) return;
    in.add(in.value_error(member, "日期不合法：" + *text + "（需 YYYY-MM-DD）", *in.member(member)));
}

// Exact and case-sensitive, so a caller that wants to ignore case lowers the text first, as
// coerce_bool does.
bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

std::variant<PyValue, Issue> parse_habit_json(std::string_view body) {
    // An empty body becomes null rather than a JSON error, which lets parse_habit_body report it
    // as a missing field.
    if (body.empty()) return PyValue();
    std::string text = utf8::lossy(body);
    auto parsed = parse_py_json(text);
    if (!parsed.ok()) {
        // The parser's position is a byte offset into the repaired text, while the issue reports
        // characters. If parsing stops at byte 4 of a text that starts with a quote and one
        // three-byte character, the reported position is 2. The min keeps the offset within the
        // text.
        std::size_t at = std::min(parsed.error->pos, text.size());
        auto chars = static_cast<std::int64_t>(utf8::char_count(std::string_view(text).substr(0, at)));
        return Issue{"json_invalid",
                     {PyValue("body"), PyValue(chars)},
                     "JSON decode error",
                     PyValue(PyValue::Object{}),
                     to_py(issue_ctx::Error{std::string(parsed.error->message())})};
    }
    return std::move(parsed.value);
}

std::variant<PyValue, Issue> parse_habit_body(std::string_view body, std::string_view type_code,
                                              std::string_view message) {
    auto parsed = parse_habit_json(body);
    if (std::holds_alternative<Issue>(parsed)) return parsed;
    auto& value = std::get<PyValue>(parsed);
    // Catches both an empty body and a literal null. It has to precede the object test, which
    // would report null with type_code instead of "missing".
    if (value.is_null()) return Issue{"missing", {PyValue("body")}, "Field required", PyValue(), std::nullopt};
    if (!value.is_obj())
        return Issue{std::string(type_code), {PyValue("body")}, std::string(message), std::move(value), std::nullopt};
    return parsed;
}

PyValue HabitBody::document(const PyBodyText& body) {
    // Goes through parse_habit_json, not parse_habit_body, so a null or non-object document is
    // returned here without an issue.
    auto parsed = parse_habit_json(body.bytes);
    if (auto* issue = std::get_if<Issue>(&parsed)) throw validation_issues({std::move(*issue)});
    return std::move(std::get<PyValue>(parsed));
}

HabitImportIn HabitImportIn::read_body(std::string_view body) {
    auto parsed = parse_habit_body(body, "dict_type", "Input should be a valid dictionary");
    if (auto* issue = std::get_if<Issue>(&parsed)) throw validation_issues({std::move(*issue)});
    return HabitImportIn{std::move(std::get<PyValue>(parsed))};
}

// Accepts one sign and single underscores between digits, and saturates instead of failing on
// overflow: nullopt means the text isn't an integer, never that it is too large.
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
        // Tests before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580, a 7 still fits and gives exactly kMax, while an 8 saturates. Once v
        // is kMax each further digit leaves it there.
        if (v > (kMax - d) / 10)
            v = kMax;
        else
            v = v * 10 + d;
    }
    // The magnitude never exceeds kMax, so the negation can't overflow; the lowest result is
    // -kMax, one above the 64-bit minimum.
    return neg ? -v : v;
}

// Each part goes through parse_py_int, so zero padding isn't needed: "2024-2-5" is accepted.
std::optional<year_month_day> parse_habit_date(std::string_view text) {
    const std::vector<std::string_view> parts = utf8::split(text, '-');
    if (parts.size() != 3) return std::nullopt;
    auto y = parse_py_int(parts[0]), m = parse_py_int(parts[1]), d = parse_py_int(parts[2]);
    // The ranges are checked before the casts below, which would otherwise narrow a saturated or
    // negative number into a plausible one.
    if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                       std::chrono::day(static_cast<unsigned>(*d))};
    // Catches days that pass the range test but aren't in the month: 2023-02-29 stops here,
    // 2024-02-29 doesn't.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Like parse_py_int, but with 128 bits and a fraction made only of zeros allowed: "12.00" gives
// 12, "12.5" gives nullopt.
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
        // Both sides of the dot need a digit, so "12." and ".0" fail. With a dot present
        // underscores are refused too: "1_000" parses, "1_000.0" doesn't.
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
    // A magnitude at kInt128Max stands for saturation, so its negative goes to the very lowest
    // value instead of -kInt128Max.
    if (neg) v = v == kInt128Max ? kInt128Min : -v;
    return v;
}

// Checks the whole text against a decimal grammar before strtod sees it, because strtod on its own
// also takes leading spaces, hexadecimal and trailing characters. Case doesn't matter for "inf",
// "infinity" and "nan", and a sign before "nan" is ignored.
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
    // Digits on both sides of the dot are counted together, so "5." and ".5" pass and a lone "."
    // fails.
    if (digits == 0) return std::nullopt;
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
        ++k;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        std::size_t exp_digits = 0;
        while (k < s.size() && is_digit(s[k])) ++k, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (k != s.size()) return std::nullopt;
    // strtod needs a terminating zero, which a string_view doesn't promise. An exponent too large,
    // as in "1e999", comes back as infinity rather than nullopt.
    std::string copy(s);
    errno = 0;
    return std::strtod(copy.c_str(), nullptr);
}

// Parsing is the answer for a text or integer that isn't one of the accepted values, Type for a
// kind that can't be a boolean and for floats other than 0 and 1. Text is matched without regard
// to case but isn't trimmed, so " true" is a Parsing error.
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

namespace {

// The members both forms read, in their order; then `rest` reads its own.
template <class T, class Rest>
T read_habit(PyFields& in, Rest rest) {
    T out;
    if (!in.is_object()) return out;
    out.name = in.text("name", {1, 64}).value_or("");
    // A kind outside the list is still stored after its issue is added; plan_type, target and the
    // dates behave the same way.
    if (auto kind = in.text("kind")) {
        if (!one_of(*kind, {"once", "count", "value"}))
            in.add(in.value_error("kind", "kind 必须是 once/count/value", *in.member("kind")));
        out.kind = *kind;
    }
    if (const PyValue* t = in.member("target"); !t) {
        in.add(in.missing("target"));
    } else if (auto x = habit_float(in, "target", *t)) {
        // NaN fails every comparison, so it slips past this test and needs the explicit isnan in
        // the next one, which reports it as less_than_equal. Positive infinity ends there as well.
        if (*x <= 0)
            in.add(loc_issue(in.loc("target"), "greater_than", "Input should be greater than 0", *t,
                             to_py(issue_ctx::GtFloat{0.0})));
        else if (std::isnan(*x) || *x > 1000000)
            in.add(loc_issue(in.loc("target"), "less_than_equal", "Input should be less than or equal to 1000000", *t,
                             to_py(issue_ctx::LeFloat{1000000.0})));
        out.target = *x;
    }
    out.unit = in.text_or("unit", "", {0, 16});
    if (auto t = given_text(in, "plan_type")) {
        if (!one_of(*t, {"daily", "weekly"}))
            in.add(in.value_error("plan_type", "plan_type 必须是 daily/weekly", *in.member("plan_type")));
        out.plan_type = *t;
    }
    if (const PyValue::Array* items = in.list_or_none("weekdays")) {
        // A day that isn't an integer adds an issue, but an integer outside 0 to 6 is dropped
        // silently. [5, 1, 5, 9] becomes [1, 5].
        for (std::size_t i = 0; i < items->size(); ++i)
            if (auto d = habit_int(in, in.loc("weekdays", i), (*items)[i]); d && *d >= 0 && *d <= 6)
                out.weekdays.push_back(*d);
        // unique only removes neighbours that are equal, so the sort has to come first.
        std::sort(out.weekdays.begin(), out.weekdays.end());
        out.weekdays.erase(std::unique(out.weekdays.begin(), out.weekdays.end()), out.weekdays.end());
    }
    out.start_date = in.opt_text("start_date");
    check_date(in, "start_date", out.start_date);
    out.end_date = in.opt_text("end_date");
    check_date(in, "end_date", out.end_date);
    out.group = in.text_or("group", "", {0, 64});
    out.prompt = in.text_or("prompt", "", {0, 64});
    out.icon = in.text_or("icon", "", {0, 32});
    out.color = in.text_or("color", "", {0, 16});
    out.show_in_todo = in.bool_or("show_in_todo", true);
    rest(out);
    return out;
}

}  // namespace

HabitCreateIn HabitCreateIn::read(PyFields& in) {
    return read_habit<HabitCreateIn>(in, [&](HabitCreateIn& out) { out.from_template_id = in.opt_text("from_template_id", {0, 64}); });
}

HabitUpdateIn HabitUpdateIn::read(PyFields& in) {
    return read_habit<HabitUpdateIn>(in, [&](HabitUpdateIn& out) {
        // Required here, unlike in HabitDayOpIn, where absent and null both mean none.
        out.base_revision = read_base_revision(in, false);
        out.favorite = in.bool_or("favorite", true);
        out.paused = in.opt_bool("paused");
    });
}

// A "once" habit always counts to 1, whatever target was sent; read_habit still demands a valid
// target for it.
double habit_target_value(const HabitIn& in) { return in.kind == "once" ? 1.0 : in.target; }

std::string cut_to_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of a UTF-8 character, so the cut falls between
        // characters: the limit counts characters, not bytes. The min below keeps a character
        // truncated at the end from running past the text.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i = std::min(text.size(), i + len);
        ++chars;
    }
    return std::string(text.substr(0, i));
}

// Trims before cutting, so leading blanks don't use up the limit. The cut can leave a blank at the
// end: "ab cd" cut to 3 is "ab ".
std::string trim_and_cut_text(std::string_view text, std::size_t n) { return cut_to_chars(utf8::trim(text, true), n); }

std::string habit_unit_text(const HabitIn& in) { return in.kind == "once" ? std::string() : trim_and_cut_text(in.unit, 16); }

std::optional<std::string> habit_weekdays_text(const HabitIn& in) {
    // Weekdays sent with a daily plan are ignored, and a weekly plan with none left gives nullopt
    // instead of an empty text.
    if (in.plan_type != "weekly" || in.weekdays.empty()) return std::nullopt;
    std::string out;
    // Keeps the order it is given, which read_habit has already made ascending without repeats:
    // [1, 3, 5] becomes "1,3,5".
    for (auto d : in.weekdays) {
        if (!out.empty()) out += ',';
        out += std::to_string(d);
    }
    return out;
}

HabitDayOpIn HabitDayOpIn::read(PyFields& in) {
    HabitDayOpIn out;
    if (!in.is_object()) return out;
    out.operation_id = in.text("operation_id", {8, 64}).value_or("");
    out.habit_id = in.text("habit_id", {8, 36}).value_or("");
    if (auto d = in.text("local_date")) {
        check_date(in, "local_date", d);
        out.local_date = *d;
    }
    if (auto a = in.text("action")) {
        if (!one_of(*a, {"increment", "set_value", "undo", "set_note", "set_skipped"}))
            in.add(in.value_error("action", "action 必须是 increment/set_value/undo/set_note/set_skipped",
                                  *in.member("action")));
        out.action = *a;
    }
    // Whether value, skipped or note suits the chosen action isn't checked in this reader; each is
    // read on its own and stays empty when absent.
    out.value = opt_float(in, "value");
    out.previous_value = opt_float(in, "previous_value");
    out.skipped = in.opt_bool("skipped");
    out.note = in.opt_text("note", {0, 500});
    out.base_revision = read_base_revision(in, true);
    out.tz = in.opt_text("tz", {0, 64});
    out.source = in.opt_text("source", {0, 16});
    return out;
}

HabitArchiveIn HabitArchiveIn::read(PyFields& in) {
    HabitArchiveIn out;
    if (!in.is_object()) return out;
    // Presence is tested apart because bool_or would quietly turn an absent member into false.
    if (!in.member("archived"))
        in.add(in.missing("archived"));
    else
        out.archived = in.bool_or("archived", false);
    // The 0 only fills the field after an issue has been added, yet 0 is also a valid revision, so
    // the value alone doesn't show a failure.
    out.base_revision = read_base_revision(in, false).value_or(0);
    return out;
}

HabitDeleteIn HabitDeleteIn::read(PyFields& in) {
    HabitDeleteIn out;
    if (!in.is_object()) return out;
    out.base_revision = read_base_revision(in, false).value_or(0);
    return out;
}

HabitOrderIn HabitOrderIn::read(PyFields& in) {
    HabitOrderIn out;
    const PyValue::Array* items = in.list("ids");
    if (!items) return out;
    // Items are read before the count is checked, so an over-long list is still read in full and
    // issues about its items come ahead of the length issue.
    out.ids = in.text_items("ids", *items);
    // Counts the items as sent, not those in out.ids. Repeated ids count separately and aren't
    // refused here.
    auto n = static_cast<std::int64_t>(items->size());
    const PyValue& v = *in.member("ids");
    if (n < 1)
        in.add(loc_issue(in.loc("ids"), "too_short",
                         "List should have at least 1 item after validation, not " + std::to_string(n), v,
                         to_py(issue_ctx::ListTooShort{"List", 1, n})));
    else if (n > 500)
        in.add(loc_issue(in.loc("ids"), "too_long",
                         "List should have at most 500 items after validation, not " + std::to_string(n), v,
                         to_py(issue_ctx::ListTooLong{"List", 500, n})));
    return out;
}

HabitZoneIn HabitZoneIn::read(PyFields& in) {
    HabitZoneIn out;
    out.timezone = in.text_or("timezone", "", {0, 64});
    return out;
}

HabitDaysQuery HabitDaysQuery::read(PyQuery& q) {
    HabitDaysQuery out;
    // Absent bounds become empty texts, and neither is checked as a date here.
    out.from = q.text("from").value_or("");
    out.to = q.text("to").value_or("");
    return out;
}

HabitMonthQuery HabitMonthQuery::read(PyQuery& q) {
    auto required = [&](std::string_view key, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        // int_in takes a fallback, so an absent key has to be caught first to be reported as
        // missing. The 0 returned then lies outside both ranges and is only a filler.
        if (!q.value(key)) {
            q.add(loc_issue(q.loc(key), "missing", "Field required", PyValue()));
            return 0;
        }
        return clamp_i64(q.int_in(key, 0, {lo, hi}));
    };
    HabitMonthQuery out;
    out.year = required("year", 1970, 2999);
    out.month = required("month", 1, 12);
    return out;
}

}  // namespace pagelark::services::habits
