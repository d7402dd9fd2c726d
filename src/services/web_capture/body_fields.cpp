/*
 * Checks text members of a parsed request body and describes each refusal as an Issue. The readers
 * look a member up, pass it to checked_text and append to the caller's list instead of throwing,
 * so a caller can go on to the next member.
 */
#include "services/web_capture/body_fields.hpp"

#include "core/record.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::web_capture {

Issue at_body(std::string_view field, std::string kind, std::string msg, PyValue input, std::optional<PyValue> ctx) {
    return Issue{std::move(kind), {PyValue("body"), PyValue(field)}, std::move(msg), std::move(input), std::move(ctx)};
}

namespace {

struct ValueErrorCtx {
    PyValue error = PyValue::object();
};
PAGELARK_RECORD(ValueErrorCtx, error)

}  // namespace

Issue value_error_at(std::string_view field, std::string_view message, PyValue input) {
    return at_body(field, "value_error", "Value error, " + std::string(message), std::move(input),
                   to_py(ValueErrorCtx{}));
}

std::optional<std::string> checked_text(std::string_view name, const PyValue& value, std::size_t min,
                                        std::optional<std::size_t> max, std::vector<Issue>& issues) {
    // The type is settled before as_str is called, and the early return means one value adds at
    // most one issue.
    if (!value.is_str()) {
        issues.push_back(body_field_issue_str(name, "string_type", "Input should be a valid string", value));
        return std::nullopt;
    }
    const std::string& text = value.as_str();
    if (min > 0 || max) {
        auto n = utf8::char_count(text);
        if (n < min || (max && n > *max)) {
            // Without a max the text's own count is passed as the upper limit, which it cannot
            // exceed, so only min can have failed.
            issues.push_back(check_str_length({PyValue("body"), PyValue(name)}, text, min, max.value_or(n)));
            return std::nullopt;
        }
    }
    return text;
}

std::optional<std::string> required_text(const PyValue& body, std::string_view name, std::size_t min, std::size_t max,
                                         std::vector<Issue>& issues) {
    const PyValue* v = body.find(name);
    if (!v) {
        // There is no value to show, so the whole body is the issue's input. A member that is
        // present but null goes on to checked_text and is refused there as not a string.
        issues.push_back(body_field_issue_str(name, "missing", "Field required", body));
        return std::nullopt;
    }
    return checked_text(name, *v, min, max, issues);
}

void read_optional_text_field(const PyValue& body, std::string_view name, std::optional<std::size_t> max,
                              std::optional<std::string>& out, std::vector<Issue>& issues) {
    const PyValue* v = body.find(name);
    if (!v || v->is_null()) return;
    // With a min of 0 an empty string is accepted and stored. After a refusal `out` keeps what it
    // held before.
    if (auto text = checked_text(name, *v, 0, max, issues)) out = std::move(*text);
}

}  // namespace pagelark::services::web_capture
