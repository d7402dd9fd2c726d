// The server's database connections ended by the database: ones killed
// while idle (as a restart or wait_timeout ends them) cost no request a
// failure, and one ended right after a write's commit leaves that write's
// answer what was committed. The server reaches the database through a
// relay that knows its connections and can end them. A database of the
// test's own is restarted under a stream of reads, and the pool's idle and
// dead connections are closed without a request; one restarted, or left
// for another, under a write whose commit's answer was lost, sees that
// write decided without ending another client's connection.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/mysql_relay.hpp"
#include "support/private_mariadb.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kNotes = 300;

class DbConnections : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        user_ = db.insert_user({.username = db.unique_name("dbconn")});
        db.run(db.pool().execute("INSERT INTO notes (user_id, title, content, is_pinned, created_at, updated_at) "
                                 "SELECT ?, CONCAT('n', seq), 'text', 0, '2024-01-01 08:00:00', '2024-05-01 00:00:00' "
                                 "FROM seq_1_to_" + std::to_string(kNotes),
                                 user_));
        notes_ = db.run(db.pool().fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ? ORDER BY id", user_));
        token_ = test_token("k", user_);
        ASSERT_TRUE(server_.start({.through_relay = true}));
    }

    RawResponse send(const std::string& method, const std::string& path, const std::string& body = {}) {
        RawClient c(server_.port());
        c.send(raw_request(method, path, "authorization: Bearer " + token_ + "\r\ncontent-type: application/json",
                           body));
        return c.read_response(false, 60s);
    }
    std::string pin_all_body() const {
        std::string ids;
        for (auto id : notes_) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        return "[" + ids + "]";
    }
    std::int64_t pinned() {
        auto& db = test_db();
        return db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM notes WHERE user_id = ? AND is_pinned = 1", user_));
    }
    // Kills every connection the server holds from a connection of the test's
    // own, and waits until the relay has passed each end on to the server.
    void kill_servers_connections() {
        auto& db = test_db();
        auto ids = server_.relay().connection_ids();
        ASSERT_FALSE(ids.empty());
        for (auto id : ids) db.run(db.pool().execute("KILL " + std::to_string(id)));
        for (int i = 0; i < 500; ++i) {
            auto open = server_.relay().connection_ids();
            if (std::none_of(ids.begin(), ids.end(),
                             [&](auto id) { return std::find(open.begin(), open.end(), id) != open.end(); }))
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the killed connections stayed open";
    }

    std::int64_t user_ = 0;
    std::vector<std::int64_t> notes_;
    std::string token_;
    TestServer server_{"db-connections"};
};

TEST_F(DbConnections, IdleConnectionsKilledCostNoRequestAFailure) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    struct Case {
        const char* what;
        std::string method, path, body;
    } cases[] = {
        {"a read", "GET", note, ""},
        {"a save", "PUT", note, R"({"content":"saved"})"},
        {"a batch pin", "POST", "/api/notes/batch/pin", pin_all_body()},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            // Every connection idle between the requests.
            send("GET", note);
            kill_servers_connections();
            auto res = send(c.method, c.path, c.body);
            EXPECT_EQ(res.status, 200) << res.body;
        }
    // Three pins of every note, each applied once.
    EXPECT_EQ(pinned(), kNotes);
}

// A write whose connection the database ends right after its commit still
// answers what it committed, so a client never retries a write that took.
TEST_F(DbConnections, AWriteEndedJustAfterItsCommitAnswersWhatItCommitted) {
    server_.relay().cut_after_commit(true);
    auto res = send("POST", "/api/notes/batch/pin", pin_all_body());
    server_.relay().cut_after_commit(false);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_GE(server_.relay().cuts(), 1u);
    auto doc = boost::json::parse(res.body);
    const auto& items = doc.at("items").as_array();
    EXPECT_EQ(items.size(), static_cast<std::size_t>(kNotes));
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](const auto& n) { return n.at("is_pinned").as_bool(); }));
    EXPECT_EQ(pinned(), kNotes);

    server_.relay().cut_after_commit(true);
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    res = send("PUT", note, R"({"content":"after the commit"})");
    server_.relay().cut_after_commit(false);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_member(res.body, "content"), "after the commit");
}

// A write whose connection the database ends before its commit was rolled
// back there: it starts over on a new connection and is applied once.
TEST_F(DbConnections, AWriteEndedBeforeItsCommitStartsOverOnANewConnection) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    // The locking read inside the save's write.
    server_.relay().cut_before_statement("FOR UPDATE");
    auto res = send("PUT", note, R"({"content":"saved once"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(server_.relay().cuts(), 1u);
    EXPECT_EQ(json_member(res.body, "content"), "saved once");
    auto& db = test_db();
    EXPECT_EQ(db.run(db.pool().fetch_one<std::string>("SELECT content FROM notes WHERE id = ?", notes_.front())),
              "saved once");
    EXPECT_NE(server_.process().out().find("lost its database connection before its commit; starting it over"),
              std::string::npos)
        << server_.process().out().substr(0, 4000);
}

// At a failover every pooled connection is gone: the start-over must not draw
// a second dead one from the pool.
TEST_F(DbConnections, ASaveThatLostItsConnectionAtAFailoverStartsOverOnAFreshOne) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    std::vector<std::thread> reads;
    for (int i = 0; i < 4; ++i) reads.emplace_back([&] { send("GET", "/api/notes?limit=5"); });
    for (auto& t : reads) t.join();
    ASSERT_GE(server_.relay().connection_ids().size(), 2u);
    server_.relay().cut_open_links_before("FOR UPDATE");
    auto res = send("PUT", note, R"({"content":"after the failover"})");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_GE(server_.relay().cuts(), 1u);
    EXPECT_EQ(json_member(res.body, "content"), "after the failover");
}

