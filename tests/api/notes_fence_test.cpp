#include <gtest/gtest.h>

#include <string>

#include "services/collab/collab_hub.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

std::string content_of(std::int64_t id) {
    return test_db().run(test_db().pool().fetch_one<std::string>("SELECT content FROM notes WHERE id = " +
                                                                 std::to_string(id)));
}

TEST(CanvasFence, RefusalsAndPlainWrite) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("fence");
    auto id = test_db().insert_note(
        {.user_id = u.id, .content = std::string("x\n```flowchart\n{\"docId\":\"d1\",\"nodes\":[]}\n```\n")});
    auto path = "/api/notes/" + std::to_string(id) + "/canvas-fence";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"[1]", 400, R"({"detail":"请求体必须是对象"})"},
        {R"({"doc":1})", 422, R"({"detail":"缺少 doc 字符串"})"},
        {R"({"doc":""})", 422, R"({"detail":"doc 不能为空"})"},
        {R"({"doc":"x","title":""})", 422, R"({"detail":"标题长度需在 1~200 字符之间"})"},
        {R"({"doc":"x","doc_id":"zz"})", 404, R"({"detail":{"code":"fence_not_found"}})"},
    };
    for (const auto& c : cases) {
        auto res = app.send("PATCH", path, u, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.answer) << c.body;
    }
    auto other = app.user("fence_other");
    EXPECT_EQ(app.send("PATCH", path, other, R"({"doc":"x"})").body,
              R"({"detail":{"code":"note_not_found","message":"笔记未找到"}})");
    auto res = app.send("PATCH", path, u, R"({"doc":" plain text ","doc_id":"zz","index":0})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body.rfind("{\"id\":" + std::to_string(id) + ",\"updated_at\":\"", 0), 0u);
    EXPECT_EQ(content_of(id), "x\n```flowchart\n plain text \n```\n");
}

TEST(CanvasFence, RebaseAgainstAnOpenRoom) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("rebase");
    auto id = test_db().insert_note(
        {.user_id = u.id, .content = std::string("```flowchart\n{\"docId\":\"d\",\"a\":1}\n```\n")});
    auto path = "/api/notes/" + std::to_string(id) + "/canvas-fence";
    // An unknown base opens the room and is refused with its document.
    auto refused = app.send("PATCH", path, u, R"({"doc":"{\"docId\":\"d\",\"a\":2}","doc_id":"d","base":1})");
    ASSERT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body.rfind(R"({"detail":{"code":"fence_rebase","doc":{"a":1,"docId":"d"},"rev":)", 0), 0u);
    auto room =
        services::lookup_collab_room(*app.process().collab_hub, NoteId{id}, std::string_view("d"), std::nullopt);
    ASSERT_TRUE(room);
    std::int64_t rev = 0;
    {
        std::lock_guard lock(room->mutex);
        rev = room->rev;
    }
    auto ok = app.send("PATCH", path, u,
                       R"({"doc":"{\"docId\":\"d\",\"a\":2}","doc_id":"d","base":)" + std::to_string(rev) + "}");
    ASSERT_EQ(ok.status, 200) << ok.body;
    // Keys sorted: the room's document and revision around the note's id.
    EXPECT_EQ(ok.body.rfind(R"({"doc":{"_rv":)", 0), 0u) << ok.body;
    EXPECT_NE(ok.body.find(R"(},"id":)" + std::to_string(id) + R"(,"rev":)"), std::string::npos) << ok.body;
    EXPECT_NE(ok.body.find(R"(,"updated_at":")"), std::string::npos) << ok.body;
    EXPECT_NE(content_of(id).find(R"("a":2,"docId":"d"})"), std::string::npos);
    std::lock_guard lock(room->mutex);
    EXPECT_GT(room->rev, rev);
    EXPECT_FALSE(room->dirty);
    services::forget_note_rooms(*app.process().collab_hub, NoteId{id});
}

}  // namespace
}  // namespace pagelark::test
