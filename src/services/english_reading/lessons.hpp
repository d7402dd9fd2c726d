#pragma once
// Reading lessons: the user's lessons made from the built-in catalogue, their
// review queue against the word book, learned words and category. Answers
// are compact JSON text with object members in ascending key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::english_reading {

class ReadingCatalog;

struct CatalogQuery {
    std::optional<std::string> language;
    template <class R>
    void fields(R& r) {
        r("language", language);
    }
};

struct LessonProgressIn {
    static constexpr std::string_view kTypeName = "LessonProgressIn";
    std::vector<std::string> learned;
    std::vector<std::string> add;
    template <class R>
    void fields(R& r) {
        r.defaulted("learned", learned);
        r.defaulted("add", add);
    }
};

struct LessonCategoryIn {
    static constexpr std::string_view kTypeName = "LessonCategoryIn";
    std::string category;
    template <class R>
    void fields(R& r) {
        r("category", category);
    }
};

inline constexpr std::size_t kProgressWordLimit = 16;

// The caller's lesson, or 404 "短篇不存在" (another user's too).
Task<db::EnglishLessonRow> load_owned_lesson(AppState& state, std::int64_t lesson_id, std::int64_t user_id);

Task<std::string> list_english_lessons(AppState& state, std::int64_t user_id);
// 422 "language 只能是 en / ko / ja" for any other given code.
Task<std::string> get_reading_catalog(AppState& state, ReadingCatalog& catalog, CatalogQuery query);
// The user's lesson of that catalogue key, made on first use; 404
// "内置短篇不存在" for an unknown key.
Task<std::string> create_lesson_from_catalog(AppState& state, ReadingCatalog& catalog, std::int64_t user_id,
                                             std::string key);
Task<std::string> get_lesson_review_queue(AppState& state, std::int64_t user_id, std::int64_t lesson_id);
Task<std::string> update_lesson_progress(AppState& state, std::int64_t user_id, std::int64_t lesson_id,
                                         LessonProgressIn in);
Task<std::string> set_lesson_category(AppState& state, std::int64_t user_id, std::int64_t lesson_id,
                                      LessonCategoryIn in);
Task<void> delete_english_lesson(AppState& state, std::int64_t user_id, std::int64_t lesson_id);

}  // namespace pagelark::services::english_reading
