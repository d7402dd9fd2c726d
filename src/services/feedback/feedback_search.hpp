#pragma once
// Text matching of the feedback board's recall search: normalised text,
// search terms (ASCII words and Chinese two-character pieces) and scores.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::services::feedback {

inline constexpr std::size_t kMaxSearchTerms = 12;
inline constexpr std::int64_t kPhraseBonus = 12;

// Full-width forms folded, lower-cased, only a-z, 0-9 and U+4E00..U+9FFF kept.
std::string normalize_search_text(std::string_view text);
std::vector<std::string> split_search_terms(std::string_view text);
std::int64_t search_match_score(std::string_view text, const std::vector<std::string>& terms, std::string_view phrase);

}  // namespace pagelark::services::feedback
