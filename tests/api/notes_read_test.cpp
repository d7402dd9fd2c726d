/*
 * Runs note requests through the app's router against a real test database and checks status codes
 * and response bodies. Each test names its database requirement first, then gets the shared app,
 * creates users, seeds rows by raw SQL or insert_note, and sends requests as a chosen user.
 * Because the app and database are shared between tests, rows are found by the ids returned at
 * insert time, not by fixed numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

// Runs the SQL text unchanged and returns the generated key, which callers splice into later
// statements. Nothing is escaped here, so pass only literals and numeric ids.
std::int64_t exec_insert(const std::string& sql) {
    auto r = test_db().run(test_db().pool().execute(sql));
    return static_cast<std::int64_t>(r.last_insert_id);
}

TEST(NoteRead, ByteExactTypedForm) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("reader");
    // The row mixes NULLs, an empty collect_folder, a fractional second and properties with
    // unsorted keys and a repeated "b", so that one read exercises many conversions.
    auto id = exec_insert(
        "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, icon, created_at, "
        "updated_at, properties, source_url, read_status, collect_folder) VALUES (" +
        std::to_string(owner.id) +
        ", 'T \"q\"', NULL, NULL, NULL, NULL, 2, NULL, '2024-03-05 07:08:09.5', '2024-05-01 10:00:00', "
        "'{\"b\":1,\"a\":{\"d\":1.0,\"c\":[1,2]},\"b\":2}', 'http://x/', 'done', '')");
    auto cat = exec_insert("INSERT INTO categories (user_id, name, color, created_at) VALUES (" +
                           std::to_string(owner.id) + ", '工作', NULL, NOW())");
    exec_insert("INSERT INTO note_categories (note_id, category_id) VALUES (" + std::to_string(id) + ", " +
                std::to_string(cat) + ")");
    auto res = app.send("GET", "/api/notes/" + std::to_string(id), owner);
    ASSERT_EQ(res.status, 200) << res.body;
    // The whole body is compared, so field order and spacing count too. Properties come back with
    // sorted keys and the last duplicate, b=2, while 1.0 keeps its decimal. The time 07:08:09.5
    // reads as 07:08:09, and the empty collect_folder becomes null although an unset origin
    // becomes "".
    EXPECT_EQ(res.body,
              "{\"id\":" + std::to_string(id) +
                  ",\"title\":\"T \\\"q\\\"\",\"content\":\"\",\"category\":\"默认分类\",\"tags\":\"\","
                  "\"is_pinned\":false,\"importance\":2,\"icon\":null,\"created_at\":\"2024-03-05T07:08:09\","
                  "\"updated_at\":\"2024-05-01T10:00:00\",\"categories\":[{\"name\":\"工作\",\"color\":\"#6c757d\"}],"
                  "\"is_public\":false,\"is_locked\":false,\"deleted_at\":null,\"archived_at\":null,"
                  "\"properties\":{\"a\":{\"c\":[1,2],\"d\":1.0},\"b\":2},\"source_url\":\"http://x/\","
                  "\"cover_url\":null,\"read_status\":\"done\",\"origin\":\"\",\"process_status\":\"\","
                  "\"source_status\":\"\",\"source_checked_at\":null,\"source_ok_at\":null,\"source_new_url\":null,"
                  "\"collect_folder\":null,\"collab_members\":[]}");
}

TEST(NoteRead, PropertiesThatAreNotAnObjectReadAsNull) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("props");
    // Covers valid JSON that is not an object, an empty string, and text that does not parse, such
    // as a bare NaN. All must read as null.
    for (std::string stored : {"'[1]'", "'\"s\"'", "'null'", "''", "'{bad'", "'{\"a\":NaN}'"}) {
        auto id = exec_insert("INSERT INTO notes (user_id, title, properties) VALUES (" + std::to_string(owner.id) +
                              ", 'p', " + stored + ")");
        auto res = app.send("GET", "/api/notes/" + std::to_string(id), owner);
        EXPECT_NE(res.body.find("\"properties\":null"), std::string::npos) << stored;
    }
}

TEST(NoteRead, OwnerCollaboratorsAndStrangers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("own");
    auto id = test_db().insert_note({.user_id = owner.id, .title = "shared"});
    auto locked_id = test_db().insert_note({.user_id = owner.id, .title = "locked", .is_locked = true});
    auto trashed = test_db().insert_note({.user_id = owner.id, .deleted_at = "2024-01-01 00:00:00"});
    struct Case {
        std::string permission;  // empty: no collaborator row
        // Expected statuses for the unlocked and the locked note. Permission matching is
        // case-sensitive: "edit" reads the plain note with 200, "EDIT" gets 404 like a user with
        // no row.
        int plain, locked;
    } cases[] = {
        {"", 404, 404}, {"view", 200, 423}, {"comment", 200, 423}, {"edit", 200, 423}, {"EDIT", 404, 404},
    };
    for (const auto& c : cases) {
        // Every round needs a different account: a grant left from the "edit" round would
        // otherwise turn the 404 expected for "EDIT" into 200.
        auto other = app.user("collab");
        if (!c.permission.empty())
            for (auto n : {id, locked_id})
                exec_insert("INSERT INTO note_collaborators (note_id, user_id, permission) VALUES (" +
                            std::to_string(n) + ", " + std::to_string(other.id) + ", '" + c.permission + "')");
        EXPECT_EQ(app.send("GET", "/api/notes/" + std::to_string(id), other).status, c.plain) << c.permission;
        auto res = app.send("GET", "/api/notes/" + std::to_string(locked_id), other);
        EXPECT_EQ(res.status, c.locked) << c.permission;
        // Only a collaborator learns that the note is locked; others get the ordinary not-found
        // body.
        if (c.locked == 423)
            EXPECT_EQ(res.body, R"({"detail":{"code":"note_locked","message":"该笔记已上锁，仅作者可见"}})");
        if (c.locked == 404) EXPECT_EQ(res.body, R"({"detail":"笔记未找到"})");
    }
    // The lock does not apply to the owner, but a trashed note is hidden even from its owner.
    EXPECT_EQ(app.send("GET", "/api/notes/" + std::to_string(locked_id), owner).status, 200);
    EXPECT_EQ(app.send("GET", "/api/notes/" + std::to_string(trashed), owner).status, 404);
}

TEST(NoteRead, PathAndSignIn) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("path");
    auto res = app.send("GET", "/api/notes/abc", owner);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Invalid URL: Cannot parse `abc` to a `i64`");
    // The same malformed id without a user gives 401 rather than 400, so sign-in is checked before
    // the path is parsed.
    EXPECT_EQ(call(app.router, TestRequest("GET", "/api/notes/abc")).status, 401);
}

TEST(NoteDeleteAndPin, OwnerOnly) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("pin");
    auto other = app.user("pin_other");
    auto id = test_db().insert_note({.user_id = owner.id, .is_pinned = std::nullopt});
    auto path = "/api/notes/" + std::to_string(id);
    auto pinned = app.send("PUT", path + "/pin", owner, R"({"is_pinned":true})");
    ASSERT_EQ(pinned.status, 200);
    EXPECT_NE(pinned.body.find("\"is_pinned\":true"), std::string::npos);
    // The note is pinned at this point, so false holds whether a missing body means toggle or
    // unpin.
    EXPECT_NE(app.send("PUT", path + "/pin", owner).body.find("\"is_pinned\":false"), std::string::npos);
    EXPECT_EQ(app.send("PUT", path + "/pin", other).status, 404);
    // The other user's attempts come before the owner's delete, so their 404s stem from ownership;
    // the owner's 200 afterwards shows the refused delete left the note in place.
    EXPECT_EQ(app.send("DELETE", path, other).status, 404);
    auto del = app.send("DELETE", path, owner);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"message":"删除成功"})");
    // Once deleted, the note is gone for delete, read and pin alike, even for its owner.
    EXPECT_EQ(app.send("DELETE", path, owner).status, 404);
    EXPECT_EQ(app.send("GET", path, owner).status, 404);
    EXPECT_EQ(app.send("PUT", path + "/pin", owner).status, 404);
}

}  // namespace
}  // namespace pagelark::test