// Every pooled connection cut at once (a KILL of them all, a failover)
// under many writers: each write that lost its connection starts over on a
// new one, and none meets another dead one of the pool, so every save is
// answered, within the wait a write has.
TEST_F(DbConnections, EveryConnectionCutAtOnceUnderManyWritersCostsNoSaveAFailure) {
    constexpr int kWriters = 64;
    constexpr auto kWriteWait = 15s;  // NOTE_WRITE_WAIT_SECS
    std::atomic<bool> stop{false};
    std::mutex m;
    std::map<int, int> statuses;
    Elapsed slowest{};
    std::vector<std::thread> writers;
    for (int k = 0; k < kWriters; ++k)
        writers.emplace_back([&, k] {
            const std::string note = "/api/notes/" + std::to_string(notes_[static_cast<std::size_t>(k)]);
            for (int n = 0; !stop; ++n) {
                int status = 0;
                const auto took = time_of([&] {
                    try {
                        status = send("PUT", note, R"({"content":"save )" + std::to_string(n) + "\"}").status;
                    } catch (const std::exception&) {
                    }
                });
                std::lock_guard lock(m);
                ++statuses[status];
                slowest = std::max(slowest, took);
            }
        });
    std::this_thread::sleep_for(1500ms);
    ASSERT_GE(server_.relay().connection_ids().size(), 8u);
    server_.relay().cut_open_links();
    std::this_thread::sleep_for(2500ms);
    stop = true;
    for (auto& t : writers) t.join();
    std::string seen;
    for (auto [status, count] : statuses) seen += " " + std::to_string(status) + ": " + std::to_string(count);
    EXPECT_EQ(statuses.size(), 1u) << seen << "\n" << server_.process().out().substr(0, 6000);
    EXPECT_GT(statuses[200], kWriters) << seen;
    EXPECT_LE(slowest, kWriteWait) << seconds_text(slowest);
}

// A write whose connection is lost at its commit: still in its turns, it
// reads its notes back on a new connection. One whose commit the database
// did answers what took; one whose commit never arrived (a create, or a
// save whose notes show the stamps of before) starts over, and one whose
// start-over's commit never arrived either is refused as busy, to be tried
// again, rather than failed. Each is applied once, or not at all.
TEST_F(DbConnections, AWriteEndedAtItsCommitAnswersWhatTook) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    struct Case {
        const char* what;
        bool done;  // the commit done there, its answer lost; else never passed on
        std::size_t cuts;  // COMMITs lost in a row
        std::string method, path, body;
        int status;
        std::string applied;
        std::int64_t rows;  // how many rows show it
    } cases[] = {
        {"a save", true, 1, "PUT", note, R"({"content":"at the commit"})", 200,
         "SELECT COUNT(*) FROM notes WHERE content = 'at the commit'", 1},
        {"a create", true, 1, "POST", "/api/notes", R"({"title":"made at the commit","content":"c"})", 201,
         "SELECT COUNT(*) FROM notes WHERE title = 'made at the commit'", 1},
        {"a create whose commit never arrived", false, 1, "POST", "/api/notes",
         R"({"title":"made after a lost commit","content":"c"})", 201,
         "SELECT COUNT(*) FROM notes WHERE title = 'made after a lost commit'", 1},
        {"a save whose commit never arrived", false, 1, "PUT", note, R"({"content":"saved after a lost commit"})", 200,
         "SELECT COUNT(*) FROM notes WHERE content = 'saved after a lost commit'", 1},
        {"a create whose two commits never arrived", false, 2, "POST", "/api/notes",
         R"({"title":"two commits lost","content":"c"})", 503,
         "SELECT COUNT(*) FROM notes WHERE title = 'two commits lost'", 0},
        {"a save whose two commits never arrived", false, 2, "PUT", note, R"({"content":"two commits lost"})", 503,
         "SELECT COUNT(*) FROM notes WHERE content = 'two commits lost'", 0},
    };
    auto& db = test_db();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cuts = server_.relay().cuts();
        if (c.done)
            server_.relay().cut_at_next_commit();
        else
            server_.relay().cut_before_statement("COMMIT", c.cuts);
        auto res = send(c.method, c.path, c.body);
        server_.relay().cut_before_statement("");
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status == 503) EXPECT_TRUE(res.header("retry-after").has_value());
        EXPECT_EQ(server_.relay().cuts(), cuts + c.cuts);
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(c.applied + " AND user_id = " + std::to_string(user_))),
                  c.rows);
    }
    EXPECT_NE(
        server_.process().out().find("lost its database connection at its commit; its notes read back show it took"),
        std::string::npos)
        << server_.process().out().substr(0, 4000);
}

