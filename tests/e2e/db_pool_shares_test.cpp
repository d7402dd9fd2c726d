// The database pool shared by users on the real binary: one user, or a few,
// whose statements hold connections for seconds (saves waiting for rows that
// another connection holds) cost those users, and another user's requests
// are answered about as soon as they would be alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/sql_text.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

constexpr int kHeldSaves = 80;
constexpr int kAccounts = 3;

class DbPoolShares : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        for (int a = 0; a < kAccounts; ++a) {
            const auto user = db.insert_user({.username = db.unique_name("crowd")});
            db.run(db.pool().execute("INSERT INTO notes (user_id, title, content, created_at, updated_at) "
                                     "SELECT ?, CONCAT('n', seq), 'text', NOW(), NOW() FROM seq_1_to_" +
                                         std::to_string(kHeldSaves),
                                     user));
            crowds_.push_back(
                {user, db.run(db.pool().fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ?", user))});
        }
        other_ = db.insert_user({.username = db.unique_name("other")});
        other_note_ = db.insert_note({.user_id = other_, .title = "mine"});
    }

    // Another user's list and save, alone and beside the saves of the first
    // `accounts` crowds, each waiting on its notes' rows that the test holds.
    void other_user_beside_held_saves(int accounts);

    RawResponse send(std::int64_t user, const std::string& method, const std::string& path,
                     const std::string& body = {}) {
        RawClient c(server_.port());
        c.send(raw_request(method, path,
                           "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json",
                           body));
        return c.read_response(false, 90s);
    }
    // The server's statements that wait for a row lock.
    std::int64_t lock_waits() {
        auto& db = test_db();
        return db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() "
            "AND INFO LIKE '%FOR UPDATE%'"));
    }

    struct Crowd {
        std::int64_t user = 0;
        std::vector<std::int64_t> notes;
    };
    // `users` more accounts of `notes` notes each.
    std::vector<Crowd> accounts(int users, int notes) {
        auto& db = test_db();
        std::vector<Crowd> out;
        for (int u = 0; u < users; ++u) {
            Crowd c{db.insert_user({.username = db.unique_name("owner")}), {}};
            for (int n = 0; n < notes; ++n) c.notes.push_back(db.insert_note({.user_id = c.user, .title = "held"}));
            out.push_back(std::move(c));
        }
        return out;
    }
    // Holds every note of `of` in the test's own transaction, by primary key.
    void hold_notes(db::Transaction& holder, const std::vector<Crowd>& of) {
        std::vector<std::int64_t> ids;
        for (const auto& c : of) ids.insert(ids.end(), c.notes.begin(), c.notes.end());
        auto& db = test_db();
        db.run(holder.fetch_all<std::int64_t>("SELECT id FROM notes FORCE INDEX (PRIMARY) WHERE id IN (" +
                                                  db::placeholders(ids.size()) + ") FOR UPDATE",
                                              db::Params(ids.begin(), ids.end())));
    }
    std::vector<Crowd> crowds_;
    std::int64_t other_ = 0;
    std::int64_t other_note_ = 0;
    TestServer server_{"db-pool-shares"};
};

