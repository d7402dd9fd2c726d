// Requests without a sign-in beside signed-in ones, on the real binary with
// a rate of 4 a second for them: on an idle server they go at once; while a
// signed-in request is served they take their turns, answered as ever, and
// a signed-in request never waits behind them. A refusal carries what every
// answer does (a browser reads it), and the health check never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "services/accounts/crypto.hpp"
#include "services/uploads/download_guard.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"
#include "support/ws_peer.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

class AnonymousTurns : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        user_ = db.insert_user({.username = db.unique_name("turns")});
        ASSERT_TRUE(server_.start({.settings = {{"HTTP_ANONYMOUS_RATE", "4"}, {"CORS_ORIGINS", kOrigin}}}));
    }

    static constexpr const char* kOrigin = "http://app.example";

    // A cheap read that takes its turn (the health check takes none), with
    // the bearer token given or none.
    std::string health(bool signed_in) const { return read_as(signed_in ? test_token("k", user_) : ""); }
    static std::string read_as(const std::string& token) {
        const std::string bearer = token.empty() ? "" : "\r\nauthorization: Bearer " + token;
        return raw_request("GET", "/api/apk/version", "origin: " + std::string(kOrigin) + bearer);
    }
    // A signed-in request served until it goes: a note whose body never comes.
    void hold_signed_in(RawClient& held) const {
        held.send(raw_request("POST", "/api/notes",
                              "authorization: Bearer " + test_token("k", user_) +
                                  "\r\ncontent-type: application/json\r\ncontent-length: 1000"));
        std::this_thread::sleep_for(300ms);
    }
    // `n` health reads one after another on one connection; their statuses.
    std::vector<int> reads(int n, bool signed_in) { return reads_as(n, signed_in ? test_token("k", user_) : ""); }
    std::vector<int> reads_as(int n, const std::string& token) {
        RawClient c(server_.port());
        std::vector<int> statuses;
        for (int i = 0; i < n; ++i) {
            c.send(read_as(token));
            statuses.push_back(c.read_response(false, 30s).status);
        }
        return statuses;
    }

    std::int64_t user_ = 0;
    TestServer server_{"anonymous-turns"};
};

TEST_F(AnonymousTurns, HeldBackOnlyWhileSignedInWorkIsServedAndNeverInItsWay) {
    const std::vector<int> all_ok(60, 200);
    // Idle: sixty go as fast as signed-in ones do (held, they would take 15 s).
    std::vector<int> statuses;
    const auto idle = time_of([&] { statuses = reads(60, false); });
    EXPECT_EQ(statuses, all_ok);
    const auto signed_in = time_of([&] { statuses = reads(60, true); });
    EXPECT_EQ(statuses, all_ok);
    EXPECT_TRUE(at_most_alone_plus(idle, 3 * signed_in, 2s)) << "requests without a sign-in on an idle server";

    RawClient held(server_.port());
    hold_signed_in(held);

    // Twelve in a row: after the burst's turn and the one due, a turn each 250 ms.
    const auto paced = time_of([&] { statuses = reads(12, false); });
    EXPECT_EQ(statuses, std::vector<int>(12, 200));
    EXPECT_GE(paced, 2400ms) << "requests without a sign-in while a signed-in one is served";

    // Sixteen waiting at once hold the turns of the next 4 s; a signed-in
    // read beside them is answered about as soon as alone.
    const auto alone = time_of([&] { reads(1, true); });
    std::vector<std::optional<int>> waited(16);
    std::vector<std::thread> waiting;
    for (auto& status : waited) waiting.emplace_back([&] { status = reads(1, false).front(); });
    std::this_thread::sleep_for(300ms);
    const auto beside = time_of([&] { statuses = reads(1, true); });
    for (auto& t : waiting) t.join();
    EXPECT_EQ(statuses, std::vector<int>{200});
    EXPECT_TRUE(at_most_alone_plus(beside, 3 * alone, 1500ms)) << "a signed-in read beside waiting ones";
    for (const auto& status : waited) EXPECT_EQ(status, 200);

    // Thirty at once: those whose turn lies past the longest wait (5 s)
    // are refused after it, the others answered as ever.
    std::vector<RawResponse> answers(30);
    std::vector<std::thread> crowd;
    for (auto& answer : answers)
        crowd.emplace_back([&] {
            RawClient c(server_.port());
            c.send(health(false));
            answer = c.read_response(false, 30s);
        });
    for (auto& t : crowd) t.join();
    int ok = 0;
    int busy = 0;
    for (const auto& answer : answers) {
        if (answer.status == 200) {
            ++ok;
        } else {
            EXPECT_EQ(answer.status, 503);
            EXPECT_EQ(answer.headers.get("retry-after").value_or(""), "5");
            EXPECT_NE(answer.body.find("服务器繁忙，请稍后重试"), std::string::npos) << answer.body;
            // What the middlewares give every answer, so that a browser reads it.
            EXPECT_EQ(answer.headers.get("access-control-allow-origin").value_or(""), std::string(kOrigin));
            EXPECT_EQ(answer.headers.get("access-control-allow-credentials").value_or(""), std::string("true"));
            ++busy;
        }
    }
    EXPECT_GT(ok, 0);
    EXPECT_GT(busy, 0);
    EXPECT_TRUE(server_.process().wait_for_output("refused a request without a sign-in", 10s));
}

