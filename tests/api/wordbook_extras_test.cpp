/*
 * Sends requests to the merged word-book routes and checks status codes, exact response bodies and
 * the rows read back with SQL. The tests share one app, one lazily built router and one temporary
 * data directory, so they create users under separate names to keep their words, logs and comments
 * apart. A test usually seeds rows through a route or by direct SQL, sends a request, then
 * compares text character by character, which also fixes key order and number format. Tests that
 * depend on book files must write them and then change the stamp before the first request, because
 * the routes answer from a cache. Date-dependent tests pin the clock first.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "path_settings.hpp"
#include "routers/wordbook.hpp"
#include "routers/wordbook_extras.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The router is built on the first call and kept for the whole process. Initialising a local
// static is thread-safe, so parallel requests cannot see a half-merged router. Both routers get
// the same app state, so they work on the same data.
const http::Router& extra_routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::wordbook_router(notes_app().state));
        r->merge(routers::wordbook_extras_router(notes_app().state));
        return r;
    }();
    return *router;
}

// Signs the request in as the given user. Leaving out the JSON argument differs from passing text:
// the table tests use nullopt to provoke the "Field required" answer for the body itself.
TestResponse x_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json = std::nullopt) {
    return send_to(extra_routes(), method, target, as, std::move(json));
}

// Takes the user as a pointer so that null can stand for a request without sign-in, and takes the
// body and content type as they are. That makes room for broken JSON, invalid bytes and
// hand-written multipart forms.
TestResponse x_raw(const std::string& method, const std::string& target, const NotesApp::User* as, std::string body,
                   std::string content_type) {
    TestRequest req(method, target);
    req.body(std::move(body), std::move(content_type));
    return send_as(extra_routes(), std::move(req), as);
}

// The 422 text of a list written out with Python's spaced separators.
std::string compact(std::string_view spaced) {
    // Parses the spaced text and writes it again without the spaces, so {"a": 1} becomes {"a":1}.
    // Expected answers can then stay in their readable form while the comparison is still exact.
    return py_json_text(parse_py_json(spaced).value, PyJsonStyle::Compact);
}

// Reads the app's own clock instead of the system's, so the expected due dates follow the same
// clock as the process under test.
std::string today() { return today_cst_string(notes_app().process().clock); }
std::string uid(const NotesApp::User& u) { return id_text(u.id); }

// A repository root of its own with the word-book files.
struct DataDir {
    // The root is what the app's path settings point to; the data directory below it is where the
    // tests place the book files. Both are set in the constructor and then stay fixed.
    fs::path root;
    fs::path data;
    DataDir() {
        // The process id in the name keeps test processes running at the same time out of each
        // other's files.
        root = fs::temp_directory_path() / ("plk-words-" + std::to_string(::getpid()));
        data = root / "backend" / "app" / "data";
        fs::create_directories(data);
        // This changes the settings of the shared app, so it holds for later tests too, not just
        // for the one that first asked for the directory.
        notes_app().process().config.paths->repo_root = root;
    }
    ~DataDir() { fs::remove_all(root); }
    void write(const std::string& name, const std::string& text) const {
        // Binary mode keeps the bytes as given, which matters for the licence text with mixed line
        // endings. The temporary stream closes at the end of the statement, so the content is on
        // disk before the next request.
        std::ofstream(data / name, std::ios::binary) << text;
    }
    // Changes the stamp the cache compares.
    void touch_stamp() const {
        // Adding a file already moves the directory's modification time, but two calls in quick
        // succession could land on the same tick of a coarse file clock. The extra offset grows
        // with the counter: the first call adds 1 second, the second adds 2, so the stamps differ
        // even then.
        fs::create_directories(data / "en");
        std::ofstream(data / "en" / ("f" + std::to_string(++bumps)), std::ios::binary) << "x";
        auto t = fs::last_write_time(data / "en");
        fs::last_write_time(data / "en", t + std::chrono::seconds(bumps));
    }
    // Serves both as the file number and as the offset in seconds. It is mutable because the
    // method that raises it is const, and it must keep growing for the stamps to stay distinct.
    mutable int bumps = 0;
};

// One instance serves the whole process. Sharing it keeps the stamp counter rising across tests,
// whatever order they run in.
DataDir& data_dir() {
    static DataDir* d = new DataDir;
    return *d;
}

// Word and sentence are pasted into the SQL between single quotes, so they must not contain one
// themselves. A missing sentence becomes NULL, which is a different case from a sentence of
// blanks.
std::int64_t insert_occurrence(std::int64_t user_id, const std::string& word, std::optional<std::string> sentence,
                               std::optional<std::int64_t> note_id = std::nullopt) {
    sql_exec("INSERT INTO vocab_occurrences (user_id, word, note_id, sentence, created_at) VALUES (" +
             id_text(user_id) + ", '" + word + "', " + (note_id ? id_text(*note_id) : "NULL") + ", " +
             (sentence ? "'" + *sentence + "'" : "NULL") + ", NOW())");
    // The highest id is the new row just as long as nothing else inserts occurrences in between,
    // so call this before starting parallel requests.
    return sql_int("SELECT MAX(id) FROM vocab_occurrences");
}

TEST(WordSenses, AddDeleteAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_sense");
    // The card starts without a definition, which is the condition for the first gloss to be
    // copied into it.
    auto id = add_word(u, R"({"word":"bank"})");
    auto path = "/api/words/" + id_text(id) + "/senses";

    // One request covers three input rules: the gloss is trimmed, a note id given as text is read
    // as a number, and the context keeps its outer spaces.
    auto res = x_send("POST", path, u, R"({"gloss":" 河岸 ","note_id":"12","context":" by the river "})");
    ASSERT_EQ(res.status, 200) << res.body;
    auto card = parse_json(res.body);
    EXPECT_EQ(card.at("definition").as_string(), "河岸");  // an empty definition takes the gloss
    ASSERT_EQ(card.at("senses").as_array().size(), 1u);
    // CONCAT_WS leaves NULL arguments out without a trace, so a note id or context that was not
    // stored would shorten this text and fail the comparison.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', gloss, note_id, context) FROM word_senses WHERE word_id = " + id_text(id)),
              "河岸|12| by the river ");

    // The same gloss again adds nothing; a second one keeps the definition.
    EXPECT_EQ(x_send("POST", path, u, R"({"gloss":"河岸"})").status, 200);
    // The key appears twice in the object and the last value wins, so "bank2" is stored and "银行"
    // is not.
    auto second = x_send("POST", path, u, R"({"gloss":"银行","gloss":"bank2"})");
    EXPECT_EQ(parse_json(second.body).at("definition").as_string(), "河岸");
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(gloss ORDER BY id) FROM word_senses WHERE word_id = " + id_text(id)),
              "河岸,bank2");

    // The ideographic space U+3000 counts as blank, so a gloss made of two of them is empty after
    // trimming. Faults in the path and the body are reported together, path first. A fractional
    // note id is refused, although the text "12" was accepted above. A 20-digit word id exceeds 64
    // bits but is still an integer, so it is answered with 404 like an unknown card, not with 422.
    struct Case {
        std::string target, body;
        int status;
        std::string answer;
    } cases[] = {
        {path, "{\"gloss\":\"\u3000\u3000\"}", 422,
         compact(R"({"detail": [{"type": "value_error", "loc": ["body", "gloss"], "msg": "Value error, 义项内容不能为空", "input": "　　", "ctx": {"error": {}}}]})")},
        {"/api/words/abc/senses", R"([1])", 422,
         compact(R"({"detail": [{"type": "int_parsing", "loc": ["path", "word_id"], "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "abc"}, {"type": "model_attributes_type", "loc": ["body"], "msg": "Input should be a valid dictionary or object to extract fields from", "input": [1]}]})")},
        {path, R"({"gloss":"x","note_id":2.5})", 422,
         compact(R"({"detail": [{"type": "int_from_float", "loc": ["body", "note_id"], "msg": "Input should be a valid integer, got a number with a fractional part", "input": 2.5}]})")},
        {path, "", 422, compact(R"({"detail": [{"type": "missing", "loc": ["body"], "msg": "Field required", "input": null}]})")},
        {"/api/words/99999999999999999999/senses", R"({"gloss":"x"})", 404, R"({"detail":"单词卡不存在"})"},
    };
    for (const auto& c : cases) {
        // An empty body in the table means that no body is sent, which yields the "missing" entry
        // with a null input.
        auto r = x_send("POST", c.target, u, c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // The body is read before the token.
    auto anonymous = x_raw("POST", path, nullptr, "{bad", "application/json");
    // Without a token the answer is still 422, which shows the order of the two checks.
    EXPECT_EQ(anonymous.status, 422);
    // The byte 0xFF cannot occur in UTF-8. Such a body gets one plain message, while text that
    // decodes but is not JSON, as above, gets a 422.
    EXPECT_EQ(x_raw("POST", path, nullptr, "\xff", "application/json").body,
              R"({"detail":"There was an error parsing the body"})");

    // The lowest id belongs to "河岸", the gloss that was copied into the definition. Deleting that
    // one is the interesting case.
    auto sense_id = sql_int("SELECT MIN(id) FROM word_senses WHERE word_id = " + id_text(id));
    auto del = x_send("DELETE", path + "/" + id_text(sense_id), u);
    EXPECT_EQ(del.status, 200);
    // Removing the sense leaves the definition alone: it is neither cleared nor replaced by the
    // remaining "bank2".
    EXPECT_EQ(parse_json(del.body).at("definition").as_string(), "河岸");
    EXPECT_EQ(x_send("DELETE", path + "/" + id_text(sense_id), u).body, R"({"detail":"义项不存在"})");
    // A sense id too large for 64 bits is treated as one that does not exist, the same rule as for
    // word ids.
    EXPECT_EQ(x_send("DELETE", path + "/99999999999999999999", u).body, R"({"detail":"义项不存在"})");
    EXPECT_EQ(x_send("DELETE", "/api/words/abc/senses/xyz", u).body,
              compact(R"({"detail": [{"type": "int_parsing", "loc": ["path", "word_id"], "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "abc"}, {"type": "int_parsing", "loc": ["path", "sense_id"], "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "xyz"}]})"));
    // For a user who does not own the card the message speaks of the card, not the sense, so
    // ownership of the word is settled before the sense is looked up.
    auto other = notes_app().user("x_sense2");
    EXPECT_EQ(x_send("DELETE", path + "/1", other).body, R"({"detail":"单词卡不存在"})");
}

// Eight identical requests run together. If looking for the gloss and inserting it were not one
// protected step, several could find nothing and insert. All must answer 200, since finding the
// gloss already there is no error.
TEST(WordSenses, ParallelAddsOfOneGlossLeaveOne) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_race");
    auto id = add_word(u, R"({"word":"race"})");
    std::vector<std::function<TestResponse()>> calls;
    // The lambdas hold references to the user and the id, which is fine because both outlive the
    // call that runs them.
    for (int i = 0; i < 8; ++i)
        calls.push_back([&] { return x_send("POST", "/api/words/" + id_text(id) + "/senses", u, R"({"gloss":"比赛"})"); });
    for (const auto& r : w_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM word_senses WHERE word_id = " + id_text(id)), 1);
}

TEST(WordExampleSource, SetsTheSentence) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_example");
    auto id = add_word(u, R"({"word":"apple","example":"old","example_translation":"旧"})");
    // The word is made to look machine-filled. "phonetic" sits between the two example entries so
    // that the result can show that those two are taken out and an unrelated one stays.
    sql_exec("UPDATE words SET ai_fields = 'example,phonetic,example_translation', example_generated = 1 WHERE id = " +
             id_text(id));
    // The padded sentence tests trimming, the blank one tests a source without usable text, and
    // "Apple" tests that the match with "apple" respects case.
    auto good = insert_occurrence(u.id, "apple", "  An apple a day.  ");
    auto blank = insert_occurrence(u.id, "apple", "   ");
    auto other_word = insert_occurrence(u.id, "Apple", "Case counts.");
    auto path = "/api/words/" + id_text(id) + "/example-source";

    auto res = x_send("POST", path, u, "{\"occurrence_id\":\"" + id_text(good) + "\"}");
    ASSERT_EQ(res.status, 200) << res.body;
    // The new sentence is stored trimmed. The old translation is cleared, the note id is null
    // because the occurrence has none, the generated flag drops to 0, and just "phonetic" stays in
    // the list. IFNULL is needed because CONCAT_WS would otherwise skip the null columns and hide
    // them.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', example, IFNULL(example_translation, 'null'), IFNULL(example_note_id, "
                       "'null'), example_source_id, example_generated, ai_fields) FROM words WHERE id = " +
                       id_text(id)),
              "An apple a day.|null|null|" + id_text(good) + "|0|phonetic");
    // Setting the update time far back makes a later write visible. Choosing the same source again
    // must give the same answer and leave this time as it is.
    sql_exec("UPDATE words SET updated_at = '2020-01-01 00:00:00' WHERE id = " + id_text(id));
    EXPECT_EQ(x_send("POST", path, u, "{\"occurrence_id\":" + id_text(good) + "}").body, res.body);
    EXPECT_EQ(sql_text("SELECT updated_at FROM words WHERE id = " + id_text(id)), "2020-01-01T00:00:00");

    // A blank sentence is a conflict (409), as the source exists but cannot be used. A source of
    // another word and an id beyond 64 bits both end in 404. Zero breaks the lower bound of 1 and
    // is refused with 422 before any lookup matters.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{\"occurrence_id\":" + id_text(blank) + "}", 409, R"({"detail":"这条来源没有原句快照，无法设为复习例句"})"},
        {"{\"occurrence_id\":" + id_text(other_word) + "}", 404, R"({"detail":"该来源不属于这个单词"})"},
        {R"({"occurrence_id":99999999999999999999})", 404, R"({"detail":"该来源不属于这个单词"})"},
        {R"({"occurrence_id":0})", 422,
         compact(R"({"detail": [{"type": "greater_than_equal", "loc": ["body", "occurrence_id"], "msg": "Input should be greater than or equal to 1", "input": 0, "ctx": {"ge": 1}}]})")},
        {R"({"x":1})", 422,
         compact(R"({"detail": [{"type": "missing", "loc": ["body", "occurrence_id"], "msg": "Field required", "input": {"x": 1}}]})")},
    };
    for (const auto& c : cases) {
        auto r = x_send("POST", path, u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

TEST(WordSplit, AppliesCoreExtrasAndRemark) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_split");
    auto id = add_word(u, R"({"word":"run","definition":"跑；经营"})");
    // "definition" should disappear from the list because the split rewrites that field. The
    // doubled "example" shows that repeats are folded when the list is written back, and the old
    // remark shows what happens when the request sends none.
    sql_exec("UPDATE words SET ai_fields = 'definition,example,example', remark = 'r' WHERE id = " + id_text(id));
    // This sense exists before the split, so the same text among the extras must not be added a
    // second time.
    x_send("POST", "/api/words/" + id_text(id) + "/senses", u, R"({"gloss":"运行"})");
    auto path = "/api/words/" + id_text(id) + "/split-apply";
    // Of the six extras two survive. "经营" is new, " 运行 " equals the existing sense once trimmed,
    // "跑" equals the core, the empty text is dropped, the second "经营" is a repeat, and the run of
    // 2500 letters is cut to 2000.
    auto res = x_send("POST", path, u, R"({"core":" 跑 ","extras":["经营"," 运行 ","跑","","经营",")" +
                                           std::string(2500, 'x') + R"("]})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', definition, IFNULL(remark, 'null'), ai_fields) FROM words WHERE id = " +
                       id_text(id)),
              "跑|null|example");
    // Lengths are compared in place of the long text. In id order they are 2 for the earlier "运行",
    // 2 for "经营" and 2000 for the shortened one; CHAR_LENGTH counts characters, so a Chinese sign
    // counts as one.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CHAR_LENGTH(gloss) ORDER BY id) FROM word_senses WHERE word_id = " +
                       id_text(id)),
              "2,2,2000");
    // A remark is stored trimmed.
    auto remarked = x_send("POST", path, u, R"({"core":"跑","remark":"  )" + std::string(400, 'm') + R"(  "})");
    // The request carried 404 characters, two spaces on either side of 400 letters. The stored
    // remark is the 400 letters alone.
    ASSERT_EQ(remarked.status, 200) << remarked.body;
    EXPECT_EQ(sql_text("SELECT remark FROM words WHERE id = " + id_text(id)), std::string(400, 'm'));

    // Three fields are wrong at once and come back in the order core, extras, remark. The list has
    // 21 items where 20 are allowed, and its length is reported alone: the numbers in it cause no
    // entries about their type.
    auto bad = x_send("POST", path, u, R"({"extras":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21],"remark":5})");
    EXPECT_EQ(bad.body,
              compact(R"({"detail": [{"type": "missing", "loc": ["body", "core"], "msg": "Field required", "input": {"extras": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21], "remark": 5}}, {"type": "too_long", "loc": ["body", "extras"], "msg": "List should have at most 20 items after validation, not 21", "input": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21], "ctx": {"field_type": "List", "max_length": 20, "actual_length": 21}}, {"type": "string_type", "loc": ["body", "remark"], "msg": "Input should be a valid string", "input": 5}]})"));
}

TEST(WordSplit, CoreRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_split_core");
    auto id = add_word(u, R"({"word":"bank","definition":"河岸"})");
    auto path = "/api/words/" + id_text(id) + "/split-apply";
    // The three refusals come from different checks. Blanks pass the minimum length and fail once
    // trimmed, the empty text fails the length, and the number fails the type. The valid remark in
    // the last case adds no entry.
    struct Case {
        std::string body, answer;
    } cases[] = {
        {"{\"core\":\" \u3000 \"}",
         compact(R"({"detail": [{"type": "value_error", "loc": ["body", "core"], "msg": "Value error, 核心义项不能为空", "input": " 　 ", "ctx": {"error": {}}}]})")},
        {R"({"core":""})",
         compact(R"({"detail": [{"type": "string_too_short", "loc": ["body", "core"], "msg": "String should have at least 1 character", "input": "", "ctx": {"min_length": 1}}]})")},
        {R"({"core":7,"remark":"r"})",
         compact(R"({"detail": [{"type": "string_type", "loc": ["body", "core"], "msg": "Input should be a valid string", "input": 7}]})")},
    };
    for (const auto& c : cases) {
        auto r = x_send("POST", path, u, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // None of the refused requests may have changed the card, so the first definition must still
    // be there.
    EXPECT_EQ(sql_text("SELECT definition FROM words WHERE id = " + id_text(id)), "河岸");
}

// Both routes edit the same comma-separated column. Split takes out "definition" and the example
// source takes out "example". If one wrote back a list it had read before the other finished, an
// entry would reappear, so both must work on the current value.
TEST(WordSplit, RacingExampleSourceKeepsBothChanges) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_split_race");
    // Repeating with a fresh word gives the two requests several chances to interleave
    // differently. The word must be new because a finished round leaves nothing to remove.
    for (int round = 0; round < 4; ++round) {
        auto id = add_word(u, "{\"word\":\"w" + std::to_string(round) + "\",\"definition\":\"d\"}");
        sql_exec("UPDATE words SET ai_fields = 'definition,example' WHERE id = " + id_text(id));
        auto occ = insert_occurrence(u.id, "w" + std::to_string(round), "A sentence.");
        auto results = w_together({
            [&] { return x_send("POST", "/api/words/" + id_text(id) + "/split-apply", u, R"({"core":"new"})"); },
            [&] {
                return x_send("POST", "/api/words/" + id_text(id) + "/example-source", u,
                              "{\"occurrence_id\":" + id_text(occ) + "}");
            },
        });
        for (const auto& r : results) EXPECT_EQ(r.status, 200) << r.body;
        // With both entries gone the column is NULL, not an empty text.
        EXPECT_EQ(sql_text("SELECT IFNULL(ai_fields, 'null') FROM words WHERE id = " + id_text(id)), "null");
    }
}

TEST(WordBooks, ListImportDownload) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& dir = data_dir();
    // The first book mixes usable and odd entries: a null phonetic, a number as definition, a
    // one-element list, an object, a repeated word. The plain text "skip" is no book and gets
    // dropped, while the second "cet4" has no words and tests what happens when a key occurs
    // twice.
    dir.write("wordbooks.json",
              R"([{"key":"cet4","name":"四级","description":"d","words":[["abandon","/ə/","放弃"],["Apple",null,5],)"
              R"(["ability"],{"z":1,"a":2.50},["abandon","x","y"],["able","/a/","能"]]},"skip",{"key":"cet4","name":"dup"}])");
    dir.write("wordbooks_ja.json", R"([{"key":"n5","name":"日语","language":"ja","words":[["ねこ","neko","猫"]]}])");
    // The three lines end in different ways, CRLF and a lone CR, so that the download can show
    // both turned into LF.
    dir.write("ECDICT-LICENSE.txt", "line1\r\nline2\rline3");
    // An earlier test may have filled the cache already, so the new files take effect only after
    // the stamp changes.
    dir.touch_stamp();
    auto u = notes_app().user("x_books");
    // Same word as the book's "able", but in capitals and under another language. It must still
    // keep "able" from being offered or imported.
    add_word(u, R"({"word":"ABLE","language":"ko"})");

    auto list = x_send("GET", "/api/words/books", u);
    ASSERT_EQ(list.status, 200) << list.body;
    // The total counts the six entries as they stand, the object included. The next batch leaves
    // out the object, which offers no word, and "able", which the user owns; the repeated
    // "abandon" stays. A missing description becomes an empty text and a missing language becomes
    // "en". Books with the same key are listed separately.
    EXPECT_EQ(list.body,
              R"([{"key":"cet4","name":"四级","description":"d","language":"en","total":6,"mine":0,"learned":0,)"
              R"("next_batch":["abandon","Apple","ability","abandon"]},)"
              R"({"key":"cet4","name":"dup","description":"","language":"en","total":0,"mine":0,"learned":0,"next_batch":[]},)"
              R"({"key":"n5","name":"日语","description":"","language":"ja","total":1,"mine":0,"learned":0,"next_batch":["ねこ"]}])");

    auto imported = x_send("POST", "/api/words/import-book", u, R"({"book_key":"cet4","count":5})");
    // Two entries are added, "abandon" and "Apple". The one-element list, the object and the
    // repeated "abandon" add nothing, nor does "able". The returned name shows that the first of
    // the two books with this key is used.
    EXPECT_EQ(imported.body, R"({"added":2,"book":"四级"})");
    // The first "abandon" wins over its repeat, the numeric definition is stored as the text 5,
    // and the new cards are due today.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT_WS('|', word, IFNULL(phonetic, 'null'), definition, language, "
                       "source, book_key, due) ORDER BY id) FROM words WHERE source = 'book' AND user_id = " + uid(u)),
              "abandon|/ə/|放弃|en|book|cet4|" + today() + ",Apple|null|5|en|book|cet4|" + today());
    // A start index past the end of the book is no error; it simply finds nothing to add.
    EXPECT_EQ(x_send("POST", "/api/words/import-book", u, R"({"book_key":"cet4","from_index":99})").body,
              R"({"added":0,"book":"四级"})");
    EXPECT_EQ(x_send("POST", "/api/words/import-book", u, R"({"book_key":"none"})").body, R"({"detail":"词书不存在"})");
    EXPECT_EQ(x_send("POST", "/api/words/import-book", u, "{\"book_key\":\"" + std::string(33, 'k') + "\",\"count\":0}").status,
              422);
    // A word counts as learned once it has a review time, so setting it on one of the two imported
    // cards should raise the count from 0 to 1.
    sql_exec("UPDATE words SET last_review_at = NOW() WHERE word = 'abandon' AND user_id = " + uid(u));
    auto after = parse_json(x_send("GET", "/api/words/books", u).body).as_array();
    EXPECT_EQ(after[0].at("mine").as_int64(), 2);
    EXPECT_EQ(after[0].at("learned").as_int64(), 1);
    // What remains is "ability". Both "abandon" entries, "Apple" and "able" now match words the
    // user has.
    EXPECT_EQ(after[0].at("next_batch").as_array().size(), 1u);

    // No authorization header is set here, so the download must work without sign-in.
    TestRequest anon("GET", "/api/words/books/cet4/file");
    auto file = call(extra_routes(), anon.build());
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\"cet4.plkwords.json\"");
    // The object's keys come out sorted and 2.50 is written as 2.5. The entries that the import
    // passed over are still in the file, since it carries the book and not what a user could add
    // from it.
    EXPECT_EQ(file.body,
              R"({"format":"pagelark-wordbook","version":1,"key":"cet4","name":"四级","words":[["abandon","/ə/","放弃"],)"
              R"(["Apple",null,5],["ability"],{"a":2.5,"z":1},["abandon","x","y"],["able","/a/","能"]],"language":"en",)"
              R"("source":"https://github.com/skywind3000/ECDICT","license":"line1\nline2\nline3"})");
    // The Japanese book has its own source and licence text and must not pick up the licence file
    // that goes with the first book.
    TestRequest ja("GET", "/api/words/books/n5/file");
    auto jfile = call(extra_routes(), ja.build());
    EXPECT_NE(jfile.body.find(R"("source":"Pagelark 项目原创整理","license":"本词书由 Pagelark 项目原创整理，仅随应用分发"})"),
              std::string::npos);
    TestRequest missing("GET", "/api/words/books/zzz/file");
    EXPECT_EQ(call(extra_routes(), missing.build()).status, 404);

    // Editing a file alone does not reload; a changed stamp does.
    dir.write("wordbooks_ja.json", R"([{"key":"n4","name":"N4","words":[]}])");
    // The file on disk already says "n4", so "n5" can come only from the cache. The last element
    // is checked because the Japanese books follow those of the first file.
    EXPECT_EQ(parse_json(x_send("GET", "/api/words/books", u).body).as_array().back().at("key").as_string(), "n5");
    dir.touch_stamp();
    EXPECT_EQ(parse_json(x_send("GET", "/api/words/books", u).body).as_array().back().at("key").as_string(), "n4");
}

// A book entry that is no text is stored as compact JSON (floats in their
// shortest form), and the download file writes the same entries the Python
// way.
TEST(WordBooks, EntriesThatAreNoText) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& dir = data_dir();
    // Written again so that this test does not depend on an earlier one having left the file
    // behind.
    dir.write("ECDICT-LICENSE.txt", "l");
    // The values probe number formats: a large float, an exponent that turns into 1000.0, a
    // negative zero, a small exponent inside an object with unsorted keys, and an integer of 21
    // digits that does not fit 64 bits.
    dir.write("wordbooks.json",
              R"([{"key":"mixed","name":"m","words":[["w1",1e16,2.5],["w2",1E3,-0.0],)"
              R"(["w3",{"b":[true,null],"a":1.5e-7},[1,"x\"y",[]]],["w4",100000000000000000000,0.1]]}])");
    dir.touch_stamp();
    auto u = notes_app().user("x_books_mixed");
    // The count asks for more words than the book holds, which adds the four that exist.
    auto imported = x_send("POST", "/api/words/import-book", u, R"({"book_key":"mixed","count":9})");
    EXPECT_EQ(imported.body, R"({"added":4,"book":"m"})");
    // The stored form has short exponents, 1e16, 1.5e-7 and 1e20, and sorted object keys. The
    // 21-digit integer has become a float. Compare the download below, where the same values read
    // 1e+16, 1.5e-07 and 1e+20.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT_WS('|', word, phonetic, definition) ORDER BY id SEPARATOR ' ') "
                       "FROM words WHERE user_id = " + uid(u)),
              R"(w1|1e16|2.5 w2|1000.0|-0.0 w3|{"a":1.5e-7,"b":[true,null]}|[1,"x\"y",[]] w4|1e20|0.1)");
    TestRequest file("GET", "/api/words/books/mixed/file");
    auto got = call(extra_routes(), file.build());
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find(R"("words":[["w1",1e+16,2.5],["w2",1000.0,-0.0],["w3",{"a":1.5e-07,"b":[true,null]},)"
                            R"([1,"x\"y",[]]],["w4",1e+20,0.1]])"),
              std::string::npos)
        << got.body;
}

// Two kinds of import run against one user at the same time and overlap in "alpha" and "beta".
// Checking for a word and adding it must be protected across both routes, not just within one, or
// a word would appear twice.
TEST(WordImports, ParallelImportsAddEachWordOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    // Called for its side effect: on first use it points the app at the temporary directory.
    data_dir();
    auto u = notes_app().user("x_parallel");
    // "alpha" and "Alpha" differ in case alone and must become one card.
    sql_exec("INSERT INTO vocab_entries (user_id, word, translation, created_at) VALUES (" + uid(u) +
             ", 'alpha', 'α', NOW()), (" + uid(u) + ", 'Alpha', NULL, NOW()), (" + uid(u) + ", 'beta', 'β', NOW())");
    std::string csv = "alpha\nbeta\ngamma\n";
    // A complete multipart body written by hand. The boundary B must match the one in the content
    // type, and a blank line has to separate the part's headers from the file text.
    std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.csv\"\r\n\r\n" + csv +
                       "\r\n--B--\r\n";
    std::vector<std::function<TestResponse()>> calls;
    for (int i = 0; i < 8; ++i) {
        // The text "Yes" is accepted as true here. Together with the CSV uploads this makes
        // sixteen requests, eight of either kind.
        calls.push_back([&] { return x_send("POST", "/api/words/from-vocab", u, R"({"all":"Yes"})"); });
        calls.push_back([&] {
            return x_raw("POST", "/api/words/import-csv", &u, form, "multipart/form-data; boundary=B");
        });
    }
    for (const auto& r : w_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    // There is no DISTINCT, so a duplicate row would show up in this list as well as in the count
    // below.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(word ORDER BY word) FROM words WHERE user_id = " + uid(u)),
              "alpha,beta,gamma");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM words WHERE user_id = " + uid(u)), 3);
}

TEST(WordsCsvRoutes, ExportImportRoundTrip) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_csv");
    // The comma and the quotation marks force the CSV writer to quote both fields and to double
    // the inner quotes.
    add_word(u, R"({"word":"a,b","definition":"say \"x\""})");
    add_word(u, R"({"word":"plain"})");
    // 2147483647 is the largest signed 32-bit value, so the export must carry it unchanged. The
    // backticks are needed because interval is a reserved word in MySQL.
    sql_exec("UPDATE words SET easiness = 2.36, `interval` = 2147483647 WHERE word = 'plain' AND user_id = " + uid(u));
    TestRequest req("GET", "/api/words/export-csv");
    req.header("authorization", "Bearer " + u.token);
    auto res = call(extra_routes(), req.build());
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(res.header("content-disposition"), "attachment; filename=\"pagelark-words.csv\"");
    EXPECT_EQ(res.header("cache-control"), "no-store");
    // The file begins with a UTF-8 byte order mark, uses CRLF line ends and lists the word added
    // last first. Missing values are empty fields.
    EXPECT_EQ(res.body, "\xEF\xBB\xBFword,phonetic,definition,example,example_translation,source,easiness,interval,"
                        "repetitions,due,lapses\r\nplain,,,,,manual,2.36,2147483647,0," +
                            today() + ",0\r\n\"a,b\",,\"say \"\"x\"\"\",,,manual,2.5,0,0," + today() + ",0\r\n");

    // Wraps the given bytes as the uploaded file of a signed-in request. The optional query is
    // appended to the path as it is, so it has to bring its own question mark.
    auto upload = [&](const std::string& bytes, const std::string& query = "") {
        std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.csv\"\r\n\r\n" + bytes +
                           "\r\n--B--\r\n";
        return x_raw("POST", "/api/words/import-csv" + query, &u, form, "multipart/form-data; boundary=B");
    };
    // Reading back its own export must find both words already present, which also proves that the
    // byte order mark and the header row are understood.
    EXPECT_EQ(upload(res.body).body, R"({"added":0,"skipped":2})");
    // The columns stand in another order than in the export, so they are found by their header
    // names. "NEW1" repeats "new1" apart from case and is the one skipped row.
    auto added = upload("word,repetitions,due,interval\nnew1,3,2024-1-5,99999999999\nNEW1,1,2024-01-01,1\nnew2,0,2024-01-01,1\n", "?language=ja");
    EXPECT_EQ(added.body, R"({"added":2,"skipped":1})");
    // The date 2024-1-5 is filled out to 2024-01-05, and the interval 99999999999 is capped at
    // 2147483647. Three repetitions imply that the word was reviewed, so it gets a review time;
    // "new2", with 0 repetitions, gets none.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', language, repetitions, due, `interval`, source, last_review_at IS NOT NULL) "
                       "FROM words WHERE word = 'new1' AND user_id = " + uid(u)),
              "ja|3|2024-01-05|2147483647|import|1");
    EXPECT_EQ(sql_int("SELECT last_review_at IS NULL FROM words WHERE word = 'new2' AND user_id = " + uid(u)), 1);

    // An upload without bytes and an upload with just a byte order mark, blank lines and a header
    // are told apart by their messages.
    EXPECT_EQ(upload("").body, R"({"detail":"文件为空"})");
    EXPECT_EQ(upload("\xEF\xBB\xBF\n\nword\n").body, R"({"detail":"没有解析到有效单词行"})");
    EXPECT_EQ(upload("a\rb\n").status, 500);
    // Without a file field, the fault in the query and the one in the form are reported in one
    // answer, the query first.
    EXPECT_EQ(x_raw("POST", "/api/words/import-csv?language=fr", &u, "other=1", "application/x-www-form-urlencoded").body,
              compact(R"({"detail": [{"type": "string_pattern_mismatch", "loc": ["query", "language"], "msg": "String should match pattern '^(en|ko|ja)$'", "input": "fr", "ctx": {"pattern": "^(en|ko|ja)$"}}, {"type": "missing", "loc": ["body", "file"], "msg": "Field required", "input": null}]})"));
    // Here the field exists but holds plain text, which gets another error than a field that is
    // absent.
    EXPECT_EQ(x_raw("POST", "/api/words/import-csv", &u, "file=abc", "application/x-www-form-urlencoded").body,
              compact(R"({"detail": [{"type": "value_error", "loc": ["body", "file"], "msg": "Value error, Expected UploadFile, received: <class 'str'>", "input": "abc", "ctx": {"error": {}}}]})"));
    // Form faults come before the sign-in.
    EXPECT_EQ(x_raw("POST", "/api/words/import-csv", nullptr, "x", "multipart/form-data").body,
              R"({"detail":"Missing boundary in multipart."})");
}

TEST(WordFromVocab, OneOrAllEntries) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("x_vocab");
    add_word(u, R"({"word":"apple","language":"ko"})");
    // "Apple" collides with the card "apple" although case and language differ. "pear" has no
    // translation but a context, to show how both are carried over.
    sql_exec("INSERT INTO vocab_entries (user_id, word, translation, context, created_at) VALUES (" + uid(u) +
             ", 'Apple', 'x', NULL, '2024-01-01 00:00:00'), (" + uid(u) + ", 'pear', NULL, 'ctx', '2024-01-02 00:00:00')");
    auto pear = sql_int("SELECT id FROM vocab_entries WHERE word = 'pear' AND user_id = " + uid(u));
    EXPECT_EQ(x_send("POST", "/api/words/from-vocab", u, "{\"entry_id\":" + id_text(pear) + "}").body,
              R"({"added":1,"skipped":0})");
    // The missing translation stays null instead of becoming an empty text, and the language falls
    // back to "en".
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', IFNULL(definition, 'null'), language, source, context) FROM words WHERE "
                       "word = 'pear' AND user_id = " + uid(u)),
              "null|en|vocab|ctx");
    // With all set to true the entry id of 0 does no harm. Both entries are skipped: "Apple"
    // matches the user's first card and "pear" was added by the previous call.
    EXPECT_EQ(x_send("POST", "/api/words/from-vocab", u, R"({"entry_id":0,"all":true})").body,
              R"({"added":0,"skipped":2})");
    // An entry id of 0 counts as not given, so without all there is nothing to select.
    EXPECT_EQ(x_send("POST", "/api/words/from-vocab", u, R"({"entry_id":0})").body,
              R"({"detail":"指定 entry_id 或 all=true"})");
    // "maybe" is no accepted spelling of a boolean, unlike the "Yes" in the parallel test. The
    // query fault again comes before the body fault.
    EXPECT_EQ(x_send("POST", "/api/words/from-vocab?language=fr", u, R"({"all":"maybe"})").body,
              compact(R"({"detail": [{"type": "string_pattern_mismatch", "loc": ["query", "language"], "msg": "String should match pattern '^(en|ko|ja)$'", "input": "fr", "ctx": {"pattern": "^(en|ko|ja)$"}}, {"type": "bool_parsing", "loc": ["body", "all"], "msg": "Input should be a valid boolean, unable to interpret input", "input": "maybe"}]})"));
    // Leaving the field out is allowed, as the calls above show, but an explicit null is not.
    EXPECT_EQ(x_send("POST", "/api/words/from-vocab", u, R"({"all":null})").status, 422);
}

TEST(WordPlans, PreviewsOnPinnedClock) {
    PAGELARK_REQUIRE_TEST_DB();
    // 2024-02-28 16:00 UTC is 2024-02-29 at +08:00.
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 2 / 28} + std::chrono::hours{16});
    auto u = notes_app().user("x_plans");
    // Inserts directly because due date, review state and suspension have to be set freely. A
    // reviewed card gets one repetition and a review time; an unreviewed one gets 0 and NULL. The
    // returned id is the highest one, so nothing else may insert words meanwhile.
    auto add = [&](const std::string& word, const std::string& due, bool reviewed, bool suspended, int interval) {
        sql_exec("INSERT INTO words (user_id, word, source, language, due, `interval`, repetitions, last_review_at, "
                 "suspended_at, created_at) VALUES (" +
                 uid(u) + ", '" + word + "', 'manual', 'en', '" + due + "', " + std::to_string(interval) + ", " +
                 (reviewed ? "1, '2024-02-01 00:00:00'" : "0, NULL") + ", " +
                 (suspended ? "'2024-02-01 00:00:00'" : "NULL") + ", NOW())");
        return sql_int("SELECT MAX(id) FROM words");
    };
    // Measured against 29 February: d1 and d2 are overdue, f1 lies ahead and n1 has not been
    // learned. The three s cards are suspended, one overdue, one due today and one unlearned.
    add("d1", "2024-02-27", true, false, 3);
    add("d2", "2024-02-28", true, false, 3);
    add("f1", "2024-03-02", true, false, 3);
    add("n1", "2024-03-01", false, false, 0);
    auto s1 = add("s1", "2024-02-28", true, true, 1);
    auto s2 = add("s2", "2024-02-29", true, true, 1);
    add("s3", "2024-01-01", false, true, 1);

    auto forecast = x_send("GET", "/api/words/forecast-preview?new_limit=1", u);
    // The seven days start tomorrow, 1 March. The pool of 2 matches the two unreviewed cards, n1
    // and the suspended s3; at a limit of 1 a day they are used up on 1 and 2 March. The total is
    // the sum of both columns, for example 3 + 1 = 4 on 2 March.
    EXPECT_EQ(forecast.body,
              R"({"new_limit":1,"new_pool":2,"days":[{"day":"2024-03-01","scheduled":1,"new_cards":1,"total":2},)"
              R"({"day":"2024-03-02","scheduled":3,"new_cards":1,"total":4},{"day":"2024-03-03","scheduled":3,"new_cards":0,"total":3},)"
              R"({"day":"2024-03-04","scheduled":3,"new_cards":0,"total":3},{"day":"2024-03-05","scheduled":4,"new_cards":0,"total":4},)"
              R"({"day":"2024-03-06","scheduled":3,"new_cards":0,"total":3},{"day":"2024-03-07","scheduled":3,"new_cards":0,"total":3}]})");
    // The refused limit is echoed as the text "0", since query values arrive as text; in a body
    // the same fault echoes a number. The language pattern respects case, so "EN" fails.
    EXPECT_EQ(x_send("GET", "/api/words/forecast-preview?new_limit=0&language=EN", u).body,
              compact(R"({"detail": [{"type": "greater_than_equal", "loc": ["query", "new_limit"], "msg": "Input should be greater than or equal to 1", "input": "0", "ctx": {"ge": 1}}, {"type": "string_pattern_mismatch", "loc": ["query", "language"], "msg": "String should match pattern '^(en|ko|ja)$'", "input": "EN", "ctx": {"pattern": "^(en|ko|ja)$"}}]})"));

    auto plan = x_send("POST", "/api/words/recovery-plan", u, R"({"minutes":"5","new_limit":1})");
    // Suspended cards do not count here: d1 and d2 make the 2 due cards and n1 the new one. They
    // fit into the five minutes, so nothing is deferred, the list of days is empty and the
    // estimate is 0 days.
    EXPECT_EQ(plan.body,
              R"({"minutes":5,"due_total":2,"new_total":1,"today_due":2,"today_new":1,"new_remaining":1,)"
              R"("introduced_today":0,"deferred_due":0,"deferred_new":0,"today_cover_until":"2024-02-28",)"
              R"("oldest_due":"2024-02-27","est_days":0,"days":[]})");
    EXPECT_EQ(x_send("POST", "/api/words/recovery-plan", u, R"({"minutes":null})").status, 422);

    // This route needs a body even though its fields are optional: no body is refused, while the
    // empty object that follows is accepted.
    auto resume = x_send("POST", "/api/words/resume-preview", u, "");
    EXPECT_EQ(resume.body, compact(R"({"detail": [{"type": "missing", "loc": ["body"], "msg": "Field required", "input": null}]})"));
    resume = x_send("POST", "/api/words/resume-preview", u, "{}");
    // Without a list of ids the preview covers the user's suspended cards, sorted by due date. s1
    // is one day late, 28 against 29 February. s3 has the oldest date but no review, so it counts
    // as not learned with 0 overdue days. Its id is written as s1 + 2 because the three cards were
    // inserted one after another.
    EXPECT_EQ(resume.body,
              R"({"total":3,"overdue":1,"due_today":1,"future":0,"not_learned":1,"overdue_max_days":1,"today_reviews":2,)"
              R"("items":[{"id":)" + id_text(s1 + 2) + R"(,"word":"s3","due":"2024-01-01","state":"not_learned","overdue_days":0},)"
              R"({"id":)" + id_text(s1) + R"(,"word":"s1","due":"2024-02-28","state":"overdue","overdue_days":1},)"
              R"({"id":)" + id_text(s2) + R"(,"word":"s2","due":"2024-02-29","state":"today","overdue_days":0}]})");
    // An empty list selects nothing, in contrast to leaving the list out, which selects the
    // suspended cards.
    EXPECT_EQ(parse_json(x_send("POST", "/api/words/resume-preview", u, R"({"word_ids":[]})").body).at("total").as_int64(), 0);
    // An id may be given as text, and one beyond 64 bits matches no card instead of causing a
    // refusal, so one card remains.
    EXPECT_EQ(parse_json(x_send("POST", "/api/words/resume-preview", u,
                                "{\"word_ids\":[\"" + id_text(s2) + "\", 99999999999999999999]}").body)
                  .at("total")
                  .as_int64(),
              1);
}

TEST(WordPlans, AttemptDetailsAndReadingWeekWholeAnswers) {
    PAGELARK_REQUIRE_TEST_DB();
    // 04:00 UTC is noon at +08:00, so the date is 10 March on both clocks.
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 10} + std::chrono::hours{4});
    auto u = notes_app().user("x_plans_whole");
    // The quotation marks in the title check that the answer escapes them.
    auto note = test_db().insert_note({.user_id = u.id, .title = "Book \"B\""});
    sql_exec("INSERT INTO words (user_id, word, definition, source, language, due, note_id, lapses, created_at) VALUES (" +
             uid(u) + ", 'read', 'r', 'reader', 'en', '2024-03-01', " + id_text(note) + ", 2, '2024-03-09 10:00:00'), (" +
             uid(u) + ", 'plain', NULL, 'manual', 'en', '2024-03-01', NULL, 0, '2024-03-10 01:00:00')");
    auto read_id = sql_int("SELECT id FROM words WHERE word = 'read' AND user_id = " + uid(u));
    auto plain_id = sql_int("SELECT id FROM words WHERE word = 'plain' AND user_id = " + uid(u));
    // The third log has neither rating nor mode, to show the values used in their place. The
    // fourth has no creation time and is missing from the expected answer.
    sql_exec("INSERT INTO review_logs (user_id, word_id, rating, mode, hint_used, created_at) VALUES (" + uid(u) + ", " +
             id_text(read_id) + ", 3, 'listen', 0, '2024-03-09 09:00:00'), (" + uid(u) + ", " + id_text(read_id) +
             ", 2, 'ce', 1, '2024-03-09 09:30:00'), (" + uid(u) + ", " + id_text(plain_id) +
             ", NULL, NULL, 0, '2024-03-10 01:00:00'), (" + uid(u) + ", 999999, 4, 'flip', 0, NULL)");
    // The later logs are addressed as this id plus 1 and plus 2, which relies on one INSERT
    // handing out consecutive ids in row order.
    auto first_log = sql_int("SELECT MIN(id) FROM review_logs WHERE user_id = " + uid(u));
    sql_exec("INSERT INTO note_comments (note_id, user_id, parent_id, quote, body, page_index, resolved, created_at) "
             "VALUES (" + id_text(note) + ", " + uid(u) + ", NULL, 'q', 'b', 3, 0, '2024-03-09 11:00:00')");
    auto comment = sql_int("SELECT MAX(id) FROM note_comments WHERE user_id = " + uid(u));
    // "@R" and "@P" stand for the two words, "@N" for the note, "@C" for the
    // comment and "@L<k>" for the k-th review log.
    auto fill = [&](std::string text) {
        const std::vector<std::pair<std::string, std::int64_t>> ids = {
            {"@R", read_id}, {"@P", plain_id}, {"@N", note}, {"@C", comment},
            {"@L0", first_log}, {"@L1", first_log + 1}, {"@L2", first_log + 2}};
        // Ids are known only at run time, so they are filled into the expected text here. The
        // search starts again from the front after a replacement and still ends, because the
        // inserted digits contain no mark.
        for (const auto& [mark, id] : ids)
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), id_text(id));
        return text;
    };
    // Of three ratings, 3 counts as ok while 2 and the missing one, shown as 0, do not, which
    // gives 1 / 3 = 0.3333. Newer attempts come first. A missing mode reads as "flip". The week of
    // two days covers 9 and 10 March, and the rating of 2 is the single miss of "read".
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {"/api/words/attempt-details", R"({"n":3,"ok":1,"accuracy":0.3333,"insufficient":true,"items":[{"id":@L2,"word_id":@P,"word":"plain",)"
         R"("definition":null,"rating":0,"mode":"flip","dim":"recognize","hint_used":false,"created_at":"2024-03-10T01:00:00"},)"
         R"({"id":@L1,"word_id":@R,"word":"read","definition":"r","rating":2,"mode":"ce","dim":"spell","hint_used":true,)"
         R"("created_at":"2024-03-09T09:30:00"},{"id":@L0,"word_id":@R,"word":"read","definition":"r","rating":3,)"
         R"("mode":"listen","dim":"listen","hint_used":false,"created_at":"2024-03-09T09:00:00"}]})"},
        {"/api/words/attempt-details?dim=listen", R"({"n":1,"ok":1,"accuracy":1.0,"insufficient":true,"items":[{"id":@L0,"word_id":@R,"word":"read",)"
         R"("definition":"r","rating":3,"mode":"listen","dim":"listen","hint_used":false,"created_at":"2024-03-09T09:00:00"}]})"},
        {"/api/words/reading-week?days=2", R"({"week_start":"2024-03-09","week_end":"2024-03-10","new_by_source":{"manual":1,"reader":1},"new_total":2,)"
         R"("sources":[{"note_id":@N,"title":"Book \"B\"","count":1}],"error_prone":[{"id":@R,"word":"read",)"
         R"("definition":"r","lapses":2,"misses":1}],"error_prone_total":1,"unresolved_comments":[{"id":@C,"note_id":@N,)"
         R"("note_title":"Book \"B\"","quote":"q","body":"b","page_index":3,"created_at":"2024-03-09T11:00:00"}],)"
         R"("unresolved_total":1,"due_count":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(x_send("GET", c.target, u).body, fill(c.body)) << c.target;
}

TEST(WordPlans, AttemptDetailsAndReadingWeek) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 10} + std::chrono::hours{4});
    auto u = notes_app().user("x_attempts");
    auto note = test_db().insert_note({.user_id = u.id, .title = "Book"});
    auto trashed = test_db().insert_note({.user_id = u.id, .title = "Gone"});
    // The note is marked as deleted but its row stays, so a word and a comment can still refer to
    // it.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(trashed));
    sql_exec("INSERT INTO words (user_id, word, definition, source, language, due, note_id, created_at) VALUES (" +
             uid(u) + ", 'read', 'r', 'reader', 'en', '2024-03-01', " + id_text(note) + ", '2024-03-09 10:00:00'), (" +
             uid(u) + ", 'gone', NULL, 'manual', 'en', '2024-03-01', " + id_text(trashed) + ", '2024-03-09 10:00:00')");
    auto read_id = sql_int("SELECT id FROM words WHERE word = 'read' AND user_id = " + uid(u));
    // The last log points to a word id with no card behind it and has an empty mode, which must be
    // handled like a missing one.
    sql_exec("INSERT INTO review_logs (user_id, word_id, rating, mode, hint_used, created_at) VALUES (" + uid(u) + ", " +
             id_text(read_id) + ", 4, 'flip', 0, '2024-03-09 09:00:00'), (" + uid(u) + ", " + id_text(read_id) +
             ", 2, 'ce', 1, '2024-03-09 10:00:00'), (" + uid(u) + ", 999999, NULL, '', 0, '2024-03-10 08:00:00')");

    auto all = x_send("GET", "/api/words/attempt-details", u);
    ASSERT_EQ(all.status, 200) << all.body;
    auto doc = parse_json(all.body);
    EXPECT_EQ(doc.at("n").as_int64(), 3);
    EXPECT_EQ(doc.at("ok").as_int64(), 1);
    // 61 is the length of the expected text, so this checks the key order and the rounding at the
    // start without the items.
    EXPECT_EQ(all.body.substr(0, 61), R"({"n":3,"ok":1,"accuracy":0.3333,"insufficient":true,"items":[)");
    // A log whose word has no card is still counted and shows the id behind a number sign in place
    // of the word.
    EXPECT_EQ(doc.at("items").as_array()[0].at("word").as_string(), "#999999");
    EXPECT_EQ(doc.at("items").as_array()[0].at("dim").as_string(), "recognize");
    auto spell = parse_json(x_send("GET", "/api/words/attempt-details?dim=spell&hint=used", u).body);
    EXPECT_EQ(spell.at("n").as_int64(), 1);
    // The filters apply together. The one attempt in the spell group has the mode "ce", so asking
    // for "flip" as well leaves nothing.
    EXPECT_EQ(parse_json(x_send("GET", "/api/words/attempt-details?dim=spell&mode=flip", u).body).at("n").as_int64(), 0);
    // The attempt without a card has no language to compare, so a language filter drops it and two
    // remain.
    EXPECT_EQ(parse_json(x_send("GET", "/api/words/attempt-details?language=en", u).body).at("n").as_int64(), 2);
    EXPECT_EQ(x_send("GET", "/api/words/attempt-details?days=6&day=x", u).status, 422);

    // Four comments, of which just the first should be reported. The others are a reply, a
    // resolved one and one on the deleted note. The first was written in January, so the date
    // range of the week does not limit open comments.
    sql_exec("INSERT INTO note_comments (note_id, user_id, parent_id, quote, body, page_index, resolved, created_at) "
             "VALUES (" + id_text(note) + ", " + uid(u) + ", NULL, NULL, 'open', 0, 0, '2024-01-01 00:00:00'), (" +
             id_text(note) + ", " + uid(u) + ", 1, NULL, 'reply', 0, 0, NOW()), (" + id_text(note) + ", " + uid(u) +
             ", NULL, NULL, 'done', 0, 1, NOW()), (" + id_text(trashed) + ", " + uid(u) +
             ", NULL, NULL, 'trash', 0, 0, NOW())");
    auto week = x_send("GET", "/api/words/reading-week?days=2", u);
    ASSERT_EQ(week.status, 200) << week.body;
    auto cid = sql_int("SELECT id FROM note_comments WHERE body = 'open' AND user_id = " + uid(u));
    auto w = parse_json(week.body);
    EXPECT_EQ(w.at("week_start").as_string(), "2024-03-09");
    // The word from the deleted note still counts as new, yet the sources below list the remaining
    // note alone.
    EXPECT_EQ(w.at("new_total").as_int64(), 2);
    EXPECT_EQ(bj::serialize(w.at("sources")), R"([{"note_id":)" + id_text(note) + R"(,"title":"Book","count":1}])");
    // No lapses are recorded for this word; the one attempt rated 2 is enough to list it as
    // error-prone.
    EXPECT_EQ(bj::serialize(w.at("error_prone")),
              R"([{"id":)" + id_text(read_id) + R"(,"word":"read","definition":"r","lapses":0,"misses":1}])");
    // The quote is NULL in the table and comes out as an empty text.
    EXPECT_EQ(bj::serialize(w.at("unresolved_comments")),
              R"([{"id":)" + id_text(cid) + R"(,"note_id":)" + id_text(note) +
                  R"(,"note_title":"Book","quote":"","body":"open","page_index":0,"created_at":"2024-01-01T00:00:00"}])");
    EXPECT_EQ(w.at("unresolved_total").as_int64(), 1);
    EXPECT_EQ(x_send("GET", "/api/words/reading-week?days=32", u).status, 422);
}

}  // namespace
}  // namespace pagelark::test
