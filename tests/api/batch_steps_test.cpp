// The journal of a batch commits with the change it records: whatever stops
// a batch half-way, the notes changed are exactly the notes its journal
// names, and its entry stays "running": the resume carries it on (unless its
// run goes on here), the undo waits for that.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>

#include "process.hpp"
#include "routers/batch.hpp"
#include "routers/notes.hpp"
#include "routers/notes_batch.hpp"
#include "secret_settings.hpp"
#include "services/batch/batch_live.hpp"
#include "services/batch/batch_state.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/notes_state.hpp"
#include "support/notes_batch_app.hpp"
#include "support/timing.hpp"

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

// Forty notes, the last of which cannot be journalled as changed. A batch
// that commits a few notes at a time keeps those before it with their items
// and stops, its entry "running": resumed, it carries out the rest. One that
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
        for (int i = 0; i < 40; ++i)
            notes.push_back(test_db().insert_note({.user_id = u.id, .title = "n" + std::to_string(i),
                                                   .content = std::string("x old x")}));
        // Stamped in the past, so that no write waits for the next second.
        sql_exec("UPDATE notes SET updated_at = '2024-01-01' WHERE user_id = " + id_text(u.id));
        JournalRefuses refuses(notes.back());
        auto res = send("POST", c.path, u, c.body(ids_json(notes)));
        EXPECT_EQ(res.status, 500) << res.body;
        EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
        EXPECT_EQ(changed_notes(u.id, c.changed), journalled_notes(u.id));
        if (!c.note_by_note) {
            EXPECT_EQ(changed_notes(u.id, c.changed), Ids{});
            EXPECT_EQ(journal_count(u.id), 0);
            continue;
        }
        const Ids kept = changed_notes(u.id, c.changed);
        EXPECT_FALSE(kept.empty());
        EXPECT_LT(kept.size(), notes.size() - 1);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), notes.back()), 0);
        const auto op = sql_int("SELECT MAX(id) FROM batch_operations WHERE user_id = " + id_text(u.id));
        auto entry = operation(op, u);
        EXPECT_EQ(entry.at("status"), "running");
        EXPECT_EQ(entry.at("success_count"), kept.size());
        EXPECT_EQ(entry.at("pending_count"), notes.size() - kept.size());
        auto refused = send("POST", "/api/batch-operations/" + id_text(op) + "/undo", u);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(refused.body, R"({"detail":"该操作尚有条目未处理完，请先「继续」执行再撤回"})");

        refuses.lift();
        auto resumed = send("POST", "/api/batch-operations/" + id_text(op) + "/resume", u);
        ASSERT_EQ(resumed.status, 200) << resumed.body;
        EXPECT_EQ(boost::json::parse(resumed.body).at("resumed"), notes.size() - kept.size());
        EXPECT_EQ(changed_notes(u.id, c.changed), notes);
        EXPECT_EQ(journalled_notes(u.id), notes);
        EXPECT_EQ(operation(op, u).at("status"), "completed");
    }
}

// The entry of a run reads as "running" while the run goes on and once it
// was cut off. While it goes on here neither the resume nor the undo takes
// it; cut off, the undo still refuses it until the resume has carried out
// what it never reached, and then takes back all of it.
TEST(BatchSteps, ACutOffRunStaysRunningUntilResumed) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("steps_live");
    auto applied = test_db().insert_note({.user_id = u.id, .title = "a", .tags = std::string("x,y")});
    auto pending = test_db().insert_note({.user_id = u.id, .title = "p", .tags = std::string("x")});
    sql_exec("INSERT INTO batch_operations (user_id, op_type, summary, payload, total, success_count, failed_count, "
             "status, created_at) VALUES (" +
             id_text(u.id) + R"(, 'tag', 's', '{"add":["y"],"remove":[]}', 2, 1, 0, 'running', NOW()))");
    const auto op = sql_int("SELECT MAX(id) FROM batch_operations WHERE user_id = " + id_text(u.id));
    sql_exec("INSERT INTO batch_operation_items (batch_id, note_id, title, status, old_values, new_values, "
             "undo_status) VALUES (" +
             id_text(op) + ", " + id_text(applied) + R"(, 'a', 'success', '{"tags":"x"}', '{"tags":"x,y"}', ''), ()" +
             id_text(op) + ", " + id_text(pending) + ", '', 'pending', NULL, NULL, '')");
    const std::string undo = "/api/batch-operations/" + id_text(op) + "/undo";
    const std::string resume = "/api/batch-operations/" + id_text(op) + "/resume";
    constexpr std::string_view kStillRunning = R"({"detail":"该操作尚有条目未处理完，请先「继续」执行再撤回"})";
    auto expect_running = [&] {
        auto entry = operation(op, u);
        EXPECT_EQ(entry.at("status"), "running");
        EXPECT_EQ(entry.at("success_count"), 1);
        EXPECT_EQ(entry.at("pending_count"), 1);
        auto listed = boost::json::parse(send("GET", "/api/batch-operations", u).body).at("items").at(0);
        EXPECT_EQ(listed.at("id"), op);
        EXPECT_EQ(listed.at("status"), "running");
        EXPECT_EQ(listed.at("pending_count"), 1);
    };
    {
        services::LiveBatches::Entry live(notes_app().process().batch->live_batches, BatchOperationId{op});
        expect_running();
        auto r = send("POST", resume, u);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, R"({"detail":"只有未完成（中断）的批量操作才能继续"})");
        r = send("POST", undo, u);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, kStillRunning);
        // Another user's operation is none of theirs, live or not.
        EXPECT_EQ(send("POST", undo, notes_app().user("steps_other")).status, 404);
        EXPECT_EQ(send("POST", resume, notes_app().user("steps_other")).status, 404);
    }
    expect_running();
    auto r = send("POST", undo, u);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, kStillRunning);
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(applied)), "x,y");

    r = send("POST", resume, u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("resumed"), 1);
    EXPECT_EQ(boost::json::parse(r.body).at("operation").at("status"), "completed");
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(pending)), "x,y");
    EXPECT_EQ(send("POST", resume, u).status, 409);

    r = send("POST", undo, u);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::parse(r.body).at("undone"), 2);
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(applied)), "x");
    EXPECT_EQ(sql_text("SELECT tags FROM notes WHERE id = " + id_text(pending)), "x");
    EXPECT_EQ(operation(op, u).at("status"), "undone");
}

