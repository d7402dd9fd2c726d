/*
 * Follows a share of one flowchart block in a note from creation through lookup and anonymous
 * viewing to deletion, then checks the view limit per address. Requests go straight to a router
 * built on the state of the shared notes app, and results are checked both as whole JSON answers
 * and as database rows. The steps of the first test depend on each other: the token from the first
 * POST is used down to the final DELETE.
 */
#include <gtest/gtest.h>

#include <string>

#include "routers/sharing_flowchart.hpp"
#include "support/sharing_app.hpp"

namespace pagelark::test {
namespace {

// Built on the first call and kept for the whole process, so the requests of all tests here meet
// the same router.
const http::Router& fc_routes() {
    static http::Router* r = new http::Router(routers::sharing_flowchart_router(notes_app().state));
    return *r;
}

// A null user sends the request without a sign-in. The address matters because views are limited
// per address; the limit test passes its own addresses and so leaves the default one's count
// alone.
TestResponse fc_send(const std::string& method, const std::string& target, const NotesApp::User* as,
                     std::optional<std::string> json = std::nullopt, const std::string& ip = "10.9.0.1") {
    TestRequest req(method, target);
    if (json) req.json(*json);
    req.peer(ip);
    return send_as(fc_routes(), std::move(req), as);
}

// Holds one sample of each thing the public view treats specially: the members by, bn, link and
// pins, entries that are not objects (7 and "z"), a nested sub chart, and image sources that are
// local, local with a query, and external.
const std::string kDoc =
    R"({"docId":"d1","title":"  流程  图 ","_rv":3,"nodes":[{"id":"a","by":1,"bn":"x","link":"note://1","pins":[1],)"
    R"("image":{"src":"/uploads/users/1/notes/p.png","w":2},"sub":{"nodes":[{"id":"s","by":2,"image":{"src":"/uploads/q?x=1"}}],)"
    R"("edges":[{"id":"se","bn":"y"}]}},7,{"id":"b","image":{"src":"https://x/y.png"}}],"edges":[{"id":"e","by":1,"from":"a"},"z"]})";

TEST(FlowchartShares, CreateAskViewAndDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fc_owner", std::string("画图者"));
    auto other = app.user("fc_other");
    // Block 0 is the full document; block 1 has neither a docId nor a title.
    auto note = test_db().insert_note(
        {.user_id = u.id, .title = "笔记", .content = "x\n```flowchart\n" + kDoc + "\n```\n```flowchart\n{\"nodes\":[]}\n```\n"});
    auto base = "/api/notes/" + id_text(note) + "/flowchart-share";
    // The 422 cases lie just outside their limits, such as 129 characters against 128. A blank
    // doc_id counts as missing, hence 400. Index 5 is within the range, but the note has only two
    // blocks, hence 404.
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {R"({"doc_id":")" + std::string(129, 'd') + R"("})", 422, "doc_id 不能超过 128 字符"},
        {R"({"index":10001})", 422, "index 需在 0~10000 之间"},
        {R"({"index":-1})", 422, "index 需在 0~10000 之间"},
        {R"({"index":0,"title":")" + std::string(201, 't') + R"("})", 422, "title 不能超过 200 字符"},
        {R"({})", 400, "缺少 doc_id 或 index：无法确定要分享哪张流程图"},
        {R"({"doc_id":"  "})", 400, "缺少 doc_id 或 index：无法确定要分享哪张流程图"},
        {R"({"index":5})", 404, "流程图尚未保存或已被删除，请先保存笔记后再分享"},
    };
    for (const auto& c : cases) {
        auto r = fc_send("POST", base, &u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"("})");
    }
    // A stranger is told that the note is not found, not that access is denied.
    EXPECT_EQ(fc_send("POST", base, &other, R"({"index":0})").body, R"({"detail":"笔记未找到"})");