// Every connection cut at its COMMIT (the commit done, its answer lost)
// under many clients: each write's read-back runs on a connection that
// takes the lost one's place, never waiting for its owner's share while it
// holds that one, so every create is answered as made, within the wait a
// write has, and made once.
TEST_F(DbConnections, EveryCommitCutUnderManyClientsIsAnsweredAsTakenInTime) {
    constexpr int kClients = 150;
    constexpr int kCreates = 2;  // each, one after the other
    constexpr auto kWriteWait = 15s;  // NOTE_WRITE_WAIT_SECS
    auto& db = test_db();
    std::vector<std::string> tokens;
    for (int k = 0; k < kClients; ++k)
        tokens.push_back(test_token("k", db.insert_user({.username = db.unique_name("cutall")})));
    const std::string tag = db.unique_name("cut-at-commit");
    std::mutex m;
    std::map<int, int> statuses;
    Elapsed slowest{};
    server_.relay().cut_at_every_commit(true);
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            for (int n = 0; n < kCreates; ++n) {
                int status = 0;
                const auto took = time_of([&] {
                    try {
                        RawClient c(server_.port());
                        c.send(raw_request("POST", "/api/notes",
                                           "authorization: Bearer " + tokens[static_cast<std::size_t>(k)] +
                                               "\r\ncontent-type: application/json",
                                           R"({"title":")" + tag + "-" + std::to_string(k) + "-" + std::to_string(n) +
                                               R"(","content":"c"})"));
                        status = c.read_response(false, 60s).status;
                    } catch (const std::exception&) {
                    }
                });
                std::lock_guard lock(m);
                ++statuses[status];
                slowest = std::max(slowest, took);
            }
        });
    for (auto& t : clients) t.join();
    server_.relay().cut_at_every_commit(false);
    std::string seen;
    for (auto [status, count] : statuses) seen += " " + std::to_string(status) + ": " + std::to_string(count);
    EXPECT_EQ(statuses[201], kClients * kCreates) << seen << "\n" << server_.process().out().substr(0, 6000);
    EXPECT_EQ(statuses[500], 0) << seen;
    EXPECT_LE(slowest, kWriteWait) << seconds_text(slowest);
    EXPECT_GE(server_.relay().cuts(), static_cast<std::size_t>(kClients * kCreates));
    // Each answered once, made once.
    EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes WHERE title LIKE ?", tag + "-%")),
              statuses[201]);
    EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM (SELECT title FROM notes WHERE title LIKE ? GROUP BY title "
                  "HAVING COUNT(*) > 1) AS twice",
                  tag + "-%")),
              0);
}

// A write whose connection is lost at its COMMIT while that COMMIT still
// runs in the database (it arrives there late): the write is judged only
// once that transaction is over, so what it answers is what is stored. A
// create by reference leaves one note, the one it answered.
TEST_F(DbConnections, AWriteCutAtACommitStillRunningAnswersWhatIsStored) {
    const std::string note = "/api/notes/" + std::to_string(notes_.back());
    struct Case {
        const char* what;
        std::string method, path, body;
        int must_answer;     // 0: either way, as long as the rows agree
        std::string stored;  // the rows it made or changed
    } cases[] = {
        {"a create by reference", "POST", "/api/notes",
         R"({"title":"made at a slow commit","content":"c","client_ref":"ref-at-a-slow-commit"})", 201,
         "SELECT COUNT(*) FROM notes WHERE client_ref = 'ref-at-a-slow-commit' AND user_id = " + std::to_string(user_)},
        {"a save", "PUT", note, R"({"content":"saved at a slow commit"})", 0,
         "SELECT COUNT(*) FROM notes WHERE content = 'saved at a slow commit' AND user_id = " + std::to_string(user_)},
    };
    auto& db = test_db();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto settled = server_.relay().delayed_commits();
        // Long past the time a write takes to read back and start over.
        server_.relay().delay_next_commit(1500ms);
        auto res = send(c.method, c.path, c.body);
        if (c.must_answer) EXPECT_EQ(res.status, c.must_answer) << res.body;
        for (int i = 0; i < 1000 && server_.relay().delayed_commits() == settled; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server_.relay().delayed_commits(), settled + 1);
        const auto stored = db.run(db.pool().fetch_one<std::int64_t>(c.stored));
        if (res.status == 200 || res.status == 201) {
            EXPECT_EQ(stored, 1) << res.body;
            if (c.method == "POST")
                EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                              "SELECT id FROM notes WHERE client_ref = 'ref-at-a-slow-commit' AND user_id = ?", user_)),
                          boost::json::parse(res.body).at("id").to_number<std::int64_t>());
        } else {
            // Refused: nothing of it may land later.
            EXPECT_EQ(stored, 0) << res.status << " " << res.body;
        }
    }
}

// A deadlock reported at a commit (as a cluster reports a write that lost to
// one on another node) rolled the transaction back whole: it runs again, as
// one met inside the transaction does, and is answered once applied.
TEST_F(DbConnections, AWriteWhoseCommitMetADeadlockRunsAgain) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    struct Case {
        const char* what;
        std::string method, path, body;
        std::size_t deadlocks;
        std::string applied;  // 1 once applied
    } cases[] = {
        {"a save", "PUT", note, R"({"content":"after deadlocks"})", 2,
         "SELECT COUNT(*) FROM notes WHERE content = 'after deadlocks'"},
        {"the settings", "PUT", "/api/settings", R"({"theme":"dark"})", 2,
         "SELECT COUNT(*) FROM user_settings WHERE settings LIKE '%dark%' AND user_id = " + std::to_string(user_)},
    };
    auto& db = test_db();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.relay().deadlock_next_commits(c.deadlocks);
        auto res = send(c.method, c.path, c.body);
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(server_.relay().deadlocks_left(), 0u);
        server_.relay().deadlock_next_commits(0);
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(c.applied)), 1);
    }
}

