/*
 * Holds a row lock on one note link and observes what a concurrent writer does when it runs into
 * it. The holding transaction stays open in holder_ from the constructor until release(), while
 * the process list shows whether the writer is waiting and a trial insert on another connection
 * shows whether it has locked more than its own links. link_around() has to run first, because it
 * creates the link to hold and the rows around it.
 */
#include "support/held_link.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_db.hpp"

namespace pagelark::test {

AroundLinks link_around(std::int64_t owner, std::int64_t x, std::int64_t y, std::int64_t other) {
    auto& db = test_db();
    auto category = [&](std::int64_t user, const char* name) {
        return static_cast<std::int64_t>(
            db.run(db.pool().execute("INSERT INTO categories (user_id, name, color, kind) VALUES (?, ?, '#6c757d', "
                                     "'folder')",
                                     user, name))
                .last_insert_id);
    };
    // Braces evaluate left to right, so the held category is inserted before the other one.
    AroundLinks out{category(owner, "held"), category(other, "other")};
    for (auto note : {x, y})
        db.run(db.pool().execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", note,
                                 out.held_category));
    // Links of notes made after these, so the writers' statements take the
    // plans they take on a real table: the server reads a table of a few
    // rows whole, locking all of it.
    db.run(db.pool().execute("INSERT INTO notes (user_id, title, created_at, updated_at) SELECT ?, 'filler', NOW(), "
                             "NOW() FROM seq_1_to_30",
                             other));
    // Picks up the 30 filler notes by owner and title and links each to the other user's category.
    db.run(db.pool().execute("INSERT INTO note_categories (note_id, category_id) SELECT id, ? FROM notes WHERE "
                             "user_id = ? AND title = 'filler'",
                             out.other_category, other));
    return out;
}

HeldLink::HeldLink(std::int64_t note, std::int64_t category) {
    auto& db = test_db();
    holder_.emplace(db.run(db.pool().begin()));
    auto found = db.run(holder_->fetch_all<std::int64_t>(
        "SELECT note_id FROM note_categories WHERE note_id = ? AND category_id = ? FOR UPDATE", note, category));
    // The locking read has to find the row, or no writer would ever stop at it.
    if (found.empty()) throw std::logic_error("no such link to hold");
}

HeldLink::~HeldLink() { release(); }

bool HeldLink::wait_for_writer(std::chrono::seconds bound) {
    auto& db = test_db();
    const auto until = std::chrono::steady_clock::now() + bound;
    // The database is this process's own, and only the held link keeps a
    // statement on the links waiting. (The server's lock tables are shared
    // by every test process and refreshed only after 0.1 s unread.)
    while (std::chrono::steady_clock::now() < until) {
        // This query's own text also matches the LIKE, so its connection is excluded. The 300 ms
        // floor leaves out statements that are merely running at that moment.
        if (db.run(db.pool().fetch_one<std::int64_t>(
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() "
                "AND INFO LIKE '%note_categories%' AND TIME_MS > 300")) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool HeldLink::link_goes_in(std::int64_t note, std::int64_t category) {
    auto& db = test_db();
    // One connection is kept throughout, because the time-out is a session setting and the
    // transaction belongs to its connection.
    auto conn = db.run(db.pool().acquire());
    db.run(conn.execute("SET SESSION innodb_lock_wait_timeout = 1"));
    db.run(conn.execute("START TRANSACTION"));
    bool in = true;
    try {
        db.run(conn.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", note, category));
    } catch (const db::DbError& e) {
        // 1205 is the lock wait time-out, which means a lock is in the way. Other errors are
        // passed on, so a broken insert is not taken for a blocked one.
        if (e.code() != 1205) throw;
        in = false;
    }
    db.run(conn.execute("ROLLBACK"));
    // Put back before the connection is given up, so that its next user does not get the 1 s
    // limit.
    db.run(conn.execute("SET SESSION innodb_lock_wait_timeout = DEFAULT"));
    return in;
}

void HeldLink::release() {
    // Makes a second call harmless: the destructor calls this again after an explicit release.
    if (!holder_) return;
    test_db().run(holder_->rollback());
    holder_.reset();
}

void HeldLink::expect_writer_locks_only_its_links(const std::function<void()>& write, std::int64_t note,
                                                  std::int64_t category, std::string_view writer) {
    std::thread thread(write);
    const bool waited = wait_for_writer(std::chrono::seconds(10));
    EXPECT_TRUE(waited) << writer << " never came to the held link";
    // Tried only while the writer is known to be waiting, since otherwise the insert would say
    // nothing about its locks.
    if (waited) EXPECT_TRUE(link_goes_in(note, category)) << writer << " locked a gap past its links";
    // Must come before the join, as the writer may be waiting for this very lock. The checks above
    // do not return on failure, so both steps are still reached.
    release();
    thread.join();
}

}  // namespace pagelark::test
