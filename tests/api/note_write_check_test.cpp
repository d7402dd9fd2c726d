// Note rows are written only inside a write of notes, and only those it
// holds: the test builds refuse any other statement that writes them, and a
// write started inside another write's body is refused at once instead of
// waiting for turns its own body holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/note_write_check.hpp"
#include "error.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/notes_state.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

std::string title_of(std::int64_t note) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::string>("SELECT title FROM notes WHERE id = ?", note));
}

// A state over a pool of its own: the refusals it counts are this test's,
// not the test database's; those it does not expect fail the process at exit.
TestApp own_pool_app() {
    db::PoolOptions o;
    o.lazy = true;
    o.max_connections = 4;
    return build_test_app(Config{}, {}, open_test_pool(o));
}

struct Refused {
    const char* name;
    std::function<Task<void>()> run;
};

// Each case fails with the check's refusal, counted on the pool, and
// `unchanged` then finds nothing written.
void expect_each_refused(Process& state, const std::vector<Refused>& cases, const std::function<void()>& unchanged) {
    std::uint64_t counted = state.pool.note_writes_refused();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            sync_wait(c.run());
            ADD_FAILURE() << "not refused";
        } catch (const db::DbError& e) {
            EXPECT_NE(std::string(e.what()).find(db::kNoteWriteRefusal), std::string::npos) << e.what();
        }
        const std::uint64_t now = state.pool.note_writes_refused();
        EXPECT_EQ(now, ++counted);
        if (now == counted) note_write_refusals_expected(1);
        unchanged();
    }
}

TEST(NoteWriteCheck, AStatementThatWritesNoteRowsOutsideAWriteIsRefused) {
    PAGELARK_REQUIRE_TEST_DB();
    if (!db::kCheckNoteWrites) GTEST_SKIP() << "built without PAGELARK_CHECK_NOTE_WRITES";
    auto app = own_pool_app();
    auto& state = app.process();
    auto& db = test_db();
    const auto owner = db.insert_user({.username = db.unique_name("checked")});
    const auto note = db.insert_note({.user_id = owner, .title = "as it was"});
    const std::string update = "UPDATE notes SET title = 'around the turn' WHERE id = ?";

    const std::vector<Refused> refused{
        {"on the pool", [&]() -> Task<void> { co_await state.pool.execute(update, note); }},
        {"in a transaction of its own",
         [&]() -> Task<void> {
             auto tx = co_await state.pool.begin();
             co_await tx.execute(update, note);
             co_await tx.commit();
         }},
        {"on a connection taken from the pool",
         [&]() -> Task<void> {
             auto c = co_await state.pool.acquire();
             co_await c.execute(update, note);
         }},
        {"a new note on the pool",
         [&]() -> Task<void> {
             co_await state.pool.execute("INSERT INTO notes (user_id, title) VALUES (?, 'around the turn')", owner);
         }},
        {"on the pool from inside a write's body",
         [&]() -> Task<void> {
             services::NoteWriteBody body = [&](db::Transaction&, const services::LockedNotes&) -> Task<void> {
                 co_await state.pool.execute(update, note);
             };
             std::vector<NoteId> ids{NoteId{note}};
             co_await services::write_notes(state, UserId{owner}, ids, body);
         }},
    };
    expect_each_refused(state, refused, [&] {
        EXPECT_EQ(title_of(note), "as it was");
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                      "SELECT COUNT(*) FROM notes WHERE user_id = ? AND title = 'around the turn'", owner)),
                  0);
    });
    const std::uint64_t counted = state.pool.note_writes_refused();

    // Inside the write, on its transaction, the same statement runs; reads
    // run anywhere.
    services::NoteWriteBody body = [&](db::Transaction& tx, const services::LockedNotes&) -> Task<void> {
        co_await tx.execute(update, note);
    };
    sync_wait(services::write_notes(state, UserId{owner}, {NoteId{note}}, body));
    EXPECT_EQ(title_of(note), "around the turn");
    EXPECT_EQ(sync_wait(state.pool.fetch_one<std::string>("SELECT title FROM notes WHERE id = ?", note)),
              "around the turn");
    EXPECT_EQ(state.pool.note_writes_refused(), counted);
}

