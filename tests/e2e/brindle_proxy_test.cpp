// The sibling-tool proxy: HTTP forwarding with the token rules, the config
// route, and the WebSocket bridge against a python3-websockets echo peer.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixtures/peers.hpp"
#include "path_settings.hpp"
#include "proxy/brindle.hpp"
#include "proxy/brindle_settings.hpp"
#include "proxy/ws_client.hpp"
#include "routers/brindle.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// Returns the x-token header as the tool received it, read from the JSON echo whose "headers" are
// [name, value] pairs. No such header gives nullopt, while an empty one gives "", and the token
// cases rely on that difference. The name is compared exactly, so only a lowercase name in the
// echo matches.
std::optional<std::string> echoed_token(const TestResponse& r) {
    auto echo = json::parse(r.body);
    for (const auto& h : echo.at("headers").as_array()) {
        if (h.as_array()[0].as_string() == "x-token") return std::string(h.as_array()[1].as_string());
    }
    return std::nullopt;
}

class BrindleHttp : public ::testing::Test {
protected:
    // One tool process serves the whole suite, as starting one per test would be slow; each test
    // wraps its own state and router around it.
    static void SetUpTestSuite() { tool_ = new Peer("python_backend.py"); }
    static void TearDownTestSuite() {
        delete tool_;
        tool_ = nullptr;
    }
    void SetUp() override {
        // The root sits one level below a directory named by process id, because the token file is
        // looked for beside the root. TearDown therefore removes the parent, which takes both
        // away.
        root_ = fs::temp_directory_path() / ("plk-brindle-" + std::to_string(::getpid())) / "repo";
        fs::create_directories(root_);
        config_.paths->repo_root = root_;
        config_.brindle->brindle_up = tool_->url();
        config_.brindle->brindle_token = "configured-token";
        build();
    }
    void TearDown() override { fs::remove_all(root_.parent_path()); }
    // Makes the state and routes afresh from config_. A test that changes config_ calls this again
    // before its next request. Without a pool the routes run with an empty one, which is enough
    // where no account is looked up.
    void build(db::Pool pool = {}) {
        state_ = make_state(config_, {}, std::move(pool));
        router_ = std::make_shared<http::Router>();
        routers::add_brindle_routes(*router_, state_);
    }
    TestResponse call_as(TestRequest req) { return call(*router_, req); }

    static Peer* tool_;
    fs::path root_;
    Config config_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<http::Router> router_;
};
Peer* BrindleHttp::tool_ = nullptr;

TEST_F(BrindleHttp, TargetIsBaseApiPathAndRawQuery) {
    struct Case {
        const char* target;
        const char* upstream;
    };
    // Escapes must arrive exactly as sent: decoding and re-encoding could turn "%20" into "+" or a
    // space. A "?" with nothing after it is dropped, so "/brindle/api/tasks?" arrives as
    // "/api/tasks".
    const Case cases[] = {
        {"/brindle/api/tasks/1?q=a%20b+c", "/api/tasks/1?q=a%20b+c"},
        {"/brindle/api/tasks?", "/api/tasks"},
        {"/brindle/api/%E4%BB%BB%E5%8A%A1", "/api/%E4%BB%BB%E5%8A%A1"},
    };
    for (const auto& c : cases) {
        auto r = call_as(TestRequest("GET", c.target).peer("127.0.0.1"));
        ASSERT_EQ(r.status, 200) << c.target << r.body;
        EXPECT_EQ(json::parse(r.body).at("raw_target").as_string(), c.upstream);
    }
}