// A node of a cluster that cannot take statements (not ready, still
// joining, or cut off from the others) ran none of them: the request waits
// for it once, DB_RECONNECT_WAIT_SECS, and is told to come back (503 with
// Retry-After), a read and a save alike; served again once the node is.
TEST_F(DbConnections, ANodeThatCannotServeIsAnsweredComeBackAfterOneWait) {
    constexpr auto kWait = 3s;
    server_.stop();
    ASSERT_TRUE(server_.start({.settings = {{"DB_RECONNECT_WAIT_SECS", "3"}}, .through_relay = true}));
    auto& relay = server_.relay();
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    struct Mode {
        const char* what;
        void (MysqlRelay::*answer)(bool);
        bool writes_only = false;
    } modes[] = {
        {"a node not ready", &MysqlRelay::answer_not_ready},
        {"a node still joining", &MysqlRelay::answer_joining},
        {"a node cut off from the primary component", &MysqlRelay::answer_cut_off},
        // Refused at its commit, so that commit ran none of it either.
        {"a node cut off at the commit", &MysqlRelay::cut_off_at_commit, true},
    };
    struct Request {
        const char* what;
        const char* method;
        const char* body;
    } requests[] = {{"a read", "GET", ""}, {"a save", "PUT", R"({"content":"saved"})"}};
    for (const auto& m : modes)
        for (const auto& r : requests) {
            if (m.writes_only && std::string_view(r.method) == "GET") continue;
            SCOPED_TRACE(std::string(m.what) + ", " + r.what);
            ASSERT_EQ(send(r.method, note, r.body).status, 200);
            const auto alone = time_of([&] { EXPECT_EQ(send(r.method, note, r.body).status, 200); });
            (relay.*m.answer)(true);
            RawResponse res;
            const auto took = time_of([&] { res = send(r.method, note, r.body); });
            (relay.*m.answer)(false);
            EXPECT_EQ(res.status, 503) << res.body << "\n" << server_.process().out().substr(0, 4000);
            EXPECT_EQ(json_member(res.body, "detail"), "服务器繁忙，请稍后重试");
            EXPECT_TRUE(res.header("retry-after").has_value());
            // Waited twice, it took twice kWait.
            EXPECT_TRUE(at_most_alone_plus(took, alone + kWait, 2s));
            EXPECT_EQ(send(r.method, note, r.body).status, 200);
        }
}

// The sockets of process `pid` to 127.0.0.1:`port` that the other end has
// closed and the process has not (CLOSE_WAIT).
std::size_t close_waits_to(pid_t pid, std::uint16_t port) {
    std::set<std::string> inodes;
    const auto fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        auto target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line);
    std::size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, rem, state, queues, timer, retr, uid, timeout, inode;
        row >> slot >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (rem == remote && state == "08" && inodes.count(inode)) ++n;
    }
    return n;
}

// A database of the test's own under the server, restarted while reads
// stream in, and left alone afterwards.
class DbRestarts : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        db_ = std::make_unique<PrivateMariaDb>();
        db::PoolOptions o;
        o.database_url = db_->admin_url();
        o.lazy = true;
        o.max_connections = 8;
        admin_ = open_test_pool(o);
        sync_wait(admin_.execute("CREATE DATABASE plk CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"));
        o.database_url = db_->url("plk");
        auto pool = NoteWriteFixtures::exempt(open_test_pool(o));
        load_schema_into(pool);
        user_ = static_cast<std::int64_t>(
            sync_wait(pool.execute("INSERT INTO users (username, password_hash, created_at, updated_at) "
                                   "VALUES ('restarts', 'x', NOW(), NOW())"))
                .last_insert_id);
        note_ = static_cast<std::int64_t>(
            sync_wait(pool.execute("INSERT INTO notes (user_id, title, content, category, tags, created_at, "
                                   "updated_at) VALUES (?, 'read', 'text', '默认分类', '', NOW(), NOW())",
                                   user_))
                .last_insert_id);
        sync_wait(pool.close());
    }
    void TearDown() override {
        server_.stop();
        if (admin_.valid()) sync_wait(admin_.close());
        db_.reset();
    }

    void start_server(std::map<std::string, std::string> settings) {
        ASSERT_TRUE(server_.start({.settings = std::move(settings), .database_url = db_->url("plk")}));
    }
    // The server's connections to its database, as the database counts them.
    std::int64_t server_connections() {
        return sync_wait(admin_.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = 'plk' AND ID <> CONNECTION_ID()"));
    }
    // Waits until `done` holds, for at most `limit`.
    template <class F>
    bool eventually(F done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::unique_ptr<PrivateMariaDb> db_;
    db::Pool admin_;
    std::int64_t user_ = 0;
    std::int64_t note_ = 0;
    TestServer server_{"db-restarts"};
};

// Reads that meet the restart (their connections ended, the database
// refusing new ones for a moment) wait for it within DB_RECONNECT_WAIT_SECS
// and are answered; the pool then closes the connections idle past
// DB_IDLE_TIMEOUT_SECS, down to its two, and the dead ones of a restart
// while nothing is asked, all without a request.
TEST_F(DbRestarts, ReadsAcrossARestartAreAnsweredAndIdleOrDeadConnectionsAreClosed) {
    // Room for a restart on a crowded machine; idle a little, so that the
    // reads' connections are still there when they stop.
    start_server({{"DB_IDLE_TIMEOUT_SECS", "2"}, {"DB_RECONNECT_WAIT_SECS", "15"}});
    const std::string read = raw_request("GET", "/api/notes/" + std::to_string(note_),
                                         "authorization: Bearer " + test_token("k", user_));
    std::atomic<bool> stop{false};
    std::mutex m;
    std::map<int, int> statuses;  // status (0: no answer) -> count
    struct Span {
        std::chrono::steady_clock::time_point from, to;
    };
    std::vector<Span> spans;
    std::vector<std::thread> readers;
    for (int k = 0; k < 8; ++k)
        readers.emplace_back([&] {
            std::unique_ptr<RawClient> client;
            while (!stop) {
                const auto from = std::chrono::steady_clock::now();
                int status = 0;
                try {
                    if (!client) client = std::make_unique<RawClient>(server_.port());
                    client->send(read);
                    status = client->read_response(false, 60s).status;
                } catch (const std::exception&) {
                    client.reset();
                }
                std::lock_guard lock(m);
                ++statuses[status];
                spans.push_back({from, std::chrono::steady_clock::now()});
            }
        });
    std::this_thread::sleep_for(500ms);
    const auto down = std::chrono::steady_clock::now();
    db_->stop();
    db_->start();
    const auto up = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& t : readers) t.join();

    std::size_t across = 0;
    for (const auto& s : spans)
        if (s.from < up && s.to > down) ++across;
    EXPECT_GT(across, 0u) << "no read met the restart";
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[200], static_cast<int>(spans.size()))
        << "of " << spans.size() << " reads; " << server_.process().out().substr(0, 4000);

    // Left alone: those idle past the time-out go, down to the pool's two.
    ASSERT_GT(server_connections(), 2) << "the reads held more than two connections";
    EXPECT_TRUE(eventually([&] { return server_connections() <= 2; }, 10s)) << server_connections() << " open";

    // A restart while nothing is asked ends them all: the pool closes its
    // dead sockets itself instead of holding them until it hands them out.
    db_->stop();
    db_->start();
    EXPECT_TRUE(eventually([&] { return close_waits_to(server_.process().pid(), db_->port()) == 0; }, 10s))
        << close_waits_to(server_.process().pid(), db_->port()) << " sockets in CLOSE_WAIT";

    RawClient after(server_.port());
    after.send(read);
    EXPECT_EQ(after.read_response(false, 60s).status, 200);
}

