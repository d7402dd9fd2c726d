// The journal of a batch commits with the change it records: whatever stops
// a batch half-way, the notes changed are exactly the notes its journal
// names, and an entry whose run stopped reads as interrupted and can be
// resumed or undone, while one whose run goes on cannot.
#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>

#include "process.hpp"
#include "routers/batch.hpp"
#include "routers/notes_batch.hpp"
#include "services/batch/batch_live.hpp"
#include "services/notes/notes_state.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

using Ids = std::vector<std::int64_t>;

const http::Router& router() {
    static http::Router* r = [] {
        auto* out = new http::Router;
        out->merge(routers::batch_router(notes_app().state));
        routers::add_notes_batch_routes(*out, notes_app().state);
        return out;
    }();
    return *r;
}

TestResponse send(const std::string& method, const std::string& target, const NotesApp::User& as,
                  std::optional<std::string> json = std::nullopt) {
    return send_to(router(), method, target, as, std::move(json));
}

Ids ids_of(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_all<std::int64_t>(sql));
}

// The notes of the user that `predicate` finds changed, and the notes its
// journal names as changed.
Ids changed_notes(std::int64_t user, const std::string& predicate) {
    return ids_of("SELECT id FROM notes WHERE user_id = " + id_text(user) + " AND " + predicate + " ORDER BY id");
}
Ids journalled_notes(std::int64_t user) {
    return ids_of("SELECT i.note_id FROM batch_operation_items i JOIN batch_operations o ON o.id = i.batch_id WHERE "
                  "o.user_id = " +
                  id_text(user) + " AND i.status = 'success' ORDER BY i.note_id");
}

boost::json::object operation(std::int64_t op, const NotesApp::User& as) {
    auto r = send("GET", "/api/batch-operations/" + id_text(op), as);
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
}

// Journal rows of one note's change refused while the triggers stand.
struct JournalRefuses {
    explicit JournalRefuses(std::int64_t note) {
        const std::string body = " ON batch_operation_items FOR EACH ROW BEGIN IF NEW.note_id = " + id_text(note) +
                                 " AND NEW.status = 'success' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                                 "'journal down'; END IF; END";
        sql_exec("CREATE TRIGGER steps_refuse_insert BEFORE INSERT" + body);
        sql_exec("CREATE TRIGGER steps_refuse_update BEFORE UPDATE" + body);
    }
    ~JournalRefuses() { lift(); }
    void lift() {
        if (lifted) return;
        sql_exec("DROP TRIGGER steps_refuse_insert");
        sql_exec("DROP TRIGGER steps_refuse_update");
        lifted = true;
    }
    bool lifted = false;
};

