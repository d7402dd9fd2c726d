// The stop by signal. SIGTERM, as service managers and container runtimes
// send it, drains the server as Ctrl-C does: the writes in flight run to
// their end and are answered, none is cut after it took, and what the
// requests' sign-ins owe login_sessions is written before the process ends.
// A second signal of either kind during the drain ends it at once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/accounts/crypto.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/tables_held.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDrainLine = "Shutdown signal received, draining connections...";

class StopSignal : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        user_ = db.insert_user({.username = db.unique_name("stop")});
    }

    // A note of the user's and a token of a session of its own, whose last
    // activity lies long past.
    struct Writer {
        std::int64_t note = 0;
        std::string sid_hash;
        std::string token;
    };
    Writer make_writer(int k) {
        auto& db = test_db();
        Writer w;
        w.note = db.insert_note({.user_id = user_, .title = "stop-" + std::to_string(k), .content = "start"});
        const std::string sid = db.unique_name("stop-sid");
        w.sid_hash = services::sha256_hex(sid);
        db.insert_session({.user_id = user_, .sid_hash = w.sid_hash});
        db.run(db.pool().execute("UPDATE login_sessions SET last_active_at = '2024-01-01 00:00:00' WHERE sid_hash = ?",
                                 w.sid_hash));
        w.token = test_token("k", user_, {.session_id = sid});
        return w;
    }

    // One request on a connection of its own: the status, or 0 when the
    // connection was refused or closed before an answer came.
    static RawResponse send(std::uint16_t port, const std::string& token, const std::string& method,
                            const std::string& path, const std::string& body) {
        try {
            RawClient c(port);
            c.send(raw_request(method, path, "authorization: Bearer " + token + "\r\ncontent-type: application/json",
                               body));
            return c.read_response(false, 60s);
        } catch (const std::exception&) {
            return {};
        }
    }

    // The server's statements waiting for the notes this test holds (not
    // the touch writer's, which waits for login_sessions).
    static std::int64_t waiting_on_held_tables() {
        auto& db = test_db();
        return db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() "
            "AND STATE = 'Waiting for table metadata lock' AND INFO NOT LIKE '%login_sessions%'"));
    }
    static void wait_for_waiting(std::int64_t n) {
        for (int i = 0; i < 500 && waiting_on_held_tables() < n; ++i) std::this_thread::sleep_for(20ms);
    }

    std::int64_t user_ = 0;
};

