#pragma once
// The quote check: is a passage quoted from one of the user's notes still
// there, changed (with the paragraph that now resembles it most), or lost.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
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

// One quote's outcome: "missing" (no such note of the caller's) has the
// status alone; "ok" adds the note's title and update time; "changed" and
// "lost" add the most similar paragraph (null when lost) and its similarity
// rounded to three places.
struct QuoteCheckResult {
    std::optional<std::optional<std::string>> new_text;
    std::optional<double> similarity;
    std::string status;
    std::optional<std::string> title;
    std::optional<std::optional<WallTime>> updated_at;
};
PAGELARK_RECORD(QuoteCheckResult, new_text, similarity, status, title, updated_at)
PAGELARK_OMIT_EMPTY(QuoteCheckResult, new_text, similarity, title, updated_at)

struct QuoteCheckOut {
    std::vector<QuoteCheckResult> items;
};
PAGELARK_RECORD(QuoteCheckOut, items)

// 422 for an empty or oversized batch and over-long quotes.
// The comparisons run on the blocking pool: they are quadratic in the quote.
Task<QuoteCheckOut> check_quotes(Process& state, CallerId caller, QuoteCheckIn in);

}  // namespace pagelark::services
