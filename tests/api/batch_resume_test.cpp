/*
 * Drives the resume route for interrupted batch operations and checks what it leaves in the notes,
 * the item rows and the operation header. The usual path is to seed notes, write a "running"
 * operation with pending items straight into the tables, post the resume, and compare the rows,
 * flattened to strings, with exact text. Router and app state are shared by the tests, so each one
 * takes a user of its own and reads back only rows tied to its own ids. Two tests install triggers
 * that stand on a whole table, so they drop them right after the request and before any assertion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>

#include "routers/batch.hpp"
#include "routers/notes_batch.hpp"
#include "services/notes/note_lookup.hpp"
#include "support/log_capture.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

// Built on the first call and kept for the life of the process. It holds the run routes beside the
// resume route, because one test sends the same change through both and compares the results.
const http::Router& router() {
    static http::Router* r = [] {
        auto* out = new http::Router;
        out->merge(routers::batch_router(notes_app().state));
        routers::add_notes_batch_routes(*out, notes_app().state);
        return out;
    }();
    return *r;
}

// Sends no body: the path names the operation, and the rest of the request's meaning comes from
// the stored payload and from who is asking.
TestResponse resume(std::int64_t op, const NotesApp::User& as) {
    return send_to(router(), "POST", "/api/batch-operations/" + id_text(op) + "/resume", as);
}

// Owner and title overwrite whatever `base` holds, so a caller fills in only the fields its case
// depends on.
std::int64_t note_of(std::int64_t owner, std::string title, NewNote base = {}) {
    base.user_id = owner;
    base.title = std::move(title);
    return test_db().insert_note(base);
}

// `column` is pasted into the SELECT as it stands, so it can be an expression such as
// CONCAT(title, '|', content). A NULL reads as "<null>".
std::string col(std::int64_t note, const std::string& column) {
    return sql_text("SELECT " + column + " FROM notes WHERE id = " + id_text(note));
}

// A cut-off entry: the "running" header and one pending item per note.
std::int64_t running_op(std::int64_t user, const std::string& op_type, const std::string& payload,
                        const std::vector<std::int64_t>& notes) {
    // The payload goes between single quotes unescaped, so a test's payload must contain neither a
    // single quote nor a backslash.
    sql_exec("INSERT INTO batch_operations (user_id, op_type, summary, payload, total, success_count, failed_count, "
             "status, created_at) VALUES (" +
             id_text(user) + ", '" + op_type + "', 's', '" + payload + "', " + std::to_string(notes.size()) +
             ", 0, 0, 'running', NOW())");
    // Reads the new id back as the user's highest, which holds as long as nothing else adds an
    // operation for that user in between.
    auto op = sql_int("SELECT MAX(id) FROM batch_operations WHERE user_id = " + id_text(user));
    // Inserted in the order of `notes`, which is the order items_of returns. An empty list leaves
    // a header with total 0 and no items.
    for (auto n : notes)
        sql_exec("INSERT INTO batch_operation_items (batch_id, note_id, title, status, undo_status) VALUES (" +
                 id_text(op) + ", " + id_text(n) + ", '', 'pending', '')");
    return op;
}

// CONCAT_WS skips NULL arguments, so the nullable columns become '-' to keep every field in its
// place. An empty title is not skipped: an untouched item reads "|pending|-|-|-".
std::vector<std::string> items_of(std::int64_t op) {
    return test_db().run(test_db().pool().fetch_all<std::string>(
        "SELECT CONCAT_WS('|', title, status, COALESCE(error, '-'), COALESCE(old_values, '-'), "
        "COALESCE(new_values, '-')) FROM batch_operation_items WHERE batch_id = ? ORDER BY id",
        op));
}

// Reads as status, successes, failures and total: "completed|1|1|2" is one of each out of two.
std::string header_of(std::int64_t op) {
    return sql_text("SELECT CONCAT_WS('|', status, success_count, failed_count, total) FROM batch_operations WHERE id = " +
                    id_text(op));
}

TEST(BatchResume, TagRuleAndCounts) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("rs_tag");
    auto a = note_of(u.id, "a", {.tags = "Work, home"});
    auto b = note_of(u.id, "b", {.tags = "a,b"});
    auto c = note_of(u.id, "c", {.tags = "a, b"});
    // Already in the trash, so its item has to fail while the live note beside it is still
    // changed.
    auto gone = note_of(u.id, "gone", {.deleted_at = "2024-05-01 10:00:00"});
    // Tags match without regard to case. From "Work, home", "WORK" takes out "Work", "Home" is
    // already there and keeps its stored spelling, and "reading" is appended, giving
    // "home,reading".
    auto op = running_op(u.id, "tag", R"({"add":["Home","reading"],"remove":["WORK"]})", {a, gone});
    auto r = resume(op, u);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared from both ends because created_at comes from the clock and cannot be written into
    // the expectation.
    EXPECT_TRUE(r.body.starts_with(R"({"failed":1,"operation":{"created_at":")")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("undone_count":0},"operation_id":)" + id_text(op) + R"(,"resumed":1})")) << r.body;
    EXPECT_EQ(col(a, "tags"), "home,reading");
    // The title is stored empty and filled in only on success, so a failed item's text starts with
    // the separator.
    EXPECT_EQ(items_of(op), (std::vector<std::string>{R"(a|success|-|{"tags":"Work, home"}|{"tags":"home,reading"})",
                                                      "|failed|笔记不存在或不可操作|-|-"}));
    EXPECT_EQ(header_of(op), "completed|1|1|2");

    // Equal once rejoined: ignored; equal only as a set: rewritten.
    auto same = running_op(u.id, "tag", R"({"add":["A"],"remove":[]})", {b, c});
    ASSERT_EQ(resume(same, u).status, 200);
    EXPECT_EQ(items_of(same), (std::vector<std::string>{"b|ignored|标签无变化|-|-",
                                                        R"(c|success|-|{"tags":"a, b"}|{"tags":"a,b"})"}));
    // The total drops from 2 to 1: the ignored item is counted neither as a success nor as a
    // failure, nor in the total.
    EXPECT_EQ(header_of(same), "completed|1|0|1");
    EXPECT_EQ(resume(op, u).body, R"({"detail":"只有未完成（中断）的批量操作才能继续"})");
    // Another user gets the text used for an operation that does not exist, not the one about its
    // state, which its owner gets just above.
    EXPECT_EQ(resume(op, app.user("rs_other")).body, R"({"detail":"批量操作不存在"})");
}

TEST(BatchResume, EachTypeWritesItsValues) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("rs_types");
    auto n = [&](const std::string& t, NewNote base = {}) { return note_of(u.id, t, base); };
    // Starts pinned because the pin payload names no target value; the case expects true to become
    // false.
    auto pinned = n("p", {.is_pinned = true});
    auto folder = n("f", {.origin = "share"});
    auto uncollected = n("u");
    auto archived = n("ar");
    auto deleted = n("d");
    auto moved = n("m");
    auto processed = n("pr");
    auto migrated = n("fm");
    auto merged = n("mg");
    auto foreign = n("sp");
    // Adds only the join row, so the note's own category column keeps its default. That is why the
    // process case expects two names under "categories" but the default name under "category" in
    // its old values.
    auto link = [&](std::int64_t note, const std::string& name) {
        auto cat = test_db().run(services::ensure_category_by_name(app.process(), UserId{u.id}, name));
        sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(note) + ", " + id_text(cat) + ")");
    };
    link(processed, "旧一");
    link(processed, "旧二");
    sql_exec("UPDATE notes SET archived_at = NOW() WHERE id = " + id_text(archived));
    // The row is gone before its item is resumed. The merge case must still report that its type
    // cannot be resumed, not that the note is missing.
    sql_exec("DELETE FROM notes WHERE id = " + id_text(merged));

    // Each case has a note of its own, so no case sees what another one changed.
    struct Case {
        std::string type, payload;
        std::int64_t note;
        std::string item;
    } cases[] = {
        {"pin", "{}", pinned, R"(p|success|-|{"is_pinned":true}|{"is_pinned":false})"},
        {"folder", R"({"folder":null})", folder, R"(f|success|-|{"collect_folder":null}|{"collect_folder":null})"},
        // Any live note, collected or not (the run files collected notes only).
        {"folder", R"({"folder":"box"})", uncollected, R"(u|success|-|{"collect_folder":null}|{"collect_folder":"box"})"},
        {"archive", R"({"archived":false})", archived, R"(ar|success|-|{"archived":true}|{"archived":false})"},
        {"move", R"({"category":""})", moved, "m|success|-|{}|{}"},
        {"process", R"({"processed":true,"category":"新类"})", processed,
         R"(pr|success|-|{"categories":["旧一","旧二"],"category":"默认分类","process_status":""}|)"
         R"({"categories":["新类"],"category":"新类","process_status":"done"})"},
        {"field_migrate", "{}", migrated, "|failed|不支持的批量字段操作类型：field_migrate|-|-"},
        {"merge", "{}", merged, "|failed|合并为原子操作，无需也无法续传|-|-"},
        // A kind this server does not write is carried on as a migration is.
        {"split", "{}", foreign, "|failed|不支持的批量字段操作类型：split|-|-"},
    };
    // Types that are refused answer 200 as well: their item is marked failed, and one failure is
    // enough for the entry to be kept as completed.
    for (const auto& c : cases) {
        auto op = running_op(u.id, c.type, c.payload, {c.note});
        auto r = resume(op, u);
        ASSERT_EQ(r.status, 200) << c.type << " " << r.body;
        EXPECT_EQ(items_of(op), std::vector<std::string>{c.item}) << c.type;
    }
    EXPECT_EQ(col(pinned, "CAST(is_pinned AS CHAR)"), "0");
    EXPECT_EQ(col(uncollected, "collect_folder"), "box");
    EXPECT_EQ(col(archived, "archived_at"), "<null>");
    EXPECT_EQ(col(processed, "CONCAT(category, '|', process_status)"), "新类|done");
    // A single name in the joined list shows that the two earlier links were replaced and not
    // merely added to.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(c.name) FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
                       "WHERE nc.note_id = " + id_text(processed)),
              "新类");

    // Kept out of the table because the new value holds the time of the deletion. The expectation
    // is built from the stamp stored on the note, so item and note must agree to the second.
    auto op = running_op(u.id, "delete", "{}", {deleted});
    ASSERT_EQ(resume(op, u).status, 200);
    auto stamp = col(deleted, "DATE_FORMAT(deleted_at, '%Y-%m-%d %H:%i:%s')");
    EXPECT_EQ(items_of(op), std::vector<std::string>{R"(d|success|-|{"deleted":false,"deleted_at":""}|)"
                                                     R"({"deleted":true,"deleted_at":")" + stamp + R"("})"});
}

// A stored payload is read back through its operation's record, as rows of
// earlier servers and hand-written ones have it: no object, a member missing
// or one of another type reads as the member's default, with a line that says
// which; an entry that then changes nothing goes, as any such entry does.
TEST(BatchResume, APayloadLackingMembersIsReadWithTheirDefaults) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("rs_defaults");
    const std::string kGone = "<removed>";
    // `column` is compared with `after` whether the entry stays or goes. `defaulted` is the exact
    // text between the parentheses of the log line, so both the order of the members and the
    // wording of each reason matter.
    struct Case {
        std::string op_type, payload;
        NewNote note;
        std::string set;  // the note's columns before, as an UPDATE's SET list
        std::string item;  // kGone: the entry was removed (404)
        std::string column, after, defaulted;
    } cases[] = {
        {"tag", R"({"add":["A"]})", {.tags = "a"}, "", kGone, "tags", "a", "remove missing"},
        {"tag", R"({"remove":["y"]})", {.tags = "y,z"}, "", R"(n|success|-|{"tags":"y,z"}|{"tags":"z"})", "tags",
         "z", "add missing"},
        {"tag", R"({"add":"x","remove":["y"]})", {.tags = "y,z"}, "", R"(n|success|-|{"tags":"y,z"}|{"tags":"z"})",
         "tags", "z", "add of another type"},
        {"tag", "not json", {.tags = "y"}, "", kGone, "tags", "y", "no JSON object"},
        {"replace", R"({"find":"a","replace_with":"b"})", {.title = "A", .content = "xa"}, "",
         R"(b|success|-|{"title":"A"}|{"title":"b"})", "CONCAT(title, '|', content)", "b|xb",
         "case_sensitive missing, in_title missing"},
        {"replace", R"({"case_sensitive":"yes","find":"a","in_title":"no","replace_with":"b"})",
         {.title = "A", .content = "A"}, "", R"(b|success|-|{"title":"A"}|{"title":"b"})",
         "CONCAT(title, '|', content)", "b|b", "case_sensitive of another type, in_title of another type"},
        {"replace", R"({"case_sensitive":false,"find":["a"],"in_title":true,"replace_with":"b"})",
         {.title = "a", .content = "a"}, "", "|failed|查找表达式不合法|-|-", "CONCAT(title, '|', content)", "a|a",
         "find of another type"},
        {"archive", "{}", {}, "archived_at = '2024-05-01 10:00:00'",
         R"(n|success|-|{"archived":true}|{"archived":false})", "COALESCE(archived_at, '-')", "-", "archived missing"},
        {"archive", R"({"archived":"yes"})", {}, "archived_at = '2024-05-01 10:00:00'",
         R"(n|success|-|{"archived":true}|{"archived":false})", "COALESCE(archived_at, '-')", "-",
         "archived of another type"},
        {"archive", "[1]", {}, "archived_at = '2024-05-01 10:00:00'",
         R"(n|success|-|{"archived":true}|{"archived":false})", "COALESCE(archived_at, '-')", "-", "no JSON object"},
        {"folder", "{}", {.origin = "share"}, "collect_folder = 'old'",
         R"(n|success|-|{"collect_folder":"old"}|{"collect_folder":null})", "COALESCE(collect_folder, '-')", "-",
         "folder missing"},
        {"folder", R"({"folder":1})", {.origin = "share"}, "collect_folder = 'old'",
         R"(n|success|-|{"collect_folder":"old"}|{"collect_folder":null})", "COALESCE(collect_folder, '-')", "-",
         "folder of another type"},
        {"process", R"({"category":null})", {.process_status = "done"}, "",
         R"(n|success|-|{"process_status":"done"}|{"process_status":""})", "CONCAT(category, '|', process_status)",
         "默认分类|", "processed missing"},
        {"process", R"({"category":5,"processed":"yes"})", {.process_status = "done"}, "",
         R"(n|success|-|{"process_status":"done"}|{"process_status":""})", "CONCAT(category, '|', process_status)",
         "默认分类|", "category of another type, processed of another type"},
        {"move", "{}", {}, "", "n|success|-|{}|{}", "category", "默认分类", "category missing"},
        {"move", R"({"category":5})", {}, "", "n|success|-|{}|{}", "category", "默认分类", "category of another type"},
    };
    // The replace case with two members missing shows both defaults at once: finding "a" in title
    // "A" and content "xa" gives "b|xb", so case is ignored and titles are included. A `find` of
    // another type reads as empty text and fails like an empty search.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op_type + " " + c.payload);
        NewNote base = c.note;
        // Cases that set no title get "n", the title their expected items carry. The replace cases
        // set their own, since the title is part of what changes.
        if (base.title == NewNote{}.title) base.title = "n";
        auto note = note_of(u.id, base.title, base);
        if (!c.set.empty()) sql_exec("UPDATE notes SET " + c.set + " WHERE id = " + id_text(note));
        auto op = running_op(u.id, c.op_type, c.payload, {note});
        // Has to be open before the resume, because the warning is written while the stored
        // payload is being read.
        LogCapture log("pagelark_backend::services::batch");
        auto r = resume(op, u);
        // Nothing changed and nothing failed, so the operation is removed and the answer is a 404.
        // Items are checked too, since they must not outlive their header.
        if (c.item == kGone) {
            EXPECT_EQ(r.status, 404) << r.body;
            EXPECT_EQ(r.body, R"({"detail":"批量操作不存在"})");
            EXPECT_EQ(sql_int("SELECT COUNT(*) FROM batch_operations WHERE id = " + id_text(op)), 0);
            EXPECT_EQ(items_of(op), std::vector<std::string>{});
        } else {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(items_of(op), std::vector<std::string>{c.item});
            // With one item per entry, the status of that item alone decides the counts.
            EXPECT_EQ(header_of(op), c.item.find("|success|") != std::string::npos ? "completed|1|0|1"
                                                                                   : "completed|0|1|1");
        }
        EXPECT_EQ(col(note, c.column), c.after);
        const std::string said = "warning|pagelark_backend::services::batch|batch operation " + id_text(op) +
                                 ": its stored " + c.op_type + " payload is read with defaults (" + c.defaulted + ")";
        // Other lines may be captured as well, so the warning is searched for among them; on
        // failure the last line is printed as a hint.
        auto lines = log.lines();
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), said) != lines.end())
            << (lines.empty() ? std::string("no line") : lines.back());
    }
}

TEST(BatchResume, ReplaceLiterallyWithVersionAndCap) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("rs_replace");
    // "axb" would match if the dot were a pattern character. Only "A.B" may be replaced, and "$1"
    // must land as those two characters, not as a group reference.
    auto hit = note_of(u.id, "title A.B", {.content = "x A.B y axb"});
    auto title_only = note_of(u.id, "only a.b here", {.content = "nothing"});
    // 299999 + 3 = 300002 characters. Replacing "a.b" with "$1" would shorten it to 300001, still
    // one over the limit of 300000, so the note fails and keeps its text.
    auto huge = note_of(u.id, "huge", {.content = std::string(299999, 'x') + "a.b"});
    auto op = running_op(u.id, "replace", R"({"case_sensitive":false,"find":"a.b","in_title":true,"replace_with":"$1"})", {hit, title_only, huge});
    auto r = resume(op, u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(col(hit, "CONCAT(title, '|', content)"), "title $1|x $1 y axb");
    EXPECT_EQ(col(title_only, "title"), "only $1 here");
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', content) FROM note_versions WHERE note_id = " + id_text(hit)),
              "title A.B|x A.B y axb");
    // The first note's content changed too, yet its item records only the title; the earlier
    // content is found in the version row checked above.
    EXPECT_EQ(items_of(op), (std::vector<std::string>{
                                R"(title $1|success|-|{"title":"title A.B"}|{"title":"title $1"})",
                                R"(only $1 here|success|-|{"title":"only a.b here"}|{"title":"only $1 here"})",
                                "|failed|替换后正文超过 300000 字上限，未修改|-|-",
                            }));
    EXPECT_EQ(sql_int("SELECT CHAR_LENGTH(content) FROM notes WHERE id = " + id_text(huge)), 300002);

    // Ruled out twice: the title would match but titles are left out, and the content differs from
    // the search text in case.
    auto strict = note_of(u.id, "only a.b", {.content = "A.B"});
    op = running_op(u.id, "replace", R"({"find":"a.b","replace_with":"z","case_sensitive":true,"in_title":false})",
                    {strict});
    // Nothing matched and nothing failed: the entry goes.
    EXPECT_EQ(resume(op, u).body, R"({"detail":"批量操作不存在"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM batch_operation_items WHERE batch_id = " + id_text(op)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM batch_operations WHERE id = " + id_text(op)), 0);

    // An empty search text fails the item, so this entry stays, unlike the one before it, which
    // matched nothing.
    op = running_op(u.id, "replace", R"({"case_sensitive":false,"find":"","in_title":true,"replace_with":""})", {strict});
    ASSERT_EQ(resume(op, u).status, 200);
    EXPECT_EQ(items_of(op), std::vector<std::string>{"|failed|查找表达式不合法|-|-"});

    // Only earlier successes: a recount that completes the entry.
    op = running_op(u.id, "folder", R"({"folder":null})", {});
    sql_exec("INSERT INTO batch_operation_items (batch_id, note_id, title, status, undo_status) VALUES (" + id_text(op) +
             ", " + id_text(strict) + ", 't', 'success', '')");
    r = resume(op, u);
    EXPECT_TRUE(r.body.starts_with(R"({"failed":0,)")) << r.body;
    // The header was written with total 0 and no successes, so both ones can only come from
    // counting the items.
    EXPECT_EQ(header_of(op), "completed|1|0|1");
}

TEST(BatchResume, AFailureLeavesEverythingAndTwoResumesRunOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("rs_fail");
    auto a = note_of(u.id, "a", {.origin = "share"}), b = note_of(u.id, "b", {.origin = "share"});
    auto op = running_op(u.id, "folder", R"({"folder":"box"})", {a, b});
    // Raises an error only for the second note. The first note's folder being NULL afterwards
    // shows that its update was rolled back along with the failed one.
    sql_exec("CREATE TRIGGER resume_boom BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF NEW.id = " + id_text(b) +
             " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; END IF; END");
    auto r = resume(op, u);
    sql_exec("DROP TRIGGER resume_boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(col(a, "collect_folder"), "<null>");
    EXPECT_EQ(items_of(op), (std::vector<std::string>{"|pending|-|-|-", "|pending|-|-|-"}));
    // Still "running" with both items pending, so the same operation can be resumed again below.
    EXPECT_EQ(header_of(op), "running|0|0|2");

    // Either thread may win, so the statuses are sorted before comparing: one resume does the work
    // and the other finds nothing left to continue and gets 409.
    TestResponse first, second;
    std::thread t1([&] { first = resume(op, u); });
    std::thread t2([&] { second = resume(op, u); });
    t1.join();
    t2.join();
    std::vector<int> statuses{first.status, second.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << first.body << " / " << second.body;
    // Two successes out of two: neither note was counted twice.
    EXPECT_EQ(header_of(op), "completed|2|0|2");
}

// The resume carries an operation on as its run carries it out: what the
// run leaves alone (an e-book's text, tags that would pass the column) a
// resumed entry leaves alone too, with the same item, beside a note that
// both change.
TEST(BatchResume, DoesWhatTheRunDoes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("rs_as_run");
    // 120 + 1 + 130 = 251 characters, which fit. Appending ",later" would make 257, too long to
    // store, so the tags must stay as they are.
    const std::string long_tags = std::string(120, 'a') + "," + std::string(130, 'b');
    // `special` is the note to be left alone, `plain` the one that changes. `request` begins with
    // a comma and ends with the closing brace, because it completes an object opened where the run
    // is sent.
    struct Case {
        std::string name, op_type, payload, path, request;  // request: the run's body after the note ids
        NewNote special, plain;
        std::string column;
    } cases[] = {
        {"replace over an e-book", "replace", R"({"case_sensitive":false,"find":"alpha","in_title":true,"replace_with":"beta"})",
         "/api/notes/batch/replace", R"(,"find":"alpha","replace_with":"beta"})",
         {.title = "book", .content = "alpha body", .properties = R"({"ebook":{"format":"epub"}})"},
         {.title = "plain", .content = "alpha body"}, "content"},
        {"tag past the column", "tag", R"({"add":["later"],"remove":[]})", "/api/notes/batch/tag",
         R"(,"add":["later"]})", {.title = "tagged", .tags = long_tags}, {.title = "plain"}, "tags"},
    };
    // Finds the item by note id alone, which gives one row because each note here belongs to
    // exactly one operation.
    auto item_of = [](std::int64_t note) {
        return sql_text("SELECT CONCAT_WS('|', title, status, COALESCE(error, '-'), COALESCE(old_values, '-'), "
                        "COALESCE(new_values, '-')) FROM batch_operation_items WHERE note_id = " +
                        id_text(note));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two identical pairs: one goes through the run, the other through the resume, so the
        // outcomes can be compared with each other instead of with fixed text.
        auto run_special = note_of(u.id, c.special.title, c.special), run_plain = note_of(u.id, "plain", c.plain);
        auto special = note_of(u.id, c.special.title, c.special), plain = note_of(u.id, "plain", c.plain);
        const std::string before = col(special, c.column);
        auto run = send_to(router(), "POST", c.path, u,
                           "{\"note_ids\":" + ids_json({run_special, run_plain}) + c.request);
        ASSERT_EQ(run.status, 200) << run.body;
        auto op = running_op(u.id, c.op_type, c.payload, {special, plain});
        auto resumed = resume(op, u);
        ASSERT_EQ(resumed.status, 200) << resumed.body;
        EXPECT_EQ(boost::json::parse(resumed.body).at("resumed"), 1);
        EXPECT_EQ(col(run_special, c.column), before);
        EXPECT_EQ(col(special, c.column), before);
        EXPECT_EQ(col(plain, c.column), col(run_plain, c.column));
        // Keeps the equality above from passing on two untouched notes: in the replace case both
        // kinds start with the same content, so a difference means the plain one was changed.
        EXPECT_NE(col(plain, c.column), col(run_special, c.column));
        EXPECT_EQ(item_of(special), item_of(run_special));
    }
}

// A resumed tagging of 500 notes commits in the run's groups of 25, each
// with its items and the header's count of what it changed, rather than in
// one transaction that takes all 500 turns at once.
TEST(BatchResume, RunsInTheRunsGroups) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("rs_groups");
    // One recursive statement creates all 500 rows. Their updated_at lies in the past so that no
    // write has to wait for the next second.
    sql_exec("INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, is_locked, "
             "read_status, origin, process_status, source_status, created_at, updated_at) WITH RECURSIVE n(i) AS "
             "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) SELECT " +
             id_text(u.id) + ", CONCAT('n', i), '', '默认分类', '', 0, 0, 0, '', '', '', '', NOW(), '2024-01-01' FROM n");
    auto notes = test_db().run(test_db().pool().fetch_all<std::int64_t>(
        "SELECT id FROM notes WHERE user_id = ? ORDER BY id", u.id));
    ASSERT_EQ(notes.size(), 500u);
    auto op = running_op(u.id, "tag", R"({"add":["grouped"],"remove":[]})", notes);
    // Each change of the header, as it commits.
    sql_exec("CREATE TABLE IF NOT EXISTS resume_header_log (id BIGINT AUTO_INCREMENT PRIMARY KEY, op BIGINT, "
             "success_count INT, status VARCHAR(32)) ENGINE=InnoDB");
    // The log row is written in the transaction that updates the header, so only committed steps
    // remain in it. The table is kept between tests, hence the op column to tell entries apart.
    sql_exec("CREATE TRIGGER resume_header_logged AFTER UPDATE ON batch_operations FOR EACH ROW BEGIN IF NEW.id = " +
             id_text(op) +
             " THEN INSERT INTO resume_header_log (op, success_count, status) VALUES (NEW.id, NEW.success_count, "
             "NEW.status); END IF; END");
    auto r = resume(op, u);
    sql_exec("DROP TRIGGER resume_header_logged");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("resumed"), 500);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE tags = 'grouped' AND user_id = " + id_text(u.id)), 500);
    auto log = test_db().run(test_db().pool().fetch_all<std::string>(
        "SELECT CONCAT(success_count, ' ', status) FROM resume_header_log WHERE op = ? ORDER BY id", op));
    std::vector<std::string> expected;
    // 500 / 25 gives 20 rows, from "25 running" to "500 running". The last group does not complete
    // the entry; a separate update does, adding row 21.
    for (int n = 25; n <= 500; n += 25) expected.push_back(std::to_string(n) + " running");
    expected.push_back("500 completed");
    EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace pagelark::test
