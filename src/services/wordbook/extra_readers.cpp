#include "services/wordbook/extra_readers.hpp"

#include <algorithm>
#include <cmath>

#include "core/issue_ctx.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::wordbook {
namespace {

// The ctx member of the framework's refusals, by kind (bounds as the
// integers they are, beyond 64 bits too).
struct GeCtx {
    PyValue ge;
};
PAGELARK_RECORD(GeCtx, ge)

struct LeCtx {
    PyValue le;
};
PAGELARK_RECORD(LeCtx, le)

struct PatternCtx {
    std::string pattern;
};
PAGELARK_RECORD(PatternCtx, pattern)

PyValue int128_value(Int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return PyValue(static_cast<std::int64_t>(v));
    return PyValue::big(int128_to_string(v));
}

constexpr std::string_view kIntParsing = "Input should be a valid integer, unable to parse string as an integer";

Int128 saturate_double(double f) {
    if (f >= 1.7014118346046923e38) return kInt128Max;
    if (f <= -1.7014118346046923e38) return kInt128Min;
    return static_cast<Int128>(f);
}

Int128 big_value(std::string_view digits) {
    bool neg = !digits.empty() && digits.front() == '-';
    if (neg) digits.remove_prefix(1);
    auto v = parse_int_digits(digits).value_or(kInt128Max);
    if (!neg) return v;
    return v == kInt128Max ? kInt128Min : -v;
}

}  // namespace