void DbPoolShares::other_user_beside_held_saves(int accounts) {
    const std::string list = "/api/notes?limit=5";
    const std::string mine = "/api/notes/" + std::to_string(other_note_);
    struct Case {
        const char* what;
        std::string method, path, body;
        Elapsed alone{};
    } cases[] = {
        {"another user's list", "GET", list, ""},
        {"another user's save", "PUT", mine, R"({"content":"saved beside"})"},
    };
    for (auto& c : cases) {
        send(other_, c.method, c.path, c.body);  // warm
        c.alone = time_of([&] { EXPECT_EQ(send(other_, c.method, c.path, c.body).status, 200) << c.what; });
    }

    // Every note of the crowd's user held by a transaction of the test's own,
    // by primary key: a locking scan of an index that starts with user_id
    // also locks the row it reads past, which may be another user's note.
    auto& db = test_db();
    std::optional<db::Transaction> holder(db.run(db.pool().begin()));
    std::mutex m;
    std::map<int, int> crowd_statuses;
    std::vector<std::thread> crowd;
    for (int a = 0; a < accounts; ++a) {
        const auto& c = crowds_[a];
        db.run(holder->fetch_all<std::int64_t>("SELECT id FROM notes FORCE INDEX (PRIMARY) WHERE id IN (" +
                                                   db::placeholders(c.notes.size()) + ") FOR UPDATE",
                                               db::Params(c.notes.begin(), c.notes.end())));
        for (auto id : c.notes)
            crowd.emplace_back([&, id, user = c.user] {
                int status = 0;
                try {
                    status = send(user, "PUT", "/api/notes/" + std::to_string(id), R"({"content":"held"})").status;
                } catch (const std::exception&) {
                }
                std::lock_guard lock(m);
                ++crowd_statuses[status];
            });
    }
    // The crowd's saves wait on the held rows with every connection the pool lets them have.
    for (int i = 0; i < 200 && lock_waits() < 5; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(lock_waits(), 5) << "the crowd's saves never came to wait on their rows";
    {
        // What the other user's save waits for is the server's doing, not the holder's.
        auto probe = db.run(db.pool().begin());
        EXPECT_NO_THROW(db.run(probe.fetch_all<std::int64_t>("SELECT id FROM notes WHERE id = ? FOR UPDATE NOWAIT",
                                                             other_note_)))
            << "the test's own transaction holds the other user's note";
        db.run(probe.rollback());
    }
    std::this_thread::sleep_for(500ms);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawResponse res;
        const auto took = time_of([&] { res = send(other_, c.method, c.path, c.body); });
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_TRUE(at_most_thrice_alone(took, c.alone));
    }
    db.run(holder->rollback());
    holder.reset();
    for (auto& t : crowd) t.join();
    // The crowd's own saves are each answered (those that waited past their
    // bounds with a refusal).
    EXPECT_EQ(crowd_statuses[0], 0);
}

TEST_F(DbPoolShares, AnotherUsersListAndSaveKeepTheirTimeBesideOneUsersHeldSaves) {
    ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", "10"}, {"NOTE_WRITE_WAIT_SECS", "8"}}}));
    other_user_beside_held_saves(1);
}

// Three accounts at half the pool each once took it all between them (the
// third with the connection kept for an owner holding none).
TEST_F(DbPoolShares, AnotherUsersListAndSaveKeepTheirTimeBesideThreeAccountsHeldSaves) {
    ASSERT_TRUE(server_.start({.settings = {{"NOTE_WRITE_WAIT_SECS", "8"}}}));
    other_user_beside_held_saves(kAccounts);
}

