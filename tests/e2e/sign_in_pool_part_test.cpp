// The database pool's part for callers without a sign-in, on the real
// binary, once many addresses fill it with public reads that wait on a held
// row: a signed-in user's first request (nothing of it cached yet: the token
// check reads its user row) and a sign-in with the right password are
// answered about as soon as they are alone, and a failed request of a
// signed-in caller names its user in the log.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/accounts/crypto.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "pool-part-pw";

// Requests sent from client addresses of their own (127.1.x.y) and left
// waiting for their answers, which are never read; closed when it goes.
class HeldRequests {
public:
    HeldRequests(std::uint16_t port, int count, const std::string& request) {
        for (int i = 0; i < count; ++i) {
            const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            const int fd = connect_from(from, port, 5s);
            if (fd < 0) continue;
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
    }
    ~HeldRequests() {
        for (int fd : fds_) ::close(fd);
    }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;
    std::size_t sent() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

class SignInPoolPart : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        sharer_ = db.insert_user({.username = db.unique_name("sharer")});
        const auto note = db.insert_note({.user_id = sharer_, .title = "shared", .content = "read by many"});
        // A pool of 8: the callers without a sign-in hold 2 of it at most.
        ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", "8"}}}));
        const auto made = send("POST", "/api/notes/" + std::to_string(note) + "/share", sharer_);
        ASSERT_EQ(made.status, 201) << made.body;
        share_token_ = json_member(made.body, "token");
        share_id_ =
            db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM note_shares WHERE token = ?", share_token_));
    }

    RawResponse send(const std::string& method, const std::string& path, std::optional<std::int64_t> user,
                     const std::string& body = {}) {
        RawClient c(server_.port());
        std::string head = "content-type: application/json";
        if (user) head += "\r\nauthorization: Bearer " + test_token("k", *user);
        c.send(raw_request(method, path, head, body));
        return c.read_response(false, 90s);
    }
    std::int64_t fresh_user() {
        auto& db = test_db();
        return db.insert_user({.username = db.unique_name("fresh")});
    }
    std::string account() {
        static const std::string hash = services::hash_password_blocking(kPassword);
        auto& db = test_db();
        const auto name = db.unique_name("signs-in");
        db.insert_user({.username = name, .password_hash = hash});
        return name;
    }
    // The server's statements that wait on the held share row.
    std::int64_t held_reads() {
        auto& db = test_db();
        return db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() "
            "AND INFO LIKE 'UPDATE note_shares SET view_count%'"));
    }

    void signed_in_and_sign_in_beside_held_public_reads(int addresses);

    std::int64_t sharer_ = 0;
    std::string share_token_;
    std::int64_t share_id_ = 0;
    TestServer server_{"sign-in-pool-part"};
};

void SignInPoolPart::signed_in_and_sign_in_beside_held_public_reads(int addresses) {
    // Each call a caller of its own, made before it is timed: a user that
    // has made no request yet, an account to sign in to (a sign-in is
    // bounded per account).
    struct Case {
        const char* what;
        std::function<std::function<int()>()> caller;  // its request, giving the answer's status
        Elapsed alone{};
    } cases[] = {
        {"a signed-in user's first request",
         [&] {
             const auto user = fresh_user();
             return std::function<int()>([this, user] { return send("GET", "/api/notes?limit=5", user).status; });
         }},
        {"a sign-in with the right password",
         [&] {
             const auto body = R"({"username":")" + account() + R"(","password":")" + kPassword + R"("})";
             return std::function<int()>(
                 [this, body] { return send("POST", "/api/auth/login", std::nullopt, body).status; });
         }},
    };
    for (auto& c : cases) {
        c.caller()();  // warm
        auto call = c.caller();
        c.alone = time_of([&] { EXPECT_EQ(call(), 200) << c.what << " alone"; });
    }

    // The share's row held by the test: each public read's view count waits on it.
    auto& db = test_db();
    std::optional<db::Transaction> holder(db.run(db.pool().begin()));
    db.run(holder->fetch_all<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", share_id_));
    HeldRequests reads(server_.port(), addresses,
                       raw_request("GET", "/api/shares/" + share_token_, "connection: close"));
    ASSERT_GE(reads.sent(), static_cast<std::size_t>(addresses) * 9 / 10);
    for (int i = 0; i < 200 && held_reads() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(held_reads(), 2) << "the public reads never came to wait on the share's row";
    std::this_thread::sleep_for(500ms);  // the rest of them queue for the pool

    // Both at once, while the reads still queue.
    struct Beside {
        int status = 0;
        Elapsed took{};
    } beside[std::size(cases)];
    std::vector<std::function<int()>> calls;
    for (auto& c : cases) calls.push_back(c.caller());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] { beside[i].took = time_of([&] { beside[i].status = calls[i](); }); });
    for (auto& t : runs) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(beside[i].status, 200);
        EXPECT_TRUE(at_most_alone_plus(beside[i].took, 3 * cases[i].alone, 2s));
    }
    // The public reads hold no more of the pool than their part.
    EXPECT_LE(held_reads(), 2);
    db.run(holder->rollback());
}

TEST_F(SignInPoolPart, SignedInFirstRequestAndSignInKeepTheirTimeBeside200AddressesHeldPublicReads) {
    signed_in_and_sign_in_beside_held_public_reads(200);
}

TEST_F(SignInPoolPart, SignedInFirstRequestAndSignInKeepTheirTimeBeside1000AddressesHeldPublicReads) {
    signed_in_and_sign_in_beside_held_public_reads(1000);
}

// With the database gone, the line of a signed-in caller's failed request
// names the user its token names, not a caller without a sign-in.
TEST(SignInPoolPartLog, AFailedRequestOfASignedInCallerNamesItsUser) {
    TestServer server{"sign-in-pool-part-gone"};
    ASSERT_TRUE(server.start({.settings = {{"DB_LAZY_BOOT", "1"}, {"DB_CONNECT_WAIT_SECS", "1"}},
                              .database_url = "mysql://root@127.0.0.1:1/gone"}));
    RawClient c(server.port());
    c.send(raw_request("GET", "/api/notes?limit=5", "authorization: Bearer " + test_token("k", 4242)));
    const auto res = c.read_response(false, 60s);
    EXPECT_EQ(res.status / 100, 5) << res.body;
    EXPECT_TRUE(server.process().wait_for_output("GET /api/notes, user 4242", 10s))
        << server.process().out() << server.process().err();
    EXPECT_EQ(server.process().out().find("GET /api/notes, no sign-in"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
