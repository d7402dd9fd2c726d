#include "core/py_fields.hpp"

#include <charconv>
#include <regex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/issue_ctx.hpp"
#include "core/lenient.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"

namespace pagelark {
namespace {

constexpr std::string_view kIntParsing = "Input should be a valid integer, unable to parse string as an integer";

std::vector<PyValue> with(std::vector<PyValue> loc, PyValue last) {
    loc.push_back(std::move(last));
    return loc;
}

Issue issue(std::vector<PyValue> loc, std::string_view type, std::string msg, PyValue input,
            std::optional<PyValue> ctx = std::nullopt) {
    return Issue{std::string(type), std::move(loc), std::move(msg), std::move(input), std::move(ctx)};
}

Int128 saturate_double(double f) {
    if (f >= 1.7014118346046923e38) return kInt128Max;
    if (f <= -1.7014118346046923e38) return kInt128Min;
    return static_cast<Int128>(f);
}

Int128 negate(Int128 v, bool neg) {
    if (!neg) return v;
    return v == kInt128Max ? kInt128Min : -v;
}

Int128 big_value(std::string_view digits) {
    bool neg = !digits.empty() && digits.front() == '-';
    if (neg) digits.remove_prefix(1);
    return negate(parse_int_digits(digits).value_or(kInt128Max), neg);
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// One sign off the trimmed text; none for digits of 64 bits and nothing else.
std::optional<Int128> parse_plain_i64(std::string_view text) {
    std::string_view t = utf8::trim(text, true);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!all_digits(digits)) return std::nullopt;
    if (t.front() == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// One sign off the text trimmed of White_Space alone; digits with single
// "_" between them.
std::optional<Int128> parse_grouped_whole(std::string_view text) {
    std::string_view s = utf8::trim(text);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    auto v = parse_int_digits(s);
    if (!v) return std::nullopt;
    return negate(*v, neg);
}

// A "+", then a "-", either or none off the trimmed text, then digits.
std::optional<Int128> parse_signed_digits(std::string_view text) {
    std::string_view s = utf8::trim(text, true);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const bool neg = !s.empty() && s.front() == '-';
    if (neg) s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    return negate(parse_int_digits(s).value_or(kInt128Max), neg);
}

// A value as the general writer holds it: read back from its Python text,
// null where that text is no JSON.
boost::json::value general_value(const PyValue& v) {
    boost::system::error_code ec;
    auto out = boost::json::parse(py_json_text(v, PyJsonStyle::Compact), ec);
    return ec ? boost::json::value(nullptr) : out;
}

AppError general_sorted_refusal(const std::vector<Issue>& issues) {
    boost::json::array list;
    for (const auto& i : issues) {
        boost::json::array loc;
        for (const auto& l : i.loc) loc.push_back(general_value(l));
        boost::json::object o;
        o["type"] = i.type;
        o["loc"] = std::move(loc);
        o["msg"] = i.msg;
        o["input"] = general_value(i.input);
        if (i.ctx) o["ctx"] = general_value(*i.ctx);
        list.push_back(std::move(o));
    }
    return AppError(ErrorKind::ValidationDetail, boost::json::value(std::move(list)));
}

}  // namespace

AppError py_refusal(const std::vector<Issue>& issues, const PyRules& rules) {
    switch (rules.answer) {
        case IssueAnswer::sorted_list: return validation_issues(issues, IssueKeys::sorted);
        case IssueAnswer::first_msg: return unprocessable(issues.front().msg);
        case IssueAnswer::general_sorted: return general_sorted_refusal(issues);
        case IssueAnswer::list: break;
    }
    return validation_issues(issues);
}

// ---- integers ---------------------------------------------------------------------

std::optional<Int128> parse_lax_int(std::string_view text, IntText rule) {
    if (rule == IntText::plain_i64) return parse_plain_i64(text);
    if (rule == IntText::grouped_whole) return parse_grouped_whole(text);
    if (rule == IntText::signed_digits) return parse_signed_digits(text);
    std::string_view s = utf8::trim(text, rule != IntText::lax_white_space);
    if (rule == IntText::lax_white_space && utf8::trim(s, true).size() != s.size()) return std::nullopt;
    if (auto dot = s.find('.'); dot != std::string_view::npos && rule != IntText::lax_grouped) {
        std::string_view head = s.substr(0, dot);
        if (!head.empty() && (head.front() == '+' || head.front() == '-')) head.remove_prefix(1);
        if (!all_digits(head)) return std::nullopt;
    }
    return parse_int_text(s);
}

std::variant<Int128, LaxIntFailure> coerce_lax_int(const PyValue& value, const PyRules& rules) {
    switch (value.kind()) {
        case PyValue::Kind::Bool: return Int128(value.as_bool() ? 1 : 0);
        case PyValue::Kind::Int: return Int128(value.as_int());
        case PyValue::Kind::Big:
            if (!rules.wide_ints) return LaxIntFailure::IntType;
            return big_value(value.as_big());
        case PyValue::Kind::Float: {
            double f = value.as_float();
            if (!std::isfinite(f) && rules.finite_number) return LaxIntFailure::FiniteNumber;
            if (!std::isfinite(f) || f != std::trunc(f) || std::fabs(f) >= rules.float_limit)
                return LaxIntFailure::IntFromFloat;
            return saturate_double(f);
        }
        case PyValue::Kind::Str: {
            auto v = parse_lax_int(value.as_str(), rules.int_text);
            if (!v) return LaxIntFailure::IntParsing;
            return *v;
        }
        default: return LaxIntFailure::IntType;
    }
}

Issue lax_int_issue(std::vector<PyValue> loc, PyValue input, LaxIntFailure kind) {
    // In LaxIntFailure order.
    static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
        {"int_type", "Input should be a valid integer"},
        {"int_parsing", kIntParsing},
        {"int_from_float", "Input should be a valid integer, got a number with a fractional part"},
        {"finite_number", "Input should be a finite number"},
    };
    const auto& [type, msg] = kTexts[static_cast<std::size_t>(kind)];
    return issue(std::move(loc), type, std::string(msg), std::move(input));
}

namespace {

// The ctx member of a broken bound: the bound as the integer it is.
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

}  // namespace

PyValue int128_value(Int128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return PyValue(static_cast<std::int64_t>(v));
    return PyValue::big(int128_to_string(v));
}

Issue int_bound_issue(std::vector<PyValue> loc, PyValue input, Int128 value, Int128 lo, Int128 hi) {
    if (value < lo)
        return issue(std::move(loc), "greater_than_equal", "Input should be greater than or equal to " + int128_to_string(lo),
                     std::move(input), to_py(GeCtx{int128_value(lo)}));
    return issue(std::move(loc), "less_than_equal", "Input should be less than or equal to " + int128_to_string(hi),
                 std::move(input), to_py(LeCtx{int128_value(hi)}));
}

// ---- booleans ---------------------------------------------------------------------

std::optional<bool> read_lax_bool(const PyValue& value, const PyRules& rules) {
    if (rules.bool_text_trimmed && value.is_str()) return parse_lax_bool(PyValue(utf8::trim(value.as_str(), true)));
    return parse_lax_bool(value);
}

Issue lax_bool_issue(std::vector<PyValue> loc, PyValue input, const PyRules& rules) {
    // A number or a text that is not one of the words fails to parse.
    bool parsing = input.is_int() || input.is_big() || input.is_str();
    if (rules.bool_type == BoolType::never) {
        parsing = true;
    } else if (rules.bool_type == BoolType::lists) {
        parsing = !input.is_arr() && !input.is_obj();
    } else if (rules.bool_type == BoolType::fraction && input.is_float()) {
        const double f = input.as_float();
        parsing = std::isfinite(f) && f == std::trunc(f);
    }
    if (parsing)
        return issue(std::move(loc), "bool_parsing", "Input should be a valid boolean, unable to interpret input",
                     std::move(input));
    return issue(std::move(loc), "bool_type", "Input should be a valid boolean", std::move(input));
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

std::optional<Int128> read_path_int(std::string_view raw, std::string_view name, std::vector<Issue>& issues,
                                    const PyRules& rules) {
    auto v = parse_lax_int(raw, rules.int_text);
    if (!v) issues.push_back(issue({PyValue("path"), PyValue(name)}, "int_parsing", std::string(kIntParsing), PyValue(raw)));
    return v;
}

// ---- texts ------------------------------------------------------------------------

struct PyPattern::Compiled {
    std::regex re;
};

PyPattern::PyPattern(std::string_view text)
    : text_(text),
      compiled_(std::make_shared<const Compiled>(
          Compiled{std::regex(std::string(text), std::regex::ECMAScript | std::regex::optimize)})) {}

bool PyPattern::matches(std::string_view s) const { return std::regex_match(s.begin(), s.end(), compiled_->re); }

Issue pattern_issue(std::vector<PyValue> loc, PyValue input, const PyPattern& pattern) {
    return issue(std::move(loc), "string_pattern_mismatch", "String should match pattern '" + std::string(pattern.text()) + "'",
                 std::move(input), to_py(PatternCtx{std::string(pattern.text())}));
}

// ---- the query --------------------------------------------------------------------

PyQuery::PyQuery(std::optional<std::string_view> raw_query, std::vector<Issue>& issues, const PyRules& rules)
    : pairs_(parse_query_pairs(raw_query)), issues_(issues), rules_(rules) {}

std::vector<PyValue> PyQuery::loc(std::string_view key) const { return {PyValue("query"), PyValue(key)}; }

const std::string* PyQuery::value(std::string_view key) const {
    auto it = pairs_.find(std::string(key));
    return it == pairs_.end() ? nullptr : &it->second;
}

std::optional<std::string> PyQuery::matching(std::string_view key, const PyPattern& pattern) {
    const std::string* v = value(key);
    if (!v) return std::nullopt;
    if (pattern.matches(*v)) return *v;
    issues_.push_back(pattern_issue(loc(key), PyValue(*v), pattern));
    return std::nullopt;
}

Int128 PyQuery::int_in(std::string_view key, Int128 fallback, IntRange range) {
    const std::string* v = value(key);
    if (!v) return fallback;
    auto n = parse_lax_int(*v, rules_.int_text);
    if (!n) {
        issues_.push_back(issue(loc(key), "int_parsing", std::string(kIntParsing), PyValue(*v)));
        return fallback;
    }
    if (*n < range.lo || *n > range.hi) {
        issues_.push_back(int_bound_issue(loc(key), PyValue(*v), *n, range.lo, range.hi));
        return fallback;
    }
    return *n;
}

std::optional<std::string> PyQuery::text(std::string_view key, Length length) {
    const std::string* v = value(key);
    if (!v) {
        issues_.push_back(issue(loc(key), "missing", "Field required", PyValue()));
        return std::nullopt;
    }
    std::size_t n = utf8::char_count(*v);
    if (n < length.min || n > length.max) {
        issues_.push_back(check_str_length(loc(key), *v, length.min, length.max));
        return std::nullopt;
    }
    return *v;
}

// ---- a JSON object's members ------------------------------------------------------

PyFields::PyFields(const PyValue& value, std::vector<PyValue> loc, std::vector<Issue>& issues, const PyRules& rules)
    : object_(value.is_obj() ? &value : nullptr), loc_(std::move(loc)), issues_(issues), rules_(rules) {
    if (!object_)
        issues_.push_back(issue(loc_, "model_attributes_type",
                                "Input should be a valid dictionary or object to extract fields from", value));
}

PyFields::PyFields(std::vector<PyValue> loc, std::vector<Issue>& issues, const PyRules& rules)
    : loc_(std::move(loc)), issues_(issues), rules_(rules) {}

PyFields PyFields::body(const PyValue& value, std::vector<Issue>& issues, const PyRules& rules) {
    if (!value.is_null()) return PyFields(value, {PyValue("body")}, issues, rules);
    issues.push_back(issue({PyValue("body")}, "missing", "Field required", PyValue()));
    return PyFields({PyValue("body")}, issues, rules);
}

const PyValue* PyFields::member(std::string_view name) const {
    if (!object_) return nullptr;
    const auto& obj = object_->as_obj();
    for (auto it = obj.rbegin(); it != obj.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

std::vector<PyValue> PyFields::loc(std::string_view name) const { return with(loc_, PyValue(name)); }

std::vector<PyValue> PyFields::loc(std::string_view name, std::size_t index) const {
    return with(loc(name), PyValue(index));
}

Issue PyFields::missing(std::string_view name) const {
    return issue(loc(name), "missing", "Field required",
                 object_ ? collapse_duplicate_keys(*object_) : PyValue::object());
}

Issue PyFields::value_error(std::string_view name, std::string_view text, PyValue input) const {
    return issue(loc(name), "value_error", "Value error, " + std::string(text), std::move(input),
                 to_py(issue_ctx::RaisedError{}));
}

const PyValue* PyFields::given(std::string_view name, bool null_is_absent) const {
    const PyValue* v = member(name);
    if (v && null_is_absent && v->is_null()) return nullptr;
    return v;
}

std::optional<std::string> PyFields::read_text(std::string_view name, const PyValue& v, Length length) {
    if (!v.is_str()) {
        add(issue(loc(name), "string_type", "Input should be a valid string", v));
        return std::nullopt;
    }
    std::size_t n = utf8::char_count(v.as_str());
    if (n < length.min || n > length.max) {
        add(check_str_length(loc(name), v.as_str(), length.min, length.max));
        return std::nullopt;
    }
    return v.as_str();
}

std::optional<std::string> PyFields::text(std::string_view name, Length length) {
    if (!object_) return std::nullopt;
    const PyValue* v = member(name);
    if (!v) {
        add(missing(name));
        return std::nullopt;
    }
    return read_text(name, *v, length);
}

std::optional<std::string> PyFields::opt_text(std::string_view name, Length length) {
    const PyValue* v = given(name, true);
    if (!v) return std::nullopt;
    return read_text(name, *v, length);
}

std::string PyFields::text_or(std::string_view name, std::string fallback, Length length) {
    const PyValue* v = given(name, false);
    if (!v) return fallback;
    return read_text(name, *v, length).value_or(std::move(fallback));
}

std::optional<std::string> PyFields::opt_matching(std::string_view name, const PyPattern& pattern) {
    const PyValue* v = given(name, true);
    if (!v) return std::nullopt;
    auto text = read_text(name, *v, {});
    if (!text) return std::nullopt;
    if (pattern.matches(*text)) return text;
    add(pattern_issue(loc(name), *v, pattern));
    return std::nullopt;
}

std::optional<Int128> PyFields::read_int(std::string_view name, const PyValue& v, IntRange range) {
    auto r = coerce_lax_int(v, rules_);
    if (auto* fail = std::get_if<LaxIntFailure>(&r)) {
        add(lax_int_issue(loc(name), v, *fail));
        return std::nullopt;
    }
    Int128 n = std::get<Int128>(r);
    if (n < range.lo || n > range.hi) {
        add(int_bound_issue(loc(name), rules_.bound_shows_sent ? v : int128_value(n), n, range.lo, range.hi));
        return std::nullopt;
    }
    return n;
}

std::optional<Int128> PyFields::integer(std::string_view name, IntRange range) {
    if (!object_) return std::nullopt;
    const PyValue* v = member(name);
    if (!v) {
        add(missing(name));
        return std::nullopt;
    }
    return read_int(name, *v, range);
}

std::optional<Int128> PyFields::opt_integer(std::string_view name, IntRange range) {
    const PyValue* v = given(name, true);
    if (!v) return std::nullopt;
    return read_int(name, *v, range);
}

Int128 PyFields::integer_or(std::string_view name, Int128 fallback, IntRange range) {
    const PyValue* v = given(name, false);
    if (!v) return fallback;
    return read_int(name, *v, range).value_or(fallback);
}

std::optional<bool> PyFields::read_bool(std::string_view name, const PyValue& v) {
    auto b = read_lax_bool(v, rules_);
    if (!b) add(lax_bool_issue(loc(name), v, rules_));
    return b;
}

std::optional<bool> PyFields::opt_bool(std::string_view name) {
    const PyValue* v = given(name, true);
    if (!v) return std::nullopt;
    return read_bool(name, *v);
}

bool PyFields::bool_or(std::string_view name, bool fallback) {
    const PyValue* v = given(name, false);
    if (!v) return fallback;
    return read_bool(name, *v).value_or(fallback);
}

namespace {
std::string items_text(std::size_t n) { return n == 1 ? " item" : " items"; }
}  // namespace

const PyValue::Array* PyFields::read_list(std::string_view name, const PyValue& v, Length items) {
    const auto* arr = v.if_arr();
    if (!arr) {
        add(issue(loc(name), "list_type", "Input should be a valid list", v));
        return nullptr;
    }
    const auto n = static_cast<std::int64_t>(arr->size());
    if (arr->size() < items.min) {
        add(issue(loc(name), "too_short",
                  "List should have at least " + std::to_string(items.min) + items_text(items.min) +
                      " after validation, not " + std::to_string(n),
                  v, to_py(issue_ctx::ListTooShort{"List", static_cast<std::int64_t>(items.min), n})));
        return nullptr;
    }
    if (arr->size() > items.max) {
        add(issue(loc(name), "too_long",
                  "List should have at most " + std::to_string(items.max) + items_text(items.max) +
                      " after validation, not " + std::to_string(n),
                  v, to_py(issue_ctx::ListTooLong{"List", static_cast<std::int64_t>(items.max), n})));
        return nullptr;
    }
    return arr;
}

const PyValue::Array* PyFields::list(std::string_view name, Length items) {
    if (!object_) return nullptr;
    const PyValue* v = member(name);
    if (!v) {
        add(missing(name));
        return nullptr;
    }
    return read_list(name, *v, items);
}

const PyValue::Array* PyFields::opt_list(std::string_view name, Length items) {
    const PyValue* v = given(name, true);
    return v ? read_list(name, *v, items) : nullptr;
}

const PyValue::Array* PyFields::list_or_none(std::string_view name, Length items) {
    const PyValue* v = given(name, false);
    return v ? read_list(name, *v, items) : nullptr;
}

std::vector<std::string> PyFields::text_items(std::string_view name, const PyValue::Array& items) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_str())
            out.push_back(items[i].as_str());
        else
            add(issue(loc(name, i), "string_type", "Input should be a valid string", items[i]));
    }
    return out;
}

std::vector<Int128> PyFields::int_items(std::string_view name, const PyValue::Array& items) {
    std::vector<Int128> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto r = coerce_lax_int(items[i], rules_);
        if (auto* fail = std::get_if<LaxIntFailure>(&r))
            add(lax_int_issue(loc(name, i), items[i], *fail));
        else
            out.push_back(std::get<Int128>(r));
    }
    return out;
}

PyFields PyFields::object_item(std::string_view name, const PyValue::Array& items, std::size_t index) {
    return PyFields(items[index], loc(name, index), issues_, rules_);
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

}  // namespace pagelark
