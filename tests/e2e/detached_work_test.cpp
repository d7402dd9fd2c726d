// Work that nobody awaits on the real binary (the inserts of site visits and
// of client error reports), while the database holds those inserts back: a
// flood of it is dropped past its bound rather than held, so the server's
// memory stays flat, and it is charged to the flood's own address, so a
// signed-in user's pull keeps its time beside it. What a signed-in user is
// owed (notifications, error events, session touches) is never in that
// bound: a flood drops none of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

// `threads` keep-alive clients sending `each` requests; request(t, i) builds
// the i-th of thread t. How many were answered 2xx.
std::size_t flood(std::uint16_t port, int threads, int each, const std::function<std::string(int, int)>& request,
                  const std::atomic<bool>* stop = nullptr) {
    std::atomic<std::size_t> ok{0};
    std::vector<std::jthread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            std::unique_ptr<RawClient> c;
            for (int i = 0; i < each && !(stop && *stop); ++i) {
                try {
                    if (!c) c = std::make_unique<RawClient>(port);
                    c->send(request(t, i));
                    const int status = c->read_response(false, 60s).status;
                    if (status >= 200 && status < 300) ++ok;
                } catch (const std::exception&) {
                    c.reset();
                }
            }
        });
    senders.clear();  // joined
    return ok;
}

std::string home_request() { return raw_request("GET", "/home/", "x-forwarded-for: 203.0.113.7\r\nuser-agent: flood"); }

class DetachedWork : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        puller_ = db.insert_user({.username = db.unique_name("puller")});
        for (int i = 0; i < 5; ++i) db.insert_note({.user_id = puller_, .title = "n" + std::to_string(i)});
        std::filesystem::create_directories(server_.root() / "website");
        std::ofstream(server_.root() / "website" / "index.html") << "<!doctype html><title>site</title>";
        std::map<std::string, std::string> settings{{"DB_MAX_CONNECTIONS", "10"}};
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer holds freed blocks back (256 MB by default).
        settings["ASAN_OPTIONS"] = "quarantine_size_mb=4";
#endif
        ASSERT_TRUE(server_.start({.settings = settings}));
    }
    void TearDown() override { held_.reset(); }

    RawResponse pull() {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/sync/pull",
                           "authorization: Bearer " + test_token("k", puller_) + "\r\ncontent-type: application/json",
                           "{}"));
        return c.read_response(false, 60s);
    }

    std::int64_t puller_ = 0;
    std::optional<TablesHeld> held_;
    TestServer server_{"detached-work"};
};

TEST_F(DetachedWork, MemoryStaysFlatThroughAFloodOfReportsFromManyAddressesAndOfPagesFromOne) {
    // An 8 KB report that is kept whole.
    const std::string report = R"({"kind":"error","message":")" + std::string(400, 'm') + R"(","stack":")" +
                               std::string(6000, 's') + R"(","trail":")" + std::string(900, 't') +
                               R"(","page":"/p","ua":")" + std::string(150, 'u') + R"("})";
    // Warm: the server's own allocations for a report and a page are made.
    ASSERT_EQ(flood(server_.port(), 4, 20, [&](int, int) { return home_request(); }), 80u);
    held_.emplace(kUnawaitedTables);
    const long before = peak_rss_kib(server_.process().pid());

    // 400 fresh /64s sending 50 reports each (within each one's window),
    // beside 20,000 pages from one address: today each would be an insert
    // frame waiting for the pool, some 200 MB of them.
    constexpr int kAddresses = 400, kPerAddress = 50, kThreads = 16;
    std::size_t reports = 0, pages = 0;
    {
        std::jthread page_flood([&] {
            pages = flood(server_.port(), kThreads, kAddresses * kPerAddress / kThreads,
                          [](int, int) { return home_request(); });
        });
        reports = flood(server_.port(), kThreads, kAddresses * kPerAddress / kThreads, [&](int t, int i) {
            const int n = i * kThreads + t;  // 0 .. 19,999: address n / 50
            return raw_request("POST", "/api/client-errors",
                               "x-forwarded-for: 2001:db8:" + std::to_string(n / kPerAddress) +
                                   "::1\r\ncontent-type: application/json",
                               report);
        });
    }
    const long after = peak_rss_kib(server_.process().pid());
    EXPECT_EQ(reports, static_cast<std::size_t>(kAddresses * kPerAddress)) << "every report is answered 2xx";
    EXPECT_EQ(pages, static_cast<std::size_t>(kAddresses * kPerAddress));
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer the peak grows with the bytes that pass
    // through (some 180 MB here, against 13 MB in a plain build), whatever
    // the server holds: its allocator's, not the server's.
    EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
#else
    (void)before;
    (void)after;
#endif

    // What was dropped is said, in a line a minute per kind of work.
    const std::string out = server_.process().out();
    EXPECT_NE(out.find("dropped 1 client error inserts since the last such line"), std::string::npos) << out;
    EXPECT_NE(out.find("dropped 1 site visit inserts since the last such line"), std::string::npos) << out;
}