// Inside a write of notes its statements write only the notes it holds:
// those it locked (handed to its body, or taken in with
// lock_notes_for_write) and those it made with insert_note. A note is made
// only by insert_note, and what the check cannot read, or notes beside other
// tables, is refused there too; a statement that writes another table and
// only reads notes in a subquery runs anywhere.
TEST(NoteWriteCheck, AWritesStatementsTouchOnlyTheNotesItHolds) {
    PAGELARK_REQUIRE_TEST_DB();
    if (!db::kCheckNoteWrites) GTEST_SKIP() << "built without PAGELARK_CHECK_NOTE_WRITES";
    auto app = own_pool_app();
    auto& state = app.process();
    auto& db = test_db();
    const auto owner = db.insert_user({.username = db.unique_name("holder")});
    const auto stranger = db.insert_user({.username = db.unique_name("stranger")});
    const auto held = db.insert_note({.user_id = owner, .title = "as it was"});
    const auto other = db.insert_note({.user_id = owner, .title = "as it was"});
    const auto theirs = db.insert_note({.user_id = stranger, .title = "as it was"});
    const std::string by_id = "UPDATE notes SET title = 'touched', updated_at = NOW() WHERE id = ?";
    // A write of `notes` of the owner whose body runs `run`.
    auto write = [&](std::vector<std::int64_t> notes, std::function<Task<void>(db::Transaction&)> run) -> Task<void> {
        std::vector<NoteId> ids;
        for (auto n : notes) ids.push_back(NoteId{n});
        services::NoteWriteBody body = [&](db::Transaction& tx, const services::LockedNotes&) -> Task<void> {
            co_await run(tx);
        };
        co_await services::write_notes(state, UserId{owner}, std::move(ids), body);
    };
    auto run_sql = [](std::string sql, db::Params params) {
        return [sql = std::move(sql), params = std::move(params)](db::Transaction& tx) -> Task<void> {
            co_await tx.execute(sql, params);
        };
    };

    const std::vector<Refused> refused{
        {"a note it did not lock", [&] { return write({held}, run_sql(by_id, {other})); }},
        {"any note, in a write of none", [&] { return write({}, run_sql(by_id, {held})); }},
        {"another user's note, never handed to it", [&] { return write({theirs}, run_sql(by_id, {theirs})); }},
        {"notes by their owner",
         [&] { return write({held}, run_sql("UPDATE notes SET title = 'touched' WHERE user_id = ?", {owner})); }},
        {"a held note and one not, in one statement",
         [&] { return write({held}, run_sql("UPDATE notes SET title = 'touched' WHERE id IN (?, ?)", {held, other})); }},
        {"a mark for sync of a note it did not lock",
         [&] {
             return write({held}, [&](db::Transaction& tx) -> Task<void> {
                 const std::vector<NoteId> not_held{NoteId{other}};
                 co_await services::mark_notes_for_sync(tx, not_held);
             });
         }},
        {"a removal of a note it did not lock",
         [&]() -> Task<void> {
             services::WholeNotesBody body = [&](db::Transaction& tx, const std::vector<NoteId>&) -> Task<void> {
                 co_await tx.execute("DELETE FROM notes WHERE id = ?", other);
             };
             std::vector<NoteId> ids{NoteId{held}};
             co_await services::write_notes_whole(state, UserId{owner}, std::move(ids), body);
         }},
        {"a write that waits for nothing, of a note it did not lock",
         [&]() -> Task<void> {
             services::WholeNotesBody body = [&](db::Transaction& tx, const std::vector<NoteId>&) -> Task<void> {
                 co_await tx.execute(by_id, other);
             };
             std::vector<NoteId> ids{NoteId{held}};
             co_await services::write_free_notes(state, UserId{owner}, std::move(ids), body);
         }},
        {"a note made by a statement of its own",
         [&] {
             return write({held}, run_sql("INSERT INTO notes (user_id, title) VALUES (?, 'touched')", {owner}));
         }},
        {"an executable comment", [&] { return write({held}, run_sql("/*!50000 UPDATE notes SET title = 'touched' */", {})); }},
        {"a held note beside another table",
         [&] {
             return write({held}, run_sql("UPDATE notes n JOIN note_categories nc ON nc.note_id = n.id "
                                          "SET n.title = 'touched' WHERE n.id = ?",
                                          {held}));
         }},
        {"another table's rows joined to notes",
         [&] {
             return write({held}, run_sql("UPDATE categories c JOIN notes n ON n.category = c.name "
                                          "SET c.name = 'touched' WHERE n.id = ?",
                                          {held}));
         }},
    };
    expect_each_refused(state, refused, [&] {
        for (auto note : {held, other, theirs}) EXPECT_EQ(title_of(note), "as it was");
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes WHERE title = 'touched'")), 0);
    });
    const std::uint64_t counted = state.pool.note_writes_refused();

    // What it holds: the notes handed to it, those it takes in and those it makes.
    NoteId made{0};
    sync_wait(write({held}, [&](db::Transaction& tx) -> Task<void> {
        co_await tx.execute(by_id, held);
        std::vector<NoteId> more{NoteId{other}};
        co_await services::lock_notes_for_write(state, tx, std::move(more));
        co_await tx.execute("UPDATE notes SET content = 'both' WHERE id IN (?, ?) AND user_id = ?", held, other, owner);
        services::NoteInsert record;
        record.title = "made";
        made = co_await services::insert_note(state, tx, record);
        co_await tx.execute("UPDATE notes SET title = 'made, then touched' WHERE id = ?", made);
        const std::vector<NoteId> all{NoteId{held}, NoteId{other}, made};
        co_await services::mark_notes_for_sync(tx, all);
    }));
    EXPECT_EQ(title_of(held), "touched");
    EXPECT_EQ(title_of(made.value), "made, then touched");
    services::WholeNotesBody mark = [&](db::Transaction& tx, const std::vector<NoteId>& ids) -> Task<void> {
        co_await services::mark_notes_for_sync(tx, ids);
    };
    std::vector<NoteId> free_ids{NoteId{other}};
    EXPECT_EQ(sync_wait(services::write_free_notes(state, UserId{owner}, std::move(free_ids), mark)).size(), 1u);

    // Another table's rows, written where notes are only read in a
    // subquery, on the plain handle: no write of notes is needed.
    db.run(db.pool().execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, 1), (?, 1)", held, other));
    sync_wait(state.pool.execute(
        "UPDATE note_categories SET category_id = 2 WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?)", owner));
    const auto removed = sync_wait(state.pool.execute(
        "DELETE FROM note_categories WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?) AND category_id = 2",
        owner));
    EXPECT_EQ(removed.rows_affected, 2u);
    EXPECT_EQ(state.pool.note_writes_refused(), counted);
}