// Accounts one after another, each sending saves of notes whose rows the
// test holds, each again as soon as it is answered: once every account has
// had its turns, another user's list and save are answered about as soon
// as alone, at pools smaller and larger than the crowd. What comes free
// goes to an owner that held least lately, and the room kept for one that
// comes is not taken back by the crowd's accounts each time a save of
// theirs ends.
TEST_F(DbPoolShares, AnotherUserBesideManyAccountsHeldSavesKeepsItsTime) {
    constexpr int kEach = 4;
    constexpr auto kWrite = 3s;  // NOTE_WRITE_WAIT_SECS: how long a held save keeps its connection
    struct Case {
        int accounts;
        unsigned pool;
    } cases[] = {{10, 10}, {30, 10}, {10, 20}, {30, 20}, {10, 70}, {30, 70}};
    const auto crowd = accounts(30, kEach);
    auto& db = test_db();
    std::optional<db::Transaction> holder(db.run(db.pool().begin()));
    hold_notes(*holder, crowd);
    const std::string list = "/api/notes?limit=5";
    const std::string mine = "/api/notes/" + std::to_string(other_note_);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.accounts) + " accounts at a pool of " + std::to_string(c.pool));
        server_.stop();
        ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", std::to_string(c.pool)},
                                                {"NOTE_WRITE_WAIT_SECS", std::to_string(kWrite.count())}}}));
        Elapsed list_alone{}, save_alone{};
        auto other_list = [&] { return send(other_, "GET", list); };
        auto other_save = [&] { return send(other_, "PUT", mine, R"({"content":"saved beside"})"); };
        other_list();
        other_save();
        list_alone = time_of([&] { EXPECT_EQ(other_list().status, 200); });
        save_alone = time_of([&] { EXPECT_EQ(other_save().status, 200); });

        std::atomic<bool> stop{false};
        std::vector<std::atomic<bool>> answered(static_cast<std::size_t>(c.accounts));
        std::vector<std::thread> callers;
        for (int a = 0; a < c.accounts; ++a) {
            const auto& acc = crowd[static_cast<std::size_t>(a)];
            for (int k = 0; k < kEach; ++k)
                callers.emplace_back([&, a, user = acc.user, note = acc.notes[static_cast<std::size_t>(k)]] {
                    const auto path = "/api/notes/" + std::to_string(note);
                    for (int i = 0; i < 60 && !stop.load(); ++i) {
                        try {
                            send(user, "PUT", path, R"({"content":"held"})");
                        } catch (const std::exception&) {
                        }
                        answered[static_cast<std::size_t>(a)] = true;
                    }
                });
            std::this_thread::sleep_for(50ms);
        }
        // Every account has had answers, and then turns for all of them.
        for (int i = 0; i < 600; ++i) {
            if (std::all_of(answered.begin(), answered.end(), [](const auto& b) { return b.load(); })) break;
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(kWrite * ((c.accounts + c.pool - 1) / c.pool));
        // The crowd's saves wait on their rows (a moment's count: read until
        // it shows, a busy machine's saves coming in waves).
        const auto waiting = static_cast<std::int64_t>(std::min<unsigned>(c.pool, 10) / 2);
        std::int64_t waits = lock_waits();
        for (int i = 0; i < 100 && waits < waiting; ++i) {
            std::this_thread::sleep_for(100ms);
            waits = lock_waits();
        }
        if (waits < waiting) {
            ADD_FAILURE() << "the crowd's saves do not wait on their rows: " << waits;
            stop = true;
            for (auto& t : callers) t.join();
            break;
        }

        RawResponse res;
        const auto listed = time_of([&] { res = other_list(); });
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_TRUE(at_most_thrice_alone(listed, list_alone)) << "another user's list";
        const auto saved = time_of([&] { res = other_save(); });
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_TRUE(at_most_thrice_alone(saved, save_alone)) << "another user's save";
        stop = true;
        for (auto& t : callers) t.join();
    }
    db.run(holder->rollback());
}

// Saves that wait on held rows for a second each, sent again as soon as
// they are answered: a few users with several at once keep as many of the
// pool's connections busy as many users with one each do, since nothing
// caps what one owner takes while another waits but the owner's own limit.
TEST_F(DbPoolShares, AFewUsersWithSeveralCallsUseThePoolAsManyUsersWithOne) {
    ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", "10"}, {"NOTE_WRITE_WAIT_SECS", "1"}}}));
    const auto owners = accounts(20, 4);
    auto& db = test_db();
    std::optional<db::Transaction> holder(db.run(db.pool().begin()));
    hold_notes(*holder, owners);
    // The mean of the saves waiting on their rows while `users` users send
    // `each` at once, for a few seconds.
    auto running = [&](int users, int each) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int u = 0; u < users; ++u)
            for (int k = 0; k < each; ++k)
                callers.emplace_back([&, u, k] {
                    const auto& c = owners[static_cast<std::size_t>(u)];
                    const auto path = "/api/notes/" + std::to_string(c.notes[static_cast<std::size_t>(k)]);
                    for (int i = 0; i < 40 && !stop.load(); ++i) {
                        try {
                            send(c.user, "PUT", path, R"({"content":"held"})");
                        } catch (const std::exception&) {
                        }
                    }
                });
        std::this_thread::sleep_for(1500ms);
        double sum = 0;
        int samples = 0;
        for (; samples < 30; ++samples) {
            sum += static_cast<double>(lock_waits());
            std::this_thread::sleep_for(100ms);
        }
        stop = true;
        for (auto& t : callers) t.join();
        return sum / samples;
    };
    const double many = running(20, 1);
    const double few = running(5, 4);
    EXPECT_GE(many, 7.0) << "20 users with one save each kept " << many << " of 10 busy";
    // The pool keeps one for an owner that comes, which twenty owners that
    // each hold none may all take: 9 of 10 is the 0.9; a quarter of one is
    // the samples' own jitter.
    EXPECT_GE(few + 0.25, 0.9 * many) << "5 users with 4 saves each kept " << few << " busy, 20 with one " << many;
    db.run(holder->rollback());
}