// The notes, batch and journal routes over a state whose writes of notes
// wait at most kWait (NOTE_WRITE_WAIT_SECS) for a turn and a row lock.
constexpr auto kWait = std::chrono::seconds(3);

const TestApp& short_wait_app() {
    static TestApp* app = [] {
        Config config;
        config.secret->secret_key = "notes-test-secret";
        config.notes->note_write_wait_secs = kWait.count();
        auto batch_routes = [](std::shared_ptr<AppState> state) {
            http::Router r;
            routers::add_notes_batch_routes(r, std::move(state));
            return r;
        };
        return new TestApp(
            build_test_app(std::move(config), {routers::notes_router, routers::batch_router, batch_routes}));
    }();
    return *app;
}

// Note rows another connection holds locked, as a transaction left open
// after SELECT ... FOR UPDATE, until released.
class HeldRows {
public:
    explicit HeldRows(const Ids& notes) : tx_(test_db().run(test_db().pool().begin())) {
        for (auto note : notes) test_db().run(tx_->execute("SELECT id FROM notes WHERE id = ? FOR UPDATE", note));
    }
    ~HeldRows() { release(); }
    void release() {
        if (!tx_) return;
        test_db().run(tx_->rollback());
        tx_.reset();
    }

private:
    std::optional<db::Transaction> tx_;
};

Ids notes_of(std::int64_t user, int n) {
    Ids out;
    for (int i = 0; i < n; ++i)
        out.push_back(test_db().insert_note({.user_id = user, .title = "n" + std::to_string(i), .content = "x old x"}));
    return out;
}