// A write started inside a write's body, of the note the body holds or of
// another, is refused at once (no later than the same write alone takes,
// and well within the 15 s it would wait for its turn); the outer write
// then fails whole.
TEST(NoteWriteCheck, AWriteInsideAnotherWritesBodyIsRefusedAtOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto app = build_test_app(Config{});
    auto& state = app.process();
    auto& db = test_db();
    const auto owner = db.insert_user({.username = db.unique_name("nested")});
    const auto held = db.insert_note({.user_id = owner, .title = "held"});
    const auto other = db.insert_note({.user_id = owner, .title = "other"});
    const std::string update = "UPDATE notes SET title = 'inner', updated_at = NOW() WHERE id = ?";
    const auto alone = time_of([&] { sync_wait(services::write_note(state, UserId{owner}, NoteId{other}, update, {other})); });
    db.run(db.pool().execute("UPDATE notes SET title = 'other', updated_at = '2024-05-01 10:00:00' WHERE id = ?", other));

    struct Case {
        const char* name;
        std::function<Task<void>()> inner;
    } cases[] = {
        {"a write of the held note",
         [&]() -> Task<void> {
             db::Params params{held};
             co_await services::write_note(state, UserId{owner}, NoteId{held}, update, params);
         }},
        {"a write of another note",
         [&]() -> Task<void> {
             db::Params params{other};
             co_await services::write_note(state, UserId{owner}, NoteId{other}, update, params);
         }},
        {"a removal of another note",
         [&]() -> Task<void> {
             std::vector<NoteId> ids{NoteId{other}};
             std::function<bool(const db::NoteRow&)> keep = [](const db::NoteRow&) { return true; };
             services::NotePurgeBody purge = [](db::Transaction&, const std::vector<NoteId>&) -> Task<void> {
                 co_return;
             };
             co_await services::delete_notes(state, UserId{owner}, ids, keep, purge);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services::NoteWriteBody body = [&](db::Transaction& tx, const services::LockedNotes&) -> Task<void> {
            co_await tx.execute("UPDATE notes SET title = 'outer', updated_at = NOW() WHERE id = ?", held);
            co_await c.inner();
        };
        bool refused = false;
        const auto took = time_of([&] {
            try {
                sync_wait(services::write_notes(state, UserId{owner}, {NoteId{held}}, body));
            } catch (const std::logic_error& e) {
                refused = std::string(e.what()).find("inside another write's body") != std::string::npos;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        EXPECT_TRUE(refused);
        EXPECT_TRUE(at_most_alone_plus(took, alone, 2s));
        EXPECT_EQ(title_of(held), "held");
        EXPECT_EQ(title_of(other), "other");
    }
    EXPECT_EQ(state.notes->write_queues.size(), 0u) << "every turn given back";
}

}  // namespace
}  // namespace pagelark::test
