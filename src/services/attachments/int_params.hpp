#pragma once
// Lax integers from text (JSON strings): surrounding white space, a sign,
// "_" between digits and a fraction of zeros are accepted. Query values and
// path segments are read by the route kit's readers (core/py_fields.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/validation.hpp"

namespace pagelark::services {

// parse_lax_int (core/py_fields.hpp): saturates at the largest 128-bit
// magnitude instead of failing.
std::optional<Int128> text_to_int(std::string_view text);

// The "int_parsing" issue for a text at `loc`.
Issue int_parsing_issue(std::vector<PyValue> loc, std::string_view input);

}  // namespace pagelark::services
