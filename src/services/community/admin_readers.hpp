#pragma once
// The rules by which the community administration's routes read their
// inputs (core/py_fields.hpp has the readers).
#include <cstdint>
#include <limits>

#include "core/py_fields.hpp"

namespace pagelark::services::community {

// Integer texts are signed digits alone; a non-finite float is refused as
// one with a fraction; a boolean text is trimmed first.
inline constexpr PyRules kAdminRules{
    .int_text = IntText::signed_digits, .finite_number = false, .bool_text_trimmed = true};

// A value read as the 32 bits these routes keep, the nearest end outside.
constexpr std::int32_t saturate_i32(Int128 v) noexcept {
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

}  // namespace pagelark::services::community