// Reads that wait out a restart together are served by the connections
// they need once the database is back, not one each.
TEST_F(DbRestarts, ReadsThatWaitedOutARestartOpenOnlyTheConnectionsTheyNeed) {
    start_server({{"DB_RECONNECT_WAIT_SECS", "20"}});
    const std::string read = raw_request("GET", "/api/notes/" + std::to_string(note_),
                                         "authorization: Bearer " + test_token("k", user_));
    RawClient warm(server_.port());
    warm.send(read);
    ASSERT_EQ(warm.read_response(false, 60s).status, 200);

    constexpr int kWaiting = 30;
    db_->stop();
    std::vector<int> statuses(kWaiting, 0);
    std::vector<std::thread> readers;
    for (int k = 0; k < kWaiting; ++k)
        readers.emplace_back([&, k] {
            try {
                RawClient c(server_.port());
                c.send(read);
                statuses[k] = c.read_response(false, 60s).status;
            } catch (const std::exception&) {
            }
        });
    std::this_thread::sleep_for(1s);
    db_->start();
    for (auto& t : readers) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kWaiting) << server_.process().out().substr(0, 4000);
    // Each of them opened one of its own before; a connection handed back
    // now serves the next.
    EXPECT_LE(server_connections(), kWaiting * 2 / 3) << "connections opened for " << kWaiting << " waiting reads";
}

// A request while the database is down waits for it DB_RECONNECT_WAIT_SECS
// and is then told to come back (503 with Retry-After): nothing failed that
// a retry later would not mend.
TEST_F(DbRestarts, ARequestWhileTheDatabaseIsDownIsAnsweredComeBack) {
    start_server({{"DB_RECONNECT_WAIT_SECS", "2"}});
    const std::string auth = "authorization: Bearer " + test_token("k", user_);
    const std::string path = "/api/notes/" + std::to_string(note_);
    auto send = [&](const std::string& request) {
        RawClient client(server_.port());
        client.send(request);
        return client.read_response(false, 60s);
    };
    const std::string requests[] = {
        raw_request("GET", path, auth),
        raw_request("PUT", path, auth + "\r\ncontent-type: application/json", R"({"content":"saved"})"),
    };
    for (const auto& r : requests) ASSERT_EQ(send(r).status, 200);
    db_->stop();
    for (const auto& r : requests) {
        const auto res = send(r);
        EXPECT_EQ(res.status, 503) << res.body << "\n" << server_.process().out().substr(0, 4000);
        EXPECT_EQ(json_member(res.body, "detail"), "服务器繁忙，请稍后重试");
        EXPECT_TRUE(res.header("retry-after").has_value());
    }
    db_->start();
    EXPECT_TRUE(eventually([&] { return send(requests[0]).status == 200; }, 20s));
}

