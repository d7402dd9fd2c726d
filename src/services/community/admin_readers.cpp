/*
 * Turns path, query and body values into typed values or validation issues for the caller to
 * report. Integers go through the shared validator first and are then saturated to 32 bits, and
 * issues for path and query values get their location rewritten to name where the value came from.
 * The query helpers append to a list the caller owns, so one request can report several problems
 * together.
 */
#include "services/community/admin_readers.hpp"

#include <limits>

#include "core/query.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::community {

// The comparison comes before the cast so that a large value cannot wrap onto a small one:
// 4294967297 becomes 2147483647, where a bare cast would give 1.
std::int32_t saturate_i32(Int128 v) noexcept {
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::variant<std::int32_t, Issue> read_path_id(std::string_view name, std::string_view text) {
    auto r = validate_int_field(name, PyValue(std::string(text)));
    if (auto* issue = std::get_if<Issue>(&r)) {
        issue->loc = {PyValue("path"), PyValue(std::string(name))};
        return std::move(*issue);
    }
    return saturate_i32(std::get<Int128>(r));
}

// An absent body and a JSON null both count as missing. Plain text and JSON of another type, such
// as a list, get the attributes issue with the value itself, so a returned PyValue is an object.
std::variant<PyValue, Issue> require_body_object(const OptionalBody& body) {
    if (body.kind == OptionalBody::Kind::Empty || (body.kind == OptionalBody::Kind::Json && body.json.is_null())) {
        Issue i;
        i.type = "missing";
        i.loc = {PyValue("body")};
        i.msg = "Field required";
        return i;
    }
    if (body.kind == OptionalBody::Kind::Text) return model_attributes_issue(PyValue(body.text));
    if (!body.json.is_obj()) return model_attributes_issue(body.json);
    return body.json;
}

// Two refusals are told apart: the integer 2 or the text "maybe" is a parsing issue, while 0.5,
// null or a list is a type issue. Text is trimmed and lowercased first, so " Yes " reads as true.
std::variant<bool, Issue> validate_bool_field(std::string_view field, const PyValue& value) {
    auto parsing = [&] {
        return body_field_issue_str(field, "bool_parsing", "Input should be a valid boolean, unable to interpret input",
                                    value);
    };
    auto type = [&] { return body_field_issue_str(field, "bool_type", "Input should be a valid boolean", value); };
    switch (value.kind()) {
        case PyValue::Kind::Bool: return value.as_bool();
        case PyValue::Kind::Int:
            if (value.as_int() == 0 || value.as_int() == 1) return value.as_int() == 1;
            return parsing();
        // Such an integer is held as text, so it is compared as text, with "-0" accepted as zero.
        case PyValue::Kind::Big:
            if (value.as_big() == "0" || value.as_big() == "-0") return false;
            if (value.as_big() == "1") return true;
            return parsing();
        case PyValue::Kind::Float:
            if (value.as_float() == 0.0) return false;
            if (value.as_float() == 1.0) return true;
            return type();
        case PyValue::Kind::Str: {
            auto s = utf8::to_lower_ascii(utf8::trim(value.as_str()));
            for (auto f : {"0", "f", "n", "no", "off", "false"})
                if (s == f) return false;
            for (auto t : {"1", "t", "y", "yes", "on", "true"})
                if (s == t) return true;
            return parsing();
        }
        default: return type();
    }
}

// Adds at most one issue. With upper set, 51 is refused; without it only values below 1 are.
void check_query_int_bounds(std::vector<Issue>& issues, std::string_view name, const std::optional<std::string>& raw,
                            std::int64_t value, bool upper) {
    Issue i;
    i.loc = {PyValue("query"), PyValue(std::string(name))};
    // Quotes the text as sent where there is one, because value may already be saturated or a
    // fallback.
    i.input = raw ? PyValue(*raw) : PyValue(value);
    if (value < 1) {
        i.type = "greater_than_equal";
        i.msg = "Input should be greater than or equal to 1";
        i = set_issue_ctx(std::move(i), "ge", 1);
    } else if (upper && value > 50) {
        i.type = "less_than_equal";
        i.msg = "Input should be less than or equal to 50";
        i = set_issue_ctx(std::move(i), "le", 50);
    } else {
        return;
    }
    issues.push_back(std::move(i));
}

// A bad text adds its issue and yields the fallback, so a later check_query_int_bounds adds no
// second issue as long as the fallback is itself within the bounds.
std::int32_t query_int(std::vector<Issue>& issues, std::string_view name, const std::optional<std::string>& raw,
                       std::int32_t fallback) {
    if (!raw) return fallback;
    auto r = validate_int_field(name, PyValue(*raw));
    if (auto* issue = std::get_if<Issue>(&r)) {
        issue->loc = {PyValue("query"), PyValue(std::string(name))};
        issues.push_back(std::move(*issue));
        return fallback;
    }
    return saturate_i32(std::get<Int128>(r));
}

// The loop runs on after a match so that the last one wins: page=1&page=3 gives "3". None means
// the name never occurred.
std::optional<std::string> last_query_value(std::string_view raw_query, std::string_view name) {
    std::optional<std::string> out;
    for (auto& [k, v] : query_pairs_in_order(raw_query))
        if (k == name) out = v;
    return out;
}

}  // namespace pagelark::services::community
