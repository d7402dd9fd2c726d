#pragma once
// Raw query strings: "+" as space, percent-decoding, the later duplicate key
// wins.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pagelark {

using QueryMap = std::unordered_map<std::string, std::string>;

// %XX becomes a byte; a "%" without two hex digits stays as it is. No "+"
// rule and no UTF-8 check (paths).
std::string percent_decode(std::string_view text);

// "+" becomes a space, then %XX becomes a byte (a "%" without two hex digits
// stays); invalid UTF-8 becomes U+FFFD.
std::string decode_url_component(std::string_view text);

// `query` is the text after "?" of the target, nullopt when there is none.
QueryMap parse_query_pairs(std::optional<std::string_view> query);

}  // namespace pagelark
