#pragma once
// Reading lessons: the user's lessons made from the built-in catalogue, their
// review queue against the word book, learned words and category. Answers
// are records and JSON values that the general writer writes (members in
// ascending key order).
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/english_reading/lesson_json.hpp"
#include "services/wordbook/word_cards.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::english_reading {

class ReadingCatalog;

struct CatalogQuery {
    std::optional<std::string> language;
};
PAGELARK_RECORD(CatalogQuery, language)

struct LessonProgressIn {
    static constexpr std::string_view kTypeName = "LessonProgressIn";
    std::vector<std::string> learned;
    std::vector<std::string> add;
};
PAGELARK_RECORD(LessonProgressIn, learned, add)
PAGELARK_DEFAULTED(LessonProgressIn, learned, add)

struct LessonCategoryIn {
    static constexpr std::string_view kTypeName = "LessonCategoryIn";
    std::string category;
};
PAGELARK_RECORD(LessonCategoryIn, category)

struct LessonReviewQueue {
    std::vector<wordbook::WordCard> cards;
    // From the stored lesson, as stored.
    boost::json::value language;
    boost::json::value missing;  // vocabulary entries without a card
};
PAGELARK_RECORD(LessonReviewQueue, cards, language, missing)

inline constexpr std::size_t kProgressWordLimit = 16;

// The caller's lesson, or 404 "短篇不存在" (another user's too).
Task<db::EnglishLessonRow> load_owned_lesson(Process& state, CallerId caller, LessonId lesson);

Task<std::vector<LessonOut>> list_english_lessons(Process& state, CallerId caller);
// The catalogue items (an array). 422 "language 只能是 en / ko / ja" for any
// other given code.
Task<boost::json::value> get_reading_catalog(Process& state, ReadingCatalog& catalog, CatalogQuery query,
                                             const Event* gone);
// The user's lesson of that catalogue key, made on first use; 404
// "内置短篇不存在" for an unknown key.
Task<LessonOut> create_lesson_from_catalog(Process& state, ReadingCatalog& catalog, CallerId caller,
                                           std::string key, const Event* gone);
Task<LessonReviewQueue> get_lesson_review_queue(Process& state, CallerId caller, LessonId lesson);
Task<LessonOut> update_lesson_progress(Process& state, CallerId caller, LessonId lesson, LessonProgressIn in);
Task<LessonOut> set_lesson_category(Process& state, CallerId caller, LessonId lesson, LessonCategoryIn in);
Task<void> delete_english_lesson(Process& state, CallerId caller, LessonId lesson);

}  // namespace pagelark::services::english_reading
