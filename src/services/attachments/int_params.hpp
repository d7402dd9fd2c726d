#pragma once
// Lax integers from text (query values, path segments, JSON strings):
// surrounding white space, a sign, "_" between digits and a fraction of
// zeros are accepted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/validation.hpp"

namespace pagelark::services {

using QueryList = std::vector<std::pair<std::string, std::string>>;

// parse_lax_int (core/py_fields.hpp): saturates at the largest 128-bit
// magnitude instead of failing.
std::optional<Int128> text_to_int(std::string_view text);

std::int64_t saturate_i64(Int128 v) noexcept;

// Every "&" piece, empty ones included, decoded; order kept.
QueryList parse_query_list(std::optional<std::string_view> raw);

// The last pair of `key` decides: its value clamped to 64 bits, the raw text
// when it does not parse, or `def` without such a pair.
std::variant<std::int64_t, std::string> query_int_or_default(const QueryList& pairs, std::string_view key,
                                                             std::int64_t def);

// As above; a raw text is refused with the 422 "int_parsing" list at
// ["query", key] (thrown as RejectResponse).
std::int64_t require_query_int(const QueryList& pairs, std::string_view key, std::int64_t def);

// The "int_parsing" issue for a text at `loc`.
Issue int_parsing_issue(std::vector<PyValue> loc, std::string_view input);

}  // namespace pagelark::services