// Savers and creators with a client reference keep writing while the notes
// are held, so that every one of them has a write in flight at the signal;
// login_sessions is held for reading, so the touches their sign-ins owe
// wait too. Each writer stops at its first request with no answer.
TEST_F(StopSignal, TermDrainsTheWritesInFlightAndAnswersEveryOneThatTook) {
    constexpr int kSavers = 4;
    constexpr int kCreators = 3;
    std::vector<Writer> writers;
    for (int k = 0; k < kSavers + kCreators; ++k) writers.push_back(make_writer(k));
    TestServer server{"stop-signal"};
    ASSERT_TRUE(server.start());

    struct Sent {
        int n = 0;
        bool before_signal = false;
        int status = 0;
        std::string body;
    };
    std::mutex m;
    std::map<int, std::vector<Sent>> sent;  // by writer
    std::atomic<bool> signalled{false};
    std::atomic<int> answered{0};
    std::optional<TablesHeld> sessions_held;
    sessions_held.emplace("login_sessions READ");
    std::optional<TablesHeld> notes_held;

    std::vector<std::thread> threads;
    for (int k = 0; k < kSavers + kCreators; ++k)
        threads.emplace_back([&, k] {
            const bool saver = k < kSavers;
            const auto& w = writers[static_cast<std::size_t>(k)];
            // Bounded: the hold and the signal end every writer long before.
            for (int n = 0; n < 100000; ++n) {
                const std::string tag = "stop-" + std::to_string(k) + "-" + std::to_string(n);
                const bool before = !signalled;
                auto res = saver ? send(server.port(), w.token, "PUT", "/api/notes/" + std::to_string(w.note),
                                        R"({"content":")" + tag + "\"}")
                                 : send(server.port(), w.token, "POST", "/api/notes",
                                        R"({"title":")" + tag + R"(","content":"c","client_ref":")" + tag + "\"}");
                {
                    std::lock_guard lock(m);
                    sent[k].push_back({n, before, res.status, res.body});
                }
                if (res.status == 0) return;
                ++answered;
            }
        });

    // Writes flow, then every writer's next one waits on the hold.
    for (int i = 0; i < 1000 && answered < 3 * (kSavers + kCreators); ++i) std::this_thread::sleep_for(5ms);
    notes_held.emplace("notes WRITE");
    wait_for_waiting(kSavers + kCreators);
    signalled = true;
    server.process().signal(SIGTERM);
    const bool drains = server.process().wait_for_output(kDrainLine, 10s);
    std::this_thread::sleep_for(300ms);
    notes_held.reset();
    std::this_thread::sleep_for(500ms);
    sessions_held.reset();
    for (auto& t : threads) t.join();
    const auto status = server.process().wait(40s);
    EXPECT_TRUE(drains) << server.process().out().substr(0, 4000);
    EXPECT_EQ(status, 0) << "the drain ends the process of its own";

    auto& db = test_db();
    for (int k = 0; k < kSavers + kCreators; ++k) {
        SCOPED_TRACE("writer " + std::to_string(k));
        const auto& mine = sent[k];
        ASSERT_FALSE(mine.empty());
        for (const auto& s : mine) {
            if (!s.before_signal) continue;
            EXPECT_NE(s.status, 0) << "request " << s.n << " was sent before the signal and got no answer";
        }
        const auto& w = writers[static_cast<std::size_t>(k)];
        if (k < kSavers) {
            // The note holds the last save answered as taken, or a later one
            // only if that one was answered too.
            std::string last_taken = "start";
            for (const auto& s : mine)
                if (s.status == 200) last_taken = "stop-" + std::to_string(k) + "-" + std::to_string(s.n);
            EXPECT_EQ(db.run(db.pool().fetch_one<std::string>("SELECT content FROM notes WHERE id = ?", w.note)),
                      last_taken);
        } else {
            for (const auto& s : mine) {
                const std::string tag = "stop-" + std::to_string(k) + "-" + std::to_string(s.n);
                const auto made = db.run(db.pool().fetch_one<std::int64_t>(
                    "SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref = ?", user_, tag));
                EXPECT_EQ(made, s.status == 201 ? 1 : 0) << tag << " answered " << s.status << " " << s.body;
            }
        }
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                      "SELECT COUNT(*) FROM login_sessions WHERE sid_hash = ? AND last_active_at > '2024-01-01'",
                      w.sid_hash)),
                  1)
            << "the session's touch was written before the stop";
    }
}

// A drain held by a write that cannot end; the second signal, of either
// kind, ends the process at once, by that signal.
TEST_F(StopSignal, ASecondSignalDuringADrainEndsTheProcessAtOnce) {
    struct Case {
        int first, second;
    } cases[] = {{SIGTERM, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second));
        const auto w = make_writer(0);
        TestServer server{"stop-signal-twice"};
        ASSERT_TRUE(server.start());
        std::optional<TablesHeld> held;
        held.emplace("notes WRITE");
        std::thread saver([&] {
            send(server.port(), w.token, "PUT", "/api/notes/" + std::to_string(w.note), R"({"content":"held"})");
        });
        wait_for_waiting(1);
        server.process().signal(c.first);
        const bool drains = server.process().wait_for_output(kDrainLine, 10s);
        const bool waits = !server.process().wait(300ms);
        server.process().signal(c.second);
        // Well inside the drain's 30 s: only the signal can end it so soon.
        const auto status = server.process().wait(20s);
        held.reset();
        saver.join();
        EXPECT_TRUE(drains) << server.process().out().substr(0, 4000);
        EXPECT_TRUE(waits) << "the drain waits for the held save";
        EXPECT_EQ(status, 128 + c.second);
    }
}

}  // namespace
}  // namespace pagelark::test
