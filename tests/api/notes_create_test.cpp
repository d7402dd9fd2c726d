#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string note_id_of(const std::string& body) {
    auto at = body.find("\"id\":") + 5;
    return body.substr(at, body.find(',', at) - at);
}

TEST(NoteCreate, Refusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("create_bad");
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {R"({"title":""})", "标题长度需在 1~200 字符之间"},
        {R"({"title":")" + repeat("字", 201) + R"("})", "标题长度需在 1~200 字符之间"},
        {R"({"title":")" + repeat("字", 201) + R"(","tags":")" + repeat("t", 300) + R"("})", "标题长度需在 1~200 字符之间"},
        {R"({"title":"t","content":")" + repeat("a", 300001) + R"("})", "正文超过 300000 字上限"},
        {R"({"title":"t","tags":")" + repeat("t", 256) + R"("})", "tags 不能超过 255 字符"},
        {R"({"title":"t","icon":")" + repeat("i", 33) + R"("})", "icon 不能超过 32 字符"},
        {R"({"title":"t","source_url":")" + repeat("u", 769) + R"("})", "source_url 不能超过 768 字符"},
        {R"({"title":"t","client_ref":")" + repeat("c", 37) + R"("})", "client_ref 不能超过 36 字符"},
        {R"({"title":"t","properties":[1]})", "properties 必须是对象"},
        {R"({"title":"t","properties":{"a":{"b":1}}})", "properties 值只能是 标量/字符串数组"},
        {R"({"title":"t","properties":{"ebook":{"version":1,"format":"EPUB","sha256":"x","size":1}}})",
         "Invalid ebook metadata"},
    };
    auto before = app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id));
    for (const auto& c : cases) {
        auto res = app.send("POST", "/api/notes", u, c.body);
        EXPECT_EQ(res.status, 422) << c.detail;
        EXPECT_EQ(res.body, "{\"detail\":\"" + c.detail + "\"}");
    }
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), before);
    // The body reader's own refusals.
    EXPECT_EQ(app.send("POST", "/api/notes", u, R"({"content":"x"})").status, 422);
    EXPECT_EQ(app.send("POST", "/api/notes", u, R"({"title":"t","importance":2.5})").status, 422);
    EXPECT_EQ(app.send("POST", "/api/notes", u, "{").status, 400);
}

TEST(NoteCreate, ArrayBodyAndRepeatedMembers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("create_forms");
    auto res = app.send("POST", "/api/notes", u, R"(["数组", "正文", "工作", null, "a,b", true, 2])");
    ASSERT_EQ(res.status, 201) << res.body;
    auto row = test_db().run(test_db().pool().fetch_one<std::tuple<std::string, std::string, std::string, std::string, int, int>>(
        "SELECT title, content, category, tags, is_pinned, importance FROM notes WHERE id = " + note_id_of(res.body)));
    EXPECT_EQ(row, std::make_tuple(std::string("数组"), std::string("正文"), std::string("工作"), std::string("a,b"), 1, 2));

    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    auto before = app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id));
    struct Case {
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {R"({"title":"a","content":"x","title":"b"})", 422, data + "duplicate field `title` at line 1 column 34"},
        {"[]", 422, data + "invalid length 0, expected struct NoteCreateIn with 13 elements at line 1 column 2"},
        {R"([null])", 422, data + "[0]: invalid type: null, expected a string at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = app.send("POST", "/api/notes", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text);
    }
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), before);
}

TEST(NoteCreate, DefaultsAndNormalisation) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("create");
    auto res = app.send("POST", "/api/notes", u,
                        R"({"title":"   ","importance":7,"read_status":"Done","origin":"clip","icon":"","source_url":"","properties":{}})");
    ASSERT_EQ(res.status, 201) << res.body;
    auto id = note_id_of(res.body);
    auto row = test_db().run(test_db().pool().fetch_one<std::tuple<std::string, std::string, int, std::optional<std::string>,
                                                                   std::optional<std::string>, std::optional<std::string>, std::string>>(
        "SELECT title, category, importance, icon, properties, source_url, read_status FROM notes WHERE id = " + id));
    EXPECT_EQ(row, std::make_tuple(std::string("   "), std::string("默认分类"), 3, std::optional<std::string>(),
                                   std::optional<std::string>(), std::optional<std::string>(""), std::string()));
    EXPECT_NE(res.body.find(R"("categories":[{"name":"默认分类","color":"#6c757d"}])"), std::string::npos);

    // categories given (blank only) wins over category; names are cut to 64.
    auto blanks = app.send("POST", "/api/notes", u, R"({"title":"b","categories":[" ",""],"category":"工作"})");
    EXPECT_NE(blanks.body.find(R"("category":"默认分类")"), std::string::npos);
    std::string long_name = repeat("名", 70);
    auto cut = app.send("POST", "/api/notes", u, R"({"title":"c","category":"  )" + long_name + R"(  "})");
    EXPECT_NE(cut.body.find("\"category\":\"" + repeat("名", 64) + "\""), std::string::npos);
    auto dup = app.send("POST", "/api/notes", u, R"({"title":"d","categories":["学习"," 学习 ","Work"]})");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_categories WHERE note_id = " + note_id_of(dup.body)), 2);
    EXPECT_NE(dup.body.find(R"({"name":"学习","color":"#34C759"})"), std::string::npos);
}

TEST(NoteCreate, ClientRefRetryReturnsTheFirstNoteEvenTrashed) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("retry");
    std::string body = R"({"title":"once","client_ref":"ref-1"})";
    auto first = app.send("POST", "/api/notes", u, body);
    auto second = app.send("POST", "/api/notes", u, body);
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(note_id_of(first.body), note_id_of(second.body));
    test_db().run(test_db().pool().execute("UPDATE notes SET deleted_at = NOW() WHERE id = " + note_id_of(first.body)));
    auto third = app.send("POST", "/api/notes", u, body);
    EXPECT_EQ(note_id_of(third.body), note_id_of(first.body));
    EXPECT_NE(third.body.find("\"deleted_at\":\""), std::string::npos);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 1);
    // An empty reference never de-duplicates.
    app.send("POST", "/api/notes", u, R"({"title":"e","client_ref":""})");
    app.send("POST", "/api/notes", u, R"({"title":"e","client_ref":""})");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 3);
}

// A client that sends its create again while the first try still runs: the
// tries of one reference take turns, so they make one note, and each answer
// is 201 with that note as it was made.
TEST(NoteCreate, SimultaneousCreatesWithOneReferenceMakeOneNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("retry_at_once");
    for (int round = 0; round < 5; ++round) {
        const std::string body = R"({"title":"at once","categories":["学习","Work"],"client_ref":"ref-)" +
                                 std::to_string(round) + "\"}";
        std::vector<TestResponse> answers(8);
        std::vector<std::thread> tries;
        for (auto& answer : answers) tries.emplace_back([&] { answer = app.send("POST", "/api/notes", u, body); });
        for (auto& t : tries) t.join();
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE client_ref = 'ref-" + std::to_string(round) +
                            "' AND user_id = " + std::to_string(u.id)),
                  1)
            << "round " << round;
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.status, 201) << answer.body;
            EXPECT_EQ(answer.body, answers.front().body);
        }
    }
}

}  // namespace
}  // namespace pagelark::test
