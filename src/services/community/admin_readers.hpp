#pragma once
// Request readers of the community administration routes: path ids, body
// objects, boolean members and query bounds, refusing with Issue lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/validation.hpp"

namespace pagelark::services::community {

// A path id as a 32-bit integer, saturated; an Issue at ["path", name] when
// it is not an integer.
std::variant<std::int32_t, Issue> read_path_id(std::string_view name, std::string_view text);
// The body as a JSON object, or its one Issue.
std::variant<PyValue, Issue> require_body_object(const OptionalBody& body);
std::variant<bool, Issue> validate_bool_field(std::string_view field, const PyValue& value);
// Lower bound 1, upper bound 50 when `upper` is set.
void check_query_int_bounds(std::vector<Issue>& issues, std::string_view name, const std::optional<std::string>& raw,
                            std::int64_t value, bool upper);
std::int32_t saturate_i32(Int128 v) noexcept;
// A query parameter read as a saturated 32-bit integer (default when absent
// or when it does not parse; the parse Issue is appended then).
std::int32_t query_int(std::vector<Issue>& issues, std::string_view name, const std::optional<std::string>& raw,
                       std::int32_t fallback);
// The last value of each name, form-decoded.
std::optional<std::string> last_query_value(std::string_view raw_query, std::string_view name);

}  // namespace pagelark::services::community
