// The database pool's part for callers without a sign-in, on the real
// binary, once many addresses fill it with public reads that wait on a held
// row: a signed-in user's first request (nothing of it cached yet: the token
// check reads its user row) and a sign-in with the right password are
// answered about as soon as they are alone, and so are a co-editing socket
// signed in by its query's token and a plug-in download signed in by its
// link or by a bearer header the handler reads itself; a failed request of
// a signed-in caller names its user in the log.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/accounts/crypto.hpp"
#include "services/plugins/plugin_files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"
#include "support/ws_peer.hpp"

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
        // A download plug-in whose archive is there.
        const auto dist = server_.root() / "plugin-dist";
        std::filesystem::create_directories(dist / "pack");
        std::ofstream(dist / "registry.json") << R"({"plugins": [{"id": "pack", "kind": "download", "price": 0}]})";
        std::ofstream(dist / "pack" / "pack-1.0.zip") << "ZIPDATA";
        // A pool of 8: the callers without a sign-in hold 2 of it at most.
        settings_.emplace("DB_MAX_CONNECTIONS", "8");
        settings_.emplace("PLUGIN_DIST_DIR", dist.string());
        ASSERT_TRUE(server_.start({.settings = settings_}));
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
    // A user who may download the plug-in, none of it read by the server yet.
    std::int64_t subscriber() {
        const auto user = fresh_user();
        auto& db = test_db();
        db.run(db.pool().execute("INSERT INTO user_plugins (user_id, plugin_id) VALUES (?, 'pack')", user));
        return user;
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
    // Holds the share's row and leaves `addresses` public reads waiting on it.
    void hold_public_reads(std::optional<db::Transaction>& holder, std::optional<HeldRequests>& reads,
                           int addresses);

    std::map<std::string, std::string> settings_;  // a derived fixture's own first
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

    std::optional<db::Transaction> holder;
    std::optional<HeldRequests> reads;
    hold_public_reads(holder, reads, addresses);
    if (HasFatalFailure()) return;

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
    test_db().run(holder->rollback());
}