// A database that stops answering fails a request within its read
// time-out: the request's statements share that time (one deadline for the
// request, not one for each statement), and a read's run again on a new
// connection has what is left of it, not a connect's time-out more. A list
// and a save look up the demonstration account first, a look-up whose failure
// they pass over: each case on a server just started, so that the look-up
// runs (the sign-in read once before, for the user's cache).
TEST_F(DbRestarts, AHungDatabaseFailsARequestWithinTheReadTimeout) {
    const std::string auth = "authorization: Bearer " + test_token("k", user_);
    const std::string path = "/api/notes/" + std::to_string(note_);
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"a read of one note", raw_request("GET", path, auth)},
        {"a list", raw_request("GET", "/api/notes", auth)},
        {"a save", raw_request("PUT", path, auth + "\r\ncontent-type: application/json", R"({"content":"saved"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto send = [&](const std::string& request) {
            RawClient client(server_.port());
            client.send(request);
            return client.read_response(false, 60s).status;
        };
        const std::string me = raw_request("GET", "/api/auth/me", auth);
        start_server({{"DB_READ_TIMEOUT_SECS", "3"}});
        ASSERT_EQ(send(c.request), 200);
        Elapsed alone{};
        alone = time_of([&] { EXPECT_EQ(send(c.request), 200); });
        server_.stop();
        start_server({{"DB_READ_TIMEOUT_SECS", "3"}});
        ASSERT_EQ(send(me), 200);
        db_->pause();
        // Else the request may be served before the stop takes.
        ASSERT_EQ(db_->threads_running(), 0u) << db_->describe();
        int status = 0;
        const auto took = time_of([&] { status = send(c.request); });
        const auto after = db_->describe();
        db_->resume();
        EXPECT_GE(status, 500) << "after " << seconds_text(took) << ": " << after
                               << server_.process().out().substr(0, 4000);
        // A read time-out for each statement took 6 s and more.
        EXPECT_TRUE(at_most_alone_plus(took, alone + 3s, 2s)) << "with DB_READ_TIMEOUT_SECS=3";
        EXPECT_TRUE(eventually([&] { return send(c.request) == 200; }, 20s));
        server_.stop();
    }
}

// A write that lost its commit's answer, decided once the database the
// server reaches is no longer the one that ran it: restarted (its
// connection ids start again), or another one behind the relay. The id of
// the lost connection then names some other live connection, or none: the
// decision ends no connection there and still answers what the database
// it reaches holds.
class LostCommitDecisions : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        a_ = std::make_unique<PrivateMariaDb>();
        user_ = prepare(*a_);
        // The server's connection ids well past those a restart's own checks take.
        burn_ids(*a_, 40);
        token_ = test_token("k", user_);
    }
    void TearDown() override { server_.stop(); }

    // The schema and the one user, in a database of its own; the user's id.
    static std::int64_t prepare(PrivateMariaDb& db) {
        db::PoolOptions o;
        o.database_url = db.admin_url();
        o.lazy = true;
        o.max_connections = 4;
        auto admin = open_test_pool(o);
        sync_wait(admin.execute("CREATE DATABASE plk CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"));
        sync_wait(admin.close());
        o.database_url = db.url("plk");
        auto pool = NoteWriteFixtures::exempt(open_test_pool(o));
        load_schema_into(pool);
        const auto user = static_cast<std::int64_t>(
            sync_wait(pool.execute("INSERT INTO users (username, password_hash, created_at, updated_at) "
                                   "VALUES ('lost-commits', 'x', NOW(), NOW())"))
                .last_insert_id);
        sync_wait(pool.close());
        return user;
    }
    // Opens `n` connections at once and closes them: the ids they took are used up.
    static void burn_ids(PrivateMariaDb& db, unsigned n) {
        db::PoolOptions o;
        o.database_url = db.admin_url();
        o.lazy = true;
        o.max_connections = n;
        auto pool = open_test_pool(o);
        {
            std::vector<db::Connection> held;
            for (unsigned i = 0; i < n; ++i) held.push_back(sync_wait(pool.acquire()));
        }
        sync_wait(pool.close());
    }

    // Connections of another client of `db`, opened one by one until one has
    // the id `id`: that one is kept open (the others too, until it goes).
    struct Bystander {
        db::Pool pool;
        std::vector<db::Connection> opened;
        std::int64_t id = 0;
        // Its id as it answers now; 0 when it no longer answers.
        std::int64_t answers() {
            try {
                return sync_wait(opened.back().fetch_one<std::int64_t>("SELECT CONNECTION_ID()"));
            } catch (const std::exception&) {
                return 0;
            }
        }
        ~Bystander() {
            opened.clear();
            if (pool.valid()) sync_wait(pool.close());
        }
    };
    static std::unique_ptr<Bystander> bystander_with_id(PrivateMariaDb& db, std::int64_t id) {
        auto b = std::make_unique<Bystander>();
        db::PoolOptions o;
        o.database_url = db.admin_url();
        o.lazy = true;
        o.max_connections = static_cast<unsigned>(id) + 8;
        b->pool = open_test_pool(o);
        for (unsigned i = 0; i < o.max_connections; ++i) {
            b->opened.push_back(sync_wait(b->pool.acquire()));
            const auto got = sync_wait(b->opened.back().fetch_one<std::int64_t>("SELECT CONNECTION_ID()"));
            if (got >= id) {
                b->id = got;
                break;
            }
        }
        return b;
    }

    RawResponse create(const std::string& title) {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/notes",
                           "authorization: Bearer " + token_ + "\r\ncontent-type: application/json",
                           R"({"title":")" + title + R"(","content":"c"})"));
        return c.read_response(false, 60s);
    }
    static std::int64_t notes_titled(PrivateMariaDb& db, const std::string& title) {
        db::PoolOptions o;
        o.database_url = db.url("plk");
        o.lazy = true;
        o.max_connections = 2;
        auto pool = open_test_pool(o);
        const auto n = sync_wait(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes WHERE title = ?", title));
        sync_wait(pool.close());
        return n;
    }

    // A create whose COMMIT is done in the database and its answer lost, its
    // read-back's connection held at the relay until `meanwhile` has run;
    // its answer, with the id of the connection it lost.
    template <class F>
    std::pair<RawResponse, std::int64_t> create_lost_at_commit(const std::string& title, F meanwhile) {
        auto& relay = server_.relay();
        const auto cuts = relay.cuts();
        relay.count_statements({"KILL", "wsrep_sync_wait"});
        relay.hold_connects(true);
        relay.cut_at_next_commit();
        std::thread client([&, title] { answer_ = create(title); });
        for (int i = 0; i < 2000 && relay.cuts() == cuts; ++i) std::this_thread::sleep_for(10ms);
        const auto lost = relay.cuts() > cuts ? relay.last_cut_at_commit() : 0;
        if (lost != 0) meanwhile(lost);
        relay.hold_connects(false);
        client.join();
        return {answer_, lost};
    }

    // A write (`request`) whose COMMIT never reaches the database: its
    // connection is cut as it is sent, the read-back's connection held at
    // the relay until `meanwhile` has run; its answer, with the lost id.
    template <class F>
    std::pair<RawResponse, std::int64_t> write_cut_before_commit(const std::string& request, F meanwhile) {
        auto& relay = server_.relay();
        const auto cuts = relay.cuts();
        relay.count_statements({"KILL"});
        relay.hold_connects(true);
        relay.cut_before_statement("COMMIT");
        std::thread client([&] {
            RawClient c(server_.port());
            c.send(request);
            answer_ = c.read_response(false, 60s);
        });
        for (int i = 0; i < 2000 && relay.cuts() == cuts; ++i) std::this_thread::sleep_for(10ms);
        const auto lost = relay.cuts() > cuts ? relay.last_cut_at_commit() : 0;
        if (lost != 0) meanwhile(lost);
        relay.hold_connects(false);
        client.join();
        relay.cut_before_statement("");
        return {answer_, lost};
    }

    std::unique_ptr<PrivateMariaDb> a_;
    std::int64_t user_ = 0;
    std::string token_;
    RawResponse answer_;
    TestServer server_{"lost-commits"};
};

