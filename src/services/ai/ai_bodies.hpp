#pragma once
// The member readers of the AI and template bodies and queries; each
// failure appends one Issue, so one 422 answer lists every bad member.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/validation.hpp"

namespace pagelark::services::ai {

// A text member: absent gives "" when optional, else "missing" (the body as
// input); not a string "string_type"; then the maximum, then the minimum.
std::optional<std::string> validate_text_field(std::string_view name, const PyValue& body, bool optional,
                                               std::size_t min_chars, std::optional<std::size_t> max_chars,
                                               std::vector<Issue>& issues);
// The optional request id: absent or null gives none; at most 64 characters.
std::optional<std::string> read_request_id(const PyValue& body, std::vector<Issue>& issues);
// A list of texts; absent gives an empty list; a bad item is reported by position.
std::optional<std::vector<std::string>> read_body_str_list_field(std::string_view name, const PyValue& body,
                                                                 std::vector<Issue>& issues);
// An object of text members, pairs in body order; absent or null gives none.
std::optional<std::vector<std::pair<std::string, std::string>>> read_str_params(const PyValue& body,
                                                                                std::vector<Issue>& issues);

// The template readers: `null_is_absent` lets null count as not given.
std::optional<std::string> read_body_str_field(const PyValue& body, std::string_view name, std::size_t min_chars,
                                               std::size_t max_chars, bool required, bool null_is_absent,
                                               std::vector<Issue>& issues);
std::optional<bool> read_body_bool_field(const PyValue& body, std::string_view name, std::vector<Issue>& issues);
// The {template_id} segment: the lax integer, clamped to 64 bits.
std::optional<std::int64_t> parse_template_id(std::string_view text, std::vector<Issue>& issues);

// Integer query parameters with bounds. `lax` reads as the template list
// does (Python strip, ".0" allowed); otherwise as the ledger listing does.
std::optional<std::int64_t> query_int_param(const QueryMap& query, std::string_view name, std::int64_t def,
                                            std::int64_t ge, std::optional<std::int64_t> le, bool lax,
                                            std::vector<Issue>& issues);

}  // namespace pagelark::services::ai
