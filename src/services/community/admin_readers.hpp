#pragma once
// The readers the community administration's routes share; they read their
// integers as the shared validator does (kValidatorRules, core/py_fields.hpp).
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/lenient.hpp"
#include "core/py_fields.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::community {

// A boolean member `v` by the kit's lax reading, a text trimmed of Unicode
// white space first (not of Python's separators U+001C..U+001F).
inline std::optional<bool> admin_flag(PyFields& in, std::string_view name, const PyValue& v) {
    auto b = v.is_str() ? parse_lax_bool(PyValue(utf8::trim(v.as_str()))) : parse_lax_bool(v);
    if (!b) in.add(lax_bool_issue(in.loc(name), v, in.rules()));
    return b;
}

// A value read as the 32 bits these routes keep, the nearest end outside.
constexpr std::int32_t saturate_i32(Int128 v) noexcept {
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

}  // namespace pagelark::services::community
