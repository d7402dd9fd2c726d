/*
 * Sends PATCH requests to a note's canvas-fence route against a real database and checks the
 * answer, the stored text and the collaboration room behind it. The first test covers refusals and
 * a plain-text replacement. The second is refused for an unknown base, reads the room's revision
 * and saves again on top of it. The third holds the room's persist lock so that a save must wait,
 * signals that its client has gone and checks that the save still lands. Both room tests end by
 * dropping the note's rooms from the app's hub.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/event.hpp"
#include "services/collab/collab_hub.hpp"
#include "support/http_client.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

// Reads the column straight from the database, so the check does not depend on the API's own
// reading of the note.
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
    // To another user the note looks absent: the answer says it was not found, not that access is
    // denied.
    auto other = app.user("fence_other");
    EXPECT_EQ(app.send("PATCH", path, other, R"({"doc":"x"})").body,
              R"({"detail":{"code":"note_not_found","message":"笔记未找到"}})");
    // The same doc_id "zz" was refused above; with index 0 the block is found by position instead.
    // The blanks around the text must survive.
    auto res = app.send("PATCH", path, u, R"({"doc":" plain text ","doc_id":"zz","index":0})");
    ASSERT_EQ(res.status, 200) << res.body;
    // rfind from position 0 is a prefix test, as the time that follows differs from run to run.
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
        // The inner scope frees the mutex before the next PATCH, which changes this same room.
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
    // Declared after room, so the lock is released before room itself goes at the end of the test.
    std::lock_guard lock(room->mutex);
    // The save both raised the revision and left nothing in the room still to be written.
    EXPECT_GT(room->rev, rev);
    EXPECT_FALSE(room->dirty);
    services::forget_note_rooms(*app.process().collab_hub, NoteId{id});
}

// A save of a block open in a room waits while the room writes itself back
// (or another such save runs); its client's going does not end that wait:
// its request arrived whole, so it is applied once the room is free.
TEST(CanvasFence, AWaitForTheRoomGoesOnWhenTheClientLeaves) {
    PAGELARK_REQUIRE_TEST_DB();
    using namespace std::chrono_literals;
    auto& app = notes_app();
    auto u = app.user("fence_gone");
    auto id = test_db().insert_note(
        {.user_id = u.id, .content = std::string("```flowchart\n{\"docId\":\"d\",\"a\":1}\n```\n")});
    auto path = "/api/notes/" + std::to_string(id) + "/canvas-fence";
    // Builds the request by hand because client_gone has to be set on the finished http::Request;
    // a null event means no such signal. No base is sent.
    auto patch = [&](int a, std::shared_ptr<Event> gone) {
        TestRequest req("PATCH", path);
        req.json(R"({"doc":"{\"docId\":\"d\",\"a\":)" + std::to_string(a) + R"(}","doc_id":"d"})");
        req.header("authorization", "Bearer " + u.token);
        http::Request built = req.build();
        built.client_gone = std::move(gone);
        return test::call(app.router, std::move(built));
    };
    // An unknown base opens the room.
    ASSERT_EQ(app.send("PATCH", path, u, R"({"doc":"{\"docId\":\"d\",\"a\":2}","doc_id":"d","base":1})").status,
              409);
    auto room =
        services::lookup_collab_room(*app.process().collab_hub, NoteId{id}, std::string_view("d"), std::nullopt);
    ASSERT_TRUE(room);
    // An uncontended save is timed so that the wait after gone->set() is long enough for a wrongly
    // early answer to show on a slow machine too.
    const auto started = std::chrono::steady_clock::now();
    auto alone = patch(2, nullptr);
    const auto alone_took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(alone.status, 200) << alone.body;

    // The room's write-back holds its turn.
    auto write_back = room->persist_lock->try_acquire();
    ASSERT_TRUE(write_back);
    auto gone = std::make_shared<Event>();
    // launch::async forces a separate thread. The checks up to the release are EXPECT and not
    // ASSERT: an early return would destroy waiting first, and its destructor would block on a
    // save that write_back still holds up.
    auto waiting = std::async(std::launch::async, [&] { return patch(3, gone); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "answered while the room was busy";
    gone->set();
    EXPECT_EQ(waiting.wait_for(alone_took + 300ms), std::future_status::timeout)
        << "the save gave up its place when its client left";
    // Must come before get(), which would otherwise wait for a save that cannot start.
    write_back.release();
    auto res = waiting.get();
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(room->persist_lock->waiting(), 0u);
    EXPECT_NE(content_of(id).find(R"("a":3,"docId":"d",)"), std::string::npos) << content_of(id);

    // The room is free for the next save.
    EXPECT_EQ(patch(4, nullptr).status, 200);
    EXPECT_NE(content_of(id).find(R"("a":4,"docId":"d",)"), std::string::npos) << content_of(id);
    services::forget_note_rooms(*app.process().collab_hub, NoteId{id});
}

}  // namespace
}  // namespace pagelark::test