// Tokens whose signature holds but whose sign-in is gone (a revoked
// session's, one naming a deleted user) are no sign-in for the turns: a
// flood of them does not hold the turns on for callers without a sign-in,
// and they take those turns themselves while signed-in work is served.
TEST_F(AnonymousTurns, ATokenWhoseSignInIsGoneIsNoSignIn) {
    auto& db = test_db();
    const std::string sid = db.unique_name("revoked-sid");
    db.run(db.pool().execute(
        "INSERT INTO login_sessions (user_id, sid_hash, created_at, revoked_at) VALUES (?, ?, NOW(), NOW())", user_,
        services::sha256_hex(sid)));
    const auto gone = db.insert_user({.username = db.unique_name("gone")});
    db.run(db.pool().execute("DELETE FROM users WHERE id = ?", gone));
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"a revoked session's token", test_token("k", user_, {.session_id = sid})},
        {"a token naming a deleted user", test_token("k", gone)},
    };
    const std::vector<int> all_ok(60, 200);
    std::vector<int> statuses;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto alone = time_of([&] { statuses = reads(60, false); });
        EXPECT_EQ(statuses, all_ok);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop) reads_as(5, c.token);
        });
        std::this_thread::sleep_for(200ms);
        const auto beside = time_of([&] { statuses = reads(60, false); });
        stop = true;
        flood.join();
        EXPECT_EQ(statuses, all_ok);
        // Past any window the flood's requests could have opened.
        std::this_thread::sleep_for(5500ms);
        alone = std::max(alone, time_of([&] { reads(60, false); }));
        EXPECT_TRUE(at_most_alone_plus(beside, 3 * alone, 2s)) << "requests without a sign-in beside the flood";
    }

    RawClient held(server_.port());
    hold_signed_in(held);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // After the burst's turn and the one due, a turn each 250 ms.
        const auto paced = time_of([&] { statuses = reads_as(12, c.token); });
        EXPECT_EQ(statuses, std::vector<int>(12, 200));
        EXPECT_GE(paced, 2400ms) << "its requests beside signed-in work";
    }
}

// Signed-in users' own browsers: a request that carries its sign-in as the
// download pass cookie or a socket's query token is its user's, and does not
// take the turns of callers without a sign-in.
TEST_F(AnonymousTurns, APassOrAQueryTokenIsItsUsersRequest) {
    const Clock clock;
    const std::string pass = services::sign_download_pass("k", CallerId{user_}, clock);
    const auto note = test_db().insert_note({.user_id = user_, .title = "turns", .content = "x"});
    const std::string file = "/uploads/users/" + std::to_string(user_) + "/attachments/none.png";
    const std::string socket = "/api/ws/notes/" + std::to_string(note) + "/collab?token=" + test_token("k", user_);
    struct Case {
        const char* what;
        std::function<bool()> call;  // one request: did it get its answer
    } cases[] = {
        {"an attachment read with the download pass",
         [&] {
             RawClient c(server_.port());
             c.send(raw_request("GET", file, "cookie: pl_dl=" + pass));
             return c.read_response(false, 30s).status == 404;
         }},
        {"a co-editing socket's upgrade with its query token",
         [&] {
             try {
                 RawWsPeer peer(server_.port(), socket);
                 return true;
             } catch (const std::exception&) {
                 return false;
             }
         }},
    };
    // Twenty in a row, as a page's files and sockets come.
    auto twenty = [](const Case& c) {
        bool all = true;
        for (int i = 0; i < 20; ++i) all = c.call() && all;
        return all;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(twenty(c));  // warm
        auto alone = time_of([&] { EXPECT_TRUE(twenty(c)); });
        Elapsed beside{};
        {
            RawClient held(server_.port());
            hold_signed_in(held);
            beside = time_of([&] { EXPECT_TRUE(twenty(c)); });
        }
        // Past the window in which callers without a sign-in take turns.
        std::this_thread::sleep_for(5500ms);
        alone = std::max(alone, time_of([&] { EXPECT_TRUE(twenty(c)); }));
        // As turns of callers without a sign-in they would take 4.75 s.
        EXPECT_TRUE(at_most_alone_plus(beside, 3 * alone, 1500ms)) << "beside signed-in work";
    }
}

// A load balancer's check beside callers without a sign-in that hold every
// turn of the next seconds: answered as soon as alone.
TEST_F(AnonymousTurns, TheHealthCheckNeverWaitsForATurn) {
    auto check = [&] {
        RawClient c(server_.port());
        c.send(raw_request("GET", "/api/health", ""));
        return c.read_response(false, 30s).status;
    };
    EXPECT_EQ(check(), 200);
    auto alone = time_of([&] { EXPECT_EQ(check(), 200); });

    RawClient held(server_.port());
    hold_signed_in(held);
    // Thirty waiting hold the turns of the next 5 s (the rest are refused then).
    std::vector<std::thread> crowd;
    for (int i = 0; i < 30; ++i)
        crowd.emplace_back([&] {
            RawClient c(server_.port());
            c.send(health(false));
            c.read_response(false, 30s);
        });
    std::this_thread::sleep_for(300ms);
    int status = 0;
    const auto beside = time_of([&] { status = check(); });
    for (auto& t : crowd) t.join();
    alone = std::max(alone, time_of([&] { EXPECT_EQ(check(), 200); }));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(at_most_alone_plus(beside, 3 * alone, 1500ms)) << "the health check beside waiting turns";
}

}  // namespace
}  // namespace pagelark::test