TEST_F(BrindleHttp, TokenOnlyForLocalCallersWithoutTheirOwn) {
    struct Case {
        const char* what;
        const char* target;
        const char* peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> token;
    };
    // The configured token is added when the peer is loopback, no x-forwarded-for shows a relay,
    // and the caller brought no token itself. A caller's query token stays in the query, so
    // "?a=1&token=q" yields no header. The parameter name must match whole and in case: "Token=q"
    // and "mytoken=q" do not count, and the configured token is still added.
    const Case cases[] = {
        {"local desktop user", "/brindle/api/x", "127.0.0.1", {}, "configured-token"},
        {"remote caller", "/brindle/api/x", "203.0.113.5", {}, std::nullopt},
        {"remote caller with a bogus sign-in", "/brindle/api/x", "203.0.113.5", {{"authorization", "Bearer a.b.c"}},
         std::nullopt},
        {"relayed by a local reverse proxy", "/brindle/api/x", "127.0.0.1", {{"x-forwarded-for", "203.0.113.5"}},
         std::nullopt},
        {"own header wins", "/brindle/api/x", "127.0.0.1", {{"X-Token", "mine"}}, "mine"},
        {"own empty header wins", "/brindle/api/x", "127.0.0.1", {{"x-token", ""}}, ""},
        {"own query token", "/brindle/api/x?a=1&token=q", "127.0.0.1", {}, std::nullopt},
        {"capital T is not a token", "/brindle/api/x?Token=q", "127.0.0.1", {}, "configured-token"},
        {"token= inside another part", "/brindle/api/x?mytoken=q", "127.0.0.1", {}, "configured-token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestRequest req("POST", c.target);
        req.peer(c.peer).body("{}", "application/json");
        for (const auto& [k, v] : c.headers) req.header(k, v);
        auto r = call_as(req);
        ASSERT_EQ(r.status, 200) << r.body;
        // Compares optionals, so "own empty header wins" passes only if the empty header was
        // forwarded, not if it was dropped.
        EXPECT_EQ(echoed_token(r), c.token);
    }
}

TEST_F(BrindleHttp, TokenFileIsReadWhenNoneIsConfigured) {
    config_.brindle->brindle_token.clear();
    build();
    // Sends a new request at each call while state_ stays the same, so the changing answers below
    // show that the file is looked up again after start-up.
    auto local = [&] { return call_as(TestRequest("GET", "/brindle/api/x").peer("127.0.0.1")); };
    EXPECT_EQ(echoed_token(local()), std::nullopt) << "no token file yet";
    fs::create_directories(root_.parent_path() / "Brindle" / "backend");
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the next request. Surrounding spaces and the CRLF are trimmed: "  file-token\r\n" is
    // sent as "file-token".
    std::ofstream(root_.parent_path() / "Brindle" / "backend" / "token.txt") << "  file-token\r\n";
    EXPECT_EQ(echoed_token(local()), "file-token");
    // Opening the file again truncates it. Trimming cannot remove the break inside "two\nlines",
    // and a header value cannot carry one.
    std::ofstream(root_.parent_path() / "Brindle" / "backend" / "token.txt") << "two\nlines";
    EXPECT_EQ(echoed_token(local()), std::nullopt) << "a token with a line break is not sent";
}

TEST_F(BrindleHttp, UnreachableToolAndCachesUntouched) {
    // Puts one unexpired entry in the user cache; the forwarded POST to an auth path must leave it
    // there.
    state_->accounts->user_cache.insert(1, {AppState::Steady::now() + 60s, db::UserRow{}});
    auto ok = call_as(TestRequest("POST", "/brindle/api/auth/x").peer("127.0.0.1"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(state_->accounts->user_cache.size(), 1u);

    ReservedPort nothing_there;
    config_.brindle->brindle_up = "http://127.0.0.1:" + std::to_string(nothing_there.port());
    build();
    auto r = call_as(TestRequest("GET", "/brindle/api/x").peer("127.0.0.1"));
    EXPECT_EQ(r.status, 502);
    // The full-width parentheses belong to the message; the ASCII ones only delimit the raw
    // strings. The address is the configured base, without the request's path.
    EXPECT_EQ(r.body, R"({"detail":"Brindle 后端不可达（)" + config_.brindle->brindle_up + R"(）"})");
}

TEST_F(BrindleHttp, RequestBodyReachesTheToolAsItArrives) {
    BodyWatchUpstream upstream;
    config_.brindle->brindle_up = upstream.url();
    build();
    // Real sockets are needed here, since the body has to arrive in two parts with a pause between
    // them.
    LiveServer server(router_);
    RawClient client(server.port());
    const std::string half(100 * 1024, 'h');
    client.send(raw_request("PUT", "/brindle/api/files/x", "content-length: " + std::to_string(2 * half.size())) +
                half);
    // The second half is sent only after this returns. A proxy that collected the whole
    // 204800-byte body first would leave the tool without any bytes, and the wait would run out.
    EXPECT_TRUE(upstream.wait_first_bytes(5s));
    client.send(half);
    auto r = client.read_response(false, 10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got " + std::to_string(2 * half.size()));
}

TEST_F(BrindleHttp, AdministratorGetsTokenAndConfig) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    // The secret and the administrator's name are set before build(), and bearer() signs with the
    // same secret. The account inserted below is the administrator because its username equals the
    // configured one.
    config_.secret->secret_key = "brindle-test-secret";
    config_.accounts->admin_username = db.unique_name("Admin");
    build(db.pool());
    auto admin = db.insert_user({.username = config_.accounts->admin_username});
    auto other = db.insert_user({.username = db.unique_name("reader")});
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto bearer = [&](std::int64_t uid) {
        return "Bearer " + test_token(config_.secret->secret_key, uid, {.now_unix = now});
    };
    // The peer address is not loopback, so only the signed-in account can earn the configured
    // token.
    auto remote = [&](std::int64_t uid) {
        return call_as(TestRequest("GET", "/brindle/api/x").peer("203.0.113.5").header("authorization", bearer(uid)));
    };
    EXPECT_EQ(echoed_token(remote(admin)), "configured-token");
    EXPECT_EQ(echoed_token(remote(other)), std::nullopt);

    auto config = [&](std::int64_t uid, std::optional<std::string> access = std::nullopt) {
        TestRequest req("GET", "/api/admin/brindle/config");
        req.header("authorization", bearer(uid));
        if (access) req.header("x-admin-access", *access);
        return call_as(req);
    };
    auto cfg = config(admin);
    EXPECT_EQ(cfg.status, 200);
    EXPECT_EQ(cfg.body, R"({"cloud_base":""})");
    // No sign-in gives 401, a valid sign-in without administrator rights gives 403.
    EXPECT_EQ(call_as(TestRequest("GET", "/api/admin/brindle/config")).status, 401);
    EXPECT_EQ(config(other).status, 403);

    // A console route like the others: behind the console's lock once one is set.
    state_->config.admin->admin_access_password = "second door";
    auto locked = config(admin);
    EXPECT_EQ(locked.status, 403);
    // The same administrator got 200 before the password was set, so this 403 comes from the lock,
    // and the header says so.
    EXPECT_EQ(locked.header("x-admin-locked"), "1");
    // Issued after the password is set and from the same state the routes use, for this
    // administrator's id.
    auto opened = services::issue_admin_access_token(state_->admin->access, state_->config, CallerId{admin}, 0, now);
    cfg = config(admin, opened.token);
    EXPECT_EQ(cfg.status, 200);
    EXPECT_EQ(cfg.body, R"({"cloud_base":""})");
}

// ---------------------------------------------------------------- WebSocket bridge

TEST(BrindleWsUrl, SchemesAndQuery) {
    EXPECT_EQ(proxy::brindle_ws_url("http://127.0.0.1:8000", ""), "ws://127.0.0.1:8000/ws");
    EXPECT_EQ(proxy::brindle_ws_url("https://t.example", "a=%20b"), "wss://t.example/ws?a=%20b");
    EXPECT_EQ(proxy::brindle_ws_url("ws://h", ""), "ws://h/ws");
    EXPECT_EQ(proxy::brindle_ws_url("http://h/x/http://y", ""), "ws://h/x/ws://y/ws");
}

class BrindleWs : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool writes the close it received to this file. A leftover from an earlier process
        // with the same id is removed first, so it cannot be taken for this run's result.
        close_log_ = (fs::temp_directory_path() / ("plk-ws-close-" + std::to_string(::getpid()))).string();
        fs::remove(close_log_);
        tool_ = std::make_unique<Peer>("ws_echo.py", std::vector<std::string>{"--close-log", close_log_});
        serve(tool_->url());
    }
    void TearDown() override { fs::remove(close_log_); }
    // Starts a server that bridges to the given address. The old server goes first, before the
    // state and router it was using are replaced, so a test may call this again to change the
    // tool's address.
    void serve(std::string up) {
        server_.reset();
        Config c;
        c.brindle->brindle_up = std::move(up);
        state_ = make_state(c);
        router_ = std::make_shared<http::Router>();
        routers::add_brindle_routes(*router_, state_);
        server_ = std::make_unique<LiveServer>(router_);
    }
    std::shared_ptr<proxy::WsClient> connect(const std::string& query = "") {
        std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/brindle/ws" + query;
        return sync_wait(proxy::WsClient::connect(test_runtime(), url));
    }
    static proxy::WsFrame text(std::string s) { return {proxy::WsFrame::Kind::Text, std::move(s), std::nullopt}; }
    static std::optional<proxy::WsFrame> recv(proxy::WsClient& c) { return sync_wait(c.receive()); }

    std::string close_log_;
    std::unique_ptr<Peer> tool_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<http::Router> router_;
    // Declared last so that it is destroyed first, while the router, state and tool still exist.
    std::unique_ptr<LiveServer> server_;
};

TEST_F(BrindleWs, MessagesBothWaysAndQueryPassed) {
    auto c = connect("?room=a%20b&token=t");
    // The tool's first message is a greeting that names the path it was opened with. Every test
    // with a reachable tool must read it before expecting other frames.
    auto hello = recv(*c);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, "path:/ws?room=a%20b&token=t");
    ASSERT_TRUE(sync_wait(c->send(text("你好"))));
    auto back = recv(*c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, proxy::WsFrame::Kind::Text);
    EXPECT_EQ(back->data, "你好");
    // The length is given because the first byte is zero and would end a C string. 0xff is not
    // valid UTF-8, so these bytes could not pass as a text frame.
    std::string bin("\x00\x01\xff", 3);
    ASSERT_TRUE(sync_wait(c->send({proxy::WsFrame::Kind::Binary, bin, std::nullopt})));
    back = recv(*c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, proxy::WsFrame::Kind::Binary);
    EXPECT_EQ(back->data, bin);

    // The client's close reaches the tool with its code and reason.
    sync_wait(c->send({proxy::WsFrame::Kind::Close, "done", 1000}));
    // The tool logs the close in its own time, so the file is polled for up to 100 × 30 ms, about
    // 3 seconds. The first line that can be read decides the result.
    EXPECT_TRUE([&] {
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(close_log_);
            std::string line;
            if (std::getline(in, line)) return line == "1000 done";
            std::this_thread::sleep_for(30ms);
        }
        return false;
    }());
}

