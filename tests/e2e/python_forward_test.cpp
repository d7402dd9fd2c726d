// Forwarding of unimplemented API paths to the Python back end, against the
// standard-library stand-in of tests/fixtures.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "fixtures/peers.hpp"
#include "proxy/forward.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "services/proxy/python_settings.hpp"
#include "support/http_client.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The echo lists headers as pairs of name and value, so repeated ones survive and come back in
// order of arrival. Names are compared exactly, in lower case here; an empty result means the
// header did not arrive.
std::vector<std::string> header_values(const json::value& echo, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : echo.at("headers").as_array()) {
        if (h.as_array()[0].as_string() == name) out.emplace_back(h.as_array()[1].as_string());
    }
    return out;
}

class PythonForward : public ::testing::Test {
protected:
    // One back end process serves the whole suite, so a test must not count on state that another
    // left in it.
    static void SetUpTestSuite() { backend_ = new Peer("python_backend.py"); }
    static void TearDownTestSuite() {
        delete backend_;
        backend_ = nullptr;
    }

    // Has to run before send, which needs the live server. No fallback URL means stand-alone mode,
    // and without a handle there is no supervised child to wait for.
    void serve(std::optional<std::string> fallback, std::shared_ptr<services::PythonSupervisorHandle> sup = {}) {
        Config c;
        c.python->python_fallback_url = std::move(fallback);
        state_ = make_state(c, std::move(sup));
        router_ = std::make_shared<http::Router>();
        proxy::add_python_fallback_routes(*router_, state_);
        server_ = std::make_unique<LiveServer>(router_);
    }
    // Each call opens a connection of its own. The head flag tells the reader that no body
    // follows, whatever length the answer announces. The limit of 20 s leaves room for the
    // requests below that are held back for 6 s.
    RawResponse send(const std::string& bytes, bool head = false) {
        RawClient client(server_->port());
        client.send(bytes);
        return client.read_response(head, 20s);
    }

    static Peer* backend_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<http::Router> router_;
    // Declared last and so destroyed first: the server goes before this fixture lets go of the
    // router and the state.
    std::unique_ptr<LiveServer> server_;
};
Peer* PythonForward::backend_ = nullptr;

