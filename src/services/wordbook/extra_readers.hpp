#pragma once
// Request readers of the word-book extras: query checks, lax integers and the
// body member readers, each refusal one Issue in the Python back end's shape.
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/query.hpp"
#include "core/validation.hpp"

namespace pagelark::services::wordbook {

// The fixed patterns of the extras' query fields, compiled once.
struct QueryPattern {
    std::string_view text;
    const std::regex& re;
};
const QueryPattern& language_pattern();
const QueryPattern& day_pattern();
const QueryPattern& dim_pattern();
const QueryPattern& mode_pattern();
const QueryPattern& hint_pattern();

// Sign, digits with single "_" between them or digits ".0..."; saturating.
std::optional<Int128> parse_lax_int(std::string_view text);

Issue int_bound_issue(std::string_view place, std::string_view field, PyValue input, Int128 value, Int128 lo,
                      Int128 hi);

// Absent: none; a match: the text; otherwise the Issue is appended.
std::optional<std::string> check_query_pattern(const QueryMap& query, std::string_view field,
                                               const QueryPattern& pattern, std::vector<Issue>& issues);
// Absent: the default; out of range or not an integer: an Issue (and the default).
Int128 query_int_in_range(const QueryMap& query, std::string_view field, Int128 fallback, Int128 lo, Int128 hi,
                          std::vector<Issue>& issues);
std::optional<Int128> parse_path_int(std::string_view raw, std::string_view name, std::vector<Issue>& issues);

// ---- body members

// The body object, or the one Issue ("missing" for null).
const PyValue* require_body_object(const PyValue& body, std::vector<Issue>& issues);
// The last member of that name.
const PyValue* body_member(const PyValue& body, std::string_view name);
PyValue collapse_duplicate_keys(const PyValue& value);

Issue missing_field_issue(std::string_view member, const PyValue& body);
Issue value_error_issue(std::string_view member, std::string_view text, PyValue input);
Issue list_too_long_issue(std::string_view member, const PyValue& list, std::size_t limit);

std::optional<std::string> read_body_str(const PyValue& body, std::vector<Issue>& issues, std::string_view member,
                                         std::size_t min_chars, std::size_t max_chars);
// Absent or null: none; more than 500 characters appends an Issue but still
// gives the text.
std::optional<std::string> read_body_opt_str(const PyValue& body, std::vector<Issue>& issues,
                                             std::string_view member);
// The text items of a list (the others give string_type Issues).
std::vector<std::string> read_body_str_items(const PyValue& list, std::vector<Issue>& issues, std::string_view member);

enum class LaxIntFailure { IntType, IntParsing, IntFromFloat, FiniteNumber };
std::variant<Int128, LaxIntFailure> coerce_lax_int(const PyValue& value);
Issue lax_int_issue(std::string_view member, std::optional<std::size_t> index, PyValue input, LaxIntFailure kind);
std::optional<Int128> read_body_int(std::vector<Issue>& issues, std::string_view member, const PyValue& value,
                                    Int128 lo, Int128 hi);

// A signed 128-bit value narrowed to 64 bits, or none outside that range.
std::optional<std::int64_t> fit_i64(Int128 v) noexcept;
std::int64_t clamp_i64(Int128 v) noexcept;

}  // namespace pagelark::services::wordbook