TEST_F(BrindleWs, ToolCloseCodesReachTheClient) {
    struct Case {
        const char* send;
        std::uint16_t code;
        const char* reason;
    };
    // The text sent tells the tool how to end the connection. Its own close passes through with
    // code and reason, while "drop" reaches the client as 1013 with an empty reason.
    const Case cases[] = {{"close:4001:bye", 4001, "bye"}, {"drop", 1013, ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.send);
        auto c = connect();
        ASSERT_TRUE(recv(*c));
        ASSERT_TRUE(sync_wait(c->send(text(k.send))));
        auto closed = recv(*c);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->kind, proxy::WsFrame::Kind::Close);
        EXPECT_EQ(closed->code, k.code);
        EXPECT_EQ(closed->data, k.reason);
    }
}

TEST_F(BrindleWs, PingsAndPongsRelayedBothWays) {
    auto c = connect();
    // The callback may run on another thread than the test, so both sides take this lock around
    // seen.
    std::mutex m;
    std::vector<std::string> seen;  // control frames the client got
    c->on_control([&](proxy::WsFrame f) {
        std::lock_guard lock(m);
        seen.push_back((f.kind == proxy::WsFrame::Kind::Ping ? "ping:" : "pong:") + f.data);
    });
    ASSERT_TRUE(recv(*c));  // the greeting

    // From the client: a ping and an unsolicited pong reach the tool.
    ASSERT_TRUE(sync_wait(c->send({proxy::WsFrame::Kind::Ping, "c-ping", std::nullopt})));
    ASSERT_TRUE(sync_wait(c->send({proxy::WsFrame::Kind::Pong, "c-pong", std::nullopt})));
    // From the tool: a ping reaches the client.
    ASSERT_TRUE(sync_wait(c->send(text("ping:t-ping"))));

    // Asks the tool which control frames it has seen until both are listed, at most 50 times with
    // 20 ms between. Control frames bring no reply of their own to wait for, so the list is the
    // evidence.
    std::string controls;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(sync_wait(c->send(text("controls?"))));
        auto r = recv(*c);
        ASSERT_TRUE(r);
        controls = r->data;
        if (controls.find("ping:c-ping") != std::string::npos && controls.find("pong:c-pong") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(controls.find("ping:c-ping"), std::string::npos) << controls;
    EXPECT_NE(controls.find("pong:c-pong"), std::string::npos) << controls;
    std::lock_guard lock(m);
    // The server's own answer to the client's ping, then the tool's ping.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "pong:c-ping"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "ping:t-ping"), seen.end());
}

TEST_F(BrindleWs, UnreachableToolClosesWith1013) {
    ReservedPort nothing_there;
    serve("http://127.0.0.1:" + std::to_string(nothing_there.port()));
    // The client's handshake succeeds even though the tool cannot be reached; the failure arrives
    // as the first frame, where the greeting would be.
    auto c = connect();
    auto closed = recv(*c);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, proxy::WsFrame::Kind::Close);
    EXPECT_EQ(closed->code, 1013);
    EXPECT_EQ(closed->data, "upstream unreachable");
}

}  // namespace
}  // namespace pagelark::test
