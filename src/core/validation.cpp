/*
 * Builds the entries of a 422 answer, renders lists of them as JSON text or an AppError, and reads
 * integers and booleans leniently. The field readers return either the value or a ready Issue, so
 * a caller can collect refusals without exceptions; the text readers return nullopt instead.
 * Digits go through push_digit, which clamps to the Int128 range, so an oversized number arrives
 * as a limit rather than wrapping round.
 */
#include "core/validation.hpp"

#include <boost/json.hpp>

#include <cmath>

#include "core/json.hpp"
#include "core/lenient.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"

namespace pagelark {
namespace {

constexpr std::string_view kModelAttrsMsg = "Input should be a valid dictionary or object to extract fields from";

std::string plural_chars(std::size_t n) { return n == 1 ? " character" : " characters"; }

// Saturating accumulation of decimal digits.
Int128 push_digit(Int128 acc, int digit, bool negative, bool& saturated) {
    if (saturated) return acc;
    if (!negative) {
        // The bound is tested before the multiplication because signed overflow is undefined.
        // kInt128Max ends in 727, so with acc at kInt128Max / 10 a digit 7 still fits and gives
        // the limit itself, while 8 saturates.
        if (acc > (kInt128Max - digit) / 10) {
            saturated = true;
            return kInt128Max;
        }
        return acc * 10 + digit;
    }
    // Negative numbers are built downwards, since kInt128Min reaches one further from zero than
    // kInt128Max. Division truncates towards zero, which makes this quotient the smallest acc that
    // can still take the digit.
    if (acc < (kInt128Min + digit) / 10) {
        saturated = true;
        return kInt128Min;
    }
    return acc * 10 - digit;
}

// The caller must have removed the sign and checked the characters, as c - '0' is taken as it
// comes. For "12" with negative set, acc goes 0, -1, -12.
Int128 digits_value(std::string_view digits, bool negative) {
    Int128 acc = 0;
    bool saturated = false;
    for (char c : digits) acc = push_digit(acc, c - '0', negative, saturated);
    return acc;
}

Int128 saturate_double(double d) {
    constexpr double two127 = 170141183460469231731687303715884105728.0;
    // 2^127 is exact as a double and kInt128Max is not, so equality must already clamp; -2^127 is
    // exactly kInt128Min and may be cast. NaN would pass both tests into an undefined cast, so
    // validate_int_field excludes it first.
    if (d >= two127) return kInt128Max;
    if (d < -two127) return kInt128Min;
    return static_cast<Int128>(d);
}

}  // namespace

// ---- the 422 answer ----------------------------------------------------------

namespace {
// The list as "[...]" (the value of "detail").
std::string issue_list_text(const std::vector<Issue>& issues, IssueKeys keys) {
    return keys == IssueKeys::sorted ? record_text<record_style::py_sorted>(issues)
                                     : record_text<record_style::py>(issues);
}
}  // namespace

std::string validation_error_text(const std::vector<Issue>& issues, IssueKeys keys) {
    return "{\"detail\":" + issue_list_text(issues, keys) + "}";
}

AppError body_refusal(const BodyError& error) {
    // A BodyError holds one of two alternatives, so a null issues() means that app() has the
    // refusal.
    if (const auto* list = error.issues()) return validation_issues(*list);
    return *error.app();
}

AppError validation_issues(const std::vector<Issue>& issues, IssueKeys keys) {
    return AppError::from_json_text(ErrorKind::ValidationIssues, issue_list_text(issues, keys));
}

// ---- builders ----------------------------------------------------------------

Issue model_attributes_issue(PyValue input) {
    // The location is "body" alone because the body as a whole was refused. The trailing {} leaves
    // ctx unset, which keeps that key out of the written entry. Members are given by position, so
    // this depends on their order in Issue.
    return Issue{"model_attributes_type", {PyValue("body")}, std::string(kModelAttrsMsg), std::move(input), {}};
}

std::vector<Issue> model_attributes_type_error(PyValue input) {
    std::vector<Issue> out;
    out.push_back(model_attributes_issue(std::move(input)));
    return out;
}

Issue body_field_issue(std::string_view field, std::string_view kind, std::string msg, PyValue input) {
    return Issue{std::string(kind), {PyValue("body"), PyValue(field)}, std::move(msg), std::move(input), {}};
}

Issue body_field_issue_str(std::string_view field, std::string_view kind, std::string_view msg, PyValue input) {
    return body_field_issue(field, kind, std::string(msg), std::move(input));
}

Issue body_issue_with_ctx(std::string_view kind, std::string msg, PyValue input, std::optional<PyValue> ctx) {
    return Issue{std::string(kind), {PyValue("body")}, std::move(msg), std::move(input), std::move(ctx)};
}

Issue check_str_length(std::vector<PyValue> loc, std::string_view text, std::size_t min_chars, std::size_t max_chars) {
    Issue issue;
    issue.loc = std::move(loc);
    issue.input = PyValue(text);
    // Only the upper limit is tested; whatever does not exceed it is reported as too short. "ab"
    // with limits 3 and 5 gives "at least 3 characters" and a ctx with min_length 3.
    if (utf8::char_count(text) > max_chars) {
        issue.type = "string_too_long";
        issue.msg = "String should have at most " + std::to_string(max_chars) + " characters";
        issue.ctx = PyValue::object().append("max_length", PyValue(max_chars));
    } else {
        issue.type = "string_too_short";
        issue.msg = "String should have at least " + std::to_string(min_chars) + plural_chars(min_chars);
        issue.ctx = PyValue::object().append("min_length", PyValue(min_chars));
    }
    return issue;
}

Issue set_issue_ctx(Issue issue, std::string_view key, std::int64_t value) {
    // Replaces the whole ctx, so entries set earlier are lost.
    issue.ctx = PyValue::object().append(std::string(key), PyValue(value));
    return issue;
}

std::variant<Int128, Issue> validate_int_field(std::string_view field, const PyValue& value) {
    auto fail = [&](std::string_view kind, std::string_view msg) {
        return body_field_issue_str(field, kind, msg, value);
    };
    switch (value.kind()) {
        case PyValue::Kind::Bool: return Int128(value.as_bool() ? 1 : 0);
        case PyValue::Kind::Int: return Int128(value.as_int());
        case PyValue::Kind::Big: {
            std::string_view d = value.as_big();
            bool neg = !d.empty() && d.front() == '-';
            if (neg) d.remove_prefix(1);
            return neg ? digits_value(d, true) : kInt128Max;
        }
        case PyValue::Kind::Float: {
            double f = value.as_float();
            // The finiteness test keeps NaN and infinities away from saturate_double. 3.0 passes
            // as 3, 3.5 is refused, and 1e300, whole but too large, clamps to kInt128Max.
            if (!std::isfinite(f) || f != std::trunc(f)) {
                return fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
            }
            return saturate_double(f);
        }
        case PyValue::Kind::Str: {
            std::string_view s = utf8::trim(value.as_str(), true);
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            bool neg = !s.empty() && s.front() == '-';
            if (neg) s.remove_prefix(1);
            bool ok = !s.empty();
            // Stricter than parse_int_text: " 007 " reads as 7, while "1_000" and "3.0" are
            // refused, as is a sign with no digits.
            for (char c : s) ok = ok && c >= '0' && c <= '9';
            if (!ok) return fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
            return digits_value(s, neg);
        }
        default: return fail("int_type", "Input should be a valid integer");
    }
}

std::variant<bool, Issue> validate_lax_bool_field(std::string_view field, const PyValue& value) {
    if (auto b = parse_lax_bool(value)) return *b;
    // A number or a text that is not one of the words fails to parse; a float
    // other than 0 and 1, like any other kind, is the wrong type.
    if (value.is_int() || value.is_big() || value.is_str())
        return body_field_issue_str(field, "bool_parsing", "Input should be a valid boolean, unable to interpret input",
                                    value);
    return body_field_issue_str(field, "bool_type", "Input should be a valid boolean", value);
}

std::optional<Int128> parse_int_digits(std::string_view text) {
    // With a digit required first and another after each "_", an underscore can only stand between
    // digits: "1_" and "1__0" are refused. The scan goes on after saturation, so a bad character
    // behind a huge number still gives nullopt.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    Int128 acc = 0;
    bool saturated = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            acc = push_digit(acc, c - '0', false, saturated);
        } else if (c == '_' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    return acc;
}

std::optional<Int128> parse_int_text(std::string_view text, bool python_strip) {
    std::string_view s = utf8::trim(text, python_strip);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // A zero fraction is cut off before the digits are read: "-12.00" leaves "12" and ends as -12,
    // while "12." and "12.5" are refused.
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        auto frac = s.substr(dot + 1);
        if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
        s = s.substr(0, dot);
    }
    auto v = parse_int_digits(s);
    if (!v) return std::nullopt;
    // The magnitude is at most kInt128Max, so negating it cannot overflow.
    return neg ? -*v : *v;
}

std::string int128_to_string(Int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    // Negating kInt128Min directly would overflow, so v + 1 is negated and the one added back as
    // unsigned: -5 gives 4 + 1.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    while (u) {
        out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    // Digits were pushed lowest first, so the sign goes last and the return reverses the text:
    // -120 is built as "021-".
    if (neg) out.push_back('-');
    return {out.rbegin(), out.rend()};
}

}  // namespace pagelark
