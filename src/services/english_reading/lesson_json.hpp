#pragma once
// The lesson record's JSON form and the pure helpers over lesson documents
// and catalogue items. Nothing here touches the database or files.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/record_fields.hpp"
#include "db/models.hpp"

namespace pagelark::services::english_reading {

inline constexpr std::array<std::string_view, 9> kLessonCategories = {
    "work", "daily", "other", "dating", "social", "travel", "shopping", "learning", "feelings"};

// Exact comparison: no trimming, case matters.
bool is_lesson_category(std::string_view text) noexcept;

// The parsed text, or null when it is not JSON.
boost::json::value parse_json_or_null(std::string_view text);
// Compact text, object members in ascending byte order, non-ASCII as is.
std::string json_text_or_null(const boost::json::value& value);

// The string elements of an array, in order; anything else gives none.
std::vector<std::string> json_string_list(const boost::json::value& value);

// The document's "language" member whatever its type, else "en".
boost::json::value lesson_language_value(const boost::json::value& doc);

// The document's valid "category", else the first category whose keyword
// occurs in the lower-cased scene, title and title_zh; "other" when none.
std::string resolve_lesson_category(std::string_view scene, const boost::json::value& doc);

// A lesson as answered: its stored texts read as JSON (null when they are not).
struct LessonOut {
    std::string category;
    boost::json::value content;
    db::OptTime created_at;
    std::int64_t id = 0;
    boost::json::value language;
    boost::json::value learned;
    std::string level;
    std::string scene;
};
PAGELARK_RECORD(LessonOut, category, content, created_at, id, language, learned, level, scene)

LessonOut lesson_out(const db::EnglishLessonRow& row);

// Every item without a code; with one, the object items whose "language" is
// that string.
boost::json::array filter_catalog_by_language(const boost::json::array& items, const std::optional<std::string>& code);

// A vocabulary entry's word: its string "word" trimmed of white space, else
// the empty text.
std::string vocabulary_key_word(const boost::json::value& entry);

// The entries whose key word is not among `known`, in order.
boost::json::array unmatched_vocabulary_entries(const boost::json::array& vocabulary,
                                                const std::unordered_set<std::string>& known);

}  // namespace pagelark::services::english_reading
