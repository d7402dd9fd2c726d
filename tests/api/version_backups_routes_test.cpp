/*
 * Uploads saved versions to the backup routes and reads them back, checking the answers character
 * by character and the stored rows by SQL. An upload tells in three counts what it did: rows
 * saved, rows skipped because the same ref and second were already stored, and old rows pruned.
 * The tests follow that path from duplicates and refused input to retention and to the list and
 * single reads. Setup rows written directly to the table stand for states that uploads alone could
 * not quickly reach, and their order matters because retention goes by id.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

// The items are raw JSON text placed between the brackets, so an empty string sends an empty
// array.
TestResponse upload(const ToolsApp::User& u, const std::string& items) {
    return app().send("POST", "/api/versions/backup", u, R"({"items":[)" + items + "]}");
}

// The time goes in as raw JSON: the caller adds the quotes for a text form and leaves them out for
// a number.
std::string item(std::string_view ref, std::string_view snap_at, std::string_view content = "c") {
    return R"({"ref":)" + json_quote(ref) + R"(,"title":"t","content":)" + json_quote(content) + R"(,"snap_at":)" +
           std::string(snap_at) + "}";
}

// The extra condition is appended directly after the user id, so it has to begin with " AND ".
std::int64_t rows(const ToolsApp::User& u, const std::string& where = "") {
    return app().count("SELECT COUNT(*) FROM version_backups WHERE user_id = " + std::to_string(u.id) + where);
}

TEST(VersionBackups, UploadDuplicatesAndForms) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vb_up");
    auto r = upload(u, item("a", R"("2024-05-01T10:00:00+00:00")") + "," + item("a", R"("2024-05-01T10:00:00+00:00")") +
                           "," + item("b", "1714557600000") + "," + item("c", R"("2024-05-01")"));
    // Both copies of "a" are saved, since duplicates are looked up among rows stored earlier and
    // not within one upload. The number for "b" is in milliseconds and means 2024-05-01 10:00:00;
    // a plain date means midnight.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"saved":4,"skipped":0,"pruned":0})");
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    // " a " is "a" and every written form of the same second is the same key.
    auto again = upload(u, item(" a ", R"("2024-05-01t10:00:00+0800")") + "," + item("b", R"("1714557600")") + "," +
                               item("b", R"("2024-05-01 10:00:00.999")") + "," + item("a", R"("2024-05-01T10:00:01Z")"));
    // The offset +0800 is dropped, not converted: the clock time 10:00:00 meets the stored key.
    // The seconds written as text and the fraction .999, which is cut off, give the same second
    // for "b". One second later is a new key, hence the single save.
    EXPECT_EQ(again.body, R"({"saved":1,"skipped":3,"pruned":0})");
    EXPECT_EQ(rows(u, " AND ref = 'a' AND snap_at = '2024-05-01 10:00:00'"), 2);
    EXPECT_EQ(rows(u, " AND ref = 'b' AND snap_at = '2024-05-01 10:00:00'"), 1);
    EXPECT_EQ(rows(u, " AND ref = 'c' AND snap_at = '2024-05-01 00:00:00'"), 1);
    // Refs are compared byte for byte.
    EXPECT_EQ(upload(u, item("A", R"("2024-05-01T10:00:00")")).body, R"({"saved":1,"skipped":0,"pruned":0})");
}

TEST(VersionBackups, RefusalsAreCompactAndStoreNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vb_bad");
    // The first item is valid and the second has month 13, which the answer locates by its index
    // 1.
    auto r = upload(u, item("ok", "1") + R"(,{"ref":"x","content":"c","snap_at":"2024-13-01"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body,
              R"({"detail":[{"type":"datetime_from_date_parsing","loc":["body","items",1,"snap_at"],"msg":"Input should be a valid datetime or date, month value is outside expected range of 1-12","input":"2024-13-01","ctx":{"error":"month value is outside expected range of 1-12"}}]})");
    // One bad item refuses the whole upload, the valid one included.
    EXPECT_EQ(rows(u), 0);
    auto empty = app().send("POST", "/api/versions/backup", u, "");
    EXPECT_EQ(empty.body, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})");
    // The byte 0xff cannot occur in UTF-8. The body is refused before any field is looked at, so
    // the detail is a plain string and not a list of errors.
    auto not_utf8 = app().send_raw("POST", "/api/versions/backup", u, "{\"items\":\"\xff\"}", "application/json");
    EXPECT_EQ(not_utf8.status, 400);
    EXPECT_EQ(not_utf8.body, R"({"detail":"There was an error parsing the body"})");
}

TEST(VersionBackups, RefusalContexts) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vb_ctx");
    std::string many;
    // 201 items are one over the limit of 200 for an upload.
    for (int i = 0; i < 201; ++i) many += (i ? "," : "") + item("r" + std::to_string(i), "1");
    const std::string long_ref(65, 'r');
    struct Case {
        std::string items;
        std::string detail;
    };
    // Three spaces pass the length check but are empty once trimmed, so they give a value_error
    // where the empty string gives string_too_short. The input is echoed untrimmed.
    const Case cases[] = {
        {"", R"([{"type":"too_short","loc":["body","items"],"msg":"List should have at least 1 item after validation, not 0","input":[],"ctx":{"field_type":"List","min_length":1,"actual_length":0}}])"},
        {many, R"("ctx":{"field_type":"List","max_length":200,"actual_length":201}}])"},
        {item("", "1"), R"([{"type":"string_too_short","loc":["body","items",0,"ref"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}])"},
        {item(long_ref, "1"), R"([{"type":"string_too_long","loc":["body","items",0,"ref"],"msg":"String should have at most 64 characters","input":")" + long_ref + R"(","ctx":{"max_length":64}}])"},
        {item("   ", "1"), R"([{"type":"value_error","loc":["body","items",0,"ref"],"msg":"Value error, ref 不能为空","input":"   ","ctx":{"error":{}}}])"},
    };
    // The over-long list echoes its 201 items: its answer is checked from its ctx on.
    for (const auto& c : cases) {
        auto r = upload(u, c.items);
        EXPECT_EQ(r.status, 422) << c.detail;
        // A detail that starts with a bracket is the full answer; the other one is matched against
        // the end.
        if (c.detail.front() == '[') EXPECT_EQ(r.body, R"({"detail":)" + c.detail + "}");
        else EXPECT_TRUE(r.body.ends_with(c.detail + "}")) << r.body.substr(r.body.size() - 100);
    }
    EXPECT_EQ(rows(u), 0);
}

TEST(VersionBackups, Retention) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vb_keep");
    auto uid = std::to_string(u.id);
    // The time is an SQL expression, so it can be a quoted literal or relative to NOW(). Rows go
    // in one by one and so get rising ids in the order of the calls, which retention depends on.
    auto insert = [&](std::string_view ref, int n, std::string_view snap_sql) {
        for (int i = 0; i < n; ++i)
            app().exec("INSERT INTO version_backups (user_id, ref, title, content, snap_at, uploaded_at) VALUES (" + uid +
                       ", '" + std::string(ref) + "', '', '', " + std::string(snap_sql) + ", NOW())");
    };
    // 30 rows of any age stay.
    insert("thirty", 30, "'2000-01-01 00:00:00'");
    // The uploaded time lies in 1970, before the 30 others, but the new row has the highest id.
    EXPECT_EQ(upload(u, item("thirty", "1")).body, R"({"saved":1,"skipped":0,"pruned":1})");  // now 31: the oldest goes
    EXPECT_EQ(rows(u, " AND ref = 'thirty'"), 30);
    // 31 young rows stay; an old row beyond the 30 newest ids goes, an old one among them stays.
    insert("young", 31, "DATE_SUB(NOW(), INTERVAL 29 DAY)");
    // With the upload "mixed" has 32 rows. The 30 highest ids are the new row, the 1990 row and 28
    // of the one-day-old rows. Two fall outside: the 31-day-old row goes, while the remaining
    // one-day-old row is young enough to stay, which leaves 31. Another insert order would change
    // the result.
    insert("mixed", 1, "DATE_SUB(NOW(), INTERVAL 31 DAY)");
    insert("mixed", 29, "DATE_SUB(NOW(), INTERVAL 1 DAY)");
    insert("mixed", 1, "'1990-01-01 00:00:00'");  // among the 30 highest ids
    auto r = upload(u, item("young", R"("2001-01-01")") + "," + item("mixed", R"("2001-01-01")"));
    // The new rows are the newest ids, so they stay whatever their snap_at.
    EXPECT_EQ(r.body, R"({"saved":2,"skipped":0,"pruned":1})");
    EXPECT_EQ(rows(u, " AND ref = 'young'"), 32);
    EXPECT_EQ(rows(u, " AND ref = 'mixed' AND snap_at < '2000-01-01'"), 1);
    // Looks for the pruned row alone; the lower bound leaves out the 1990 and 2001 rows, which
    // stay by their ids.
    EXPECT_EQ(rows(u, " AND ref = 'mixed' AND snap_at < DATE_SUB(NOW(), INTERVAL 30 DAY) AND snap_at > '2020-01-01'"), 0);
    EXPECT_EQ(rows(u, " AND ref = 'mixed'"), 31);
}

TEST(VersionBackups, ListAndGet) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vb_read");
    auto other = app().user("vb_other");
    EXPECT_EQ(app().send("GET", "/api/versions/backup?ref=none", u).body, R"({"items":[]})");
    EXPECT_EQ(app().send("GET", "/api/versions/backup", u).body,
              R"({"detail":[{"type":"missing","loc":["query","ref"],"msg":"Field required","input":null}]})");
    EXPECT_EQ(app().send("GET", "/api/versions/backup?ref=", u).status, 422);
    // The limit on the ref counts characters: 64 of these take 192 bytes and pass, and one more
    // letter is refused.
    std::string cjk64;
    for (int i = 0; i < 64; ++i) cjk64 += "中";
    EXPECT_EQ(app().send("GET", "/api/versions/backup?ref=" + cjk64, u).status, 200);
    EXPECT_EQ(app().send("GET", "/api/versions/backup?ref=" + cjk64 + "x", u).status, 422);

    // Recent snap_at values, so retention keeps them all.
    std::string items;
    // 100000 seconds are less than 28 hours, far within the 30 days that retention keeps.
    auto base = static_cast<long long>(std::time(nullptr)) - 100000;
    for (int i = 0; i < 200; ++i) items += (i ? "," : "") + item("doc", std::to_string(base + i));
    ASSERT_EQ(upload(u, items).status, 200);
    // Two more rows make 202, so the list reaches its limit of 200. The time 1800000000 is
    // 2027-01-15 08:00:00 in UTC.
    ASSERT_EQ(upload(u, item("doc", "1600000000") + "," + item("doc", "1800000000", "中文字")).status, 200);
    auto list = app().send("GET", "/api/versions/backup?ref=doc", u);
    ASSERT_EQ(list.status, 200);
    // Cuts after the first closing brace, which ends the first entry because entries hold no
    // nested objects.
    auto first = list.body.substr(0, list.body.find('}') + 1);
    auto newest = test_db().run(test_db().pool().fetch_one<std::int64_t>(
        "SELECT id FROM version_backups WHERE user_id = ? AND ref = 'doc' ORDER BY snap_at DESC LIMIT 1", u.id));
    // The size is in characters, 3 for a text of 9 bytes, and the list leaves out the content
    // itself.
    EXPECT_EQ(first, R"({"items":[{"id":)" + std::to_string(newest) +
                         R"(,"ref":"doc","title":"t","content_size":3,"snap_at":"2027-01-15T08:00:00"})");
    EXPECT_EQ(list.body.find("1600000000"), std::string::npos);
    std::size_t entries = 0;
    // Moving one place past each match keeps the search from finding the same key again.
    for (std::size_t p = 0; (p = list.body.find("\"id\":", p)) != std::string::npos; ++p) ++entries;
    EXPECT_EQ(entries, 200u);  // the oldest of 201 is left out

    // A row written by another writer is counted by the database.
    app().exec("INSERT INTO version_backups (user_id, ref, title, content, snap_at) VALUES (" + std::to_string(u.id) +
               ", 'ext', '', '四个字符', NOW())");
    EXPECT_NE(app().send("GET", "/api/versions/backup?ref=ext", u).body.find(R"("content_size":4,)"), std::string::npos);

    auto id = std::to_string(newest);
    auto one = app().send("GET", "/api/versions/backup/" + id, u);
    EXPECT_EQ(one.body, R"({"id":)" + id + R"(,"ref":"doc","title":"t","content":"中文字","content_size":3,"snap_at":"2027-01-15T08:00:00"})");
    // The id in the path is read leniently: spaces around it, a zero fraction and a plus sign are
    // accepted.
    for (auto form : {"%20" + id + "%20", id + ".00", "+" + id})
        EXPECT_EQ(app().send("GET", "/api/versions/backup/" + form, u).status, 200) << form;
    auto gone = app().send("GET", "/api/versions/backup/" + id, other);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"detail":"云端备份不存在（可能已被留存策略清理）"})");
    // Twenty digits exceed a 64-bit integer, yet the answer is that of an unknown backup and not a
    // parse error.
    EXPECT_EQ(app().send("GET", "/api/versions/backup/99999999999999999999", u).status, 404);
    auto bad = app().send("GET", "/api/versions/backup/1__0", u);
    EXPECT_EQ(bad.body,
              R"({"detail":[{"type":"int_parsing","loc":["path","backup_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"1__0"}]})");
}

}  // namespace
}  // namespace pagelark::test