// Quick reads, twenty at once, at a pool of 10 where one user may hold it
// all: one user's calls keep about as many connections busy as twenty
// users' calls do. The pool keeps a connection for an owner that comes, not
// half of it, while what is held is given back quickly.
TEST_F(DbPoolShares, OneUsersManyQuickCallsUseThePoolAsManyUsersCallsDo) {
    ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", "10"}, {"DB_USER_MAX_CONNECTIONS", "10"}}}));
    auto& db = test_db();
    // Libraries whose tag read is the database's work (rows to pass over,
    // none to send), so that the pool, not the server, bounds the calls.
    std::vector<std::int64_t> users;
    for (int u = 0; u < 20; ++u) {
        const auto user = db.insert_user({.username = db.unique_name("reader")});
        db.run(db.pool().execute("INSERT INTO notes (user_id, title, content, tags, created_at, updated_at) "
                                 "SELECT ?, CONCAT('n', seq), 'text', '', NOW(), NOW() FROM seq_1_to_6000",
                                 user));
        users.push_back(user);
    }
    // The mean of the tag reads running while 20 callers, of `of` users in
    // turn, each send one after another for a few seconds.
    auto busy = [&](std::size_t of) {
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (std::size_t k = 0; k < 20; ++k)
            callers.emplace_back([&, user = users[k % of]] {
                for (int i = 0; i < 2000 && !stop.load(); ++i) {
                    try {
                        if (send(user, "GET", "/api/notes/tags").status != 200) ++failed;
                    } catch (const std::exception&) {
                        ++failed;
                    }
                }
            });
        std::this_thread::sleep_for(1s);
        double sum = 0;
        int samples = 0;
        for (; samples < 60; ++samples) {
            sum += static_cast<double>(db.run(db.pool().fetch_one<std::int64_t>(
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                "ID <> CONNECTION_ID() AND INFO LIKE 'SELECT tags FROM notes%'")));
            std::this_thread::sleep_for(50ms);
        }
        stop = true;
        for (auto& t : callers) t.join();
        EXPECT_EQ(failed.load(), 0) << of << " users' tag reads";
        return sum / samples;
    };
    // Many users' figure right before and right after one user's, the larger taken.
    const double before = busy(20);
    const double one = busy(1);
    const double after = busy(20);
    const double many = std::max(before, after);
    EXPECT_GE(many, 7.0) << "20 users' tag reads kept " << many << " of 10 busy";
    // One connection kept for a newcomer is the 0.9; half of one is the
    // samples' own jitter.
    EXPECT_GE(one + 0.5, 0.9 * many) << "one user's 20 calls kept " << one << " busy, 20 users' " << before
                                     << " and " << after;
}

// A pool of 10 held by ten users' saves for longer than a wait for a
// connection lasts: the saves of the users after them that wait it out are
// told to come back (503 with Retry-After), as one past its own share is,
// never answered as a failure.
TEST_F(DbPoolShares, WaitsThatRunOutAtAFullPoolAreAnsweredComeBack) {
    ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", "10"}, {"NOTE_WRITE_WAIT_SECS", "60"}}}));
    const auto owners = accounts(30, 1);
    auto& db = test_db();
    std::optional<db::Transaction> holder(db.run(db.pool().begin()));
    hold_notes(*holder, owners);
    std::mutex m;
    std::map<int, int> statuses;
    int without_retry_after = 0;
    std::vector<std::thread> callers;
    for (const auto& c : owners)
        callers.emplace_back([&, user = c.user, note = c.notes[0]] {
            RawResponse res;
            try {
                res = send(user, "PUT", "/api/notes/" + std::to_string(note), R"({"content":"held"})");
            } catch (const std::exception&) {
            }
            std::lock_guard lock(m);
            ++statuses[res.status];
            if (res.status == 503 && !res.header("retry-after")) ++without_retry_after;
        });
    // The waits run out (30 s) while the rows are still held.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(m);
            if (statuses[503] + statuses[500] >= 20) break;
        }
        std::this_thread::sleep_for(100ms);
    }
    db.run(holder->rollback());
    holder.reset();
    for (auto& t : callers) t.join();
    EXPECT_EQ(statuses[500], 0);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_GE(statuses[503], 1);
    EXPECT_EQ(without_retry_after, 0);
    EXPECT_EQ(statuses[200] + statuses[503], 30);
}

}  // namespace
}  // namespace pagelark::test