// Notes whose rows another connection holds past the write wait are counted
// failed each on its own, as trashed ones are: the rest of their groups and
// of the batch is applied, the entry completed with them among its
// failures. However many are held, they cost one write wait in all, not one
// for each group they are in: bounded by the same batch alone.
TEST(BatchSteps, HeldRowsFailTheirNotesAlone) {
    PAGELARK_REQUIRE_TEST_DB();
    const auto& app = short_wait_app();
    struct Case {
        std::string name, path;
        std::function<std::string(const std::string& ids)> body;
        std::string changed;  // what a changed note holds
    } cases[] = {
        {"tag", "/api/notes/batch/tag", [](auto& ids) { return R"({"note_ids":)" + ids + R"(,"add":["t1"]})"; },
         "tags = 't1'"},
        {"replace", "/api/notes/batch/replace",
         [](auto& ids) { return R"({"note_ids":)" + ids + R"(,"find":"old","replace_with":"new"})"; },
         "content = 'x new x'"},
        {"archive", "/api/notes/batch/archive", [](auto& ids) { return R"({"note_ids":)" + ids + "}"; },
         "archived_at IS NOT NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = app.user("held_" + c.name);
        const Ids alone_notes = notes_of(u.id, 60), notes = notes_of(u.id, 60);
        // Stamped in the past, so that no write waits for the next second.
        sql_exec("UPDATE notes SET updated_at = '2024-01-01' WHERE user_id = " + id_text(u.id));
        TestResponse res;
        const auto alone = time_of([&] { res = app.send("POST", c.path, u, c.body(ids_json(alone_notes))); });
        ASSERT_EQ(res.status, 200) << res.body;

        // In the first group of each and in the last.
        const Ids held{notes[3], notes[55]};
        HeldRows rows(held);
        const auto took = time_of([&] { res = app.send("POST", c.path, u, c.body(ids_json(notes))); });
        rows.release();
        EXPECT_EQ(res.status, 200) << res.body;
        Ids applied;
        for (auto note : notes)
            if (std::find(held.begin(), held.end(), note) == held.end()) applied.push_back(note);
        EXPECT_EQ(changed_notes(u.id, c.changed + " AND id >= " + id_text(notes.front())), applied);
        const auto op = sql_int("SELECT MAX(id) FROM batch_operations WHERE user_id = " + id_text(u.id));
        auto entry = app.send("GET", "/api/batch-operations/" + id_text(op), u);
        ASSERT_EQ(entry.status, 200) << entry.body;
        auto detail = boost::json::parse(entry.body).as_object();
        EXPECT_EQ(detail.at("status"), "completed");
        EXPECT_EQ(detail.at("success_count"), 58);
        EXPECT_EQ(detail.at("failed_count"), 2);
        EXPECT_EQ(detail.at("pending_count"), 0);
        for (auto note : held)
            EXPECT_EQ(sql_text("SELECT CONCAT(status, '|', error) FROM batch_operation_items WHERE batch_id = " +
                               id_text(op) + " AND note_id = " + id_text(note)),
                      "failed|笔记不存在或不可操作");
        EXPECT_TRUE(at_most_alone_plus(took, alone + kWait, std::chrono::seconds(2)));
    }
}

// A row let go within the write wait: its note, left out of its group's
// write, is applied after all and journalled with its change.
TEST(BatchSteps, ARowLetGoWithinTheWaitIsApplied) {
    PAGELARK_REQUIRE_TEST_DB();
    const auto& app = short_wait_app();
    auto u = app.user("held_let_go");
    const Ids notes = notes_of(u.id, 30);
    sql_exec("UPDATE notes SET updated_at = '2024-01-01' WHERE user_id = " + id_text(u.id));
    HeldRows rows({notes[1]});
    auto tag = std::async(std::launch::async, [&] {
        return app.send("POST", "/api/notes/batch/tag", u, R"({"note_ids":)" + ids_json(notes) + R"(,"add":["t1"]})");
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rows.release();
    auto res = tag.get();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(changed_notes(u.id, "tags = 't1'"), notes);
    EXPECT_EQ(journalled_notes(u.id), notes);
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', status, success_count, failed_count, total) FROM batch_operations "
                       "WHERE user_id = " +
                       id_text(u.id)),
              "completed|30|0|30");
}

// A note with as many writes queued ahead of the batch as the wait allows
// is counted failed at once, as a write of it alone would be refused at
// once: the batch does not wait for them. Bounded by the same batch alone.
TEST(BatchSteps, ANoteQueuedPastTheWaitFailsAtOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    const auto& app = short_wait_app();
    auto u = app.user("queued");
    const Ids alone_notes = notes_of(u.id, 30), notes = notes_of(u.id, 30);
    sql_exec("UPDATE notes SET updated_at = '2024-01-01' WHERE user_id = " + id_text(u.id));
    const std::string tag = R"(,"add":["t1"]})";
    TestResponse res;
    const auto alone = time_of(
        [&] { res = app.send("POST", "/api/notes/batch/tag", u, R"({"note_ids":)" + ids_json(alone_notes) + tag); });
    ASSERT_EQ(res.status, 200) << res.body;

    // Saves of one note queue behind the first, which waits for the row.
    HeldRows rows({notes[1]});
    std::vector<std::future<TestResponse>> saves;
    for (int i = 0; i < static_cast<int>(kWait.count()); ++i)
        saves.push_back(std::async(std::launch::async, [&, i] {
            return app.send("PUT", "/api/notes/" + id_text(notes[1]), u,
                            R"({"content":"save )" + std::to_string(i) + "\"}");
        }));
    {
        services::NoteWriteQueues::Places probe(app.process().notes->write_queues);
        const std::vector<NoteId> note{NoteId{notes[1]}};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (probe.longest_missing(note).writes < saves.size() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(probe.longest_missing(note).writes, saves.size());
    }
    const auto took = time_of(
        [&] { res = app.send("POST", "/api/notes/batch/tag", u, R"({"note_ids":)" + ids_json(notes) + tag); });
    rows.release();
    for (auto& save : saves) save.get();
    ASSERT_EQ(res.status, 200) << res.body;
    Ids applied(notes.begin(), notes.end());
    applied.erase(applied.begin() + 1);
    EXPECT_EQ(changed_notes(u.id, "tags = 't1' AND id >= " + id_text(notes.front())), applied);
    EXPECT_EQ(sql_text("SELECT CONCAT(i.status, '|', i.error) FROM batch_operation_items i JOIN batch_operations o ON "
                       "o.id = i.batch_id WHERE o.user_id = " +
                       id_text(u.id) + " AND i.note_id = " + id_text(notes[1])),
              "failed|笔记不存在或不可操作");
    EXPECT_TRUE(at_most_alone_plus(took, alone, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace pagelark::test
