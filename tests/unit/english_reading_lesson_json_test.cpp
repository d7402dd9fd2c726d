/*
 * Pins how stored English lessons and catalog files become JSON, comparing whole outputs as text.
 * A lesson row passes through lesson_out and to_json, where its stored texts are parsed and its
 * category and language are settled. The remaining tests call the helpers for categories,
 * languages, string lists, catalog items and vocabulary directly, mostly with malformed input.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "core/record_json.hpp"
#include "core/time.hpp"
#include "services/english_reading/catalog.hpp"
#include "services/english_reading/lesson_json.hpp"

namespace pagelark::services::english_reading {
namespace {

namespace bj = boost::json;

// Sorted keys make the comparison independent of the order in which members were inserted.
std::string text(const bj::value& v) { return json::write_sorted(v); }

// A stored category counts only when it matches exactly: "Travel" and "travel " fall through to
// the keywords, and "Weekend at home" gives daily. English keywords need word boundaries, and an
// underscore, digit or Chinese character is no boundary, so "home_work" gives other but "(work)"
// gives work. Chinese keywords match inside longer text.
TEST(LessonCategory, ValidCategoryOrKeywords) {
    struct Case {
        std::string_view scene;
        std::string_view doc;
        std::string_view want;
    } cases[] = {
        {"Software update", R"({"category":"travel"})", "travel"},
        {"Weekend at home", R"({"category":"Travel"})", "daily"},
        {"Weekend at home", R"({"category":"travel "})", "daily"},
        {"Software update", "{}", "other"},
        {"Checking in at the hotel", "{}", "travel"},
        {"Business meetings", "{}", "other"},
        {"Lunch", R"({"title_zh":"午餐时间"})", "shopping"},
        {"Morning", R"({"title":"去office"})", "other"},
        {"Coffee meeting", "{}", "work"},
        {"", R"({"title":"A DATE night"})", "dating"},
        {"", R"({"title":"home_work"})", "other"},
        {"", R"({"title":"work2"})", "other"},
        {"", R"j({"title":"(work)"})j", "work"},
        {"", R"({"title":"café"})", "other"},
        {"", R"({"title":"Cafe","title_zh":7})", "shopping"},
        {"", R"({"title":"我的朋友"})", "social"},
        {"Project kick-off", "null", "work"},
        {"Project kick-off", R"(["travel"])", "work"},
        {"", R"({"category":null,"title":"sorry"})", "feelings"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_lesson_category(c.scene, bj::parse(c.doc)), c.want) << c.scene << " " << c.doc;
}

TEST(LessonJson, RowToJson) {
    // The content has no language, so the output falls back to "en"; its category is also lifted
    // to the top level.
    db::EnglishLessonRow row{7, "Hotel", "A1", R"({"title":"t","category":"work","a":{"z":1,"b":2}})", R"(["x"])",
                             make_wall_time(2024, 5, 8, 9, 30, 5)};
    EXPECT_EQ(text(to_json(lesson_out(row))),
              R"({"category":"work","content":{"a":{"b":2,"z":1},"category":"work","title":"t"},)"
              R"("created_at":"2024-05-08T09:30:05","id":7,"language":"en","learned":["x"],"level":"A1","scene":"Hotel"})");

    // Stored texts that are not JSON, no creation time: nulls, the scene decides.
    db::EnglishLessonRow broken{8, "At the airport", "", "{not json", "[", std::nullopt};
    EXPECT_EQ(text(to_json(lesson_out(broken))),
              R"({"category":"travel","content":null,"created_at":null,"id":8,"language":"en","learned":null,"level":"","scene":"At the airport"})");
}

TEST(LessonJson, LanguageAndStringLists) {
    // A language member is returned as it stands, even null or an array; "en" stands in only when
    // the member is absent or the document is no object.
    EXPECT_EQ(text(lesson_language_value(bj::parse(R"({"language":"ko"})"))), R"("ko")");
    EXPECT_EQ(text(lesson_language_value(bj::parse(R"({"language":null})"))), "null");
    EXPECT_EQ(text(lesson_language_value(bj::parse(R"({"language":[1]})"))), "[1]");
    EXPECT_EQ(text(lesson_language_value(bj::parse("{}"))), R"("en")");
    EXPECT_EQ(text(lesson_language_value(bj::parse(R"(["language"])"))), R"("en")");

    // Elements that are not strings are dropped one by one, without failing the list.
    EXPECT_EQ(json_string_list(bj::parse(R"(["a",1,"b",null])")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json_string_list(bj::parse(R"({"a":"b"})")).empty());
    EXPECT_TRUE(json_string_list(nullptr).empty());
}

TEST(LessonJson, CatalogFilterAndUnmatchedVocabulary) {
    auto items = bj::parse(R"([{"key":"a","language":"ko"},{"key":"b","language":"en"},3,{"key":"c"},{"key":"d","language":["ko"]}])").as_array();
    // No filter keeps even the 3; a filter keeps only objects whose language is that very string,
    // so "c" and "d" go.
    EXPECT_EQ(text(filter_catalog_by_language(items, std::nullopt)), text(items));
    EXPECT_EQ(text(filter_catalog_by_language(items, "ko")), R"([{"key":"a","language":"ko"}])");
    EXPECT_EQ(text(filter_catalog_by_language(items, "ja")), "[]");

    auto vocab = bj::parse(R"([{"word":" apple "},{"word":"Bread"},"plain",{"word":7},{"text":"x"}])").as_array();
    // An empty set of matched words leaves the list whole.
    EXPECT_EQ(text(unmatched_vocabulary_entries(vocab, {})), text(vocab));
    // Words are trimmed but keep their case before the lookup: " apple " is found, "Bread" is not
    // found under "bread".
    EXPECT_EQ(text(unmatched_vocabulary_entries(vocab, {"apple", "bread"})),
              R"([{"word":"Bread"},"plain",{"word":7},{"text":"x"}])");
    // Entries without a string word have the empty word.
    EXPECT_EQ(text(unmatched_vocabulary_entries(vocab, {"", "apple", "Bread"})), "[]");
}

TEST(ReadingCatalogFile, ItemsGetTheFileLanguage) {
    bj::array items;
    // A true result means failure. The file's language fills in only a missing member; an explicit
    // null stays, and the 5 passes through untouched.
    EXPECT_FALSE(append_catalog_items(R"([{"key":"k"},{"key":"e","language":"en"},{"language":null},5])", "ko", items));
    EXPECT_EQ(text(items), R"([{"key":"k","language":"ko"},{"key":"e","language":"en"},{"language":null},5])");
    // The text must parse and be an array; otherwise nothing is appended.
    for (std::string_view bad : {"{\"key\":1}", "[1,", "", "\"x\""}) {
        bj::array none;
        EXPECT_TRUE(append_catalog_items(bad, "en", none)) << bad;
        EXPECT_TRUE(none.empty()) << bad;
    }
}

}  // namespace
}  // namespace pagelark::services::english_reading
