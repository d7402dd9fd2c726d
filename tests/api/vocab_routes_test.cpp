#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "path_settings.hpp"
#include "routers/vocab.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

const http::Router& routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::vocab_router(notes_app().state));
        return r;
    }();
    return *router;
}

TestResponse v_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json = std::nullopt) {
    return send_to(routes(), method, target, as, std::move(json));
}

std::string uid(const NotesApp::User& u) { return id_text(u.id); }

TEST(VocabEntries, SaveListDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("v_save");
    auto note = test_db().insert_note({.user_id = u.id, .title = "Reading App"});
    auto res = v_send("POST", "/api/vocab", u,
                      "{\"word\":\" apple \",\"context\":\"  An apple.  \",\"note_id\":" + id_text(note) +
                          ",\"start_offset\":99999999999}");
    ASSERT_EQ(res.status, 201) << res.body;
    auto entry = parse_json(res.body);
    EXPECT_EQ(entry.at("word").as_string(), "apple");
    EXPECT_EQ(entry.at("note_title").as_string(), "");
    EXPECT_EQ(entry.at("status").as_string(), "saved");
    EXPECT_EQ(entry.at("occurrence_count").as_int64(), 1);
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', sentence, note_title, start_offset) FROM vocab_occurrences WHERE user_id = " +
                       uid(u)),
              "An apple.|Reading App|2147483647");

    auto again = v_send("POST", "/api/vocab", u, R"({"word":"apple","context":"other"})");
    EXPECT_EQ(again.status, 200);
    EXPECT_FALSE(parse_json(again.body).at("created").as_bool());
    EXPECT_EQ(parse_json(again.body).at("note_title").as_string(), "Reading App");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM vocab_occurrences WHERE user_id = " + uid(u)), 1);

    v_send("POST", "/api/vocab", u, R"({"word":"pear","context":"   "})");
    sql_exec("UPDATE vocab_entries SET translation = '苹果app' WHERE word = 'pear' AND user_id = " + uid(u));
    auto listed = parse_json(v_send("GET", "/api/vocab?q=APP", u).body).as_array();
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(parse_json(v_send("GET", "/api/vocab?q=reading", u).body).as_array().size(), 1u);
    EXPECT_EQ(sql_text("SELECT IFNULL(context, 'null') FROM vocab_entries WHERE word = 'pear' AND user_id = " + uid(u)),
              "null");

    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {R"({"word":""})", 422, R"({"detail":"单词长度需在 1~64 之间"})"},
        {R"({"word":"   "})", 422, R"({"detail":"单词不能为空"})"},
        {"{\"word\":\"x\",\"context\":\"" + std::string(501, 'c') + "\"}", 422, R"({"detail":"context 不能超过 500 字符"})"},
        {R"({"word":"x","page":100001})", 422, R"({"detail":"page 需在 0~100000 之间"})"},
        {R"({"word":"x","start_offset":-1})", 422, R"({"detail":"start_offset 不能为负"})"},
        {R"({"word":"x","note_id":999999999})", 404, R"({"detail":"笔记未找到"})"},
    };
    for (const auto& c : cases) {
        auto r = v_send("POST", "/api/vocab", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.detail) << c.body;
    }

    auto pear = sql_int("SELECT id FROM vocab_entries WHERE word = 'pear' AND user_id = " + uid(u));
    auto other = notes_app().user("v_other");
    EXPECT_EQ(v_send("DELETE", "/api/vocab/" + id_text(pear), other).body, R"({"detail":"生词不存在"})");
    EXPECT_EQ(v_send("DELETE", "/api/vocab/" + id_text(pear), u).body, R"({"message":"删除成功"})");
}

TEST(VocabEntries, ParallelSavesMakeOneEntry) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("v_race");
    std::vector<std::function<TestResponse()>> calls(8, [&] { return v_send("POST", "/api/vocab", u, R"({"word":"race"})"); });
    int created = 0;
    for (const auto& r : w_together(calls)) {
        ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
        created += r.status == 201;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM vocab_entries WHERE user_id = " + uid(u)), 1);
}

