#pragma once
// Decimal integer text as ids, path parameters and query fields carry it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pagelark {

// One optional "+" or "-", then one or more ASCII digits, within the signed
// 64-bit range; none for anything else.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);
// One optional "+", then one or more ASCII digits, within the unsigned 64-bit
// range (sizes, offsets and byte ranges); none for anything else.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace pagelark