TEST_F(PythonForward, StandAloneAnswersNotFound) {
    serve(std::nullopt);
    for (const char* method : {"GET", "POST", "DELETE"}) {
        // An unknown path and one below /api/notes get the same JSON answer, whatever the method,
        // although each request carries a body.
        for (const char* path : {"/api/unknown/thing", "/api/notes/merge"}) {
            auto r = send(raw_request(method, path, {}, std::string_view("x")));
            EXPECT_EQ(r.status, 404) << method << path;
            EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    }
}

TEST_F(PythonForward, MethodsPathQueryAndBodyArriveUnchanged) {
    serve(backend_->url());
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
    };
    // The targets mix a plus sign, %20, a repeated name and an empty value. A proxy that parsed
    // the query and built it again could change any of these, so the raw target is compared.
    const Case cases[] = {
        {"GET", "/api/things?a=1+2&b=%20x&a=3", std::nullopt},
        {"POST", "/api/things/create", std::string(R"({"title":"标题"})")},
        {"PUT", "/api/things/7?x=", std::string("plain text")},
        {"PATCH", "/api/things/7", std::string("{}")},
        {"DELETE", "/api/things/7", std::nullopt},
        {"OPTIONS", "/api/things", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = send(raw_request(c.method, c.target, "content-type: application/json", c.body));
        ASSERT_EQ(r.status, 200) << r.body;
        auto echo = json::parse(r.body);
        EXPECT_EQ(echo.at("method").as_string(), c.method);
        EXPECT_EQ(echo.at("raw_target").as_string(), c.target);
        // No body at all is echoed as an empty text.
        EXPECT_EQ(echo.at("body").as_string(), c.body.value_or(""));
    }
    // HEAD: the upstream's head comes back, without a body.
    auto head = send(raw_request("HEAD", "/api/things"), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(PythonForward, HopByHopHeadersDroppedForwardingHeadersAdded) {
    serve(backend_->url());
    auto r = send(raw_request("GET", "/api/h",
                              "connection: keep-alive, x-secret\r\nkeep-alive: timeout=5\r\nte: trailers\r\n"
                              "trailers: x\r\ntrailer: x-kept\r\nupgrade: h2c\r\nproxy-authorization: Basic eA==\r\n"
                              "x-forwarded-for: 203.0.113.9\r\nx-multi: one\r\nx-multi: two\r\nx-secret: s"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto echo = json::parse(r.body);
    // These describe one connection or are meant for this proxy alone, so the next hop must not
    // see them.
    for (const char* gone : {"keep-alive", "te", "trailers", "upgrade", "proxy-authorization"}) {
        EXPECT_TRUE(header_values(echo, gone).empty()) << gone;
    }
    // Names are matched whole: trailers is dropped above, while trailer passes.
    EXPECT_EQ(header_values(echo, "trailer"), std::vector<std::string>{"x-kept"});
    // Names listed in connection are not treated as hop-by-hop.
    EXPECT_EQ(header_values(echo, "x-secret"), std::vector<std::string>{"s"});
    // Repeated headers stay separate and in order; they are not joined into one.
    EXPECT_EQ(header_values(echo, "x-multi"), (std::vector<std::string>{"one", "two"}));
    // The peer's address is appended to the list the client sent; the list is not replaced.
    EXPECT_EQ(header_values(echo, "x-forwarded-for"), std::vector<std::string>{"203.0.113.9, 127.0.0.1"});
    // The client sent no x-real-ip here, so the peer's address is filled in.
    EXPECT_EQ(header_values(echo, "x-real-ip"), std::vector<std::string>{"127.0.0.1"});
    // The host names the back end, not the address that the client connected to.
    EXPECT_EQ(header_values(echo, "host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(backend_->port())});
    EXPECT_TRUE(header_values(echo, "accept").empty()) << "no header made up by the client";

    // The opposite case: an x-real-ip from the client is kept as it is, and x-forwarded-for starts
    // a new list with the peer alone.
    auto own = json::parse(send(raw_request("GET", "/api/h", "x-real-ip: 198.51.100.1")).body);
    EXPECT_EQ(header_values(own, "x-real-ip"), std::vector<std::string>{"198.51.100.1"});
    EXPECT_EQ(header_values(own, "x-forwarded-for"), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(PythonForward, AnswersRelayedAsTheyCome) {
    serve(backend_->url());
    // An error status is an answer like any other and comes back with its own body; the 502 is
    // kept for a back end that cannot be reached.
    auto err = send(raw_request("GET", "/api/status/500"));
    EXPECT_EQ(err.status, 500);
    EXPECT_EQ(err.body, R"({"detail":"boom"})");

    // The body must pass through still compressed. If it were unpacked on the way, the
    // content-encoding header would no longer be true and gunzip would fail.
    auto gz = send(raw_request("GET", "/api/gzip", "accept-encoding: gzip"));
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_EQ(gunzip(gz.body), [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "hello ";
        return s;
    }());

    auto cookies = send(raw_request("GET", "/api/cookies"));
    // The two cookies have to stay two headers, since cookies joined with a comma cannot be told
    // apart reliably.
    EXPECT_EQ(cookies.headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(cookies.header("x-up"), "1");

    // The redirect is followed on the proxy's side: the client gets the answer of the new path,
    // and the body has been sent there again.
    auto redirected = send(raw_request("POST", "/api/redirect", {}, std::string_view("again")));
    ASSERT_EQ(redirected.status, 200);
    auto echo = json::parse(redirected.body);
    EXPECT_EQ(echo.at("path").as_string(), "/api/echo-after-redirect");
    EXPECT_EQ(echo.at("body").as_string(), "again");
}

TEST_F(PythonForward, SlowBodyStreamsPieceByPiece) {
    serve(backend_->url());
    // A quick answer through the same proxy gives the base time for the check of the first part.
    const auto alone = time_of([&] { EXPECT_EQ(send(raw_request("GET", "/api/a")).status, 200); });
    RawClient client(server_->port());
    const auto t0 = std::chrono::steady_clock::now();
    client.send(raw_request("GET", "/api/slow?pause=1.5"));
    auto head = client.read_head(30s);
    EXPECT_EQ(head.status, 200);
    // A proxy that collected the answer first would deliver this only after about 4.5 s, beyond
    // the 2 s allowed on top of a quick answer.
    auto first = client.read_chunk(30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "part0\n");
    // The upstream needs 4.5 s for all three parts; the first comes as soon
    // as a quick answer does.
    EXPECT_TRUE(at_most_alone_plus(std::chrono::steady_clock::now() - t0, alone, 2s)) << "the first part";
    std::string rest;
    while (auto c = client.read_chunk(10s)) rest += *c;
    // The first part is already taken, so only two remain; an empty chunk result ends the loop.
    EXPECT_EQ(rest, "part1\npart2\n");
}

TEST_F(PythonForward, LargeBodyStreamsToTheUpstream) {
    Config c;
    c.python->python_fallback_url = backend_->url();
    // Set up by hand instead of through serve, because the router needs its body limit before the
    // routes are added.
    state_ = make_state(c);
    router_ = std::make_shared<http::Router>();
    router_->set_default_body_limit(1024);  // the fallback route lifts it for itself
    proxy::add_python_fallback_routes(*router_, state_);
    server_ = std::make_unique<LiveServer>(router_);
    // 24 MiB and 7 bytes make 25165831, a length that does not end on a round block size.
    std::string body(24 * 1024 * 1024 + 7, 'z');
    // Marks of changing letters, such as a at 0 and l at 4093, make the hash depend on the order.
    // In a body of z alone, two swapped blocks would go unnoticed.
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
    auto r = send(raw_request("PUT", "/api/upload/big", "content-type: application/octet-stream", body));
    // Only the start of the answer is printed, to keep a failure readable.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto echo = json::parse(r.body);
    EXPECT_EQ(echo.at("body_len").as_int64(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(echo.at("body_sha256").as_string(), services::sha256_hex(body));
}

TEST_F(PythonForward, RequestBodyReachesTheUpstreamAsItArrives) {
    BodyWatchUpstream upstream;
    serve(upstream.url());
    RawClient client(server_->port());
    const std::string half(100 * 1024, 'h');
    // The announced length is 204800 bytes, but only the first half goes out with the head.
    client.send(raw_request("POST", "/api/stream", "content-length: " + std::to_string(2 * half.size())) + half);
    // The upstream sees bytes while the client still holds back the rest.
    EXPECT_TRUE(upstream.wait_first_bytes(5s));
    // Sent only after the check above. A proxy that gathered the whole body before it connected
    // would have let that wait run out.
    client.send(half);
    auto r = client.read_response(false, 10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got " + std::to_string(2 * half.size()));
}

// Chunked uploads go through as they come, whole, both when the upstream
// reads them before it answers and when it answers first and reads on.
TEST_F(PythonForward, UploadsOfBothFramingsReachAnUpstreamThatAnswersWhileReading) {
    serve(backend_->url());
    std::string body(1024 * 1024 + 3, 'u');
    // Varied bytes again, so that the hash notices lost or reordered pieces and not just a wrong
    // length.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    // A chunk is its size in hexadecimal, a line end, the data and another line end; 100000 bytes
    // start with 186a0.
    auto chunked = [](std::string_view piece) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return size + std::string(piece) + "\r\n";
    };
    for (bool is_chunked : {false, true}) {
        SCOPED_TRACE(is_chunked ? "chunked" : "with length");
        // With a length the piece goes out bare, so both framings share the send loops below.
        auto frame = [&](std::string_view piece) { return is_chunked ? chunked(piece) : std::string(piece); };
        const std::string framing =
            is_chunked ? "transfer-encoding: chunked" : "content-length: " + std::to_string(body.size());

        // Read whole before the answer.
        {
            RawClient client(server_->port());
            client.send(raw_request("POST", "/api/echo", framing));
            // The 1048579 bytes go out as ten pieces of 100000 and a last one of 48579. The loop
            // ends before it could send an empty piece, which in chunked framing would end the
            // body too soon.
            for (std::size_t off = 0; off < body.size(); off += 100000) client.send(frame(body.substr(off, 100000)));
            // The chunk of size zero ends the body; with a length, the byte count does that.
            if (is_chunked) client.send("0\r\n\r\n");
            auto r = client.read_response(false, 20s);
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
            auto echo = json::parse(r.body);
            EXPECT_EQ(echo.at("body_len").as_int64(), static_cast<std::int64_t>(body.size()));
            EXPECT_EQ(echo.at("body_sha256").as_string(), services::sha256_hex(body));
        }

        // Answered from the first 64 KiB on; the rest is sent only once the
        // answer has begun, and still reaches the upstream.
        RawClient client(server_->port());
        // The first 100000 bytes are more than the 64 KiB that the upstream wants before it
        // answers, so the head read next cannot wait for bytes not yet sent.
        client.send(raw_request("POST", "/api/duplex", framing) + frame(body.substr(0, 100000)));
        auto head = client.read_head(10s);
        EXPECT_EQ(head.status, 200);
        auto first = client.read_chunk(10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->rfind("first ", 0), 0u) << *first;
        // Goes on exactly where the first piece ended, while the answer is already open. Both
        // directions have to stay usable at once.
        for (std::size_t off = 100000; off < body.size(); off += 100000) client.send(frame(body.substr(off, 100000)));
        if (is_chunked) client.send("0\r\n\r\n");
        std::string rest;
        // A stalled upload shows up as an exception here. It is caught so that the comparison
        // below still reports how far the answer came, and the other framing gets its turn.
        try {
            while (auto c = client.read_chunk(10s)) rest += *c;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the answer did not end: " << e.what();
        }
        // The total and the hash cover the whole upload, including the part sent before the answer
        // began.
        EXPECT_EQ(rest, "total " + std::to_string(body.size()) + " " + services::sha256_hex(body) + "\n");
    }
}

TEST_F(PythonForward, PipelinedBodiesOnOneConnection) {
    serve(backend_->url());
    RawClient client(server_->port());
    // Both requests in one write: the bytes of the second arrive with the first body.
    client.send(raw_request("POST", "/api/one", {}, std::string_view("first body")) +
                raw_request("PUT", "/api/two", {}, std::string_view("second body")));
    // The proxy may read past the end of the first body, and those extra bytes are the head of the
    // second request. They have to be kept for it, or this connection would lose the second
    // answer.
    auto one = client.read_response(false, 10s);
    auto two = client.read_response(false, 10s);
    ASSERT_EQ(one.status, 200) << one.body;
    ASSERT_EQ(two.status, 200) << two.body;
    // Each body is compared whole: bytes that slipped from one request into the other would show
    // here.
    EXPECT_EQ(json::parse(one.body).at("body").as_string(), "first body");
    EXPECT_EQ(json::parse(two.body).at("body").as_string(), "second body");
    EXPECT_EQ(json::parse(two.body).at("method").as_string(), "PUT");
}

TEST_F(PythonForward, StandAloneRefusesBeforeReadingTheBody) {
    serve(std::nullopt);
    RawClient client(server_->port());
    // Announced but never sent: the answer must not wait for it.
    client.send(raw_request("PUT", "/api/upload/huge", "content-length: 100000000"));
    auto r = client.read_response(false, 5s);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
    // The announced bytes may still come, and nothing could tell them from a next request, so the
    // connection cannot be used again.
    EXPECT_EQ(r.header("connection"), "close");
}

TEST_F(PythonForward, BackEndDownAnswersBadGateway) {
    // Holds a port on which nothing answers, so the connection attempt fails.
    ReservedPort nothing_there;
    const std::string base = "http://127.0.0.1:" + std::to_string(nothing_there.port());
    serve(base);
    auto r = send(raw_request("GET", "/api/anything?x=1"));
    EXPECT_EQ(r.status, 502);
    // The message gives the configured base URL; the path and query of the request are left out.
    EXPECT_EQ(r.body, R"({"detail":"Python 回退后端不可达（)" + base + R"(）"})");
}

TEST_F(PythonForward, CachesEmptiedOnlyAfterSuccessfulChanges) {
    serve(backend_->url());
    struct Case {
        const char* method;
        const char* path;
        bool users_cleared;
        bool sessions_cleared;
    };
    // Paths are matched by how they begin, so /api/pointsXYZ clears the users just as
    // /api/points/redeem does. A GET on the same path clears nothing. The sessions go only with
    // the password reset and the deletion of the account.
    const Case cases[] = {
        {"POST", "/api/points/redeem", true, false},
        {"POST", "/api/pointsXYZ", true, false},
        {"GET", "/api/points/redeem", false, false},
        {"POST", "/api/status/400", false, false},
        {"POST", "/api/auth/profile-extra", true, false},
        {"POST", "/api/auth/reset-password", true, true},
        {"DELETE", "/api/auth/delete-account", true, true},
        {"POST", "/api/notes/other", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto& accounts = *process_of(*state_).accounts;
        // Both caches are filled anew for every case, with entries valid for 60 s, so an empty
        // cache cannot come from expiry or from the case before.
        accounts.user_cache.insert(1, {Process::Steady::now() + 60s, db::UserRow{}});
        accounts.session_cache.insert("s", {Process::Steady::now() + 60s, 1});
        // The router is called directly, without a socket, so the peer address has to be given by
        // hand.
        auto res = call_raw(*router_, TestRequest(c.method, c.path).peer("127.0.0.1"));
        EXPECT_TRUE(res.proxied);
        // The answer is read to its end first, so that the exchange is over when the caches are
        // looked at.
        read_body(res);
        EXPECT_EQ(accounts.user_cache.size() == 0, c.users_cleared);
        EXPECT_EQ(accounts.session_cache.size() == 0, c.sessions_cleared);
    }
}

// The waits are bounded by a request forwarded while the child is up and
// healthy (no wait at all), measured first; the limit of 6 s is far above
// that bound, so that a request kept to the limit cannot pass for one
// forwarded at once.
TEST_F(PythonForward, SupervisedRequestWaitsForTheChild) {
    // The config names no program and no child is launched; the test plays the supervisor and
    // publishes each status itself.
    services::PythonSupervisorConfig sc;
    sc.startup_timeout = 6s;
    auto sup = std::get<std::shared_ptr<services::PythonSupervisorHandle>>(
        services::create_kill_on_close_job(sc, services::build_supervisor_http_client(test_runtime())));
    serve(backend_->url(), sup);
    auto forwarded = [&](const char* path) {
        return time_of([&] { EXPECT_EQ(send(raw_request("GET", path)).status, 200) << path; });
    };

    // Never started: forwarded at once.
    const auto never_started = forwarded("/api/a");

    // Without this flag the handle counts as never started and requests would not wait, whatever
    // phase is published.
    sup->started = true;
    services::publish_python_status(*sup, {services::PythonPhase::Up, true, 1, 0});
    const auto alone = forwarded("/api/alone");
    EXPECT_TRUE(at_most_alone_plus(never_started, alone, 2s)) << "never started";

    // Starting, then up and healthy after 600 ms: forwarded right then.
    services::publish_python_status(*sup, {services::PythonPhase::Starting, false, 1, 0});
    // Taken before the thread exists, so the time it needs to start can only lengthen the measured
    // wait. The lower bound of 550 ms leaves some slack for the clocks.
    const auto t0 = std::chrono::steady_clock::now();
    std::thread later([&] {
        std::this_thread::sleep_for(600ms);
        services::publish_python_status(*sup, {services::PythonPhase::Up, true, 1, 0});
    });
    EXPECT_EQ(send(raw_request("GET", "/api/b")).status, 200);
    auto waited = std::chrono::steady_clock::now() - t0;
    // Joined before the next status is published, or a late Up could overwrite it.
    later.join();
    EXPECT_TRUE(at_least(waited, 550ms));
    EXPECT_TRUE(at_most_alone_plus(waited, alone + 600ms, 2s)) << "forwarded once up";

    // Still starting at the limit: forwarded anyway after it.
    services::publish_python_status(*sup, {services::PythonPhase::Starting, false, 2, 0});
    // The limit only ends the wait and does not refuse the request, which still gets its 200 after
    // about 6 s.
    EXPECT_TRUE(at_least(forwarded("/api/c"), 5900ms));

    // Up but unhealthy: no wait at all.
    services::publish_python_status(*sup, {services::PythonPhase::Up, false, 2, 0});
    // It is the phase Up that ends the wait, not the health flag: a child that runs but fails its
    // health check still gets the request straight away.
    EXPECT_TRUE(at_most_alone_plus(forwarded("/api/d"), alone, 2s)) << "up but unhealthy";
}

TEST(HopByHop, ExactlyTheNineNames) {
    // Upper and lower case are mixed because header names are compared without regard to case.
    for (const char* n : {"connection", "Keep-Alive", "proxy-authenticate", "PROXY-AUTHORIZATION", "te", "trailers",
                          "transfer-encoding", "upgrade", "Host"}) {
        EXPECT_TRUE(proxy::is_hop_by_hop_header(n)) << n;
    }
    // Near misses: tes begins with te and trailer is the start of trailers, so a comparison by
    // prefix would go wrong in one direction or the other.
    for (const char* n : {"trailer", "content-length", "x-token", "tes"}) {
        EXPECT_FALSE(proxy::is_hop_by_hop_header(n)) << n;
    }
    // Only the parameter named exactly token is masked; xtoken merely ends in the same letters and
    // keeps its value.
    EXPECT_EQ(proxy::url_for_log("http://h/ws?a=1&token=secret&xtoken=2"), "http://h/ws?a=1&token=***&xtoken=2");
}

}  // namespace
}  // namespace pagelark::test