namespace {
// A pattern text as a template argument, so each pattern has one cached regex.
template <std::size_t N>
struct PatternText {
    char text[N];
    constexpr PatternText(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <PatternText Text>
const QueryPattern& cached_pattern() {
    // Leaked on purpose: shared by every request for the life of the process.
    static const QueryPattern& p = *new QueryPattern{
        Text.text, *new std::regex(Text.text, std::regex::ECMAScript | std::regex::optimize)};
    return p;
}
}  // namespace

const QueryPattern& language_pattern() { return cached_pattern<"^(en|ko|ja)$">(); }
const QueryPattern& day_pattern() { return cached_pattern<"^\\d{4}-\\d{2}-\\d{2}$">(); }
const QueryPattern& dim_pattern() { return cached_pattern<"^(recognize|spell|listen)$">(); }
const QueryPattern& mode_pattern() { return cached_pattern<"^(flip|ec|ce|listen)$">(); }
const QueryPattern& hint_pattern() { return cached_pattern<"^(free|used)$">(); }

std::optional<Int128> parse_lax_int(std::string_view text) {
    std::string_view s = utf8::trim(text, true);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    std::optional<Int128> v;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        auto head = s.substr(0, dot);
        auto frac = s.substr(dot + 1);
        if (head.empty() || head.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
        v = parse_int_digits(head);
    } else {
        v = parse_int_digits(s);
    }
    if (!v) return std::nullopt;
    if (!neg) return v;
    return *v == kInt128Max ? kInt128Min : -*v;
}

Issue int_bound_issue(std::string_view place, std::string_view field, PyValue input, Int128 value, Int128 lo,
                      Int128 hi) {
    (void)hi;
    Issue issue;
    issue.loc = {PyValue(place), PyValue(field)};
    issue.input = std::move(input);
    if (value < lo) {
        issue.kind = "greater_than_equal";
        issue.msg = "Input should be greater than or equal to " + int128_to_string(lo);
        issue.ctx = to_py(GeCtx{int128_value(lo)});
    } else {
        issue.kind = "less_than_equal";
        issue.msg = "Input should be less than or equal to " + int128_to_string(hi);
        issue.ctx = to_py(LeCtx{int128_value(hi)});
    }
    return issue;
}

std::optional<std::string> check_query_pattern(const QueryMap& query, std::string_view field,
                                               const QueryPattern& pattern, std::vector<Issue>& issues) {
    auto it = query.find(std::string(field));
    if (it == query.end()) return std::nullopt;
    if (std::regex_match(it->second, pattern.re)) return it->second;
    Issue issue;
    issue.kind = "string_pattern_mismatch";
    issue.loc = {PyValue("query"), PyValue(field)};
    issue.msg = "String should match pattern '" + std::string(pattern.text) + "'";
    issue.input = PyValue(it->second);
    issue.ctx = to_py(PatternCtx{std::string(pattern.text)});
    issues.push_back(std::move(issue));
    return std::nullopt;
}

Int128 query_int_in_range(const QueryMap& query, std::string_view field, Int128 fallback, Int128 lo, Int128 hi,
                          std::vector<Issue>& issues) {
    auto it = query.find(std::string(field));
    if (it == query.end()) return fallback;
    auto v = parse_lax_int(it->second);
    if (!v) {
        issues.push_back(Issue{"int_parsing", {PyValue("query"), PyValue(field)}, std::string(kIntParsing),
                               PyValue(it->second), {}});
        return fallback;
    }
    if (*v < lo || *v > hi) {
        issues.push_back(int_bound_issue("query", field, PyValue(it->second), *v, lo, hi));
        return fallback;
    }
    return *v;
}

std::optional<Int128> parse_path_int(std::string_view raw, std::string_view name, std::vector<Issue>& issues) {
    auto v = parse_lax_int(raw);
    if (!v) issues.push_back(Issue{"int_parsing", {PyValue("path"), PyValue(name)}, std::string(kIntParsing),
                                   PyValue(raw), {}});
    return v;
}

// ---- body members

const PyValue* require_body_object(const PyValue& body, std::vector<Issue>& issues) {
    if (body.is_obj()) return &body;
    if (body.is_null())
        issues.push_back(Issue{"missing", {PyValue("body")}, "Field required", PyValue(), {}});
    else
        issues.push_back(model_attributes_issue(body));
    return nullptr;
}

const PyValue* body_member(const PyValue& body, std::string_view name) {
    const auto* obj = body.if_obj();
    if (!obj) return nullptr;
    for (auto it = obj->rbegin(); it != obj->rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

PyValue collapse_duplicate_keys(const PyValue& value) {
    if (const auto* arr = value.if_arr()) {
        PyValue::Array out;
        out.reserve(arr->size());
        for (const auto& item : *arr) out.push_back(collapse_duplicate_keys(item));
        return PyValue(std::move(out));
    }
    if (const auto* obj = value.if_obj()) {
        PyValue out = PyValue::object();
        for (const auto& [k, v] : *obj) out.set(k, collapse_duplicate_keys(v));
        return out;
    }
    return value;
}

Issue missing_field_issue(std::string_view member, const PyValue& body) {
    return body_field_issue_str(member, "missing", "Field required", collapse_duplicate_keys(body));
}

Issue value_error_issue(std::string_view member, std::string_view text, PyValue input) {
    Issue issue = body_field_issue(member, "value_error", "Value error, " + std::string(text), std::move(input));
    issue.ctx = to_py(issue_ctx::RaisedError{});
    return issue;
}

namespace {

// The context of a list refused for its length.
struct TooLongCtx {
    std::string field_type;
    std::size_t max_length = 0, actual_length = 0;
};
PAGELARK_RECORD(TooLongCtx, field_type, max_length, actual_length)

}  // namespace

Issue list_too_long_issue(std::string_view member, const PyValue& list, std::size_t limit) {
    std::size_t n = list.size();
    Issue issue = body_field_issue(member, "too_long",
                                   "List should have at most " + std::to_string(limit) +
                                       " items after validation, not " + std::to_string(n),
                                   list);
    issue.ctx = to_py(TooLongCtx{"List", limit, n});
    return issue;
}

std::optional<std::string> read_body_str(const PyValue& body, std::vector<Issue>& issues, std::string_view member,
                                         std::size_t min_chars, std::size_t max_chars) {
    const PyValue* v = body_member(body, member);
    if (!v) {
        issues.push_back(missing_field_issue(member, body));
        return std::nullopt;
    }
    if (!v->is_str()) {
        issues.push_back(body_field_issue_str(member, "string_type", "Input should be a valid string", *v));
        return std::nullopt;
    }
    auto n = utf8::char_count(v->as_str());
    if (n < min_chars || n > max_chars) {
        issues.push_back(check_str_length({PyValue("body"), PyValue(member)}, v->as_str(), min_chars, max_chars));
        return std::nullopt;
    }
    return v->as_str();
}

std::optional<std::string> read_body_opt_str(const PyValue& body, std::vector<Issue>& issues,
                                             std::string_view member) {
    const PyValue* v = body_member(body, member);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_str()) {
        issues.push_back(body_field_issue_str(member, "string_type", "Input should be a valid string", *v));
        return std::nullopt;
    }
    if (utf8::char_count(v->as_str()) > 500)
        issues.push_back(check_str_length({PyValue("body"), PyValue(member)}, v->as_str(), 0, 500));
    return v->as_str();
}

std::vector<std::string> read_body_str_items(const PyValue& list, std::vector<Issue>& issues,
                                             std::string_view member) {
    std::vector<std::string> out;
    const auto* arr = list.if_arr();
    if (!arr) return out;
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const auto& item = (*arr)[i];
        if (item.is_str()) {
            out.push_back(item.as_str());
            continue;
        }
        issues.push_back(Issue{"string_type",
                               {PyValue("body"), PyValue(member), PyValue(i)},
                               "Input should be a valid string",
                               item,
                               {}});
    }
    return out;
}

std::variant<Int128, LaxIntFailure> coerce_lax_int(const PyValue& value) {
    switch (value.kind()) {
        case PyValue::Kind::Bool: return Int128(value.as_bool() ? 1 : 0);
        case PyValue::Kind::Int: return Int128(value.as_int());
        case PyValue::Kind::Big: return big_value(value.as_big());
        case PyValue::Kind::Float: {
            double f = value.as_float();
            if (!std::isfinite(f)) return LaxIntFailure::FiniteNumber;
            if (f != std::trunc(f)) return LaxIntFailure::IntFromFloat;
            return saturate_double(f);
        }
        case PyValue::Kind::Str: {
            auto v = parse_lax_int(value.as_str());
            if (!v) return LaxIntFailure::IntParsing;
            return *v;
        }
        default: return LaxIntFailure::IntType;
    }
}

Issue lax_int_issue(std::string_view member, std::optional<std::size_t> index, PyValue input, LaxIntFailure kind) {
    // In LaxIntFailure order.
    static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
        {"int_type", "Input should be a valid integer"},
        {"int_parsing", kIntParsing},
        {"int_from_float", "Input should be a valid integer, got a number with a fractional part"},
        {"finite_number", "Input should be a finite number"},
    };
    const auto& [issue_kind, msg] = kTexts[static_cast<std::size_t>(kind)];
    Issue issue;
    issue.kind = issue_kind;
    issue.msg = msg;
    issue.loc = {PyValue("body"), PyValue(member)};
    if (index) issue.loc.emplace_back(*index);
    issue.input = std::move(input);
    return issue;
}

std::optional<Int128> read_body_int(std::vector<Issue>& issues, std::string_view member, const PyValue& value,
                                    Int128 lo, Int128 hi) {
    auto r = coerce_lax_int(value);
    if (auto* fail = std::get_if<LaxIntFailure>(&r)) {
        issues.push_back(lax_int_issue(member, std::nullopt, value, *fail));
        return std::nullopt;
    }
    Int128 v = std::get<Int128>(r);
    if (v < lo || v > hi) {
        issues.push_back(int_bound_issue("body", member, value, v, lo, hi));
        return std::nullopt;
    }
    return v;
}

std::optional<std::int64_t> fit_i64(Int128 v) noexcept {
    if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::int64_t clamp_i64(Int128 v) noexcept {
    if (v < INT64_MIN) return INT64_MIN;
    if (v > INT64_MAX) return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

}  // namespace pagelark::services::wordbook
