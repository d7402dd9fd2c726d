#include "services/ai/ai_bodies.hpp"

#include <limits>

#include "core/utf8.hpp"

namespace pagelark::services::ai {
namespace {

std::vector<PyValue> body_loc(std::string_view name) { return {PyValue("body"), PyValue(name)}; }

Issue string_type(std::vector<PyValue> loc, PyValue input) {
    return Issue{"string_type", std::move(loc), "Input should be a valid string", std::move(input), std::nullopt};
}

Issue missing(std::string_view name, const PyValue& body) {
    return Issue{"missing", body_loc(name), "Field required", body, std::nullopt};
}

// A checked text within [min, max] characters, or one Issue.
std::optional<std::string> checked_text(std::string_view name, const PyValue& value, std::size_t min_chars,
                                        std::optional<std::size_t> max_chars, std::vector<Issue>& issues) {
    if (!value.is_str()) {
        issues.push_back(string_type(body_loc(name), value));
        return std::nullopt;
    }
    const std::string& s = value.as_str();
    std::size_t n = utf8::char_count(s);
    if ((max_chars && n > *max_chars) || n < min_chars) {
        issues.push_back(check_str_length(body_loc(name), s, min_chars, max_chars.value_or(SIZE_MAX)));
        return std::nullopt;
    }
    return s;
}

// Digits with single "_" between them and one sign, no fraction.
std::optional<Int128> parse_strict_int(std::string_view text) {
    std::string_view s = utf8::trim(text);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    auto v = parse_int_digits(s);
    if (!v) return std::nullopt;
    return neg ? -*v : *v;
}

}  // namespace

std::optional<std::string> validate_text_field(std::string_view name, const PyValue& body, bool optional,
                                               std::size_t min_chars, std::optional<std::size_t> max_chars,
                                               std::vector<Issue>& issues) {
    const PyValue* v = body.find(name);
    if (!v) {
        if (optional) return std::string();
        issues.push_back(missing(name, body));
        return std::nullopt;
    }
    return checked_text(name, *v, min_chars, max_chars, issues);
}

std::optional<std::string> read_request_id(const PyValue& body, std::vector<Issue>& issues) {
    const PyValue* v = body.find("request_id");
    if (!v || v->is_null()) return std::nullopt;
    return checked_text("request_id", *v, 0, 64, issues);
}

std::optional<std::vector<std::string>> read_body_str_list_field(std::string_view name, const PyValue& body,
                                                                 std::vector<Issue>& issues) {
    const PyValue* v = body.find(name);
    if (!v) return std::vector<std::string>{};
    if (!v->is_arr()) {
        issues.push_back(body_field_issue_str(name, "list_type", "Input should be a valid list", *v));
        return std::nullopt;
    }
    std::vector<std::string> out;
    const auto& items = v->as_arr();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_str())
            out.push_back(items[i].as_str());
        else
            issues.push_back(string_type({PyValue("body"), PyValue(name), PyValue(i)}, items[i]));
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_str_params(const PyValue& body,
                                                                                std::vector<Issue>& issues) {
    const PyValue* v = body.find("params");
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_obj()) {
        issues.push_back(body_field_issue_str("params", "dict_type", "Input should be a valid dictionary", *v));
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, value] : v->as_obj()) {
        if (value.is_str())
            out.emplace_back(key, value.as_str());
        else
            issues.push_back(string_type({PyValue("body"), PyValue("params"), PyValue(key)}, value));
    }
    return out;
}

std::optional<std::string> read_body_str_field(const PyValue& body, std::string_view name, std::size_t min_chars,
                                               std::size_t max_chars, bool required, bool null_is_absent,
                                               std::vector<Issue>& issues) {
    const PyValue* v = body.find(name);
    if (!v) {
        if (required) issues.push_back(missing(name, body));
        return std::nullopt;
    }
    if (v->is_null() && null_is_absent) return std::nullopt;
    return checked_text(name, *v, min_chars, max_chars, issues);
}

std::optional<bool> read_body_bool_field(const PyValue& body, std::string_view name, std::vector<Issue>& issues) {
    const PyValue* v = body.find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_bool()) return v->as_bool();
    std::optional<bool> out;
    bool wrong_type = false;
    if (v->is_int()) {
        if (v->as_int() == 0) out = false;
        if (v->as_int() == 1) out = true;
    } else if (v->is_float()) {
        if (v->as_float() == 0.0) out = false;
        if (v->as_float() == 1.0) out = true;
    } else if (v->is_str()) {
        std::string t = utf8::to_lower_ascii(utf8::trim(v->as_str(), true));
        for (std::string_view f : {"0", "f", "n", "no", "off", "false"})
            if (t == f) out = false;
        for (std::string_view s : {"1", "t", "y", "on", "yes", "true"})
            if (t == s) out = true;
    } else if (v->is_arr() || v->is_obj()) {
        wrong_type = true;
    }
    if (out) return out;
    if (wrong_type)
        issues.push_back(body_field_issue_str(name, "bool_type", "Input should be a valid boolean", *v));
    else
        issues.push_back(
            body_field_issue_str(name, "bool_parsing", "Input should be a valid boolean, unable to interpret input", *v));
    return std::nullopt;
}

std::optional<std::int64_t> parse_template_id(std::string_view text, std::vector<Issue>& issues) {
    auto v = parse_int_text(text);
    if (!v) {
        issues.push_back(Issue{"int_parsing",
                               {PyValue("path"), PyValue("template_id")},
                               "Input should be a valid integer, unable to parse string as an integer",
                               PyValue(text),
                               std::nullopt});
        return std::nullopt;
    }
    constexpr Int128 lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(*v < lo ? lo : (*v > hi ? hi : *v));
}

std::optional<std::int64_t> query_int_param(const QueryMap& query, std::string_view name, std::int64_t def,
                                            std::int64_t ge, std::optional<std::int64_t> le, bool lax,
                                            std::vector<Issue>& issues) {
    auto it = query.find(std::string(name));
    if (it == query.end()) return def;
    const std::string& raw = it->second;
    std::vector<PyValue> loc{PyValue("query"), PyValue(name)};
    auto v = lax ? parse_int_text(raw) : parse_strict_int(raw);
    if (!v) {
        issues.push_back(Issue{"int_parsing", std::move(loc),
                               "Input should be a valid integer, unable to parse string as an integer", PyValue(raw),
                               std::nullopt});
        return std::nullopt;
    }
    if (*v < ge) {
        issues.push_back(set_issue_ctx(Issue{"greater_than_equal", std::move(loc),
                                             "Input should be greater than or equal to " + std::to_string(ge),
                                             PyValue(raw), std::nullopt},
                                       "ge", ge));
        return std::nullopt;
    }
    if (le && *v > *le) {
        issues.push_back(set_issue_ctx(Issue{"less_than_equal", std::move(loc),
                                             "Input should be less than or equal to " + std::to_string(*le),
                                             PyValue(raw), std::nullopt},
                                       "le", *le));
        return std::nullopt;
    }
    constexpr Int128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(*v > hi ? hi : *v);
}

}  // namespace pagelark::services::ai
