#pragma once
// The quote check: is a passage quoted from one of the user's notes still
// there, changed (with the paragraph that now resembles it most), or lost.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct QuoteItemIn {
    static constexpr std::string_view kTypeName = "QuoteItemIn";
    std::int64_t id = 0;
    std::string text;
};
PAGELARK_RECORD(QuoteItemIn, id, text)
PAGELARK_DEFAULTED(QuoteItemIn, id, text)

struct QuoteCheckIn {
    static constexpr std::string_view kTypeName = "QuoteCheckIn";
    std::vector<QuoteItemIn> items;
};
PAGELARK_RECORD(QuoteCheckIn, items)

// The text without any Unicode white space, as code points.
std::u32string strip_all_whitespace(std::string_view text);

// The quote a, the candidate b, and for every character of b its positions
// in b in ascending order.
struct CharIndex {
    std::u32string a;
    std::u32string b;
    std::unordered_map<char32_t, std::vector<std::uint32_t>> positions;
};
CharIndex build_char_index(std::u32string a, std::u32string b);

// difflib's SequenceMatcher(None, a, b, autojunk=False).ratio().
double sequence_ratio(const CharIndex& index);

// {"items":[...]}; 422 for an empty or oversized batch and over-long quotes.
// The comparisons run on the blocking pool: they are quadratic in the quote.
Task<PyValue> check_quotes(AppState& state, std::int64_t user_id, QuoteCheckIn in);

}  // namespace pagelark::services