// Five notes, the third of which cannot be journalled as changed. A batch
// that commits note by note keeps the two before it with their items and
// stops, its entry interrupted: resumed, it carries out the rest. One that
// commits all its notes at once changes none of them. Either way no note is
// changed that the journal does not name.
TEST(BatchSteps, NotesChangedAreExactlyThoseJournalled) {
    PAGELARK_REQUIRE_TEST_DB();
    struct Case {
        std::string name, path;
        std::function<std::string(const std::string& ids)> body;
        std::string changed;  // what a changed note holds
        bool note_by_note;
    } cases[] = {
        {"replace", "/api/notes/batch/replace",
         [](auto& ids) { return R"({"note_ids":)" + ids + R"(,"find":"old","replace_with":"new"})"; },
         "content = 'x new x'", true},
        {"tag", "/api/notes/batch/tag", [](auto& ids) { return R"({"note_ids":)" + ids + R"(,"add":["t1"]})"; },
         "tags = 't1'", true},
        {"delete", "/api/notes/batch/delete", [](auto& ids) { return ids; }, "deleted_at IS NOT NULL", false},
        {"archive", "/api/notes/batch/archive", [](auto& ids) { return R"({"note_ids":)" + ids + "}"; },
         "archived_at IS NOT NULL", false},
        {"pin", "/api/notes/batch/pin", [](auto& ids) { return ids; }, "is_pinned = 1", false},
        {"move", "/api/notes/batch/move?category=steps", [](auto& ids) { return ids; }, "category = 'steps'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = notes_app().user("steps_" + c.name);
        Ids notes;
        for (int i = 0; i < 5; ++i)
            notes.push_back(test_db().insert_note({.user_id = u.id, .title = "n" + std::to_string(i),
                                                   .content = std::string("x old x")}));
        // Stamped in the past, so that no write waits for the next second.
        sql_exec("UPDATE notes SET updated_at = '2024-01-01' WHERE user_id = " + id_text(u.id));
        JournalRefuses refuses(notes[2]);
        auto res = send("POST", c.path, u, c.body(ids_json(notes)));
        EXPECT_EQ(res.status, 500) << res.body;
        EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
        EXPECT_EQ(changed_notes(u.id, c.changed), journalled_notes(u.id));
        if (!c.note_by_note) {
            EXPECT_EQ(changed_notes(u.id, c.changed), Ids{});
            EXPECT_EQ(journal_count(u.id), 0);
            continue;
        }
        EXPECT_EQ(changed_notes(u.id, c.changed), (Ids{notes[0], notes[1]}));
        const auto op = sql_int("SELECT MAX(id) FROM batch_operations WHERE user_id = " + id_text(u.id));
        auto entry = operation(op, u);
        EXPECT_EQ(entry.at("status"), "interrupted");
        EXPECT_EQ(entry.at("success_count"), 2);
        EXPECT_EQ(entry.at("pending_count"), 3);

        refuses.lift();
        auto resumed = send("POST", "/api/batch-operations/" + id_text(op) + "/resume", u);
        ASSERT_EQ(resumed.status, 200) << resumed.body;
        EXPECT_EQ(boost::json::parse(resumed.body).at("resumed"), 3);
        EXPECT_EQ(changed_notes(u.id, c.changed), notes);
        EXPECT_EQ(journalled_notes(u.id), notes);
        EXPECT_EQ(operation(op, u).at("status"), "completed");
    }
}

// The entry of a run that goes on reads as running and is neither resumed
// nor undone; once its run is gone it reads as interrupted, and its undo
// takes back what it applied and leaves what it never reached.
TEST(BatchSteps, ALiveRunIsRunningAndAStoppedOneInterrupted) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("steps_live");
    auto applied = test_db().insert_note({.user_id = u.id, .title = "a", .tags = std::string("x,y")});
    auto pending = test_db().insert_note({.user_id = u.id, .title = "p", .tags = std::string("x")});
    sql_exec("INSERT INTO batch_operations (user_id, op_type, summary, payload, total, success_count, failed_count, "
             "status, created_at) VALUES (" +
             id_text(u.id) + R"(, 'tag', 's', '{"add":["y"],"remove":[]}', 2, 0, 0, 'running', NOW()))");
    const auto op = sql_int("SELECT MAX(id) FROM batch_operations WHERE user_id = " + id_text(u.id));
    sql_exec("INSERT INTO batch_operation_items (batch_id, note_id, title, status, old_values, new_values, "
             "undo_status) VALUES (" +
             id_text(op) + ", " + id_text(applied) + R"(, 'a', 'success', '{"tags":"x"}', '{"tags":"x,y"}', ''), ()" +
             id_text(op) + ", " + id_text(pending) + ", '', 'pending', NULL, NULL, '')");
    const std::string undo = "/api/batch-operations/" + id_text(op) + "/undo";
    const std::string resume = "/api/batch-operations/" + id_text(op) + "/resume";
    {
        services::LiveBatches::Entry live(notes_app().process().notes->live_batches, BatchOperationId{op});
        // The header keeps the counts it was begun with; what the entry
        // holds is counted from its items.
        auto entry = operation(op, u);
        EXPECT_EQ(entry.at("status"), "running");
        EXPECT_EQ(entry.at("success_count"), 1);
        EXPECT_EQ(entry.at("pending_count"), 1);
        auto listed = boost::json::parse(send("GET", "/api/batch-operations", u).body).at("items").at(0);
        EXPECT_EQ(listed.at("status"), "running");
        EXPECT_EQ(listed.at("success_count"), 1);
        EXPECT_EQ(listed.at("pending_count"), 1);
        auto r = send("POST", resume, u);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, R"({"detail":"只有未完成（中断）的批量操作才能继续"})");
        r = send("POST", undo, u);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, R"({"detail":"该操作尚有条目未处理完，请先「继续」执行再撤回"})");
        // Another user's operation is none of theirs, live or not.
        EXPECT_EQ(send("POST", undo, notes_app().user("steps_other")).status, 404);
    }
    auto entry = operation(op, u);
    EXPECT_EQ(entry.at("status"), "interrupted");
    EXPECT_EQ(entry.at("pending_count"), 1);

    auto r = send("POST", undo, u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("undone"), 1);
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(applied)), "x");
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(pending)), "x");
    // Undone, its header holds the counts of what it applied and of what it never reached.
    entry = operation(op, u);
    EXPECT_EQ(entry.at("status"), "undone");
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', success_count, failed_count, total) FROM batch_operations WHERE id = " +
                       id_text(op)),
              "1|0|2");
    // Undone, it is no longer there to be carried on.
    EXPECT_EQ(send("POST", resume, u).status, 409);
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(pending)), "x");
}

}  // namespace
}  // namespace pagelark::test
