/*
 * Drives the english-reading routes through an in-process router against a real test database,
 * comparing status codes, whole response bodies and stored rows. Requests go through send, which
 * uses one router shared by all the tests, while Catalog supplies the built-in stories as files
 * under a temporary repository root. Lessons are made either through the catalogue route or by
 * add_lesson, which inserts the row directly and so can store content the tests need broken. Tests
 * keep apart by user name, not by clearing tables, so counts and lists are taken per user. A
 * Catalog has to exist before a test asks for catalogue entries.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "path_settings.hpp"
#include "routers/english_reading.hpp"
#include "services/proxy/python_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/notes_batch_app.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Built on the first call and kept until the process ends, so all tests share one router and one
// application state. A test therefore changes behaviour through notes_app().process().config, not
// by building new routes.
const http::Router& routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::english_reading_router(notes_app().state));
        return r;
    }();
    return *router;
}

// Sends as a signed-in user. A request without a sign-in has to use call directly, as
// SignInComesFirst does.
TestResponse send(const std::string& method, const std::string& target, const NotesApp::User& as,
                  std::optional<std::string> json = std::nullopt) {
    return send_to(routes(), method, target, as, std::move(json));
}

// Runs each call on a thread of its own and returns the answers in the order of the calls,
// whichever finishes first. The router is built before any thread starts, so its construction
// takes no part in the race. The result vector has its full size from the start: each thread
// writes only its own element, which needs no lock and no reallocation. A call must not throw,
// because an exception leaving a thread ends the process.
std::vector<TestResponse> together(const std::vector<std::function<TestResponse()>>& calls) {
    routes();
    std::vector<TestResponse> out(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
}

// A repository root of its own with the catalogue folder; files written
// through it get a modification time no earlier write had.
class Catalog {
public:
    // The process id keeps parallel test processes apart and the counter keeps apart the instances
    // within one process. Setting repo_root redirects the shared application to this folder, so
    // only one Catalog can be in effect at a time.
    Catalog() : root_(fs::temp_directory_path() / fmt::format("plk-reading-{}-{}", ::getpid(), next_++)) {
        fs::create_directories(dir());
        notes_app().process().config.paths->repo_root = root_;
    }
    ~Catalog() { fs::remove_all(root_); }
    fs::path dir() const { return root_ / "backend" / "app" / "data"; }
    // The stream is a temporary, closed at the end of its statement, so the text is on file before
    // the time is set; a later flush would overwrite the time. The stamp grows with each write:
    // two writes in the same clock tick get now + 1 s and now + 2 s. That lets a rewrite of equal
    // size still look changed.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << text;
        fs::last_write_time(dir() / name, fs::file_time_type::clock::now() + std::chrono::seconds(++stamp_));
    }
    void remove(const std::string& name) { fs::remove(dir() / name); }

private:
    // Both counters are static so that a second Catalog continues the numbering of the first. They
    // have no lock, so catalogues are made and written from the test's main thread only.
    static inline int next_ = 0;
    static inline int stamp_ = 0;
    fs::path root_;
};

// Inserts a lesson without going through the routes, so content and learned may be text the routes
// would not write. The texts are placed between single quotes as they are, so they must contain no
// quote or backslash. The fixed created_at lets tests compare complete response bodies.
std::int64_t add_lesson(const NotesApp::User& u, const std::string& scene, const std::string& content,
                        const std::string& learned = "[]") {
    sql_exec(fmt::format("INSERT INTO english_lessons (user_id, scene, level, content, learned, created_at) VALUES "
                         "({}, '{}', 'B1', '{}', '{}', '2024-05-08 09:30:00')",
                         u.id, scene, content, learned));
    // The highest id of this user is the row just inserted, provided nothing else adds a lesson
    // for the same user meanwhile.
    return sql_int("SELECT MAX(id) FROM english_lessons WHERE user_id = " + id_text(u.id));
}

std::vector<std::string> strings_of(const std::string& json_text) {
    std::vector<std::string> out;
    // The parsed value needs a name: looping straight over parse_json(...).as_array() could leave
    // the loop with a reference into a destroyed temporary.
    auto list = parse_json(json_text);
    for (const auto& v : list.as_array()) out.emplace_back(v.as_string());
    return out;
}

std::string lesson_path(std::int64_t id, const std::string& rest = "") {
    return "/api/english-reading/" + id_text(id) + rest;
}

// The list follows the files, English, Korean, then Japanese, and not the language of the entries.
// An entry without a language takes that of its file, and one that has its own keeps it: en-ja
// sits in the English file, yet matches ?language=ja and comes before ja-1. The bare 42 is passed
// through in the full list but matches no language filter. Object members come out sorted at every
// level, as content shows with a before z.
TEST(ReadingCatalogRoute, OrderFilterAndSortedMembers) {
    PAGELARK_REQUIRE_TEST_DB();
    Catalog catalog;
    catalog.write("english_readings.json", R"([{"key":"en-1","title":"Hello","category":"daily"},)"
                                           R"({"key":"en-ja","language":"ja"},42])");
    catalog.write("korean_readings.json", R"([{"key":"ko-1"},{"key":"ko-en","language":"en"}])");
    catalog.write("japanese_readings.json", R"([{"key":"ja-1","content":{"z":1,"a":"二"}}])");
    auto u = notes_app().user("er_catalog");

    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 200,
         R"([{"category":"daily","key":"en-1","language":"en","title":"Hello"},{"key":"en-ja","language":"ja"},42,)"
         R"({"key":"ko-1","language":"ko"},{"key":"ko-en","language":"en"},{"content":{"a":"二","z":1},"key":"ja-1","language":"ja"}])"},
        {"?language=ko", 200, R"([{"key":"ko-1","language":"ko"}])"},
        {"?language=ja", 200, R"([{"key":"en-ja","language":"ja"},{"content":{"a":"二","z":1},"key":"ja-1","language":"ja"}])"},
        {"?language=en&other=1", 200,
         R"([{"category":"daily","key":"en-1","language":"en","title":"Hello"},{"key":"ko-en","language":"en"}])"},
        {"?language=EN", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?language=", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?language=%20en", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
    };
    // The language must match exactly: upper case, an empty value and a leading blank are refused,
    // while an unknown parameter such as other=1 is ignored.
    for (const auto& c : cases) {
        auto res = send("GET", "/api/english-reading/catalog" + c.query, u);
        EXPECT_EQ(res.status, c.status) << c.query;
        EXPECT_EQ(res.body, c.body) << c.query;
        if (c.status == 200) EXPECT_EQ(res.header("content-type").value_or(""), "application/json") << c.query;
    }
    // A repeated parameter fails while the query is being read, before the language check, hence
    // 400 with the reader's text and not 422 with the JSON detail.
    auto twice = send("GET", "/api/english-reading/catalog?language=en&language=ko", u);
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;
}

// Walks one catalogue through a series of file changes, where each step starts from the files the
// previous one left. Reordering the steps changes the expected key lists.
TEST(ReadingCatalogRoute, ReloadsWhenFilesChange) {
    PAGELARK_REQUIRE_TEST_DB();
    Catalog catalog;
    auto u = notes_app().user("er_reload");
    // Joins the keys in list order, each followed by a blank, so one string comparison checks both
    // content and order. On a failed request it returns the body, which then shows up in the
    // caller's failed comparison.
    auto keys = [&] {
        auto res = send("GET", "/api/english-reading/catalog", u);
        EXPECT_EQ(res.status, 200) << res.body;
        std::string out;
        if (res.status != 200) return res.body;
        auto items = parse_json(res.body);
        for (const auto& item : items.as_array()) out += std::string(item.at("key").as_string()) + " ";
        return out;
    };
    // No file at all: an empty catalogue and no lesson to make.
    EXPECT_EQ(send("GET", "/api/english-reading/catalog", u).body, "[]");
    auto missing = send("POST", "/api/english-reading/catalog/en-1", u);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"内置短篇不存在"})");

    catalog.write("english_readings.json", R"([{"key":"en-1"}])");
    catalog.write("korean_readings.json", R"([{"key":"ko-1"}])");
    EXPECT_EQ(keys(), "en-1 ko-1 ");
    catalog.remove("korean_readings.json");
    EXPECT_EQ(keys(), "en-1 ");
    catalog.write("korean_readings.json", R"([{"key":"ko-1"},{"key":"ko-2"}])");
    EXPECT_EQ(keys(), "en-1 ko-1 ko-2 ");
    // Same size, new time: read again.
    catalog.write("korean_readings.json", R"([{"key":"ko-3"},{"key":"ko-4"}])");
    EXPECT_EQ(keys(), "en-1 ko-3 ko-4 ");
    // A file that is not UTF-8 is skipped.
    catalog.write("korean_readings.json", "[{\"key\":\"ko-\xff\"}]");
    EXPECT_EQ(keys(), "en-1 ");

    // Bad JSON fails the catalogue and create routes until it is mended; the
    // lesson routes keep working.
    auto made = send("POST", "/api/english-reading/catalog/en-1", u);
    // This has to stop the test on failure, since the lesson id is read from this body further
    // down. The lesson is made while the files are still good, so that its own routes can be tried
    // once they are not.
    ASSERT_EQ(made.status, 200) << made.body;
    catalog.write("japanese_readings.json", R"([{"key":"ja-1"},)");
    for (auto [method, target] : {std::pair{"GET", "/api/english-reading/catalog"},
                                  std::pair{"POST", "/api/english-reading/catalog/en-1"}}) {
        // std::pair deduces const char* from the literals, so entries with texts of different
        // lengths have one type and can share the list.
        auto res = send(method, target, u);
        EXPECT_EQ(res.status, 500) << target;
        EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})") << target;
    }
    EXPECT_EQ(send("GET", "/api/english-reading", u).status, 200);
    auto id = parse_json(made.body).at("id").as_int64();
    EXPECT_EQ(send("GET", lesson_path(id, "/review-queue"), u).status, 200);
    // Valid JSON is not enough: a top-level object where an array belongs fails the catalogue just
    // as broken text does.
    catalog.write("japanese_readings.json", R"({"key":"ja-1"})");
    EXPECT_EQ(send("GET", "/api/english-reading/catalog", u).status, 500);
    catalog.write("japanese_readings.json", R"([{"key":"ja-1"}])");
    // The Korean file is still the one that is not UTF-8, so it goes on contributing nothing,
    // without causing an error.
    EXPECT_EQ(keys(), "en-1 ja-1 ");
}

// Follows catalogue entries into lessons. The stored content is the entry's content object plus
// catalog_key, and the entry's category and language: the inner language xx gives way to en, while
// the title is the inner Check-in and not the outer one.
TEST(ReadingLessons, CreateFromCatalogueOnceAndList) {
    PAGELARK_REQUIRE_TEST_DB();
    Catalog catalog;
    catalog.write("english_readings.json",
                  R"([{"key":"hotel","scene":"At the hotel","level":"A2","category":"travel","language":"en",)"
                  R"("title":"outside content","content":{"title":"Check-in","language":"xx","vocabulary":[{"word":"key"}]}},)"
                  R"({"key":"bare","content":"not an object"},{"key":"dup","scene":"first"}])");
    catalog.write("korean_readings.json", R"([{"key":"dup","scene":"second"},{"key":"ko-weekend","title":"x",)"
                                          R"("content":{"title":"Weekend plans"}}])");
    auto u = notes_app().user("er_create");
    auto other = notes_app().user("er_create_other");

    auto made = send("POST", "/api/english-reading/catalog/hotel", u);
    ASSERT_EQ(made.status, 200) << made.body;
    auto lesson = parse_json(made.body).as_object();
    auto id = lesson.at("id").as_int64();
    EXPECT_FALSE(lesson.at("created_at").is_null());
    // The creation time and the id differ from run to run, so they are taken out before the rest
    // is compared as one text.
    lesson.erase("created_at");
    lesson.erase("id");
    EXPECT_EQ(json::write_sorted(lesson),
              R"({"category":"travel","content":{"catalog_key":"hotel","category":"travel","language":"en",)"
              R"("title":"Check-in","vocabulary":[{"word":"key"}]},"language":"en","learned":[],"level":"A2","scene":"At the hotel"})");
    EXPECT_EQ(sql_text("SELECT content FROM english_lessons WHERE id = " + id_text(id)),
              R"({"catalog_key":"hotel","category":"travel","language":"en","title":"Check-in","vocabulary":[{"word":"key"}]})");

    // The same key again gives the same lesson and writes nothing.
    auto again = send("POST", "/api/english-reading/catalog/hotel", u);
    // Equal bodies include the id and created_at, so this is the first lesson returned again and
    // not a copy with the same content.
    EXPECT_EQ(again.body, made.body);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM english_lessons WHERE user_id = " + id_text(u.id)), 1);
    // Another user gets a lesson of their own.
    auto theirs = send("POST", "/api/english-reading/catalog/hotel", other);
    EXPECT_NE(parse_json(theirs.body).at("id").as_int64(), id);

    auto bare = parse_json(send("POST", "/api/english-reading/catalog/bare", u).body);
    // Content that is not an object counts as empty, leaving just the three added members. The
    // missing category stays null inside the content, while the lesson itself reports other.
    EXPECT_EQ(json::write_sorted(bare.at("content")), R"({"catalog_key":"bare","category":null,"language":"en"})");
    EXPECT_EQ(bare.at("scene").as_string(), "");
    EXPECT_EQ(bare.at("level").as_string(), "");
    EXPECT_EQ(bare.at("category").as_string(), "other");
    // The earlier file wins for a key found twice.
    EXPECT_EQ(parse_json(send("POST", "/api/english-reading/catalog/dup", u).body).at("scene").as_string(), "first");
    // Without a category the lesson's is inferred from its title.
    auto weekend = parse_json(send("POST", "/api/english-reading/catalog/ko-weekend", u).body);
    EXPECT_EQ(weekend.at("category").as_string(), "daily");
    EXPECT_EQ(weekend.at("language").as_string(), "ko");
    // %68 is the letter h, so this asks for hotel2, a key that no file has.
    auto unknown = send("POST", "/api/english-reading/catalog/%68otel2", u);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"内置短篇不存在"})");
    // Percent-decoded path segment.
    EXPECT_EQ(parse_json(send("POST", "/api/english-reading/catalog/%68otel", u).body).at("id").as_int64(), id);

    // Newest first, the user's own only.
    auto list = parse_json(send("GET", "/api/english-reading", u).body).as_array();
    // The four are hotel, bare, dup and ko-weekend. The repeated hotel requests added none, and
    // the other user's hotel lesson is not listed here.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].at("id").as_int64(), weekend.at("id").as_int64());
    EXPECT_EQ(list[3].at("id").as_int64(), id);
    EXPECT_EQ(send("GET", "/api/english-reading", notes_app().user("er_none")).body, "[]");

    // After a delete the key makes a new lesson.
    auto gone = send("DELETE", lesson_path(id), u);
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"message":"已删除短篇"})");
    auto fresh = parse_json(send("POST", "/api/english-reading/catalog/hotel", u).body);
    // The larger id shows a new row, not the deleted one brought back.
    EXPECT_GT(fresh.at("id").as_int64(), id);
}

// Eight requests for the same key start together. If looking for an existing lesson and inserting
// one could interleave between requests, more than one row or differing bodies would appear.
TEST(ReadingLessons, ConcurrentCreatesMakeOneLesson) {
    PAGELARK_REQUIRE_TEST_DB();
    Catalog catalog;
    catalog.write("english_readings.json", R"([{"key":"race","scene":"Race"}])");
    auto u = notes_app().user("er_race");
    std::vector<std::function<TestResponse()>> calls(8, [&] { return send("POST", "/api/english-reading/catalog/race", u); });
    auto answers = together(calls);
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, answers[0].body);
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM english_lessons WHERE user_id = " + id_text(u.id)), 1);
}

// Unreadable columns are reported as null and do not fail the list. With the content lost, the
// category work has to come from the row's other columns, here the scene Office party.
TEST(ReadingLessons, StoredRowsThatAreNotJson) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_broken");
    auto id = add_lesson(u, "Office party", "{broken", "nope");
    EXPECT_EQ(send("GET", "/api/english-reading", u).body,
              "[{\"category\":\"work\",\"content\":null,\"created_at\":\"2024-05-08T09:30:00\",\"id\":" + id_text(id) +
                  R"(,"language":"en","learned":null,"level":"B1","scene":"Office party"}])");
    // The queue reads the same broken content as having no vocabulary, and its language falls back
    // to en.
    EXPECT_EQ(send("GET", lesson_path(id, "/review-queue"), u).body, R"({"cards":[],"language":"en","missing":[]})");
}

// Matches a lesson's vocabulary against the user's own cards of the lesson's language. Matches
// come back as cards, and what has no card is listed as missing.
TEST(ReadingLessons, ReviewQueueJoinsTheWordBook) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_queue");
    auto other = notes_app().user("er_queue_other");
    // The language is put into the statement without quotes, so a caller can pass NULL or a quoted
    // text such as 'en'. The returned id is the highest in the whole table, which is right only
    // while nothing else inserts words.
    auto card = [&](const NotesApp::User& who, const std::string& word, const std::string& language_sql,
                    const std::string& due) {
        sql_exec(fmt::format("INSERT INTO words (user_id, word, language, due, created_at) VALUES ({}, '{}', {}, '{}', "
                             "'2024-05-01 10:00:00')",
                             who.id, word, language_sql, due));
        return sql_int("SELECT MAX(id) FROM words");
    };
    auto apple = card(u, "apple", "NULL", "2024-05-09");  // no language: an English card
    auto bread = card(u, "Bread", "'en'", "2024-05-01");
    // Two near misses for milk: the user's card is Korean, and the English card belongs to someone
    // else. The word must therefore be listed as missing.
    card(u, "milk", "'ko'", "2024-05-01");
    card(other, "milk", "'en'", "2024-05-01");
    auto id = add_lesson(u, "Breakfast",
                         R"({"language":"en","vocabulary":[{"word":" apple "},{"word":"Bread","note":"n"},"plain",)"
                         R"({"word":"milk"},{"word":""},{"word":"apple"}]})");

    auto res = send("GET", lesson_path(id, "/review-queue"), u);
    ASSERT_EQ(res.status, 200) << res.body;
    auto queue = parse_json(res.body);
    auto cards = queue.at("cards").as_array();
    // Three entries lead to two cards: ' apple ' is matched without its blanks, and the second
    // apple adds nothing. Cards are ordered by due date, so Bread of May 1 comes before apple of
    // May 9 although the vocabulary has them the other way round.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].at("id").as_int64(), bread);
    EXPECT_EQ(cards[1].at("id").as_int64(), apple);
    EXPECT_EQ(cards[1].at("word").as_string(), "apple");
    EXPECT_TRUE(cards[1].as_object().contains("senses"));
    EXPECT_EQ(queue.at("language").as_string(), "en");
    // Missing entries keep their vocabulary order and original form. The string plain has no word
    // member and the empty word has no card, so both stay in the list.
    EXPECT_EQ(json::write_sorted(queue.at("missing")), R"(["plain",{"word":"milk"},{"word":""}])");

    // Korean: only the Korean card.
    auto ko = add_lesson(u, "k", R"({"language":"ko","vocabulary":[{"word":"milk"},{"word":"apple"}]})");
    auto ko_queue = parse_json(send("GET", lesson_path(ko, "/review-queue"), u).body);
    // The Korean milk card now matches, and apple is missing because its card without a language
    // counts as English only.
    ASSERT_EQ(ko_queue.at("cards").as_array().size(), 1u);
    EXPECT_EQ(json::write_sorted(ko_queue.at("missing")), R"([{"word":"apple"}])");

    struct Case {
        std::string content;
        std::string body;
    } cases[] = {
        {"{}", R"({"cards":[],"language":"en","missing":[]})"},
        {R"({"vocabulary":["apple","Bread"]})", R"({"cards":[],"language":"en","missing":["apple","Bread"]})"},
        {R"({"language":null,"vocabulary":[{"word":"apple"}]})", R"({"cards":[],"language":null,"missing":[{"word":"apple"}]})"},
        {R"({"language":"en","vocabulary":{"word":"apple"}})", R"({"cards":[],"language":"en","missing":[]})"},
        {R"(["vocabulary"])", R"({"cards":[],"language":"en","missing":[]})"},
    };
    // Plain strings are missing even where a card of that name exists. A null language is kept in
    // the answer and matches nothing, not even the apple card whose language is NULL. A vocabulary
    // that is not an array, or content that is not an object, counts as an empty vocabulary.
    for (const auto& c : cases)
        EXPECT_EQ(send("GET", lesson_path(add_lesson(u, "s", c.content), "/review-queue"), u).body, c.body) << c.content;

    // Another user's lesson answers exactly like one that does not exist, so the reply does not
    // reveal that the id is taken.
    auto foreign = send("GET", lesson_path(id, "/review-queue"), other);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, R"({"detail":"短篇不存在"})");
    auto bad_id = send("GET", "/api/english-reading/x1/review-queue", u);
    EXPECT_EQ(bad_id.status, 400);
    EXPECT_TRUE(bad_id.body.starts_with("Invalid URL")) << bad_id.body;
}

// A MySQL prepared statement takes at most 65,535 placeholders, so a query with one placeholder
// per word could not be prepared for this list. The answer must still be the right 200 cards, in
// order.
TEST(ReadingLessons, ReviewQueueOfAVocabularyPastThePlaceholderLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_queue_huge");
    // 70,000 words; 600 of them, spread over the whole list, have cards.
    constexpr int kWords = 70'000;
    std::string vocabulary, values;
    // Padding to five digits gives all words one width, from v00000 to v69999. The same format is
    // used for the cards below, and the two must agree for the words to match.
    for (int i = 0; i < kWords; ++i) vocabulary += fmt::format(R"({}{{"word":"v{:05}"}})", i ? "," : "", i);
    struct Card {
        std::string due;
        std::int64_t id;
    };
    std::vector<int> carded;
    // 7919 shares no factor with 70,000, so the 600 positions are all different: k = 8 gives
    // 63352, and k = 9 wraps round from 71271 to 1271. This puts carded words beyond any first
    // portion of the list.
    for (int k = 0; k < 600; ++k) carded.push_back((k * 7919) % kWords);
    // The date is derived from k: k = 3 gives month 1 + 15 % 12 = 4 and day 1 + 33 % 28 = 6, so
    // 2024-04-06. Days stop at 28 to be valid in every month. The dates repeat after 84 cards, so
    // many cards share one and the order by id gets tested as well.
    for (std::size_t k = 0; k < carded.size(); ++k)
        values += fmt::format("{}({}, 'v{:05}', 'en', '2024-{:02}-{:02}')", k ? "," : "", u.id, carded[k],
                              1 + static_cast<int>(k * 5 % 12), 1 + static_cast<int>(k * 11 % 28));
    sql_exec("INSERT INTO words (user_id, word, language, due) VALUES " + values);
    auto id = add_lesson(u, "huge", R"({"vocabulary":[)" + vocabulary + "]}");

    std::vector<Card> expected;
    // The expected order comes from the database itself, due date first and then id. The
    // vocabulary holds all of this user's cards, so no filter by word is needed.
    auto rows = test_db().run(test_db().pool().fetch_all<std::tuple<std::string, std::int64_t>>(
        "SELECT due, id FROM words WHERE user_id = ? ORDER BY due ASC, id ASC LIMIT 200", u.id));
    for (auto& [due, card_id] : rows) expected.push_back({due, card_id});
    ASSERT_EQ(expected.size(), 200u);

    auto res = send("GET", lesson_path(id, "/review-queue"), u);
    // Only the start of the body is printed, as a full answer lists tens of thousands of words.
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    auto queue = parse_json(res.body);
    const auto& cards = queue.at("cards").as_array();
    ASSERT_EQ(cards.size(), 200u);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i].at("id").as_int64(), expected[i].id) << i;
        EXPECT_EQ(cards[i].at("due").as_string(), expected[i].due) << i;
    }
    // 69,800 entries are missing: 69,400 without a card, and the 400 whose cards fall past the
    // limit of 200.
    EXPECT_EQ(queue.at("missing").as_array().size(), static_cast<std::size_t>(kWords - 200));
}

TEST(ReadingLessons, ReviewQueueKeepsTheFirst200Cards) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_queue_many");
    std::string values, vocabulary;
    // Due dates run backwards from June 28 and start again every 28 words: w000 is due on the
    // 28th, w027 on the 1st and w028 on the 28th again. Of the 205 cards, 197 are due before the
    // 28th and eight on it, so just three of those eight fit into the 200.
    for (int i = 0; i < 205; ++i) {
        values += fmt::format("{}({}, 'w{:03}', 'en', '2024-06-{:02}')", i ? "," : "", u.id, i, 28 - i % 28);
        vocabulary += fmt::format(R"({}{{"word":"w{:03}"}})", i ? "," : "", i);
    }
    sql_exec("INSERT INTO words (user_id, word, language, due) VALUES " + values);
    auto id = add_lesson(u, "many", R"({"vocabulary":[)" + vocabulary + "]}");
    auto queue = parse_json(send("GET", lesson_path(id, "/review-queue"), u).body);
    auto cards = queue.at("cards").as_array();
    ASSERT_EQ(cards.size(), 200u);
    EXPECT_EQ(cards.front().at("due").as_string(), "2024-06-01");
    // The latest due date, 2024-06-28, is shared by w000, w028, ... w196: the five of them with the highest ids are cut
    // and listed as missing.
    EXPECT_EQ(cards.back().at("word").as_string(), "w056");
    EXPECT_EQ(json::write_sorted(queue.at("missing")),
              R"([{"word":"w084"},{"word":"w112"},{"word":"w140"},{"word":"w168"},{"word":"w196"}])");
}

// A non-empty add extends the stored list, and any learned words sent with it are put in before
// the added ones: stored apple, learned bread and add milk give apple, bread, milk. Without
// additions, learned replaces the list, so an empty body clears it. Stored text that is not a list
// counts as empty, and stored items that are not strings are dropped.
TEST(ReadingLessons, Progress) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_progress");
    // The blanks around tea matter: progress compares words exactly, so ' tea ' is accepted and
    // 'tea' refused. The plain string egg is no word of the lesson here.
    const std::string vocab = R"({"vocabulary":[{"word":"apple"},{"word":"bread"},{"word":"milk"},{"word":" tea "},"egg"]})";
    struct Case {
        std::string stored;
        std::string body;
        int status;
        std::string learned;  // the answer's and the row's list, or the refusal
    } cases[] = {
        {R"(["apple","bread"])", R"({"add":["milk"]})", 200, R"(["apple","bread","milk"])"},
        {R"(["apple","bread"])", R"({"add":["apple"]})", 200, R"(["apple","bread"])"},
        {R"(["apple"])", R"({"learned":["bread","apple"],"add":[]})", 200, R"(["bread","apple"])"},
        {R"(["apple"])", R"({"learned":["bread"],"add":["milk"]})", 200, R"(["apple","bread","milk"])"},
        {R"(["apple"])", R"({})", 200, "[]"},
        {R"(["apple",3,"milk"])", R"({"add":["bread","bread"],"other":1})", 200, R"(["apple","milk","bread"])"},
        {R"(not json)", R"({"add":["milk"]})", 200, R"(["milk"])"},
        {R"({"a":1})", R"({"add":["milk"]})", 200, R"(["milk"])"},
        {"[]", R"({"add":[" tea "]})", 200, R"([" tea "])"},
        {"[]", R"({"add":["tea"]})", 422, R"({"detail":"学习进度包含不属于本篇的词"})"},
        {"[]", R"({"learned":["Apple"]})", 422, R"({"detail":"学习进度包含不属于本篇的词"})"},
        {"[]", R"({"learned":["egg"]})", 422, R"({"detail":"学习进度包含不属于本篇的词"})"},
        {"[]", R"({"add":["apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple"]})",
         200, R"(["apple"])"},
        {"[]", R"({"add":["apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple","apple"]})",
         422, R"({"detail":"学习进度一次最多 16 个词"})"},
    };
    // Each case has a lesson of its own, so no stored list carries over. The 16-word limit counts
    // words as sent, before duplicates are removed: sixteen times apple passes and is stored once,
    // seventeen times is refused.
    for (const auto& c : cases) {
        auto id = add_lesson(u, "s", vocab, c.stored);
        auto res = send("PUT", lesson_path(id, "/progress"), u, c.body);
        EXPECT_EQ(res.status, c.status) << c.stored << " " << c.body << " " << res.body;
        auto row = sql_text("SELECT learned FROM english_lessons WHERE id = " + id_text(id));
        if (c.status == 200) {
            EXPECT_EQ(json::write_sorted(parse_json(res.body).at("learned")), c.learned) << c.body;
            EXPECT_EQ(row, c.learned) << c.body;
        } else {
            EXPECT_EQ(res.body, c.learned) << c.body;
            // A refusal must leave the column as it was, character for character.
            EXPECT_EQ(row, c.stored) << c.body;
        }
    }

    // Without a vocabulary only empty lists pass.
    auto plain = add_lesson(u, "s", R"({"title":"t"})", R"(["x"])");
    EXPECT_EQ(send("PUT", lesson_path(plain, "/progress"), u, R"({"learned":[],"add":[]})").status, 200);
    EXPECT_EQ(send("PUT", lesson_path(plain, "/progress"), u, R"({"add":["x"]})").status, 422);

    // The limit is checked before the lesson is looked up; the lesson before the words.
    std::string seventeen = R"({"learned":[)";
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"w\"";
    seventeen += "]}";
    // The id is meant to match no lesson, so getting 422 and not 404 shows which check runs first.
    auto limit = send("PUT", lesson_path(999999999, "/progress"), u, seventeen);
    EXPECT_EQ(limit.status, 422);
    EXPECT_EQ(limit.body, R"({"detail":"学习进度一次最多 16 个词"})");
    auto own = add_lesson(u, "s", vocab);
    // The word zzz is not in the vocabulary either, so 404 shows that ownership is settled before
    // the words are looked at.
    auto foreign = send("PUT", lesson_path(own, "/progress"), notes_app().user("er_progress_other"), R"({"add":["zzz"]})");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, R"({"detail":"短篇不存在"})");

    // The body reader's own refusals.
    for (auto [body, status] : {std::pair{R"({"add":"apple"})", 422}, std::pair{R"({"add":null})", 422},
                                std::pair{R"({"add":[1]})", 422}, std::pair{R"({"add":[)", 400}}) {
        // Well-formed JSON of the wrong shape gives 422 and JSON that breaks off gives 400. A null
        // add is refused, although leaving add out is allowed.
        auto res = send("PUT", lesson_path(own, "/progress"), u, body);
        EXPECT_EQ(res.status, status) << body;
        EXPECT_TRUE(res.body.starts_with("Failed to")) << body << " " << res.body;
    }
}

// Each of eight requests adds a different word to the same lesson at the same time. Every update
// reads the list and writes it back, so without serialising them a later write would drop a word
// that another had just added.
TEST(ReadingLessons, ConcurrentProgressAddsAllSurvive) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_progress_race");
    std::string vocab = R"({"vocabulary":[)";
    std::vector<std::string> words;
    for (int i = 0; i < 8; ++i) {
        words.push_back(fmt::format("w{}", i));
        vocab += fmt::format(R"({}{{"word":"w{}"}})", i ? "," : "", i);
    }
    auto id = add_lesson(u, "s", vocab + "]}");
    std::vector<std::function<TestResponse()>> calls;
    for (const auto& w : words)
        calls.emplace_back([&, w] { return send("PUT", lesson_path(id, "/progress"), u, R"({"add":[")" + w + R"("]})"); });
    for (const auto& a : together(calls)) EXPECT_EQ(a.status, 200) << a.body;
    auto learned = strings_of(sql_text("SELECT learned FROM english_lessons WHERE id = " + id_text(id)));
    // The requests finish in any order, so the stored list is sorted first. The expected words w0
    // to w7 are in sorted order already.
    std::sort(learned.begin(), learned.end());
    EXPECT_EQ(learned, words);
}

// Changing the category rewrites the stored content as well as the answer. Object members are
// sorted even inside arrays, so {"b":1,"a":2} is stored as {"a":2,"b":1}, and the unknown member
// extra is ignored.
TEST(ReadingLessons, Category) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_category");
    auto id = add_lesson(u, "Hotel", R"({"title":"Check-in","category":"travel","z":[{"b":1,"a":2}]})");
    auto res = send("PUT", lesson_path(id, "/category"), u, R"({"category":"work","extra":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "{\"category\":\"work\",\"content\":{\"category\":\"work\",\"title\":\"Check-in\",\"z\":[{\"a\":2,"
                        "\"b\":1}]},\"created_at\":\"2024-05-08T09:30:00\",\"id\":" +
                            id_text(id) + R"(,"language":"en","learned":[],"level":"B1","scene":"Hotel"})");
    EXPECT_EQ(sql_text("SELECT content FROM english_lessons WHERE id = " + id_text(id)),
              R"({"category":"work","title":"Check-in","z":[{"a":2,"b":1}]})");

    // A document that is not an object becomes one holding only the category.
    for (std::string stored : {"[1,2]", "broken"}) {
        auto other = add_lesson(u, "s", stored);
        EXPECT_EQ(send("PUT", lesson_path(other, "/category"), u, R"({"category":"daily"})").status, 200);
        EXPECT_EQ(sql_text("SELECT content FROM english_lessons WHERE id = " + id_text(other)), R"({"category":"daily"})");
    }

    for (std::string bad : {"Work", "work ", "", "unknown"}) {
        // The category is checked before the lesson is looked up, so even an id meant to match
        // nothing gives 422. Values must match exactly, without trimming or change of case.
        auto refused = send("PUT", lesson_path(999999999, "/category"), u, R"({"category":")" + bad + R"("})");
        EXPECT_EQ(refused.status, 422) << bad;
        EXPECT_EQ(refused.body, R"({"detail":"category 不合法"})") << bad;
    }
    auto foreign = send("PUT", lesson_path(id, "/category"), notes_app().user("er_category_other"), R"({"category":"daily"})");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, R"({"detail":"短篇不存在"})");
    EXPECT_EQ(sql_text("SELECT content FROM english_lessons WHERE id = " + id_text(id)),
              R"({"category":"work","title":"Check-in","z":[{"a":2,"b":1}]})");
    for (std::string body : {"{}", R"({"category":null})", R"({"category":3})"})
        EXPECT_EQ(send("PUT", lesson_path(id, "/category"), u, body).status, 422) << body;
}

// A foreign delete must answer 404 and also leave the row in place, which the count confirms.
// Deleting twice is not silently accepted: the second attempt finds no lesson.
TEST(ReadingLessons, DeleteLooksTheLessonUpFirst) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_delete");
    auto other = notes_app().user("er_delete_other");
    auto id = add_lesson(u, "s", "{}");
    auto foreign = send("DELETE", lesson_path(id), other);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.body, R"({"detail":"短篇不存在"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM english_lessons WHERE id = " + id_text(id)), 1);
    EXPECT_EQ(send("DELETE", lesson_path(id), u).body, R"({"message":"已删除短篇"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM english_lessons WHERE id = " + id_text(id)), 0);
    EXPECT_EQ(send("DELETE", lesson_path(id), u).status, 404);
}

// Several of these requests are wrong in other ways too, such as the language x or an id that is
// not a number. They must still answer 401, so the sign-in is checked before the query, path and
// body.
TEST(ReadingLessons, SignInComesFirst) {
    PAGELARK_REQUIRE_TEST_DB();
    for (auto [method, target] : {std::pair{"GET", "/api/english-reading"}, std::pair{"GET", "/api/english-reading/catalog?language=x"},
                                  std::pair{"POST", "/api/english-reading/catalog/k"},
                                  std::pair{"GET", "/api/english-reading/x/review-queue"},
                                  std::pair{"PUT", "/api/english-reading/x/category"},
                                  std::pair{"PUT", "/api/english-reading/x/progress"},
                                  std::pair{"DELETE", "/api/english-reading/x"}}) {
        auto res = call(routes(), TestRequest(method, target).build());
        EXPECT_EQ(res.status, 401) << method << " " << target;
        EXPECT_EQ(res.body, R"({"detail":"未登录，请先登录"})") << target;
    }
}

// A method this router does not serve on the path gives 404 while no fallback address is set, and
// is forwarded once there is one.
TEST(ReadingLessons, OtherMethodsGoToThePythonBackEnd) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("er_fallback");
    auto alone = send("POST", "/api/english-reading", u, R"({"x":1})");
    EXPECT_EQ(alone.status, 404);
    EXPECT_EQ(alone.body, R"({"detail":"Not Found"})");

    FakeHttpServer python([](const FakeRequest& r) {
        return FakeHttpServer::reply(201, R"({"from":"python","method":")" + r.method + "\"}", "application/json");
    });
    // The shared router was built before this point, so the setting has to be picked up at request
    // time for the forwarding to work.
    notes_app().process().config.python->python_fallback_url = python.url("");
    auto forwarded = send("POST", "/api/english-reading?x=1", u, R"({"x":1})");
    auto patched = send("PATCH", "/api/english-reading", u, "{}");
    auto listed = send("GET", "/api/english-reading", u);
    // Reset before the checks: a failing ASSERT leaves the test at once, and later tests would
    // then forward to a server that is gone.
    notes_app().process().config.python->python_fallback_url.reset();
    EXPECT_EQ(forwarded.status, 201);
    EXPECT_EQ(forwarded.body, R"({"from":"python","method":"POST"})");
    EXPECT_EQ(patched.body, R"({"from":"python","method":"PATCH"})");
    EXPECT_EQ(listed.body, "[]");
    // Only the POST and the PATCH reached the fallback, since the list request was answered by the
    // router's own route. The forwarded POST keeps its query string and body.
    ASSERT_EQ(python.requests().size(), 2u);
    EXPECT_EQ(python.requests()[0].target, "/api/english-reading?x=1");
    EXPECT_EQ(python.requests()[0].body, R"({"x":1})");
}

}  // namespace
}  // namespace pagelark::test
