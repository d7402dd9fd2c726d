/*
 * Exercises the word card endpoints under /api/words against the test application and a database:
 * adding one word or many, listing, editing, suspending, postponing and grouping. A test creates
 * users under names of its own, so its rows can be counted by user_id, sends requests through
 * w_send, compares status and body, and then reads the tables by SQL to see what was really
 * stored. States such as old timestamps, duplicate rows or stray members are written directly with
 * sql_exec first. The database check comes before any user is created, and steps inside a test
 * depend on their order, because later expectations count rows or texts left by earlier requests.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "core/time.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

namespace bj = boost::json;

// Counts copies of s, not bytes: repeat("词", 64) is 64 characters in 192 bytes, which the length
// limit tests rely on. Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Takes the date from the application's own process clock, so an expected due date follows the
// same clock as the code under test, not the database's NOW().
std::string today() { return today_cst_string(notes_app().process().clock); }

// The rest must bring its own leading slash: wpath(5, "/suspend") gives /api/words/5/suspend.
std::string wpath(std::int64_t id, const std::string& rest = "") { return "/api/words/" + id_text(id) + rest; }

// Keeps the order of the answer, so comparing the result with a list checks the sorting as well as
// the selection. The body must be a JSON array; anything else throws out of as_array.
std::vector<std::string> words_of(const std::string& body) {
    std::vector<std::string> out;
    auto cards = parse_json(body);
    for (const auto& c : cards.as_array()) out.emplace_back(c.at("word").as_string());
    return out;
}

// Goes to the database layer instead of a notes endpoint, so the tests here need nothing but a
// user id and a title to get a note to refer to.
std::int64_t insert_note(std::int64_t user_id, const std::string& title) {
    return test_db().insert_note({.user_id = user_id, .title = title});
}

TEST(WordCreate, NewCardIsAnsweredByteForByte) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_create");
    // The escape sits in a raw string, so the JSON parser is what turns it into U+3000, the
    // ideographic space. Trimming has to remove that as well as plain spaces for the stored word
    // to be "apple".
    auto res = w_send("POST", "/api/words", u, R"({"word":"  apple \u3000"})");
    ASSERT_EQ(res.status, 201) << res.body;
    auto id = parse_json(res.body).at("id").as_int64();
    // The creation time is set while the request runs and can't be known beforehand, so it is read
    // back from the row in the layout the answer uses, with a T between date and time.
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM words WHERE id = " + id_text(id));
    EXPECT_EQ(res.body, R"({"ai_fields":[],"book_key":null,"context":null,"created_at":")" + created +
                            R"(","definition":null,"due":")" + today() +
                            R"(","easiness":2.5,"example":null,"example_generated":false,"example_note_id":null,)"
                            R"("example_source_id":null,"example_translation":null,"id":)" +
                            id_text(id) +
                            R"(,"interval":0,"language":"en","lapses":0,"last_review_at":null,"note_id":null,)"
                            R"("phonetic":null,"remark":null,"repetitions":0,"senses":[],"source":"manual",)"
                            R"("sources":[],"suspended_at":null,"word":"apple"})");
    // CONCAT_WS leaves out NULL arguments together with their separator, so a column that was
    // unexpectedly NULL would shorten this string and fail the comparison.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', word, language, source, easiness, `interval`, repetitions, lapses, due) "
                       "FROM words WHERE id = " +
                       id_text(id)),
              "apple|en|manual|2.5|0|0|0|" + today());
    // A word sent without a note, quote or context leaves no sighting behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM vocab_occurrences WHERE user_id = " + id_text(u.id)), 0);

    // The word is known (in any language): the stored card comes back unchanged.
    auto again = w_send("POST", "/api/words", u, R"({"word":"apple","language":"ko","definition":"new"})");
    // 200 instead of 201 tells the caller that nothing was inserted. The body equal to the first
    // one shows that the language and definition sent this time were dropped, not merged into the
    // card.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, res.body);
    // The note is checked even when the word already has a card: "apple" is known here, and the
    // answer is still 404 rather than the stored card.
    auto missing_note = w_send("POST", "/api/words", u, R"({"word":"apple","note_id":999999999})");
    EXPECT_EQ(missing_note.status, 404);
    EXPECT_EQ(missing_note.body, R"({"detail":"笔记未找到"})");
}

// The lengths used are one past their limits: 65 for 64, 2001 for 2000, 17 for 16, and page
// 2147483648 is one more than a signed 32-bit integer holds. The case with both a long definition
// and a long prefix fixes which fault is reported first. Broken JSON gives 400, while well-formed
// JSON with a wrong type gives 422; a null language falls in the second group, although leaving
// language out is allowed.
TEST(WordCreate, Refusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_refuse");
    struct Case {
        std::string body;
        int status;
        std::string detail;  // exact body, or its beginning for plain text
    } cases[] = {
        {R"({"word":" \t "})", 422, R"({"detail":"单词不能为空且不能超过 64 字符"})"},
        {R"({"word":")" + repeat("a", 65) + R"("})", 422, R"({"detail":"单词不能为空且不能超过 64 字符"})"},
        {R"({"word":"x","language":"EN"})", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {R"({"word":"x","definition":")" + repeat("d", 2001) + R"(","prefix":")" + repeat("p", 121) + R"("})", 422,
         R"({"detail":"definition 超出长度上限 2000"})"},
        {R"({"word":"x","source":")" + repeat("s", 17) + R"("})", 422, R"({"detail":"source 超出长度上限 16"})"},
        {R"({"word":"x","language":null})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"word":"x","page":2147483648})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"word":"x","note_id":1.5})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"word":)", 400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        auto res = w_send("POST", "/api/words", u, c.body);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 60);
        EXPECT_EQ(res.body.substr(0, c.detail.size()), c.detail) << c.body.substr(0, 60);
    }
    // This count has to come before the 64-character word below, which is accepted and does store
    // a row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM words WHERE user_id = " + id_text(u.id)), 0);
    // Characters, not bytes: 64 CJK characters are 192 bytes.
    EXPECT_EQ(w_send("POST", "/api/words", u, R"({"word":")" + repeat("词", 64) + R"("})").status, 201);
}

// A sighting is stored when the request has a note_id, a quote or a context, and an empty context
// is enough. Page, prefix, suffix and start_offset only describe a sighting and don't create one,
// as the "bare" case shows. A sighting already held for the same word, note and offset is neither
// repeated nor changed: "met" keeps its NULL title and quote although the request sends a quote.
TEST(WordCreate, SightingRules) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_sight");
    auto note = insert_note(u.id, "读书笔记");
    auto uid = id_text(u.id);
    // Already met at this place through another route.
    sql_exec("INSERT INTO vocab_occurrences (user_id, word, note_id, start_offset, created_at) VALUES (" + uid +
             ", 'met', " + id_text(note) + ", 7, NOW())");
    // The wanted text is note id, note title, quote and sentence joined by "|". For "spoken" it
    // ends in a bare "|", because the empty context is kept as an empty sentence, not turned into
    // NULL.
    struct Case {
        std::string word;
        std::string extra;
        std::string want;  // the stored sightings of the word, "" for none
    } cases[] = {
        {"met", R"("note_id":)" + id_text(note) + R"(,"start_offset":7,"quote":"q")",
         id_text(note) + "|<null>|<null>|<null>"},
        {"noted", R"("note_id":)" + id_text(note) + R"(,"page":3,"quote":"","prefix":"pre","suffix":"","context":"ctx")",
         id_text(note) + "|读书笔记|<null>|ctx"},
        {"spoken", R"("context":"")", "<null>|<null>|<null>|"},
        {"quoted", R"("quote":"a quote")", "<null>|<null>|a quote|<null>"},
        {"bare", R"("page":1,"prefix":"p","suffix":"s","start_offset":2)", ""},
    };
    for (const auto& c : cases) {
        // The comma is added without a condition, so extra must not be empty.
        auto id = add_word(u, R"({"word":")" + c.word + R"(",)" + c.extra + "}");
        // IFNULL keeps the four positions fixed, since CONCAT_WS would skip a NULL. GROUP_CONCAT
        // over no rows is itself NULL, which is compared as "<null>" below; two rows would be
        // joined by a comma and fail, so this also proves there is a single sighting.
        auto rows = sql_text("SELECT GROUP_CONCAT(CONCAT_WS('|', IFNULL(note_id, '<null>'), IFNULL(note_title, '<null>'), "
                             "IFNULL(quote, '<null>'), IFNULL(sentence, '<null>'))) FROM vocab_occurrences WHERE "
                             "user_id = " +
                             uid + " AND word = '" + c.word + "'");
        EXPECT_EQ(rows, c.want.empty() ? "<null>" : c.want) << c.word;
        ASSERT_GT(id, 0);
    }
    // Reads the sighting again through the list endpoint to cover page, prefix and suffix, which
    // the SQL above leaves out.
    auto noted = parse_json(w_send("GET", "/api/words?q=noted", u).body).as_array().at(0);
    auto sightings = noted.at("sources").as_array();
    ASSERT_EQ(sightings.size(), 1U);
    EXPECT_EQ(sightings[0].at("page").as_int64(), 3);
    EXPECT_EQ(sightings[0].at("prefix").as_string(), "pre");
    // An empty suffix is turned into null on the way in, as is the empty quote in the same
    // request, unlike an empty context.
    EXPECT_TRUE(sightings[0].at("suffix").is_null());
}

TEST(WordCards, SensesSightingsAndTheCap) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_cap");
    auto uid = id_text(u.id);
    auto first = add_word(u, R"({"word":"twin"})");
    // A second row with the same text, as older data may hold.
    sql_exec("INSERT INTO words (user_id, word, source, easiness, due, created_at) VALUES (" + uid +
             ", 'twin', 'manual', 0, '', '2020-01-01 00:00:00')");
    // Ids grow with insertion, so the highest one of this user is the row just written.
    auto second = sql_int("SELECT MAX(id) FROM words WHERE user_id = " + uid);
    sql_exec("INSERT INTO word_senses (user_id, word_id, gloss, created_at) VALUES (" + uid + ", " + id_text(second) +
             ", 'pair', '2024-05-01 10:00:00')");
    // 2001 sightings; the oldest one drops out. One in other letter case.
    sql_exec("INSERT INTO vocab_occurrences (user_id, word, page, created_at) WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL "
             "SELECT n + 1 FROM s WHERE n < 99), p(n) AS (SELECT a.n * 100 + b.n + 1 FROM s a JOIN s b) SELECT " +
             uid + ", 'twin', n, DATE_ADD('2024-01-01 00:00:00', INTERVAL n MINUTE) FROM p WHERE n <= 2001");
    // The insert above crosses two sets of 0 to 99 into 1 to 10000 and cuts at 2001, which keeps
    // the recursion to 100 levels, well under MySQL's default limit of 1000. Page n is stamped n
    // minutes after the start of 2024, so page 2001 is the newest of them. This row, dated 2025,
    // is newer still and therefore takes one place in the newest 2000 rows.
    sql_exec("INSERT INTO vocab_occurrences (user_id, word, created_at) VALUES (" + uid + ", 'Twin', '2025-01-01')");

    auto res = w_send("GET", "/api/words?q=twin", u);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("x-total-count"), "2");
    auto cards = parse_json(res.body).as_array();
    ASSERT_EQ(cards.size(), 2U);
    // The second row has the higher id but a creation date in 2020, so it is listed last: creation
    // time decides the order before the id does.
    EXPECT_EQ(cards[0].at("id").as_int64(), first);
    auto sources = cards[0].at("sources").as_array();
    // "Twin" matched the IN list under the collation but is not this word.
    ASSERT_EQ(sources.size(), 1999U);
    // The newest 2000 matching rows are "Twin" and pages 2001 down to 3. Once "Twin" is dropped,
    // 1999 remain, newest first, and pages 2 and 1 lie beyond the cap.
    EXPECT_EQ(sources.front().at("page").as_int64(), 2001);
    EXPECT_EQ(sources.back().at("page").as_int64(), 3);
    EXPECT_EQ(cards[0].at("senses").as_array().size(), 0U);
    // The second row of the same word: its own senses, no sightings, today
    // for the empty due and 2.5 for the stored 0.
    EXPECT_EQ(cards[1].at("sources").as_array().size(), 0U);
    // Compares the serialized array, so the keys of a sense, their order and the T in the
    // timestamp are checked in one go.
    EXPECT_EQ(bj::serialize(cards[1].at("senses")),
              R"([{"context":null,"created_at":"2024-05-01T10:00:00","gloss":"pair","id":)" +
                  id_text(sql_int("SELECT MAX(id) FROM word_senses WHERE user_id = " + uid)) + R"(,"note_id":null}])");
    EXPECT_EQ(cards[1].at("due").as_string(), today());
    EXPECT_EQ(cards[1].at("easiness").as_double(), 2.5);
}

TEST(WordList, Filters) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_list");
    auto uid = id_text(u.id);
    auto t = today();
    add_word(u, R"({"word":"apple","definition":"A fruit"})");
    auto due = add_word(u, R"({"word":"banana","language":"ko"})");
    auto later = add_word(u, R"({"word":"cherry","language":"ja"})");
    auto paused = add_word(u, R"({"word":"a_b"})");
    auto nolang = add_word(u, R"({"word":"date"})");
    // After these updates apple and date have never been reviewed, banana is reviewed and due
    // today, cherry is reviewed and due far ahead, and a_b is like banana but suspended. That
    // separates the status filters: due leaves out suspended and future cards, while learned
    // includes both.
    sql_exec("UPDATE words SET last_review_at = NOW(), repetitions = 1, due = '" + t + "' WHERE id IN (" + id_text(due) +
             ", " + id_text(paused) + ")");
    sql_exec("UPDATE words SET last_review_at = NOW(), repetitions = 2, due = '2999-01-01' WHERE id = " + id_text(later));
    sql_exec("UPDATE words SET suspended_at = NOW() WHERE id = " + id_text(paused));
    // A card without a language shows up in the unfiltered list but not under language=en,
    // although en is the default for new cards.
    sql_exec("UPDATE words SET language = NULL WHERE id = " + id_text(nolang));

    // The words are in list order, newest first. The total counts the matches before limit and
    // offset: limit=2&offset=1 returns two cards but still reports 5, and an offset past the end
    // gives an empty array with status 200. The search is trimmed and also looks into definitions,
    // so "+fruit+" decodes to " fruit " and finds apple. Blanks alone don't filter.
    struct Case {
        std::string query;
        std::vector<std::string> words;
        std::string total;
    } cases[] = {
        {"", {"date", "a_b", "cherry", "banana", "apple"}, "5"},
        {"?status=due", {"banana"}, "1"},
        {"?status=new", {"date", "apple"}, "2"},
        {"?status=learned", {"a_b", "cherry", "banana"}, "3"},
        {"?language=en", {"a_b", "apple"}, "2"},
        {"?language=ko&status=all", {"banana"}, "1"},
        {"?q=+fruit+", {"apple"}, "1"},
        {"?q=a_", {"date", "a_b", "banana", "apple"}, "4"},  // "_" is any one character
        {"?q=%25", {"date", "a_b", "cherry", "banana", "apple"}, "5"},
        {"?q=%20%20", {"date", "a_b", "cherry", "banana", "apple"}, "5"},
        {"?limit=2&offset=1", {"a_b", "cherry"}, "5"},
        {"?limit=2000&offset=9", {}, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = w_send("GET", "/api/words" + c.query, u);
        ASSERT_EQ(res.status, 200) << c.query << res.body;
        EXPECT_EQ(words_of(res.body), c.words) << c.query;
        EXPECT_EQ(res.header("x-total-count"), c.total) << c.query;
    }
    // Values that can't be parsed, and repeated parameters, give 400; values that parse but are
    // out of range give 422. An empty language counts as sent and is refused. The query with three
    // faults shows that language is checked before the others.
    struct Refusal {
        std::string query;
        int status;
        std::string body;
    } refusals[] = {
        {"?language=EN", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?language=", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?status=ALL", 422, R"({"detail":"status 只能是 all / due / new / learned"})"},
        {"?limit=0", 422, R"({"detail":"limit 需在 1~2000 之间且 offset 不能为负"})"},
        {"?limit=2001", 422, R"({"detail":"limit 需在 1~2000 之间且 offset 不能为负"})"},
        {"?offset=-1", 422, R"({"detail":"limit 需在 1~2000 之间且 offset 不能为负"})"},
        {"?language=de&status=x&limit=0", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?limit=abc", 400, "Failed to deserialize query string"},
        {"?limit=", 400, "Failed to deserialize query string"},
        {"?q=a&q=b", 400, "Failed to deserialize query string"},
    };
    for (const auto& r : refusals) {
        auto res = w_send("GET", "/api/words" + r.query, u);
        EXPECT_EQ(res.status, r.status) << r.query;
        EXPECT_EQ(res.body.substr(0, r.body.size()), r.body) << r.query;
        // The total header belongs to successful lists and must be absent from a refusal.
        EXPECT_FALSE(res.header("x-total-count")) << r.query;
    }
}

TEST(WordBatchAdd, SkipsAndSources) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_batch");
    auto uid = id_text(u.id);
    add_word(u, R"({"word":"Apple","language":"ja"})");
    // " apple " is trimmed and matches the stored "Apple" in spite of case and language, so it is
    // skipped. "Cat" is skipped because "cat" comes earlier in the same batch. That leaves cat and
    // dog: two added, two skipped.
    auto res = w_send("POST", "/api/words/batch", u,
                      R"({"words":[{"word":" apple "},{"word":"cat","source":"book"},{"word":"Cat"},)"
                      R"({"word":"dog","quote":"q","note_id":424242}]})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"added":2,"skipped":2})");
    // With no source on the batch, cat is stored as "manual" although its own entry says "book".
    // The note id of dog is stored without a check that the note exists, whereas adding a single
    // word answers 404 for an unknown note.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT_WS('|', word, source, IFNULL(note_id, '-')) ORDER BY id) FROM words "
                       "WHERE user_id = " +
                       uid),
              "Apple|manual|-,cat|manual|-,dog|manual|424242");
    // Unlike a single add, a batch writes no sightings, even for dog, which came with a quote and
    // a note id.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM vocab_occurrences WHERE user_id = " + uid), 0);

    // An explicitly empty batch source lets the entries speak for themselves: eel keeps "list",
    // and fox, whose own source is empty too, falls back to "manual".
    auto own = w_send("POST", "/api/words/batch", u,
                      R"({"source":"","words":[{"word":"eel","source":"list"},{"word":"fox","source":""}]})");
    EXPECT_EQ(own.body, R"({"added":2,"skipped":0})");
    // A batch source that isn't empty wins over the one on the entry, so gnu is stored as "deck",
    // not "list".
    auto batch = w_send("POST", "/api/words/batch", u, R"({"source":"deck","words":[{"word":"gnu","source":"list"}]})");
    EXPECT_EQ(batch.body, R"({"added":1,"skipped":0})");
    // Sixteen characters, the longest source, no longer fit a short string's own buffer.
    EXPECT_EQ(w_send("POST", "/api/words/batch", u,
                     R"({"source":"sixteen-chars-ab","words":[{"word":"hen"},{"word":"ibis","source":"x"}]})")
                  .body,
              R"({"added":2,"skipped":0})");
    EXPECT_EQ(w_send("POST", "/api/words/batch", u, R"({"source":"","words":[{"word":"jay","source":"sixteen-chars-cd"}]})").body,
              R"({"added":1,"skipped":0})");
    // Ordering by id gives the order of insertion, so the six sources can be read against eel,
    // fox, gnu, hen, ibis and jay.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(source ORDER BY id) FROM words WHERE user_id = " + uid +
                       " AND word IN ('eel', 'fox', 'gnu', 'hen', 'ibis', 'jay')"),
              "list,manual,deck,sixteen-chars-ab,sixteen-chars-ab,sixteen-chars-cd");
    // An empty batch is a valid request that does nothing, not a refusal.
    EXPECT_EQ(w_send("POST", "/api/words/batch", u, R"({"words":[]})").body, R"({"added":0,"skipped":0})");

    // Builds w0 to w100, one entry more than the 100 allowed. The conditional comma keeps the
    // first entry from being preceded by one.
    std::string hundred_one = R"({"words":[)";
    for (int i = 0; i < 101; ++i) hundred_one += std::string(i ? "," : "") + R"({"word":"w)" + std::to_string(i) + R"("})";
    hundred_one += "]}";
    // The second case has both a long source and an empty word and must report the source. In the
    // third, h1 and h2 are valid but stand before a blank word, and the whole batch is refused
    // because of it.
    struct Refusal {
        std::string body;
        std::string detail;
    } refusals[] = {
        {hundred_one, R"({"detail":"words 一次最多 100 条"})"},
        {R"({"source":")" + repeat("s", 17) + R"(","words":[{"word":""}]})", R"({"detail":"source 超出长度上限 16"})"},
        {R"({"words":[{"word":"h1"},{"word":"h2"},{"word":"  "}]})", R"({"detail":"单词不能为空且不能超过 64 字符"})"},
        {R"({"words":[{"word":"h3","quote":")" + repeat("q", 501) + R"("}]})", R"({"detail":"quote 超出长度上限 500"})"},
    };
    for (const auto& r : refusals) {
        auto res2 = w_send("POST", "/api/words/batch", u, r.body);
        EXPECT_EQ(res2.status, 422);
        EXPECT_EQ(res2.body, r.detail);
    }
    // Nine rows are Apple, cat, dog, eel, fox, gnu, hen, ibis and jay. Nothing from the refused
    // batches may appear, not even the valid words in front of a bad one.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM words WHERE user_id = " + uid), 9);
}

TEST(WordBatchAdd, AFailureAtTheFiftiethInsertStoresNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_rollback");
    auto& db = test_db();
    // The lambda captures nothing and asks for the database itself. Captures live in the lambda
    // object and not in the coroutine frame, so a captured reference or value must not be used
    // after that object is gone.
    db.run([]() -> Task<void> {
        auto conn = co_await test_db().pool().acquire();
        co_await conn.execute_script(
            "CREATE TRIGGER words_fail_fiftieth BEFORE INSERT ON words FOR EACH ROW "
            "IF NEW.word = 'word49' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced failure'; END IF");
    }());
    std::string body = R"({"words":[)";
    // Sixty words stay under the limit of 100, and counting from 0 makes word49 the fiftieth, so
    // 49 inserts come before the forced failure.
    for (int i = 0; i < 60; ++i) body += std::string(i ? "," : "") + R"({"word":"word)" + std::to_string(i) + R"("})";
    body += "]}";
    auto res = w_send("POST", "/api/words/batch", u, body);
    // The trigger acts on inserts by any user, so it is dropped as soon as the answer is in. The
    // repeated request at the end needs word49 to go through.
    sql_exec("DROP TRIGGER words_fail_fiftieth");
    // The client gets a general message; the text raised by the trigger must not reach the body.
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    // The 49 words ahead of the failure must be rolled back with it. The repeat below confirms
    // this from the outside: with leftovers it would report some words as skipped.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM words WHERE user_id = " + id_text(u.id)), 0);
    EXPECT_EQ(w_send("POST", "/api/words/batch", u, body).body, R"({"added":60,"skipped":0})");
}

TEST(WordCreate, ConcurrentAddsOfOneWordInsertItOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_race");
    std::vector<std::function<TestResponse()>> calls;
    // The lambdas hold u by reference, so u has to stay alive until w_together has collected the
    // answers.
    for (int i = 0; i < 4; ++i) calls.push_back([&] { return w_send("POST", "/api/words", u, R"({"word":"race"})"); });
    // The batch sends the word in capitals, so it competes for the same card as the four single
    // adds only if case is ignored.
    calls.push_back([&] { return w_send("POST", "/api/words/batch", u, R"({"words":[{"word":"RACE"}]})"); });
    auto answers = w_together(calls);
    // Only the four single adds are counted, since a batch answers 200 whatever it inserts. If a
    // single add wins the race, one of them gets 201; if the batch wins, none does. Hence at most
    // one here, while the table must hold exactly one row either way.
    int created = 0;
    for (std::size_t i = 0; i < 4; ++i) created += answers[i].status == 201;
    EXPECT_LE(created, 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM words WHERE user_id = " + id_text(u.id)), 1);
}

TEST(WordUpdate, AiFieldBookkeeping) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_update");
    auto id = add_word(u, R"({"word":"edit","definition":"old","example":"ex","phonetic":"p"})");
    // Writing a new text to a field takes its name off the stored list, and writing the example
    // also clears example_generated. When the list is rewritten, entries that aren't exact known
    // names go too: from "definition, example,x" both " example" with its space and "x" vanish. A
    // change to remark, which isn't tracked, leaves the list as it was, duplicates included. An
    // emptied list is stored as NULL.
    struct Case {
        std::string stored_ai;
        std::string body;
        std::string want_ai;  // stored ai_fields afterwards
        std::string want_generated;
    } cases[] = {
        {"definition,example", R"({"definition":"new"})", "example", "1"},
        {"definition,example", R"({"definition":"new2","example":"ex2"})", "<null>", "0"},
        {"definition, example,x", R"({"phonetic":"q"})", "definition", "1"},
        {"example,phonetic,example", R"({"remark":"r"})", "example,phonetic,example", "1"},
        {"definition", R"({"definition":"new2"})", "definition", "1"},  // equal text: nothing written
        {"definition", R"({})", "definition", "1"},
    };
    for (const auto& c : cases) {
        // Only the list and the flag are reset for a case; the texts carry over. The fifth case
        // depends on that, because "new2" equals what the second one stored, so the order of the
        // table matters.
        sql_exec("UPDATE words SET ai_fields = '" + c.stored_ai + "', example_generated = 1 WHERE id = " + id_text(id));
        auto res = w_send("PUT", wpath(id), u, c.body);
        ASSERT_EQ(res.status, 200) << c.body << res.body;
        EXPECT_EQ(sql_text("SELECT CONCAT_WS('/', IFNULL(ai_fields, '<null>'), example_generated) FROM words WHERE id = " +
                           id_text(id)),
                  c.want_ai + "/" + c.want_generated)
            << c.body;
        auto card = parse_json(res.body);
        EXPECT_EQ(card.at("example_generated").as_bool(), c.want_generated == "1") << c.body;
    }
    // null leaves a field alone, blanks clear it; limits count what was sent.
    auto res = w_send("PUT", wpath(id), u, R"({"definition":null,"remark":"  ","word":"ignored"})");
    // The remark was "r" since the fourth case and is now cleared to NULL by blanks, the null
    // definition leaves "new2" in place, and the word in the body doesn't rename the card.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', word, definition, IFNULL(remark, '<null>')) FROM words WHERE id = " +
                       id_text(id)),
              "edit|new2|<null>");
    EXPECT_EQ(w_send("PUT", wpath(id), u, R"({"phonetic":")" + repeat("音", 128) + R"("})").status, 200);
    // Limits are checked before the card is looked up, so an unknown id with a long phonetic gives
    // 422, and 404 appears only when the body is acceptable. With two long fields definition is
    // named, although remark is sent first.
    struct Refusal {
        std::int64_t id;
        std::string body;
        int status;
        std::string detail;
    } refusals[] = {
        {id, R"({"phonetic":")" + repeat("音", 129) + R"("})", 422, R"({"detail":"phonetic 超出长度上限 128"})"},
        {id, R"({"remark":")" + repeat("r", 501) + R"(","definition":")" + repeat("d", 2001) + R"("})", 422,
         R"({"detail":"definition 超出长度上限 2000"})"},
        {999999999, R"({"phonetic":")" + repeat("音", 129) + R"("})", 422, R"({"detail":"phonetic 超出长度上限 128"})"},
        {999999999, R"({})", 404, R"({"detail":"单词卡不存在"})"},
        {id, R"({"definition":3})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    for (const auto& r : refusals) {
        auto res2 = w_send("PUT", wpath(r.id), u, r.body);
        EXPECT_EQ(res2.status, r.status);
        EXPECT_EQ(res2.body.substr(0, r.detail.size()), r.detail);
    }
    auto other = notes_app().user("w_update_other");
    // A card of another user is answered like one that doesn't exist.
    EXPECT_EQ(w_send("PUT", wpath(id), other, "{}").status, 404);
    auto bad = w_send("PUT", "/api/words/abc", u, "{}");
    EXPECT_EQ(bad.status, 400);
}

TEST(WordUpdate, CardWithSenseAndSightingIsAnsweredByteForByte) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_update_whole");
    auto uid = id_text(u.id);
    auto id = add_word(u, R"({"word":"café"})");
    auto note = insert_note(u.id, "笔记");
    // Fixes the values that would otherwise vary or stay at their defaults, so the whole answer
    // can be written out. The easiness of 2.36 also checks that a fraction is printed without
    // extra digits.
    sql_exec("UPDATE words SET created_at = '2024-02-03 04:05:06', easiness = 2.36, ai_fields = 'definition,example' "
             "WHERE id = " + id_text(id));
    sql_exec("INSERT INTO word_senses (user_id, word_id, gloss, note_id, context, created_at) VALUES (" + uid + ", " +
             id_text(id) + ", 'a \"drink\"', " + id_text(note) + ", 'ctx', '2024-05-01 10:00:00')");
    auto sense = sql_int("SELECT MAX(id) FROM word_senses WHERE user_id = " + uid);
    // The quote is unescaped twice: C++ turns four backslashes into two, and the SQL string
    // literal turns those into one, so the column holds q, a backslash, t and a double quote. The
    // empty prefix, NULL suffix and offset 0 are there to show that the answer keeps empty, null
    // and zero apart.
    sql_exec("INSERT INTO vocab_occurrences (user_id, word, note_id, note_title, page, quote, prefix, suffix, "
             "start_offset, sentence, created_at) VALUES (" + uid + ", 'café', " + id_text(note) +
             ", '笔记', 7, 'q\\\\t\"', '', NULL, 0, 'Un café.', '2024-06-01 12:00:00')");
    auto sighting = sql_int("SELECT MAX(id) FROM vocab_occurrences WHERE user_id = " + uid);

    // The JSON escapes are decoded and the outer blanks trimmed, so the stored definition is 咖啡
    // "é". Writing it takes "definition" off the list and leaves "example", which is why ai_fields
    // has one entry in the answer.
    auto res = w_send("PUT", wpath(id), u, R"({"definition":" 咖啡 \"\u00e9\" ","remark":null})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ai_fields":["example"],"book_key":null,"context":null,"created_at":"2024-02-03T04:05:06",)"
                        R"("definition":"咖啡 \"é\"","due":")" + today() +
                            R"(","easiness":2.36,"example":null,"example_generated":false,"example_note_id":null,)"
                            R"("example_source_id":null,"example_translation":null,"id":)" + id_text(id) +
                            R"(,"interval":0,"language":"en","lapses":0,"last_review_at":null,"note_id":null,)"
                            R"("phonetic":null,"remark":null,"repetitions":0,"senses":[{"context":"ctx",)"
                            R"("created_at":"2024-05-01T10:00:00","gloss":"a \"drink\"","id":)" + id_text(sense) +
                            R"(,"note_id":)" + id_text(note) + R"(}],"source":"manual","sources":[{)"
                            R"("created_at":"2024-06-01T12:00:00","id":)" + id_text(sighting) +
                            R"(,"note_id":)" + id_text(note) + R"(,"note_title":"笔记","page":7,"prefix":"",)"
                            R"("quote":"q\\t\"","sentence":"Un café.","start_offset":0,"suffix":null}],)"
                            R"("suspended_at":null,"word":"café"})");
}

TEST(WordBatchUpdate, PreviewThenWrite) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_bupd");
    auto other = notes_app().user("w_bupd_other");
    auto a = add_word(u, R"({"word":"one","definition":"  "})");
    auto b = add_word(u, R"({"word":"two","definition":"kept"})");
    auto foreign = add_word(other, R"({"word":"three"})");
    sql_exec("UPDATE words SET ai_fields = 'definition,phonetic', example_generated = 1 WHERE id = " + id_text(a));
    // Four ids are sent, but a appears twice, so the total in the answer is 3: a, b and the card
    // of the other user.
    auto ids = "[" + id_text(a) + "," + id_text(b) + "," + id_text(a) + "," + id_text(foreign) + "]";

    // Neither mode nor preview is sent, so this also tests the defaults: fill only empty fields,
    // and write nothing. The blank definition of "one" counts as empty and gets filled; "two"
    // keeps its own and gains only the remark.
    auto preview = w_send("POST", "/api/words/batch-update", u,
                          R"({"word_ids":)" + ids + R"(,"fields":{"definition":" filled ","remark":" r "}})");
    ASSERT_EQ(preview.status, 200) << preview.body;
    // The foreign card is reported as not_found with an empty word, which reveals nothing about
    // it. updated_ids stays empty because a preview changes no rows, even though two cards are
    // counted as affected.
    EXPECT_EQ(preview.body, R"({"affected":2,"failed":[{"error":"not_found","word":"","word_id":)" + id_text(foreign) +
                                R"(}],"samples":[{"changes":[{"action":"fill_empty","field":"definition","new":"filled",)"
                                R"("old":null},{"action":"fill_empty","field":"remark","new":"r","old":null}],"word":"one",)"
                                R"("word_id":)" +
                                id_text(a) +
                                R"(},{"changes":[{"action":"fill_empty","field":"remark","new":"r","old":null}],)"
                                R"("word":"two","word_id":)" +
                                id_text(b) + R"(}],"skipped":0,"total":3,"updated_ids":[]})");
    EXPECT_EQ(sql_text("SELECT IFNULL(remark, '<null>') FROM words WHERE id = " + id_text(a)), "<null>");

    // Overwriting compares the trimmed value: "kept " becomes "kept", which b already has, so b is
    // skipped and only a is affected.
    auto write = w_send("POST", "/api/words/batch-update", u,
                        R"({"word_ids":)" + ids +
                            R"(,"fields":{"definition":"kept "},"mode":"overwrite","preview":false})");
    ASSERT_EQ(write.status, 200) << write.body;
    auto answer = parse_json(write.body);
    EXPECT_EQ(answer.at("affected").as_int64(), 1);
    EXPECT_EQ(answer.at("skipped").as_int64(), 1);
    EXPECT_EQ(bj::serialize(answer.at("updated_ids")), "[" + id_text(a) + "]");
    // The bulk write keeps the list in step as a single edit does: "definition" leaves it and
    // "phonetic" stays. The example wasn't written, so its flag remains 1.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', definition, ai_fields, example_generated) FROM words WHERE id = " +
                       id_text(a)),
              "kept|phonetic|1");

    // The same id 201 times is still refused, so the limit of 200 applies to the ids as sent and
    // not to the distinct ones.
    std::string many = "[";
    for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + "5";
    many += "]";
    struct Refusal {
        std::string body;
        int status;
        std::string detail;
    } refusals[] = {
        {R"({"word_ids":)" + many + R"(,"fields":{"remark":"r"}})", 422, R"({"detail":"word_ids 需包含 1~200 个单词"})"},
        {R"({"word_ids":[],"fields":{"remark":"r"}})", 422, R"({"detail":"word_ids 需包含 1~200 个单词"})"},
        {R"({"word_ids":[1],"fields":{"remark":"r"},"mode":"Overwrite"})", 422,
         R"({"detail":"mode 只能是 fill_empty 或 overwrite"})"},
        {R"({"word_ids":[1],"fields":{"word":"w"}})", 422, R"({"detail":"不支持的字段：word"})"},
        {R"({"word_ids":[1],"fields":{"remark":"   "}})", 422, R"({"detail":"remark 的批量内容为空"})"},
        {R"({"word_ids":[1],"fields":{"remark":")" + repeat("r", 501) + R"("}})", 422,
         R"({"detail":"remark 超出长度上限 500"})"},
        {R"({"word_ids":[1],"fields":{}})", 422, R"({"detail":"至少填写一个要批量写入的字段"})"},
        {R"({"word_ids":[1],"fields":{"remark":null}})", 422, "Failed to deserialize the JSON body"},
    };
    for (const auto& r : refusals) {
        auto res = w_send("POST", "/api/words/batch-update", u, r.body);
        EXPECT_EQ(res.status, r.status) << r.detail;
        EXPECT_EQ(res.body.substr(0, r.detail.size()), r.detail);
    }
    // Limits apply to the trimmed value.
    auto padded = w_send("POST", "/api/words/batch-update", u,
                         R"({"word_ids":[)" + id_text(b) + R"(],"fields":{"remark":"  )" + repeat("r", 500) + R"(  "}})");
    EXPECT_EQ(padded.status, 200);
}

TEST(WordActions, SuspendResumePostpone) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_actions");
    auto id = add_word(u, R"({"word":"pause"})");
    // Pins the clock at 02:00 UTC, which is 10:00 in China Standard Time, the hour expected below.
    // The date, 2024-12-30, lets small postponements cross the year's end. The pin has to live
    // through the requests that follow.
    PinnedClock pin(std::chrono::sys_days(std::chrono::year{2024} / 12 / 30) + std::chrono::hours(2));

    auto first = w_send("POST", wpath(id, "/suspend"), u);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(parse_json(first.body).at("suspended_at").as_string(), "2024-12-30T10:00:00");
    // Moves the suspension back in time so the next request can show that suspending again keeps
    // the first timestamp instead of taking the current one.
    sql_exec("UPDATE words SET suspended_at = '2024-12-01 08:00:00' WHERE id = " + id_text(id));
    EXPECT_EQ(parse_json(w_send("POST", wpath(id, "/suspend"), u).body).at("suspended_at").as_string(),
              "2024-12-01T08:00:00");
    auto resumed = w_send("POST", wpath(id, "/resume"), u);
    EXPECT_TRUE(parse_json(resumed.body).at("suspended_at").is_null());
    EXPECT_EQ(sql_text("SELECT IFNULL(suspended_at, '<null>') FROM words WHERE id = " + id_text(id)), "<null>");
    // Resuming a card that isn't suspended succeeds as well, so a repeated request does no harm.
    EXPECT_EQ(w_send("POST", wpath(id, "/resume"), u).status, 200);

    // The new date is the later of today and the stored due date, plus the days. With today at
    // 2024-12-30, a due date of 12-29 plus 3 gives 2025-01-02, while 2025-01-09 plus 3 gives
    // 01-12. An empty due date counts as today, and without days the default is 7, hence 01-06.
    // The last case passes through 29 February 2028.
    struct Case {
        std::string due;
        std::string body;
        std::string want;
    } cases[] = {
        {"2024-12-29", R"({"days":3})", "2025-01-02"},  // overdue: from today
        {"2024-12-30", R"({"days":5})", "2025-01-04"},
        {"2025-01-09", R"({"days":3})", "2025-01-12"},  // ahead: from its own due
        {"", R"({})", "2025-01-06"},
        {"2028-02-27", R"({"days":3})", "2028-03-01"},
    };
    for (const auto& c : cases) {
        sql_exec("UPDATE words SET due = '" + c.due + "' WHERE id = " + id_text(id));
        auto res = w_send("POST", wpath(id, "/postpone"), u, c.body);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(parse_json(res.body).at("due").as_string(), c.want) << c.due;
        EXPECT_EQ(sql_text("SELECT due FROM words WHERE id = " + id_text(id)), c.want);
    }
    // The card id doesn't exist, yet the answer is 422 and not 404: the range of days is checked
    // before the card is looked up.
    for (const char* body : {R"({"days":0})", R"({"days":-3})", R"({"days":366})"}) {
        auto res = w_send("POST", "/api/words/999999999/postpone", u, body);
        EXPECT_EQ(res.status, 422);
        EXPECT_EQ(res.body, R"({"detail":"days 需在 1~365 之间"})");
    }
    // A null isn't the same as leaving days out: the empty object above gets the default, null is
    // refused.
    EXPECT_EQ(w_send("POST", wpath(id, "/postpone"), u, R"({"days":null})").status, 422);
    auto other = notes_app().user("w_actions_other");
    for (const char* action : {"/suspend", "/resume"}) {
        auto res = w_send("POST", wpath(id, action), other);
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, R"({"detail":"单词卡不存在"})");
    }
}

TEST(WordGroups, CreateListDeleteAndCardDeletion) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_groups");
    auto uid = id_text(u.id);
    EXPECT_EQ(w_send("GET", "/api/words/groups", u).body, "[]");
    auto a = add_word(u, R"({"word":"affect","definition":"to act on"})");
    auto b = add_word(u, R"({"word":"effect"})");
    auto c = add_word(u, R"({"word":"efface"})");
    auto other = notes_app().user("w_groups_other");
    auto foreign = add_word(other, R"({"word":"x"})");

    // Both groups are created at this one pinned moment, 01:00 UTC or 09:00 in China Standard
    // Time, which makes their timestamps equal and forces the list to order them by id.
    PinnedClock pin(std::chrono::sys_days(std::chrono::year{2025} / 3 / 1) + std::chrono::hours(1));
    // The repeated b is dropped and the first mention decides the position, so the group holds b
    // at 0 and a at 1 in the order sent, not in the order of their ids.
    auto made = w_send("POST", "/api/words/groups", u, "{\"word_ids\":[" + id_text(b) + "," + id_text(a) + "," + id_text(b) + "]}");
    ASSERT_EQ(made.status, 201) << made.body;
    auto g1 = parse_json(made.body).at("id").as_int64();
    EXPECT_EQ(made.body, R"({"created_at":"2025-03-01T09:00:00","id":)" + id_text(g1) +
                             R"(,"items":[{"definition":null,"example":null,"example_translation":null,"phonetic":null,)"
                             R"("position":0,"word":"effect","word_id":)" +
                             id_text(b) +
                             R"(},{"definition":"to act on","example":null,"example_translation":null,"phonetic":null,)"
                             R"("position":1,"word":"affect","word_id":)" +
                             id_text(a) + "}]}");
    auto g2 = parse_json(w_send("POST", "/api/words/groups", u,
                                "{\"word_ids\":[" + id_text(a) + "," + id_text(b) + "," + id_text(c) + "]}")
                             .body)
                  .at("id")
                  .as_int64();
    auto listed = parse_json(w_send("GET", "/api/words/groups", u).body).as_array();
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("id").as_int64(), g2);  // equal times: the higher id first
    EXPECT_EQ(listed[1].at("id").as_int64(), g1);

    // The limit of 2 to 4 applies to the ids as sent: [1,1,2,2,3] has three distinct ids but fails
    // as five. Two equal ids pass that check and are then refused with 400, because only one
    // distinct word is left. A foreign card also gives 400.
    struct Refusal {
        std::string ids;
        int status;
        std::string body;
    } refusals[] = {
        {"[" + id_text(a) + "]", 422, R"({"detail":"word_ids 需包含 2~4 个单词"})"},
        {"[]", 422, R"({"detail":"word_ids 需包含 2~4 个单词"})"},
        {"[1,1,2,2,3]", 422, R"({"detail":"word_ids 需包含 2~4 个单词"})"},
        {"[" + id_text(a) + "," + id_text(a) + "]", 400, R"({"detail":"同一易混组至少需要两个不同的词"})"},
        {"[" + id_text(a) + "," + id_text(foreign) + "]", 400, R"({"detail":"有单词不在你的词库里，请刷新后重选"})"},
    };
    for (const auto& r : refusals) {
        auto res = w_send("POST", "/api/words/groups", u, "{\"word_ids\":" + r.ids + "}");
        EXPECT_EQ(res.status, r.status) << r.ids;
        EXPECT_EQ(res.body, r.body) << r.ids;
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM word_groups WHERE user_id = " + uid), 2);

    // Deleting b: the pair loses its group, the trio keeps a with gap 0, 2.
    sql_exec("INSERT INTO review_logs (user_id, word_id, rating, created_at) VALUES (" + uid + ", " + id_text(b) +
             ", 3, NOW())");
    // b belongs to both groups, so this one request covers a group that becomes too small and one
    // that survives.
    auto del = w_send("DELETE", wpath(b), u);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"message":"删除成功"})");
    // The first group would be left with one member and is removed; the second still has a and c.
    // Their positions stay 0 and 2, so readers of the table must not expect them to be
    // consecutive.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(id) FROM word_groups WHERE user_id = " + uid), id_text(g2));
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(position ORDER BY position) FROM word_group_items WHERE group_id = " +
                       id_text(g2)),
              "0,2");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM word_group_items WHERE group_id = " + id_text(g1)), 0);
    // Review history outlives the card: the log row written above is still there after the
    // deletion.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM review_logs WHERE word_id = " + id_text(b)), 1);
    EXPECT_EQ(w_send("DELETE", wpath(b), u).body, R"({"detail":"单词卡不存在"})");
    EXPECT_EQ(w_send("DELETE", wpath(foreign), u).status, 404);

    // A member row whose card is gone is left out of the list.
    sql_exec("INSERT INTO word_group_items (group_id, word_id, position) VALUES (" + id_text(g2) + ", 999999999, 9)");
    // The table now has three member rows for the group, but only a and c have a card behind them.
    auto items = parse_json(w_send("GET", "/api/words/groups", u).body).as_array().at(0).at("items").as_array();
    EXPECT_EQ(items.size(), 2U);

    // Another user is told the group doesn't exist, and the owner's request that follows still
    // finds it, so the first one deleted nothing.
    EXPECT_EQ(w_send("DELETE", "/api/words/groups/" + id_text(g2), other).body, R"({"detail":"易混组不存在"})");
    EXPECT_EQ(w_send("DELETE", "/api/words/groups/" + id_text(g2), u).body, R"({"message":"删除成功"})");
    // Deleting a group leaves its cards alone: affect and efface remain, effect having been
    // deleted earlier.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM words WHERE user_id = " + uid), 2);
    EXPECT_EQ(w_send("DELETE", "/api/words/groups/x", u).status, 400);
}

TEST(WordRoutes, OtherMethodsOfACardGoToThePythonBackEnd) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("w_routes");
    auto res = w_send("GET", "/api/words/12", u);
    EXPECT_EQ(res.status, 404);
    // This body differs from the one for a missing card, which tells a request without a matching
    // route apart from an unknown id.
    EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
    // Built by hand instead of through w_send, so the request carries no user and must be turned
    // away with 401 on a route that does exist.
    TestRequest anon("GET", "/api/words");
    EXPECT_EQ(call(word_routes(), anon.build()).status, 401);
}

}  // namespace
}  // namespace pagelark::test