TEST_F(DetachedWork, ASignedInPullKeepsItsTimeBesideAnAnonymousFloodOfPages) {
    ASSERT_EQ(pull().status, 200);  // warm
    const auto alone = time_of([&] { ASSERT_EQ(pull().status, 200); });

    held_.emplace(kUnawaitedTables);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> pages{0};
    std::jthread page_flood([&] {
        pages = flood(server_.port(), 32, 1'000'000, [&](int, int) { return home_request(); }, &stop);
    });
    // Visits are waiting on the tables by now, every one the pool can hold.
    std::this_thread::sleep_for(2s);
    RawResponse beside;
    std::string failed;
    const auto took = time_of([&] {
        try {
            beside = pull();
        } catch (const std::exception& e) {
            failed = e.what();  // cut after its head
        }
    });
    stop = true;
    page_flood.join();
    EXPECT_EQ(failed, "");

    EXPECT_EQ(beside.status, 200);
    EXPECT_NE(beside.body.find(R"("title":"n4")"), std::string::npos) << "the pull came whole";
    EXPECT_TRUE(at_most_alone_plus(took, alone, 2s)) << "beside " << pages << " pages of one address";
    EXPECT_GT(pages.load(), 100u);
}

// A signed-in user's own rows beside an anonymous flood: the notifications
// of 20 comments on the user's note, the error events of 10 creates failed
// with 500 by a trigger, and the touches of 10 sessions idle an hour are all
// written. The flood is of pages from 16 addresses and reports from fresh
// ones, with their tables held by another connection and not; or of pages
// from the address the user is behind. Nothing of the users is read ahead:
// their token checks read as theirs, not as their address's.
TEST_F(DetachedWork, ASignedInUsersNotificationsErrorEventsAndTouchesAreWrittenBesideAnAnonymousFlood) {
    auto& db = test_db();
    auto count = [&](const std::string& sql) { return db.run(db.pool().fetch_one<std::int64_t>(sql)); };
    auto exec = [&](const std::string& sql) { db.run(db.pool().execute(sql)); };
    const std::string failing = db.unique_name("fails");
    exec("CREATE TRIGGER owed_test_fail BEFORE INSERT ON notes FOR EACH ROW BEGIN IF NEW.title = '" + failing +
         "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'made to fail'; END IF; END");
    struct DropTrigger {
        std::function<void()> fn;
        ~DropTrigger() { fn(); }
    } drop{[&] { exec("DROP TRIGGER IF EXISTS owed_test_fail"); }};
    const std::string report = R"({"kind":"error","message":")" + std::string(400, 'm') + R"(","stack":")" +
                               std::string(6000, 's') + R"(","page":"/p"})";

    struct Case {
        const char* name;
        bool held;
        bool behind_flood;
    };
    const Case cases[] = {
        {"tables free, own address", false, false},
        {"tables free, behind a flooding address", false, true},
        {"tables held, own address", true, false},
        {"tables held, behind a flooding address", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = db.insert_user({.username = db.unique_name("owner")});
        const auto commenter = db.insert_user({.username = db.unique_name("commenter")});
        const auto note = db.insert_note({.user_id = owner, .title = "commented"});
        exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (" +
             std::to_string(note) + ", " + std::to_string(commenter) + ", 'comment', NOW())");
        const int sessions = 10;
        std::vector<std::string> session_tokens;
        for (int i = 0; i < sessions; ++i) {
            const std::string sid = db.unique_name("sid");
            db.insert_session({.user_id = owner, .sid_hash = services::sha256_hex(sid)});
            session_tokens.push_back(test_token("k", owner, {.session_id = sid}));
        }
        exec("UPDATE login_sessions SET last_active_at = NOW() - INTERVAL 1 HOUR WHERE user_id = " +
             std::to_string(owner));
        const std::string events_sql = "SELECT COUNT(*) FROM error_events WHERE method = 'POST' AND path = '/api/notes'";
        const std::int64_t events_before = count(events_sql);

        if (c.held) held_.emplace(kUnawaitedTables);
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> pages{0}, reports{0};
        std::atomic<int> report_seq{0};
        // Pages from 16 addresses, or all from the user's own; reports from
        // a fresh /64 each 50.
        std::jthread page_flood([&] {
            pages = flood(server_.port(), 16, 1'000'000, [&](int t, int) {
                return raw_request("GET", "/home/", "x-forwarded-for: 203.0.113." + std::to_string(c.behind_flood ? 1 : t + 1) +
                                                        "\r\nuser-agent: flood");
            }, &stop);
        });
        std::jthread report_flood([&] {
            if (c.behind_flood) return;
            reports = flood(server_.port(), 16, 1'000'000, [&](int, int) {
                const int n = report_seq++ / 50;
                return raw_request("POST", "/api/client-errors",
                                   "x-forwarded-for: 2001:db8:" + std::to_string(n / 10000) + ":" +
                                       std::to_string(n % 10000) + "::1\r\ncontent-type: application/json",
                                   report);
            }, &stop);
        });
        struct Stop {
            std::atomic<bool>& flag;
            ~Stop() { flag = true; }
        } stop_on_exit{stop};
        std::this_thread::sleep_for(2s);  // the flood's inserts fill what they may by now

        const std::string from =
            std::string("x-forwarded-for: ") + (c.behind_flood ? "203.0.113.1" : "198.51.100.20") + "\r\n";
        auto send = [&](const std::string& method, const std::string& target, const std::string& token,
                        std::optional<std::string> body) {
            RawClient client(server_.port());
            client.send(raw_request(method, target,
                                    from + "authorization: Bearer " + token +
                                        (body ? "\r\ncontent-type: application/json" : ""),
                                    body));
            return client.read_response(false, 60s);
        };
        constexpr int kComments = 20, kFailures = 10;
        int made = 0, failed = 0, touched = 0;
        for (int i = 0; i < kComments; ++i)
            made += send("POST", "/api/notes/" + std::to_string(note) + "/comments", test_token("k", commenter),
                         R"({"body":"comment )" + std::to_string(i) + R"("})")
                        .status == 201;
        for (int i = 0; i < kFailures; ++i)
            failed += send("POST", "/api/notes", test_token("k", owner), R"({"title":")" + failing + R"("})").status ==
                      500;
        for (const auto& token : session_tokens) touched += send("GET", "/api/auth/me", token, std::nullopt).status == 200;
        EXPECT_EQ(made, kComments);
        EXPECT_EQ(failed, kFailures);
        EXPECT_EQ(touched, sessions);

        // Answered, so written: notifications and error events at once; the
        // touches by the server's writer, which the flood goes on beside.
        EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE user_id = " + std::to_string(owner)), kComments);
        EXPECT_EQ(count(events_sql) - events_before, kFailures);
        const std::string fresh_sql = "SELECT COUNT(*) FROM login_sessions WHERE user_id = " + std::to_string(owner) +
                                      " AND last_active_at > NOW() - INTERVAL 10 MINUTE";
        std::int64_t fresh = 0;
        for (int i = 0; i < 100 && (fresh = count(fresh_sql)) < sessions; ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(fresh, sessions);

        stop = true;
        page_flood.join();
        report_flood.join();
        held_.reset();
        EXPECT_GT(pages.load(), 100u);
        if (!c.behind_flood) EXPECT_GT(reports.load(), 100u);
    }
    // The flood was dropped in part, and said so.
    EXPECT_NE(server_.process().out().find("site visit inserts since the last such line"), std::string::npos);
}

// A touch the database refuses is kept and written once it takes it: the
// session's activity is never lost to one failed write.
TEST_F(DetachedWork, ASessionTouchTheDatabaseRefusesIsWrittenOnceItTakesIt) {
    auto& db = test_db();
    auto exec = [&](const std::string& sql) { db.run(db.pool().execute(sql)); };
    const std::string sid = db.unique_name("sid");
    const std::string hash = services::sha256_hex(sid);
    const auto session = db.insert_session({.user_id = puller_, .sid_hash = hash});
    exec("UPDATE login_sessions SET last_active_at = NOW() - INTERVAL 1 HOUR WHERE id = " + std::to_string(session));
    exec("CREATE TRIGGER owed_test_no_touch BEFORE UPDATE ON login_sessions FOR EACH ROW BEGIN IF NEW.sid_hash = '" +
         hash + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'not now'; END IF; END");
    struct DropTrigger {
        std::function<void()> fn;
        ~DropTrigger() { fn(); }
    } drop{[&] { exec("DROP TRIGGER IF EXISTS owed_test_no_touch"); }};

    RawClient c(server_.port());
    c.send(raw_request("GET", "/api/auth/me", "authorization: Bearer " + test_token("k", puller_, {.session_id = sid})));
    ASSERT_EQ(c.read_response(false, 60s).status, 200);
    const std::string fresh_sql = "SELECT COUNT(*) FROM login_sessions WHERE id = " + std::to_string(session) +
                                  " AND last_active_at > NOW() - INTERVAL 10 MINUTE";
    auto fresh = [&] { return db.run(db.pool().fetch_one<std::int64_t>(fresh_sql)); };
    // Refused a few times by now.
    for (int i = 0; i < 100 && server_.process().out().find("session touches not written yet") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(server_.process().out().find("session touches not written yet"), std::string::npos);
    EXPECT_EQ(fresh(), 0);
    exec("DROP TRIGGER owed_test_no_touch");
    std::int64_t written = 0;
    for (int i = 0; i < 200 && (written = fresh()) == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(written, 1) << "written once the database takes it";
}

}  // namespace
}  // namespace pagelark::test
