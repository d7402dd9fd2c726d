/*
 * Reads lesson and catalogue JSON leniently: text that fails to parse becomes null, and a member
 * that is missing or of the wrong type gives a default instead of an error. lesson_out brings this
 * together: it parses a row's content once, then derives category and language from that parsed
 * value. The vocabulary helpers share one trimmed key word, so the words looked up and the entries
 * reported as unmatched are compared in the same form.
 */
#include "services/english_reading/lesson_json.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "services/notes/note_search.hpp"

namespace pagelark::services::english_reading {
namespace {

namespace bj = boost::json;

struct CategoryKeywords {
    std::string_view category;
    std::vector<std::string_view> keywords;
};

// Order decides between categories: resolve_lesson_category stops at the first hit, so "coffee
// with a friend" is social, because that row stands before shopping. Keywords must be lower case,
// since they are compared with lower-cased text.
const std::vector<CategoryKeywords>& keyword_table() {
    static const std::vector<CategoryKeywords> table = {
        {"dating", {"约会", "恋爱", "date", "dating", "伴侣"}},
        {"work", {"工作", "职场", "面试", "会议", "office", "work", "meeting", "interview", "project"}},
        {"social", {"见面", "社交", "邻居", "朋友", "party", "neighbor", "friend"}},
        {"shopping", {"购物", "餐", "咖啡", "shopping", "cafe", "coffee", "restaurant"}},
        {"travel", {"旅行", "出行", "酒店", "机场", "travel", "hotel", "airport", "trip"}},
        {"learning", {"学习", "阅读", "课程", "study", "learning", "course"}},
        {"feelings", {"情绪", "沟通", "道歉", "feelings", "sorry", "stress"}},
        {"daily", {"日常", "生活", "周末", "家务", "daily", "home", "weekend"}},
    };
    return table;
}

// The Unicode word class: letters of any script, marks, decimal digits,
// connector punctuation and the joiners.
bool is_word_char(char32_t cp) {
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `word` (ASCII word characters) somewhere in `text` with no word character
// right before or after it.
bool contains_whole_word(std::string_view text, std::string_view word) {
    for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
        bool start_ok = true;
        if (pos > 0) {
            // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the preceding
            // character. With "é" (C3 A9) before the word, p moves from A9 to C3, so the whole
            // letter is tested and not its last byte.
            std::size_t p = pos - 1;
            while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
            char32_t cp = 0;
            utf8::next_char(text, p, cp);
            start_ok = !is_word_char(cp);
        }
        bool end_ok = true;
        if (pos + word.size() < text.size()) {
            char32_t cp = 0;
            utf8::next_char(text, pos + word.size(), cp);
            end_ok = !is_word_char(cp);
        }
        if (start_ok && end_ok) return true;
    }
    return false;
}

// The view points into `doc`, so it is valid only while that value lives unchanged.
std::string_view string_member(const bj::value& doc, std::string_view name) {
    if (const auto* o = doc.if_object())
        if (const auto* v = o->if_contains(name))
            if (const auto* s = v->if_string()) return std::string_view(*s);
    return {};
}

}  // namespace

bool is_lesson_category(std::string_view text) noexcept {
    return std::find(kLessonCategories.begin(), kLessonCategories.end(), text) != kLessonCategories.end();
}

bj::value parse_json_or_null(std::string_view text) {
    bj::parse_options opts;
    // Boost.JSON stops at 32 levels by default. Text nested deeper than 128 counts as an error and
    // reads as null, like malformed text.
    opts.max_depth = 128;
    std::error_code ec;
    bj::value v = bj::parse(text, ec, {}, opts);
    if (ec) return nullptr;
    return v;
}

std::string json_text_or_null(const bj::value& value) { return json::write_sorted(value); }

std::vector<std::string> json_string_list(const bj::value& value) {
    std::vector<std::string> out;
    if (const auto* a = value.if_array())
        for (const auto& v : *a)
            if (const auto* s = v.if_string()) out.emplace_back(*s);
    return out;
}

bj::value lesson_language_value(const bj::value& doc) {
    // A member that is present but null is returned as null; "en" stands in for an absent member
    // or a document that is no object.
    if (const auto* o = doc.if_object())
        if (const auto* v = o->if_contains("language")) return *v;
    return "en";
}

std::string resolve_lesson_category(std::string_view scene, const bj::value& doc) {
    auto given = string_member(doc, "category");
    if (is_lesson_category(given)) return std::string(given);
    std::string text(scene);
    // The spaces keep the texts apart for whole-word matching: scene "home" and title "work" would
    // otherwise merge into "homework", which matches neither keyword.
    text += ' ';
    text += string_member(doc, "title");
    text += ' ';
    text += string_member(doc, "title_zh");
    std::string lower = unicode_lower(text);
    for (const auto& [category, keywords] : keyword_table()) {
        for (auto keyword : keywords) {
            // ASCII keywords need word boundaries, so "date" does not hit "update". Chinese is
            // written without spaces, so those keywords match anywhere, as "餐" does in "餐厅".
            bool hit = is_ascii(keyword) ? contains_whole_word(lower, keyword)
                                         : lower.find(keyword) != std::string::npos;
            if (hit) return std::string(category);
        }
    }
    return "other";
}

LessonOut lesson_out(const db::EnglishLessonRow& row) {
    LessonOut out;
    out.content = parse_json_or_null(row.content);
    out.category = resolve_lesson_category(row.scene, out.content);
    out.created_at = row.created_at;
    out.id = row.id;
    out.language = lesson_language_value(out.content);
    out.learned = parse_json_or_null(row.learned);
    out.level = row.level;
    out.scene = row.scene;
    return out;
}

bj::array filter_catalog_by_language(const bj::array& items, const std::optional<std::string>& code) {
    if (!code) return items;
    bj::array out;
    // Items with no language are left out even for "en"; the default of lesson_language_value is
    // not applied here.
    for (const auto& item : items)
        if (const auto* o = item.if_object())
            if (const auto* lang = o->if_contains("language"))
                if (lang->is_string() && lang->get_string() == *code) out.push_back(item);
    return out;
}

std::string vocabulary_key_word(const bj::value& entry) {
    return std::string(utf8::trim(string_member(entry, "word")));
}

bj::array unmatched_vocabulary_entries(const bj::array& vocabulary, const std::unordered_set<std::string>& known) {
    // Entries without a usable word have the empty key, so they stay unmatched unless `known`
    // holds the empty text. Repeated entries are kept too.
    bj::array out;
    for (const auto& entry : vocabulary)
        if (known.empty() || !known.contains(vocabulary_key_word(entry))) out.push_back(entry);
    return out;
}

}  // namespace pagelark::services::english_reading