void SignInPoolPart::hold_public_reads(std::optional<db::Transaction>& holder, std::optional<HeldRequests>& reads,
                                       int addresses) {
    // The share's row held by the test: each public read's view count waits on it.
    auto& db = test_db();
    holder.emplace(db.run(db.pool().begin()));
    db.run(holder->fetch_all<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", share_id_));
    reads.emplace(server_.port(), addresses, raw_request("GET", "/api/shares/" + share_token_, "connection: close"));
    ASSERT_GE(reads->sent(), static_cast<std::size_t>(addresses) * 9 / 10);
    for (int i = 0; i < 200 && held_reads() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(held_reads(), 2) << "the public reads never came to wait on the share's row";
    std::this_thread::sleep_for(500ms);  // the rest of them queue for the pool
}

TEST_F(SignInPoolPart, SignedInFirstRequestAndSignInKeepTheirTimeBeside200AddressesHeldPublicReads) {
    signed_in_and_sign_in_beside_held_public_reads(200);
}

TEST_F(SignInPoolPart, SignedInFirstRequestAndSignInKeepTheirTimeBeside1000AddressesHeldPublicReads) {
    signed_in_and_sign_in_beside_held_public_reads(1000);
}

// Requests that carry their sign-in where the router's check does not look
// (a socket's query, a download link) or that the handler checks itself
// (a download's bearer header): each a user with nothing of it read yet.
TEST_F(SignInPoolPart, TokensOutsideTheCheckKeepTheirTimeBeside1000AddressesHeldPublicReads) {
    struct Case {
        const char* what;
        std::function<std::function<bool()>()> caller;  // its request: did it get what it asked for
        Elapsed alone{};
    } cases[] = {
        {"a co-editing socket signed in by its query",
         [&] {
             const auto user = fresh_user();
             const auto note = test_db().insert_note({.user_id = user, .title = "edited", .content = "x"});
             const auto target = "/api/ws/notes/" + std::to_string(note) + "/collab?token=" + test_token("k", user);
             return std::function<bool()>([this, target] {
                 try {
                     RawWsPeer peer(server_.port(), target);
                     // A refused socket is closed right after its upgrade.
                     const auto closed = peer.closed(300ms);
                     EXPECT_FALSE(closed) << "closed with " << closed.value_or(-1);
                     return !closed;
                 } catch (const std::exception& e) {
                     ADD_FAILURE() << "the upgrade: " << e.what();
                     return false;
                 }
             });
         }},
        {"a download by its link",
         [&] {
             const auto link = services::plugins::issue_plugin_download_token("k", CallerId{subscriber()}, "pack", 60,
                                                                              std::time(nullptr));
             return std::function<bool()>([this, link] {
                 const auto res = send("GET", "/api/plugins/pack/download?token=" + link, std::nullopt);
                 EXPECT_EQ(res.status, 200) << res.body;
                 return res.body == "ZIPDATA";
             });
         }},
        {"a download by a bearer header",
         [&] {
             const auto user = subscriber();
             return std::function<bool()>([this, user] {
                 const auto res = send("GET", "/api/plugins/pack/download", user);
                 EXPECT_EQ(res.status, 200) << res.body;
                 return res.body == "ZIPDATA";
             });
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.caller()());  // warm
        auto call = c.caller();
        c.alone = time_of([&] { EXPECT_TRUE(call()); });
    }

    std::optional<db::Transaction> holder;
    std::optional<HeldRequests> reads;
    hold_public_reads(holder, reads, 1000);
    if (HasFatalFailure()) return;
    struct Beside {
        bool ok = false;
        Elapsed took{};
    } beside[std::size(cases)];
    std::vector<std::function<bool()>> calls;
    for (auto& c : cases) calls.push_back(c.caller());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        runs.emplace_back([&, i] { beside[i].took = time_of([&] { beside[i].ok = calls[i](); }); });
    for (auto& t : runs) t.join();
    test_db().run(holder->rollback());
    reads.reset();

    // Alone again, right after the crowd: the bound is the larger of the two.
    for (auto& c : cases) {
        auto call = c.caller();
        c.alone = std::max(c.alone, time_of([&] { EXPECT_TRUE(call()); }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(beside[i].ok);
        EXPECT_TRUE(at_most_alone_plus(beside[i].took, 3 * cases[i].alone, 2s));
    }
}

// One connection a user: a user's share is full while its own public read
// waits on the held row.
class OwnShareFull : public SignInPoolPart {
protected:
    OwnShareFull() { settings_.emplace("DB_USER_MAX_CONNECTIONS", "1"); }
};

// A socket whose check of the room is refused for load (its user's share
// stays full past the wait) is told to come back, 503 with Retry-After, not
// upgraded and closed as if its sign-in were bad.
TEST_F(OwnShareFull, ASocketRefusedForLoadIsABusyAnswer) {
    const auto user = fresh_user();
    const auto note = test_db().insert_note({.user_id = user, .title = "edited", .content = "x"});
    auto& db = test_db();
    std::optional<db::Transaction> holder(db.run(db.pool().begin()));
    db.run(holder->fetch_all<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", share_id_));
    RawClient reader(server_.port());
    reader.send(raw_request("GET", "/api/shares/" + share_token_, "authorization: Bearer " + test_token("k", user)));
    for (int i = 0; i < 200 && held_reads() < 1; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(held_reads(), 1) << "the user's read never came to wait on the share's row";

    RawClient c(server_.port());
    c.send(raw_request("GET", "/api/ws/notes/" + std::to_string(note) + "/collab?token=" + test_token("k", user),
                       "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-version: 13\r\n"
                       "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ=="));
    const auto res = c.read_response(false, 90s);
    db.run(holder->rollback());
    EXPECT_EQ(res.status, 503);
    EXPECT_FALSE(res.headers.get("retry-after").value_or("").empty());
    EXPECT_NE(res.body.find("服务器繁忙，请稍后重试"), std::string::npos) << res.body;
}

// With a database the server cannot use (it answers, but the schema is
// not there), the line of a signed-in caller's failed request names the
// user its token names, not a caller without a sign-in. (A database that
// refuses connections is answered 503, come back, with no line a request.)
TEST(SignInPoolPartLog, AFailedRequestOfASignedInCallerNamesItsUser) {
    PAGELARK_REQUIRE_TEST_DB();
    TestServer server{"sign-in-pool-part-gone"};
    ASSERT_TRUE(server.start({.settings = {{"DB_LAZY_BOOT", "1"}, {"DB_CONNECT_WAIT_SECS", "1"}},
                              .database_url = url_with_database(test_db().url(), "plk_no_such_database")}));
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
