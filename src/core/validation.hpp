#pragma once
// Validation entries in the Python back end's 422 format; the body readers
// and the 422 answer are in extractors/json_body.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "error.hpp"

namespace pagelark {

using Int128 = __int128;
inline constexpr Int128 kInt128Max = static_cast<Int128>(~static_cast<unsigned __int128>(0) >> 1);
inline constexpr Int128 kInt128Min = -kInt128Max - 1;

// One validation entry, written "type", "loc", "msg", "input" and (when
// present) "ctx": in that order, or with the keys in ascending order where
// an area's answers write them so (IssueKeys).
struct Issue {
    std::string type;
    std::vector<PyValue> loc;
    std::string msg;
    PyValue input;
    std::optional<PyValue> ctx;
};
PAGELARK_RECORD(Issue, type, loc, msg, input, ctx)
PAGELARK_OMIT_EMPTY(Issue, ctx)

enum class IssueKeys : std::uint8_t { declared, sorted };

// A body reader's refusal: a 422 list, or an AppError with its own status.
class BodyError {
public:
    explicit BodyError(std::vector<Issue> issues) : v_(std::move(issues)) {}
    explicit BodyError(AppError error) : v_(std::move(error)) {}

    const std::vector<Issue>* issues() const noexcept { return std::get_if<std::vector<Issue>>(&v_); }
    const AppError* app() const noexcept { return std::get_if<AppError>(&v_); }

private:
    std::variant<std::vector<Issue>, AppError> v_;
};

struct OptionalBody {
    enum class Kind { Empty, Text, Json };
    Kind kind = Kind::Empty;
    std::string text;  // Text
    PyValue json;      // Json (any variant, null included)
};

// Compact text of {"detail":[...]} (the 422 body).
std::string validation_error_text(const std::vector<Issue>& issues, IssueKeys keys = IssueKeys::declared);
// The 422 refusal with that body, thrown like any other AppError.
AppError validation_issues(const std::vector<Issue>& issues, IssueKeys keys = IssueKeys::declared);
// A body reader's refusal as the AppError to throw.
AppError body_refusal(const BodyError& error);

Issue model_attributes_issue(PyValue input);
std::vector<Issue> model_attributes_type_error(PyValue input);
Issue body_field_issue(std::string_view field, std::string_view kind, std::string msg, PyValue input);
Issue body_field_issue_str(std::string_view field, std::string_view kind, std::string_view msg, PyValue input);
Issue body_issue_with_ctx(std::string_view kind, std::string msg, PyValue input, std::optional<PyValue> ctx);
// Called once the character count is known to be outside [min_chars, max_chars].
Issue check_str_length(std::vector<PyValue> loc, std::string_view text, std::size_t min_chars, std::size_t max_chars);
Issue set_issue_ctx(Issue issue, std::string_view key, std::int64_t value);

// The lax integer reading of a field (bool, int, whole float, digit string).
std::variant<Int128, Issue> validate_int_field(std::string_view field, const PyValue& value);
// The lax boolean reading of a field (parse_lax_bool), refused as
// "bool_parsing" or "bool_type".
std::variant<bool, Issue> validate_lax_bool_field(std::string_view field, const PyValue& value);
// Digits with single "_" between them; saturates at the largest value.
std::optional<Int128> parse_int_digits(std::string_view text);
// The lax integer of a text: white space (U+001C..U+001F included) trimmed,
// one sign, digits with single "_" between them, an optional ".0...".
// Without python_strip only Unicode White_Space is trimmed.
std::optional<Int128> parse_int_text(std::string_view text, bool python_strip = true);

std::string int128_to_string(Int128 v);

}  // namespace pagelark
