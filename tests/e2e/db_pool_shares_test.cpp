// The database pool shared by users on the real binary: one user, or a few,
// whose statements hold connections for seconds (saves waiting for rows that
// another connection holds) cost those users, and another user's requests
// are answered about as soon as they would be alone.
#include <gtest/gtest.h>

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
        EXPECT_TRUE(at_most_alone_plus(took, c.alone, 2s));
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

}  // namespace
}  // namespace pagelark::test