TEST(VocabStatus, StatusesAndSightings) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("v_status");
    auto note = test_db().insert_note({.user_id = u.id, .title = "N"});
    v_send("POST", "/api/vocab", u, R"({"word":"saved"})");
    v_send("POST", "/api/vocab", u, R"({"word":"paused"})");
    auto card = add_word(u, R"({"word":"paused","definition":"d"})");
    sql_exec("UPDATE words SET suspended_at = NOW() WHERE id = " + id_text(card));
    add_word(u, R"({"word":"learn"})");

    auto st = v_send("GET", "/api/vocab/status?words=saved,+paused,,%20%20,learn,Saved,saved%20,none", u);
    ASSERT_EQ(st.status, 200) << st.body;
    std::vector<std::string> got;
    auto status_doc = parse_json(st.body);
    for (const auto& o : status_doc.as_array())
        got.push_back(std::string(o.at("word").as_string()) + ":" + std::string(o.at("status").as_string()));
    EXPECT_EQ(got, (std::vector<std::string>{"saved:saved", "paused:paused", "learn:learning", "Saved:none", "none:none"}));
    auto statuses = parse_json(st.body);
    ASSERT_EQ(statuses.as_array().size(), 5u) << st.body;
    auto paused = statuses.as_array()[1];
    EXPECT_TRUE(paused.at("suspended").as_bool());
    EXPECT_EQ(paused.at("definition").as_string(), "d");
    EXPECT_EQ(v_send("GET", "/api/vocab/status?words=", u).body, R"({"detail":"words 长度需在 1~2000 之间"})");

    auto none = v_send("POST", "/api/vocab/occurrences", u, R"({"word":"nothing","quote":"q"})");
    EXPECT_EQ(none.body, R"({"added":false,"occurrence":null,"status":"none"})");
    auto body = "{\"word\":\"learn\",\"note_id\":" + id_text(note) + ",\"start_offset\":5,\"quote\":\"\"}";
    auto first_res = v_send("POST", "/api/vocab/occurrences", u, body);
    auto first = parse_json(first_res.body);
    ASSERT_TRUE(first.at("added").as_bool()) << first_res.body;
    EXPECT_EQ(first.at("occurrence").at("note_title").as_string(), "N");
    EXPECT_TRUE(first.at("occurrence").at("quote").is_null());
    EXPECT_EQ(v_send("POST", "/api/vocab/occurrences", u, body).body,
              R"({"added":false,"occurrence":null,"status":"learning"})");
    EXPECT_EQ(v_send("POST", "/api/vocab/occurrences", u, R"({"word":"learn","page":3})").body,
              R"({"added":false,"occurrence":null,"status":"learning"})");
    auto listed = parse_json(v_send("GET", "/api/vocab/occurrences?word=learn", u).body).as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("start_offset").as_int64(), 5);
    EXPECT_EQ(v_send("GET", "/api/vocab/occurrences?word=", u).body, R"({"detail":"word 长度需在 1~64 之间"})");

    // Parallel equal sightings make one row.
    std::vector<std::function<TestResponse()>> calls(6, [&] {
        return v_send("POST", "/api/vocab/occurrences", u,
                      "{\"word\":\"saved\",\"note_id\":" + id_text(note) + ",\"start_offset\":9}");
    });
    for (const auto& r : w_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM vocab_occurrences WHERE word = 'saved' AND user_id = " + uid(u)), 1);
}

}  // namespace
}  // namespace pagelark::test

#include <filesystem>
#include <fstream>

#include "services/proxy/python_settings.hpp"
#include "support/fake_http_server.hpp"

namespace pagelark::test {
namespace {

TEST(VocabLookupRoute, SourcesInOrderThenThePythonBackEnd) {
    PAGELARK_REQUIRE_TEST_DB();
    auto root = std::filesystem::temp_directory_path() / ("plk-lookup-" + std::to_string(::getpid()));
    auto data = root / "backend" / "app" / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "wordbooks.json") << R"([{"name":"核心","words":[["go","/ɡəʊ/","去"],["apple","/ˈæp/","苹果"]]},)"
                                              R"({"name":"later","words":[["go","x","走"]]}])";
    notes_app().process().config.paths->repo_root = root;
    auto u = notes_app().user("v_lookup");
    add_word(u, R"({"word":"Card","definition":" 卡片 ","phonetic":" /k/ ","language":"ko"})");
    add_word(u, R"({"word":"blank"})");
    v_send("POST", "/api/vocab", u, R"({"word":"blank"})");
    sql_exec("INSERT INTO vocab_entries (user_id, word, translation, created_at) VALUES (" + uid(u) +
             ", 'Saved', ' 保存 ', NOW())");

    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"word":"card"})", R"({"book":"","definition":"卡片","phonetic":"/k/","source":"word_book","word":"Card"})"},
        {R"({"word":"saved"})", R"({"book":"","definition":"保存","phonetic":"","source":"vocab_book","word":"Saved"})"},
        {R"({"word":" Went "})", R"({"book":"核心","definition":"去","phonetic":"","source":"builtin_book","word":"Went"})"},
        {R"({"word":"Apple","language":null})",
         R"({"book":"核心","definition":"苹果","phonetic":"/ˈæp/","source":"builtin_book","word":"Apple"})"},
        {R"({"word":"x","language":"EN"})", R"({"detail":"language 只能是 en / ko / ja"})"},
        {R"("apple")", R"({"detail":"请求体必须是 JSON 对象"})"},
        {R"({"context":"c"})", R"({"detail":"请求体必须是 JSON 对象"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(v_send("POST", "/api/vocab/lookup", u, c.body).body, c.answer) << c.body;

    // Nothing local knows it: without a Python back end 404, with one the body goes on byte for byte.
    std::string body = R"({"word":"blank",  "language":"ko","context":"c"})";
    auto none = v_send("POST", "/api/vocab/lookup", u, body);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"detail":"Not Found"})");
    FakeHttpServer python([](const FakeRequest&) { return FakeHttpServer::reply(200, R"({"from":"python"})", "application/json"); });
    notes_app().process().config.python->python_fallback_url = python.url("");
    auto forwarded = v_send("POST", "/api/vocab/lookup?x=1", u, body);
    notes_app().process().config.python->python_fallback_url.reset();
    EXPECT_EQ(forwarded.status, 200);
    EXPECT_EQ(forwarded.body, R"({"from":"python"})");
    ASSERT_EQ(python.requests().size(), 1u);
    EXPECT_EQ(python.requests()[0].body, body);
    EXPECT_EQ(python.requests()[0].target, "/api/vocab/lookup?x=1");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pagelark::test