TEST_F(LostCommitDecisions, ARestartThatGaveTheLostIdToAnotherClientEndsNoLiveConnection) {
    ASSERT_TRUE(server_.start({.through_relay = true, .database_url = a_->url("plk")}));
    ASSERT_EQ(create("before the restart").status, 201);
    std::unique_ptr<Bystander> bystander;
    auto [res, lost] = create_lost_at_commit("at the restart", [&](std::int64_t id) {
        a_->stop();
        a_->start();
        bystander = bystander_with_id(*a_, id);
    });
    ASSERT_NE(lost, 0) << "no commit was cut";
    ASSERT_TRUE(bystander);
    ASSERT_EQ(bystander->id, lost) << "the restarted database gave the lost connection's id to nobody";
    // Its commit took before the restart: answered as made, and made once.
    EXPECT_EQ(res.status, 201) << res.body << "\n" << server_.process().out().substr(0, 4000);
    EXPECT_EQ(notes_titled(*a_, "at the restart"), 1);
    EXPECT_EQ(server_.relay().counted_statements("KILL"), 0u) << "a KILL went to the restarted database";
    EXPECT_EQ(bystander->answers(), lost) << "the other client's connection was ended";
}

// What the server reaches after the move does not hold the note: it is
// made there once. A node of a cluster is read causally, so that what the
// lost node committed would be seen there.
TEST_F(LostCommitDecisions, AMoveToASecondDatabaseSendsNoKillThere) {
    ASSERT_TRUE(server_.start({.through_relay = true, .database_url = a_->url("plk")}));
    ASSERT_EQ(create("before the move").status, 201);
    struct Case {
        const char* what;
        bool cluster;  // the one moved to shows itself a node of a cluster
    } cases[] = {
        {"a second database", false},
        {"another node of a cluster", true},
    };
    std::vector<std::unique_ptr<PrivateMariaDb>> moved_to;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& to = *moved_to.emplace_back(std::make_unique<PrivateMariaDb>());
        ASSERT_EQ(prepare(to), user_);
        const std::string title = std::string("at the move to ") + c.what;
        std::unique_ptr<Bystander> bystander;
        auto [res, lost] = create_lost_at_commit(title, [&](std::int64_t id) {
            server_.relay().show_cluster_node(c.cluster);
            server_.relay().point_to(to.url("plk"));
            bystander = bystander_with_id(to, id);
        });
        ASSERT_NE(lost, 0) << "no commit was cut";
        ASSERT_TRUE(bystander);
        ASSERT_EQ(bystander->id, lost) << "the database moved to gave the lost connection's id to nobody";
        EXPECT_EQ(res.status, 201) << res.body << "\n" << server_.process().out().substr(0, 4000);
        EXPECT_EQ(notes_titled(to, title), 1);
        EXPECT_EQ(server_.relay().counted_statements("KILL"), 0u) << "a KILL went to the database moved to";
        EXPECT_EQ(bystander->answers(), lost) << "the other client's connection was ended";
        if (c.cluster)
            EXPECT_GE(server_.relay().counted_statements("wsrep_sync_wait"), 1u) << "the read-back was not causal";
        else
            EXPECT_EQ(server_.relay().counted_statements("wsrep_sync_wait"), 0u);
    }
    server_.stop();
}


