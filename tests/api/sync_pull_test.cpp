#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "sync_fixture.hpp"

namespace pagelark::test {
namespace {

using SyncPull = SyncTest;

std::vector<std::string> titles(const std::string& body) {
    std::vector<std::string> out;
    auto doc = boost::json::parse(body);
    for (const auto& n : doc.at("notes").as_array())
        out.emplace_back(n.at("title").as_string());
    return out;
}

TEST_F(SyncPull, EmptyLibrary) {
    auto u = user();
    auto res = post("/api/sync/pull", u, "{}");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"categories":[],"notes":[],"server_time":")" + now_text(std::chrono::seconds(-1)) + "\"}");
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
}

TEST_F(SyncPull, AnswerIsSortedCompactAndGivesReferences) {
    auto u = user();
    auto uid = std::to_string(u.id);
    exec("INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, kind, config) VALUES (" +
         uid + ", 'a-parent', NULL, NULL, 0, 0, NULL, '', 'not json')");
    exec("INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, kind, config) SELECT " +
         uid + ", 'b-child', '#fff', id, 1, 3, 'i', 'canvas', '{\"b\":2,\"a\":1.50}' FROM categories WHERE user_id = " +
         uid + " AND name = 'a-parent'");
    auto id = db_->insert_note({.user_id = u.id, .title = "t", .content = std::nullopt, .category = std::nullopt,
                                .tags = std::nullopt, .is_pinned = std::nullopt, .importance = 2,
                                .properties = R"({"z":{"y":"é","x":1e3},"a":[1,2.0]})"});
    auto nid = std::to_string(id);
    exec("UPDATE notes SET created_at = NULL, updated_at = '2024-05-01 10:00:00' WHERE id = " + nid);
    exec("INSERT INTO note_categories (note_id, category_id) SELECT " + nid +
         ", id FROM categories WHERE name = 'b-child' AND user_id = " + uid);

    auto res = post("/api/sync/pull", u, R"({"since":null,"other":1})");
    ASSERT_EQ(res.status, 200) << res.body;
    auto ref = text("SELECT client_ref FROM notes WHERE id = " + nid);
    EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << ref;
    EXPECT_EQ(res.body,
              R"({"categories":[{"color":"#6c757d","config":null,"icon":null,"is_pinned":false,"kind":"folder",)"
              R"("name":"a-parent","parent_name":null,"sort_order":0},{"color":"#fff","config":{"a":1.5,"b":2},)"
              R"("icon":"i","is_pinned":true,"kind":"canvas","name":"b-child","parent_name":"a-parent","sort_order":3}],)"
              R"("notes":[{"categories":[{"color":"#fff","name":"b-child"}],"category":"默认分类","content":"",)"
              R"("created_at":null,"deleted_at":null,"icon":null,"importance":2,"is_pinned":false,)"
              R"("properties":{"a":[1,2.0],"z":{"x":1000.0,"y":"é"}},"ref":")" +
                  ref + R"(","tags":"","title":"t","updated_at":"2024-05-01T10:00:00"}],"server_time":")" +
                  now_text(std::chrono::seconds(-1)) + "\"}");

    // A reference once given stays; properties that are not an object read as null.
    exec("UPDATE notes SET properties = '[1]' WHERE id = " + nid);
    res = post("/api/sync/pull", u, "{}");
    EXPECT_NE(res.body.find("\"properties\":null,\"ref\":\"" + ref + "\""), std::string::npos) << res.body;
    exec("UPDATE notes SET properties = '{bad' WHERE id = " + nid);
    res = post("/api/sync/pull", u, "{}");
    EXPECT_NE(res.body.find("\"properties\":null,\"ref\":\"" + ref + "\""), std::string::npos) << res.body;
}

TEST_F(SyncPull, SinceForms) {
    auto u = user();
    note(u, "ra", "2024-05-01 10:00:00", "A");
    note(u, "rb", "2024-05-01 12:00:00", "B");
    auto c = note(u, "rc", "2024-05-01 10:00:00", "C");
    exec("UPDATE notes SET updated_at = NULL WHERE id = " + std::to_string(c));
    auto d = note(u, "rd", "2024-05-01 11:00:00", "D");
    exec("UPDATE notes SET deleted_at = '2024-05-01 11:00:00' WHERE id = " + std::to_string(d));
    auto other = user();
    note(other, "rx", "2024-05-01 12:00:00", "X");

    using V = std::vector<std::string>;
    struct Case {
        std::string body;
        V expected;
    } cases[] = {
        {R"({})", {"C", "A", "D", "B"}},
        {R"({"since":null})", {"C", "A", "D", "B"}},
        {R"({"since":""})", {"C", "A", "D", "B"}},
        {R"({"since":"   "})", {"C", "A", "D", "B"}},
        {R"({"since":"yesterday"})", {"C", "A", "D", "B"}},
        {R"({"since":"2024-05-01"})", {"C", "A", "D", "B"}},
        {R"({"since":"2024-05-01T10:00:00"})", {"D", "B"}},
        {R"({"since":"2024-05-01 09:59:59"})", {"A", "D", "B"}},
        {R"({"since":"2024-05-01T09:59:59.999"})", {"A", "D", "B"}},
        {R"({"since":"2024-05-01T02:00:00Z"})", {"D", "B"}},
        {R"({"since":"2024-05-01T03:00:00+01:00"})", {"D", "B"}},
        {R"({"since":"2024-05-01T12:00:00"})", {}},
    };
    for (const auto& tc : cases) {
        auto res = post("/api/sync/pull", u, tc.body);
        ASSERT_EQ(res.status, 200) << tc.body << " " << res.body;
        EXPECT_EQ(titles(res.body), tc.expected) << tc.body;
    }
}

TEST_F(SyncPull, ChangeInTheCursorSecondComesNextTime) {
    auto u = user();
    auto first = post("/api/sync/pull", u, "{}");
    ASSERT_EQ(first.status, 200);
    auto cursor = boost::json::parse(first.body).at("server_time").as_string();
    // Saved in the very second the pull ran, after it read its notes.
    note(u, "late", now_text().replace(10, 1, " "), "late");
    auto next = post("/api/sync/pull", u, R"({"since":")" + std::string(cursor) + "\"}");
    EXPECT_EQ(titles(next.body), std::vector<std::string>{"late"}) << next.body;
}

TEST_F(SyncPull, Refusals) {
    auto u = user();
    TestRequest anon("POST", "/api/sync/pull");
    anon.body("not json at all", "text/plain");
    EXPECT_EQ(call(router_, anon.build()).status, 401);

    TestRequest plain("POST", "/api/sync/pull");
    plain.header("authorization", "Bearer " + u.token).body("{}", "text/plain");
    auto res = call(router_, plain.build());
    EXPECT_EQ(res.status, 415);
    EXPECT_EQ(res.body, "Expected request with `Content-Type: application/json`");

    res = post("/api/sync/pull", u, "{");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body.rfind("Failed to parse the request body as JSON", 0), 0u) << res.body;

    for (std::string body : {R"({"since":5})", R"({"since":["2024-05-01T10:00:00"]})"}) {
        res = post("/api/sync/pull", u, body);
        EXPECT_EQ(res.status, 422) << body;
        EXPECT_EQ(res.body.rfind("Failed to deserialize the JSON body into the target type: since: invalid type", 0), 0u)
            << res.body;
    }
    res = post("/api/sync/pull", u, R"({"since":"2024-05-01T10:00:00","since":null})");
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_NE(res.body.find("duplicate field `since`"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace pagelark::test
