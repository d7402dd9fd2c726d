/*
 * Turns free text into search terms and scores texts against them. Both go through normalize32,
 * which keeps only lower-case ASCII letters, digits and CJK characters, so a term can be looked up
 * as a plain substring. search_match_score normalizes the text but not the terms or the phrase:
 * pass terms from split_search_terms and a phrase from normalize_search_text.
 */
#include "services/feedback/feedback_search.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/utf8.hpp"

namespace pagelark::services::feedback {
namespace {

constexpr std::u32string_view kStopChars =
    U"的了着呢吗吧啊呀哦嘛么之乎其把被对从向于与及或等就都很也再才又还只这那有无在是我你他她它您们个为和跟同请麻烦谢如今会将要能可应该上下里外中以";

constexpr std::array<std::u32string_view, 15> kStopBigrams = {
    U"希望", U"建议", U"增加", U"支持", U"功能", U"可以", U"问题", U"时候",
    U"现在", U"目前", U"感觉", U"觉得", U"官方", U"软件", U"应用"};

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_ascii_word(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

std::u32string normalize32(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += utf8::next_char(text, i, cp);
        if (cp == 0x3000) continue;
        // Full-width forms lie 0xFEE0 above their ASCII twins: U+FF21 becomes U+0041, "A", which
        // the lower-casing below turns into "a".
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
        utf8::append(folded, cp);
    }
    std::string lower;
    icu::UnicodeString::fromUTF8(folded).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    std::u32string out;
    // Spaces and punctuation vanish, so their neighbours join: "Dark mode" becomes "darkmode" and
    // later yields one term.
    for (char32_t c : utf8::code_points(lower))
        if (is_ascii_word(c) || is_cjk(c)) out.push_back(c);
    return out;
}

}  // namespace

std::string normalize_search_text(std::string_view text) { return encode(normalize32(text)); }

std::vector<std::string> split_search_terms(std::string_view text) {
    std::vector<std::string> terms;
    auto n = normalize32(text);
    if (n.size() < 2) return terms;
    auto add = [&](std::u32string_view t) {
        auto s = encode(t);
        if (std::find(terms.begin(), terms.end(), s) == terms.end()) terms.push_back(std::move(s));
    };
    for (std::size_t i = 0; i < n.size();) {
        if (!is_ascii_word(n[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n.size() && is_ascii_word(n[j])) ++j;
        if (j - i >= 2) add(std::u32string_view(n).substr(i, j - i));
        i = j;
    }
    for (std::size_t i = 0; i < n.size();) {
        if (!is_cjk(n[i])) {
            ++i;
            continue;
        }
        std::u32string run;
        // Stop characters are dropped before pairing, so the characters around them become
        // neighbours: "导出的文件" leaves "导出文件" and gives the pairs "导出", "出文" and "文件".
        for (; i < n.size() && is_cjk(n[i]); ++i)
            if (kStopChars.find(n[i]) == std::u32string_view::npos) run.push_back(n[i]);
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
            std::u32string_view pair = std::u32string_view(run).substr(k, 2);
            if (std::find(kStopBigrams.begin(), kStopBigrams.end(), pair) == kStopBigrams.end()) add(pair);
        }
    }
    // ASCII words were added first, so the cut takes the last CJK pairs before any word.
    if (terms.size() > kMaxSearchTerms) terms.resize(kMaxSearchTerms);
    return terms;
}

std::int64_t search_match_score(std::string_view text, const std::vector<std::string>& terms, std::string_view phrase) {
    auto t = normalize_search_text(text);
    if (t.empty()) return 0;
    std::int64_t score = 0;
    std::int64_t all = 0;
    for (const auto& term : terms) {
        auto len = static_cast<std::int64_t>(utf8::char_count(term));
        all += len;
        // A term counts once by its length in characters, however often it occurs: "dark" adds 4,
        // "导出" adds 2.
        if (t.find(term) != std::string::npos) score += len;
    }
    // An empty phrase would be found in any text and give each the bonus. With the two terms
    // above, a text holding both and the phrase scores 6 + 6 + kPhraseBonus.
    if (!phrase.empty() && t.find(phrase) != std::string::npos) score += all + kPhraseBonus;
    return score;
}

}  // namespace pagelark::services::feedback