// Two servers that tell the same of themselves (the same server id, name,
// port and start: containers started together behind one proxy). A write
// whose COMMIT never reached the first, decided on the second, sends no
// KILL to the live connection there that has the lost one's id; a save is
// not answered as saved from a read that lacks its row, and a create is
// made once, on the one the server reaches.
TEST_F(LostCommitDecisions, TwinServersAreNotTakenForOneServer) {
    const std::string auth = "authorization: Bearer " + token_ + "\r\ncontent-type: application/json";
    struct Case {
        const char* what;
        bool save;  // else a create
    } cases[] = {{"a save", true}, {"a create", false}};
    std::vector<std::unique_ptr<PrivateMariaDb>> servers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateMariaDb* from = a_.get();
        if (!servers.empty()) {
            from = servers.emplace_back(std::make_unique<PrivateMariaDb>()).get();
            ASSERT_EQ(prepare(*from), user_);
            burn_ids(*from, 40);
        }
        auto& to = *servers.emplace_back(std::make_unique<PrivateMariaDb>());
        ASSERT_EQ(prepare(to), user_);
        server_.stop();
        ASSERT_TRUE(server_.start({.through_relay = true,
                                   .database_url = from->url("plk"),
                                   .relay_set_up = [](MysqlRelay& r) { r.show_twin_identity(true); }}));
        const auto made = create(std::string("before, ") + c.what);
        ASSERT_EQ(made.status, 201) << made.body;
        const auto note = boost::json::parse(made.body).at("id").as_int64();
        const std::string title = std::string("lost, ") + c.what;
        const std::string request =
            c.save ? raw_request("PUT", "/api/notes/" + std::to_string(note), auth, R"({"title":")" + title + R"("})")
                   : raw_request("POST", "/api/notes", auth, R"({"title":")" + title + R"(","content":"c"})");
        std::unique_ptr<Bystander> bystander;
        auto [res, lost] = write_cut_before_commit(request, [&](std::int64_t id) {
            server_.relay().point_to(to.url("plk"));
            bystander = bystander_with_id(to, id);
        });
        ASSERT_NE(lost, 0) << "no commit was cut";
        ASSERT_TRUE(bystander);
        ASSERT_EQ(bystander->id, lost) << "the twin gave the lost connection's id to nobody";
        EXPECT_EQ(server_.relay().counted_statements("KILL"), 0u) << "a KILL went to the twin";
        EXPECT_EQ(bystander->answers(), lost) << "the other client's connection was ended";
        EXPECT_EQ(notes_titled(*from, title), 0);
        if (c.save) {
            // Nothing tells whether it took: not answered as saved.
            EXPECT_NE(res.status, 200) << res.body << "\n" << server_.process().out().substr(0, 4000);
            EXPECT_EQ(notes_titled(to, title), 0);
        } else {
            EXPECT_EQ(res.status, 201) << res.body << "\n" << server_.process().out().substr(0, 4000);
            EXPECT_EQ(notes_titled(to, title), 1);
        }
    }
    server_.stop();
}


// Nodes of a cluster: the old node still holds a create's COMMIT (its
// replication held back, as by a lagging node's flow control) when the
// server has lost that connection and reads back on another node, and
// lands it later. The write is not made a second time on the new node: it
// is told to come back, or answered as made once that is known.
TEST_F(LostCommitDecisions, ACommitTheOldNodeLandsLateIsNotMadeTwice) {
    ASSERT_TRUE(server_.start({.through_relay = true,
                               .database_url = a_->url("plk"),
                               .relay_set_up = [](MysqlRelay& r) { r.show_cluster_node(true); }}));
    ASSERT_EQ(create("before the move").status, 201);
    PrivateMariaDb to;
    ASSERT_EQ(prepare(to), user_);
    auto& relay = server_.relay();
    const auto cuts = relay.cuts();
    relay.hold_connects(true);
    relay.delay_next_commit(2s);
    std::thread client([&] { answer_ = create("held by the old node"); });
    for (int i = 0; i < 2000 && relay.cuts() == cuts; ++i) std::this_thread::sleep_for(10ms);
    const bool cut = relay.cuts() > cuts;
    relay.point_to(to.url("plk"));
    relay.hold_connects(false);
    client.join();
    ASSERT_TRUE(cut) << "no commit was held";
    for (int i = 0; i < 2000 && relay.delayed_commits() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay.delayed_commits_passed_on(), 1u) << "the held commit never reached the old node";
    const auto on_old = notes_titled(*a_, "held by the old node");
    const auto on_new = notes_titled(to, "held by the old node");
    EXPECT_EQ(on_old, 1);
    EXPECT_EQ(on_new, 0) << "made a second time on the new node";
    if (answer_.status != 201) {
        EXPECT_EQ(answer_.status, 503) << answer_.body << "\n" << server_.process().out().substr(0, 4000);
        EXPECT_TRUE(answer_.header("retry-after").has_value());
    }
    server_.stop();
}

}  // namespace
}  // namespace pagelark::test