    // Shared by index, stored under the block's own document id.
    auto res = fc_send("POST", base, &u, R"({"index":0})");
    ASSERT_EQ(res.status, 201) << res.body;
    auto token = json_str(res.body, "token");
    EXPECT_EQ(token.size(), 22u);
    // Read back in the answer's own format, so that the whole body can be compared although the
    // time differs on each run.
    auto created = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM flowchart_shares WHERE token = '" +
                            token + "'");
    EXPECT_EQ(res.body, R"({"can_share":true,"created_at":")" + created +
                            R"(","shared":true,"title":"流程 图","token":")" + token + R"(","view_count":0})");
    EXPECT_EQ(sql_text("SELECT CONCAT(doc_id, '|', doc_key, '|', index_hint) FROM flowchart_shares WHERE token = '" +
                       token + "'"),
              "d1|d1|0");
    // The same document found by its id keeps its row and token and only takes the new title. Runs
    // of whitespace, including the ideographic space U+3000, shrink to one space.
    auto again = fc_send("POST", base, &u, R"({"doc_id":"d1","title":" 新\u3000 标题 "})");
    EXPECT_EQ(json_str(again.body, "token"), token);
    EXPECT_EQ(json_str(again.body, "title"), "新 标题");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM flowchart_shares WHERE note_id = " + id_text(note)), 1);
    // With no title in the request or in the block, the share takes the note's title.
    auto second = fc_send("POST", base, &u, R"({"index":1})");
    EXPECT_EQ(json_str(second.body, "title"), "笔记");

    // The share is kept under the document id, so a lookup by index alone reports it as not
    // shared, while doc_id finds it.
    EXPECT_NE(fc_send("GET", base + "?index=0", &u).body.find(R"("shared":false)"), std::string::npos);
    EXPECT_NE(fc_send("GET", base + "?doc_id=d1", &u).body.find(R"("token":")" + token), std::string::npos);
    EXPECT_EQ(fc_send("GET", base + "?doc_id=d1", &other).status, 404);
    // View permission turns the 404 into an answer, but one that shows neither the token nor that
    // a share exists.
    sql_exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (" + id_text(note) + ", " +
             id_text(other.id) + ", 'view', NOW())");
    EXPECT_EQ(fc_send("GET", base + "?doc_id=d1", &other).body,
              R"({"can_share":false,"created_at":null,"shared":false,"title":null,"token":null,"view_count":0})");

    // The view drops the marked members and the non-object entries at both levels. Local images
    // get via=token, joined with ? or with & when a query is present; the external one is
    // unchanged. This request is counted, so view_count is 1.
    auto view = fc_send("GET", "/api/flowchart-shares/" + token, nullptr);
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(view.body,
              R"({"created_at":")" + created +
                  R"(","doc":{"_rv":3,"docId":"d1","edges":[{"from":"a","id":"e"}],"nodes":[{"id":"a","image":{"src":"/uploads/users/1/notes/p.png?via=)" +
                  token + R"(","w":2},"sub":{"edges":[{"id":"se"}],"nodes":[{"id":"s","image":{"src":"/uploads/q?x=1&via=)" +
                  token + R"("}}]}},{"id":"b","image":{"src":"https://x/y.png"}}],"title":"  流程  图 "},)"
                  R"("sharer":"画图者","title":"流程 图","token":")" +
                  token + R"(","view_count":1})");
    // A preview does not count, so the number stays at 1.
    EXPECT_NE(fc_send("GET", "/api/flowchart-shares/" + token + "?preview=true", nullptr).body.find(R"("view_count":1})"),
              std::string::npos);
    // Putting the note in the recycle bin only hides the share. Its row survives, and the link has
    // to work again after the restore for the deletion below to be tested.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(note));
    EXPECT_EQ(fc_send("GET", "/api/flowchart-shares/" + token, nullptr).body,
              R"({"detail":"原笔记已被删除或仍在回收站中"})");
    sql_exec("UPDATE notes SET deleted_at = NULL WHERE id = " + id_text(note));

    EXPECT_EQ(fc_send("DELETE", "/api/flowchart-shares/" + token, &other).status, 404);
    auto del = fc_send("DELETE", "/api/flowchart-shares/" + token, &u);
    EXPECT_EQ(del.body, R"({"message":"已取消分享"})");
    EXPECT_EQ(fc_send("DELETE", "/api/flowchart-shares/" + token, &u).body, R"({"detail":"分享链接不存在或已被取消"})");
    EXPECT_EQ(fc_send("GET", "/api/flowchart-shares/" + token, nullptr).body, R"({"detail":"分享链接不存在或已被取消"})");
}

TEST(FlowchartShares, ViewsAreLimitedPerAddress) {
    PAGELARK_REQUIRE_TEST_DB();
    // Every request names a different unknown token, so the limit counts requests by address,
    // whether or not a share is found. Sixty pass, the next is a 429, and a second address is
    // unaffected.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(fc_send("GET", "/api/flowchart-shares/none" + std::to_string(i), nullptr, {}, "10.9.9.9").status, 404);
    EXPECT_EQ(fc_send("GET", "/api/flowchart-shares/none", nullptr, {}, "10.9.9.9").status, 429);
    EXPECT_EQ(fc_send("GET", "/api/flowchart-shares/none", nullptr, {}, "10.9.9.8").status, 404);
}

}  // namespace
}  // namespace pagelark::test
