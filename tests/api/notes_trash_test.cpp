#include <gtest/gtest.h>

#include "routers/notes.hpp"
#include "routers/notes_batch.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

std::int64_t trashed(std::int64_t owner, const std::string& title, const std::string& when) {
    return test_db().insert_note({.user_id = owner, .title = title, .content = "正文 " + title, .deleted_at = when});
}

std::int64_t count_where(const std::string& table, const std::string& column, std::int64_t id) {
    return sql_int("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " + id_text(id));
}

TEST(NoteTrash, ListAndRestore) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("trash");
    auto other = app.user("trash_other");
    EXPECT_EQ(batch_send("GET", "/api/notes/trash", u).body, "[]");

    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    auto older = trashed(u.id, "older", "2024-01-01 08:00:00");
    auto newer = trashed(u.id, "newer", "2024-02-01 08:00:00");
    auto foreign = trashed(other.id, "foreign", "2024-03-01 08:00:00");
    sql_exec("INSERT INTO categories (user_id, name, color, kind, created_at) VALUES (" + id_text(u.id) +
             ", '读书', '#112233', 'folder', NOW())");
    auto cat_id = sql_int("SELECT id FROM categories WHERE user_id = " + id_text(u.id) + " AND name = '读书'");
    sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(older) + ", " + id_text(cat_id) + ")");

    auto list = batch_send("GET", "/api/notes/trash", u);
    ASSERT_EQ(list.status, 200);
    // Typed form: members in declaration order, newest deletion first, full content.
    auto p_new = list.body.find("{\"id\":" + id_text(newer));
    auto p_old = list.body.find("{\"id\":" + id_text(older));
    ASSERT_NE(p_new, std::string::npos) << list.body;
    ASSERT_NE(p_old, std::string::npos);
    EXPECT_LT(p_new, p_old);
    EXPECT_NE(list.body.find("\"content\":\"正文 newer\""), std::string::npos);
    EXPECT_NE(list.body.find(R"("categories":[{"name":"读书","color":"#112233"}])"), std::string::npos);
    EXPECT_NE(list.body.find("\"deleted_at\":\"2024-02-01T08:00:00\""), std::string::npos);
    EXPECT_EQ(list.body.find("\"id\":" + id_text(live) + ","), std::string::npos);
    EXPECT_EQ(list.body.find("foreign"), std::string::npos);

    auto restored = batch_send("POST", "/api/notes/trash/restore/" + id_text(older), u);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body.rfind("{\"id\":" + id_text(older) + ",\"title\":\"older\"", 0), 0u) << restored.body;
    EXPECT_NE(restored.body.find("\"is_public\":false"), std::string::npos);
    EXPECT_NE(restored.body.find("\"deleted_at\":null"), std::string::npos);
    EXPECT_NE(restored.body.find("\"读书\""), std::string::npos);
    EXPECT_EQ(sql_text("SELECT deleted_at FROM notes WHERE id = " + id_text(older)), "<null>");

    const std::string missing = R"({"detail":"回收站中未找到该笔记"})";
    for (auto id : {older, live, foreign, std::int64_t{-5}, std::int64_t{999999999}}) {
        auto res = batch_send("POST", "/api/notes/trash/restore/" + id_text(id), u);
        EXPECT_EQ(res.status, 404) << id;
        EXPECT_EQ(res.body, missing);
    }
    auto bad = batch_send("POST", "/api/notes/trash/restore/abc", u);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
    TestRequest anon("GET", "/api/notes/trash");
    EXPECT_EQ(call(notes_batch_router(), anon.build()).status, 401);
}

