/*
 * Exercises creating, listing, changing, deleting and ignoring for dictionary terms, comparing
 * response bodies with what SQL finds in writing_dict. Requests go in through wd_send, input is
 * cleaned before it is stored, and stored lists are cleaned again when read, so both directions
 * are tested, including rows written directly by SQL. Groups of simultaneous requests check that
 * the limit of 500, the uniqueness of terms and the ignore lists hold when several calls touch one
 * user's rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/writing_dict_app.hpp"

namespace pagelark::test {
namespace {

// Stamps written by NOW() differ from run to run.
std::string no_times(const std::string& body) {
    // Matches a quoted stamp in the form 2024-01-01T00:00:00 and nothing else. A null or a
    // differently formatted time stays in the body and makes the comparison fail, so the format is
    // still tested.
    static const std::regex stamp(R"re("(createdAt|updatedAt)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")re");
    return std::regex_replace(body, stamp, "\"$1\":\"T\"");
}

TEST(WritingDictTerms, CreateListUpdateDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_crud");
    // Covers the cleaning rules in one request. The term is trimmed, " a " becomes a duplicate of
    // "a", the empty and the 101-character alternatives are dropped without an error, a blank note
    // becomes empty, and the unknown key x is ignored.
    auto r = wd_send("POST", "/api/writing-dict/terms", u,
                  R"({"term":"  数据  ","alternatives":["a"," a ","","b",")" + std::string(101, 'z') + R"("],"note":"  ","x":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto id = parse_json(r.body).at("term").at("id").as_int64();
    const std::string created = R"({"id":)" + id_text(id) +
                                R"(,"term":"数据","alternatives":["a","b"],"note":"","enabled":true,"ignoredNotes":[],"createdAt":"T","updatedAt":"T"})";
    EXPECT_EQ(no_times(r.body), "{\"term\":" + created + "}");
    // An empty note and an empty ignore list are stored as NULL although the response shows "" and
    // []. CONCAT_WS leaves NULL arguments out, so IFNULL is needed to make them visible here.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', alternatives, IFNULL(note, 'NULL'), enabled, IFNULL(ignored_notes, 'NULL')) "
                       "FROM writing_dict WHERE id = " + id_text(id)),
              R"(["a","b"]|NULL|1|NULL)");
    // The string "No" counts as false for enabled, whereas the number 2 is refused further down.
    auto second = add_term(u, R"({"term":"JS","enabled":"No","note":" 说明 "})");
    EXPECT_EQ(no_times(wd_send("GET", "/api/writing-dict/terms", u).body),
              R"({"terms":[)" + created + R"(,{"id":)" + id_text(second) +
                  R"(,"term":"JS","alternatives":[],"note":"说明","enabled":false,"ignoredNotes":[],"createdAt":"T","updatedAt":"T"}]})");

    // Duplicates are found after trimming and without regard to case: " 数据" and "js" both clash
    // with existing terms, and the message repeats the trimmed text as sent. On PUT an empty term
    // is a 422 but a blank one a 409. The pair of abc paths shows the order of checks: a bad body
    // is reported before a bad id.
    struct Refusal {
        std::string method, path, body, want;
    } refusals[] = {
        {"POST", "/api/writing-dict/terms", R"({"term":"   "})", R"(409 {"detail":"偏好词需 1~100 个字符"})"},
        {"POST", "/api/writing-dict/terms", R"({"term":" 数据"})", R"(409 {"detail":"偏好词「数据」已存在"})"},
        {"POST", "/api/writing-dict/terms", R"({"term":"js"})", R"(409 {"detail":"偏好词「js」已存在"})"},
        {"POST", "/api/writing-dict/terms", R"({"term":"x","enabled":2})", R"(422 {"detail":"enabled 必须是布尔值"})"},
        {"PUT", "/api/writing-dict/terms/abc", "{}", R"(422 {"detail":"term_id 必须是整数"})"},
        {"PUT", "/api/writing-dict/terms/abc", R"({"term":""})", R"(422 {"detail":"term 不能为空"})"},
        {"PUT", "/api/writing-dict/terms/" + id_text(id), R"({"term":"   "})", R"(409 {"detail":"偏好词需 1~100 个字符"})"},
        {"PUT", "/api/writing-dict/terms/" + id_text(id), R"({"term":"JS"})", R"(409 {"detail":"偏好词「JS」已存在"})"},
        {"PUT", "/api/writing-dict/terms/0", "{}", R"(404 {"detail":"词条不存在"})"},
        {"DELETE", "/api/writing-dict/terms/abc", "", R"(422 {"detail":"term_id 必须是整数"})"},
    };
    for (const auto& c : refusals) EXPECT_EQ(status_body(wd_send(c.method, c.path, u, c.body)), c.want) << c.method << c.path << c.body;
    auto other = notes_app().user("wd_crud_other");
    // A term of another user looks like a missing one for both change and delete.
    EXPECT_EQ(status_body(wd_send("PUT", "/api/writing-dict/terms/" + id_text(id), other, "{}")), R"(404 {"detail":"词条不存在"})");
    EXPECT_EQ(status_body(wd_send("DELETE", "/api/writing-dict/terms/" + id_text(id), other)), R"(404 {"detail":"词条不存在"})");
    // Another user's texts are no duplicates.
    add_term(other, R"({"term":"Rust"})");
    // The id is accepted with spaces around it and a trailing ".0". The body leaves out
    // alternatives and note, and both keep their values, so a PUT changes just the fields it
    // names.
    auto renamed = wd_send("PUT", "/api/writing-dict/terms/ " + id_text(second) + ".0 ", u, R"({"term":"Rust","enabled":1})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_NE(renamed.body.find(R"("term":"Rust","alternatives":[],"note":"说明","enabled":true)"), std::string::npos);

    // Nothing changed: nothing written, updated_at kept.
    sql_exec("UPDATE writing_dict SET updated_at = '2020-01-02 03:04:05', alternatives = '[\"a\", \"b\"]' WHERE id = " +
             id_text(id));
    // The second body differs as text but cleans to the stored values: the repeated " a " is
    // dropped and a null note equals an empty one. The comparison must therefore be made on
    // cleaned values, not on raw input or stored text.
    for (const char* body : {"{}", R"({"term":"数据","alternatives":["a","b"," a "],"note":null,"enabled":true})"}) {
        auto same = wd_send("PUT", "/api/writing-dict/terms/" + id_text(id), u, body);
        EXPECT_NE(same.body.find(R"("updatedAt":"2020-01-02T03:04:05")"), std::string::npos) << same.body;
    }
    EXPECT_EQ(sql_text("SELECT alternatives FROM writing_dict WHERE id = " + id_text(id)), R"(["a", "b"])");
    // A change rewrites all four fields in the clean stored form.
    auto changed = wd_send("PUT", "/api/writing-dict/terms/" + id_text(id), u, R"({"alternatives":[],"note":"  n  "})");
    EXPECT_NE(changed.body.find(R"("alternatives":[],"note":"n","enabled":true)"), std::string::npos) << changed.body;
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', IFNULL(alternatives, 'NULL'), note, updated_at > '2020-01-02') FROM writing_dict WHERE id = " +
                       id_text(id)),
              "NULL|n|1");

    // A plus sign before the id is accepted too. The row is really removed, not marked.
    EXPECT_EQ(wd_send("DELETE", "/api/writing-dict/terms/+" + id_text(id), u).body, R"({"ok":true})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict WHERE id = " + id_text(id)), 0);
}

TEST(WritingDictTerms, DamagedStoredListsStillList) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_damaged");
    // Written by SQL because the API would clean these values first. Unreadable alternatives
    // become an empty list. Of the ignored ids, "3" is read as 3, 2 and 2.0 merge into one, true
    // counts as 1 and "x" is dropped, which gives 1, 2, 3 in sorted order. Missing times are
    // returned as null.
    sql_exec("INSERT INTO writing_dict (user_id, term, alternatives, note, enabled, ignored_notes, created_at, updated_at) VALUES (" +
             id_text(u.id) + R"(, 't', 'not json', NULL, 1, '["3",2,2.0,true,"x"]', NULL, NULL))");
    auto id = sql_int("SELECT MAX(id) FROM writing_dict");
    EXPECT_EQ(wd_send("GET", "/api/writing-dict/terms", u).body,
              R"({"terms":[{"id":)" + id_text(id) +
                  R"(,"term":"t","alternatives":[],"note":"","enabled":true,"ignoredNotes":[1,2,3],"createdAt":null,"updatedAt":null}]})");
}

TEST(WritingDictTerms, LimitOf500HoldsUnderConcurrency) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_limit");
    // Fills the user up to 494 terms in one statement, using MariaDB's built-in sequence tables.
    // Twelve creates then compete for six places, so six must succeed and six must be refused.
    sql_exec("INSERT INTO writing_dict (user_id, term, enabled, created_at, updated_at) "
             "SELECT " + id_text(u.id) + ", CONCAT('t', seq), 1, NOW(), NOW() FROM seq_1_to_494");
    std::vector<std::function<TestResponse()>> calls;
    for (int i = 0; i < 12; ++i)
        calls.push_back([&, i] { return wd_send("POST", "/api/writing-dict/terms", u, R"({"term":"new)" + std::to_string(i) + "\"}"); });
    int ok = 0, full = 0;
    for (const auto& r : w_together(calls)) {
        if (r.status == 200) ++ok;
        else if (r.body == R"({"detail":"词条已达上限（500 条）"})") ++full;
        else ADD_FAILURE() << status_body(r);
    }
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(full, 6);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict WHERE user_id = " + id_text(u.id)), 500);
    // Deleting one makes room again.
    auto one = sql_int("SELECT MIN(id) FROM writing_dict WHERE user_id = " + id_text(u.id));
    EXPECT_EQ(wd_send("DELETE", "/api/writing-dict/terms/" + id_text(one), u).status, 200);
    EXPECT_EQ(wd_send("POST", "/api/writing-dict/terms", u, R"({"term":"again"})").status, 200);
    EXPECT_EQ(status_body(wd_send("POST", "/api/writing-dict/terms", u, R"({"term":"more"})")),
              R"(409 {"detail":"词条已达上限（500 条）"})");
}

TEST(WritingDictTerms, DuplicatesHoldUnderConcurrency) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_dup");
    auto a = add_term(u, R"({"term":"a"})");
    auto b = add_term(u, R"({"term":"b"})");
    std::vector<std::function<TestResponse()>> calls;
    // Creating and renaming have to exclude each other as well as themselves. If the two paths did
    // not share the same protection, a create and a rename could both find "same" free.
    for (int i = 0; i < 4; ++i) calls.push_back([&] { return wd_send("POST", "/api/writing-dict/terms", u, R"({"term":"same"})"); });
    // Two renames to one new text: one wins.
    calls.push_back([&] { return wd_send("PUT", "/api/writing-dict/terms/" + id_text(a), u, R"({"term":"same"})"); });
    calls.push_back([&] { return wd_send("PUT", "/api/writing-dict/terms/" + id_text(b), u, R"({"term":"same"})"); });
    int ok = 0;
    for (const auto& r : w_together(calls)) {
        if (r.status == 200) ++ok;
        else EXPECT_EQ(status_body(r), R"(409 {"detail":"偏好词「same」已存在"})");
    }
    EXPECT_EQ(ok, 1);
    // One row carries the text whether a create or a rename won, so the check does not depend on
    // which call came first.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM writing_dict WHERE term = 'same' AND user_id = " + id_text(u.id)), 1);
}

TEST(WritingDictTerms, IgnoreNotes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("wd_ignore");
    auto other = notes_app().user("wd_ignore_other");
    auto id = add_term(u, R"({"term":"t"})");
    auto path = "/api/writing-dict/terms/" + id_text(id) + "/ignore";
    auto n1 = test_db().insert_note({.user_id = u.id});
    auto trashed = test_db().insert_note({.user_id = u.id, .deleted_at = "2024-01-01 00:00:00"});
    auto foreign = test_db().insert_note({.user_id = other.id});
    // Reads the column anew on each call. The word NULL stands for a missing list, which keeps it
    // apart from a stored empty one.
    auto ignored = [&] { return sql_text("SELECT IFNULL(ignored_notes, 'NULL') FROM writing_dict WHERE id = " + id_text(id)); };

    EXPECT_EQ(status_body(wd_send("POST", path, u, R"({"note_id":)" + id_text(foreign) + "}")), R"(404 {"detail":"笔记未找到"})");
    // The note does belong to this caller, so the 404 is about the term. In the line before, the
    // term is fine and the note is the foreign one.
    EXPECT_EQ(status_body(wd_send("POST", path, other, R"({"note_id":)" + id_text(foreign) + "}")), R"(404 {"detail":"词条不存在"})");
    EXPECT_EQ(status_body(wd_send("POST", path, u, R"({"note_id":0})")), R"(422 {"detail":"note_id 需不小于 1"})");
    // A trashed note can still be ignored, unlike in the check and apply requests, and its id may
    // be sent as a string. Leaving out "ignored" means true.
    auto add = wd_send("POST", path, u, R"({"note_id":")" + id_text(trashed) + "\"}");
    EXPECT_NE(add.body.find("\"ignoredNotes\":[" + id_text(trashed) + "]"), std::string::npos) << add.body;
    // Repeating writes nothing.
    sql_exec("UPDATE writing_dict SET updated_at = '2020-01-01 00:00:00' WHERE id = " + id_text(id));
    EXPECT_NE(wd_send("POST", path, u, R"({"note_id":)" + id_text(trashed) + "}").body.find("\"updatedAt\":\"2020-01-01T00:00:00\""),
              std::string::npos);
    // Sorted insertion into a list stored in another layout.
    sql_exec("UPDATE writing_dict SET ignored_notes = '[999999999, \"3\"]' WHERE id = " + id_text(id));
    wd_send("POST", path, u, R"({"note_id":)" + id_text(n1) + "}");
    auto want = std::vector<std::int64_t>{3, n1, 999999999};
    // The place of n1 depends on the id the database gave it, so the expected list is sorted too.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ignored(), ids_json(want));
    sql_exec("UPDATE writing_dict SET ignored_notes = '" + ids_json({n1}) + "' WHERE id = " + id_text(id));
    // The string "false" removes the note from the list. With its last entry gone, the list is
    // stored as NULL and returned as [].
    auto removed = wd_send("POST", path, u, R"({"note_id":)" + id_text(n1) + R"(,"ignored":"false"})");
    EXPECT_NE(removed.body.find("\"ignoredNotes\":[]"), std::string::npos) << removed.body;
    EXPECT_EQ(ignored(), "NULL");

    // Concurrent additions are all kept.
    std::vector<std::int64_t> notes;
    std::vector<std::function<TestResponse()>> calls;
    for (int i = 0; i < 8; ++i) notes.push_back(test_db().insert_note({.user_id = u.id}));
    // All eight requests change the same column of one row by reading the list, adding an id and
    // writing it back. Without a lock around those steps, a later write would drop ids added in
    // between.
    for (auto n : notes) calls.push_back([&, n] { return wd_send("POST", path, u, R"({"note_id":)" + id_text(n) + "}"); });
    for (const auto& r : w_together(calls)) EXPECT_EQ(r.status, 200) << r.body;
    // The notes were inserted one after another, so their ids are already ascending and match the
    // sorted form of the stored list.
    EXPECT_EQ(ignored(), ids_json(notes));
}

}  // namespace
}  // namespace pagelark::test
