// Note rows are written only inside a write of notes: the test builds refuse
// any other statement that writes them, and a write started inside another
// write's body is refused at once instead of waiting for turns its own body
// holds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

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
// not the test database's (whose count fails the process at exit).
TestApp own_pool_app() {
    db::PoolOptions o;
    o.database_url = test_db().url();
    o.lazy = true;
    o.max_connections = 4;
    return build_test_app(Config{}, {}, sync_wait(db::open_mysql_pool(test_runtime(), o)));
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

    struct Case {
        const char* name;
        std::function<Task<void>()> run;
    } refused[] = {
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
    std::uint64_t counted = state.pool.note_writes_refused();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            sync_wait(c.run());
            ADD_FAILURE() << "not refused";
        } catch (const db::DbError& e) {
            EXPECT_NE(std::string(e.what()).find(db::kNoteWriteRefusal), std::string::npos) << e.what();
        }
        EXPECT_EQ(state.pool.note_writes_refused(), ++counted);
        EXPECT_EQ(title_of(note), "as it was");
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                      "SELECT COUNT(*) FROM notes WHERE user_id = ? AND title = 'around the turn'", owner)),
                  0);
    }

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