TEST(NoteTrash, PurgeRemovesWhatOnlyTheNoteUsed) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("purge");
    auto friend_user = app.user("purge_friend");
    auto gone = trashed(u.id, "gone", "2024-01-01 08:00:00");
    auto kept = trashed(u.id, "kept", "2024-01-01 08:00:00");
    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + id_text(u.id) + ", 'c', 'folder', NOW())");
    auto cat = sql_int("SELECT id FROM categories WHERE user_id = " + id_text(u.id) + " AND name = 'c'");
    for (auto note : {gone, kept}) {
        auto n = id_text(note);
        for (int s = 0; s < 2; ++s) {
            sql_exec("INSERT INTO note_shares (token, note_id, owner_id, created_at) VALUES ('t" + n + "_" +
                     std::to_string(s) + "', " + n + ", " + id_text(u.id) + ", NOW())");
            auto share = sql_int("SELECT MAX(id) FROM note_shares");
            sql_exec("INSERT INTO note_share_likes (share_id, user_id, created_at) VALUES (" + id_text(share) + ", " +
                     id_text(friend_user.id) + ", NOW())");
        }
        sql_exec("INSERT INTO flowchart_shares (token, note_id, owner_id, created_at) VALUES ('f" + n + "', " + n +
                 ", " + id_text(u.id) + ", NOW())");
        sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + n + ", " +
                 id_text(u.id) + ", 'v', 'v', 'edit', NOW())");
        sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + n + ", " + id_text(cat) + ")");
        sql_exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (" + n + ", " + id_text(u.id) + ", 3)");
        sql_exec("INSERT INTO note_comments (note_id, user_id, body, created_at) VALUES (" + n + ", " +
                 id_text(friend_user.id) + ", 'hi', NOW())");
        sql_exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (" + n + ", " +
                 id_text(friend_user.id) + ", 'edit', NOW())");
    }
    auto shares_of = [](std::int64_t note) {
        return sql_int("SELECT COUNT(*) FROM note_share_likes l JOIN note_shares s ON s.id = l.share_id WHERE s.note_id = " +
                       id_text(note));
    };
    ASSERT_EQ(shares_of(gone), 2);

    auto res = batch_send("DELETE", "/api/notes/trash/" + id_text(gone), u);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"message":"已彻底删除"})");

    struct Table {
        const char* name;
        std::int64_t per_note;
    } tables[] = {{"note_shares", 2},    {"flowchart_shares", 1}, {"note_versions", 1},     {"note_categories", 1},
                  {"note_word_counts", 1}, {"note_comments", 1},  {"note_collaborators", 1}};
    for (const auto& t : tables) {
        EXPECT_EQ(count_where(t.name, "note_id", gone), 0) << t.name;
        EXPECT_EQ(count_where(t.name, "note_id", kept), t.per_note) << t.name;
    }
    EXPECT_EQ(shares_of(kept), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_share_likes WHERE user_id = " + id_text(friend_user.id)), 2);
    EXPECT_EQ(count_where("notes", "id", gone), 0);
    EXPECT_EQ(count_where("categories", "id", cat), 1);

    const std::string missing = R"({"detail":"回收站中未找到该笔记"})";
    for (auto id : {gone, live, std::int64_t{-1}}) {
        auto again = batch_send("DELETE", "/api/notes/trash/" + id_text(id), u);
        EXPECT_EQ(again.status, 404) << id;
        EXPECT_EQ(again.body, missing);
    }
    EXPECT_EQ(count_where("notes", "id", live), 1);
    // Another user cannot purge the note.
    EXPECT_EQ(batch_send("DELETE", "/api/notes/trash/" + id_text(kept), friend_user).status, 404);
    EXPECT_EQ(count_where("notes", "id", kept), 1);
}

TEST(NoteTrash, FailedPurgeChangesNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("purge_fail");
    auto id = trashed(u.id, "purge-boom-sentinel", "2024-01-01 08:00:00");
    sql_exec("INSERT INTO note_shares (token, note_id, owner_id, created_at) VALUES ('pb" + id_text(id) + "', " +
             id_text(id) + ", " + id_text(u.id) + ", NOW())");
    sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + id_text(id) +
             ", " + id_text(u.id) + ", 'v', 'v', 'edit', NOW())");
    sql_exec("CREATE TRIGGER purge_boom BEFORE DELETE ON notes FOR EACH ROW BEGIN IF OLD.title = "
             "'purge-boom-sentinel' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; END IF; END");
    auto res = batch_send("DELETE", "/api/notes/trash/" + id_text(id), u);
    auto empty = batch_send("DELETE", "/api/notes/trash", u);
    sql_exec("DROP TRIGGER purge_boom");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(count_where("notes", "id", id), 1);
    EXPECT_EQ(count_where("note_shares", "note_id", id), 1);
    EXPECT_EQ(count_where("note_versions", "note_id", id), 1);
}

TEST(NoteTrash, EmptyTrash) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("empty");
    auto other = app.user("empty_other");
    auto res = batch_send("DELETE", "/api/notes/trash", u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"message":"已清空 0 条笔记"})");

    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(trashed(u.id, "t" + std::to_string(i), "2024-01-0" + std::to_string(i + 1) + " 08:00:00"));
    sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + id_text(ids[0]) +
             ", " + id_text(u.id) + ", 'v', 'v', 'edit', NOW())");
    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    auto theirs = trashed(other.id, "theirs", "2024-01-01 08:00:00");

    res = batch_send("DELETE", "/api/notes/trash", u);
    EXPECT_EQ(res.body, R"({"message":"已清空 3 条笔记"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 1);
    EXPECT_EQ(count_where("notes", "id", live), 1);
    EXPECT_EQ(count_where("notes", "id", theirs), 1);
    EXPECT_EQ(count_where("note_versions", "note_id", ids[0]), 0);
    EXPECT_EQ(batch_send("GET", "/api/notes/trash", u).body, "[]");
}

// Next to the rest of the notes group, literal segments win over a note id.
TEST(NoteTrash, RoutesBesideTheNotesGroup) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto router = routers::notes_router(app.state);
    routers::add_notes_batch_routes(router, app.state);
    auto u = app.user("trash_routes");
    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    auto send = [&](const std::string& method, const std::string& target) {
        TestRequest req(method, target);
        req.header("authorization", "Bearer " + u.token);
        return call(router, req.build());
    };
    EXPECT_EQ(send("GET", "/api/notes/trash").body, "[]");
    EXPECT_EQ(send("DELETE", "/api/notes/trash").body, R"({"message":"已清空 0 条笔记"})");
    EXPECT_EQ(send("DELETE", "/api/notes/trash/" + id_text(live)).status, 404);
    EXPECT_EQ(send("GET", "/api/notes/" + id_text(live) + "/versions").body, R"({"items":[]})");
    EXPECT_EQ(send("DELETE", "/api/notes/" + id_text(live)).status, 200);
    EXPECT_EQ(send("POST", "/api/notes/trash/restore/" + id_text(live)).status, 200);
}

}  // namespace
}  // namespace pagelark::test
