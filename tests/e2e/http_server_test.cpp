// The HTTP server on a loopback port inside the test process.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "http/body_source.hpp"
#include "http/gzip.hpp"
#include "http/multipart.hpp"
#include "http/text_blocks.hpp"
#include "http/websocket.hpp"
#include "support/bound_route.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/timing.hpp"

namespace pagelark::http {
namespace {

using namespace std::chrono_literals;
using test::Elapsed;
using test::bound_route;
using test::raw_request;
using test::RawClient;
using Steady = std::chrono::steady_clock;

class Pulse : public BodyStream {
public:
    // Yields `count` events "data: <i>\n\n"; waits for `gate` to open before
    // each event after the first when a gate is given.
    Pulse(Runtime& rt, int count, std::atomic<int>* produced, std::atomic<bool>* gate = nullptr,
          std::size_t pad = 0)
        : rt_(rt), count_(count), produced_(produced), gate_(gate), pad_(pad) {}
    Task<std::optional<std::string>> next() override {
        if (i_ >= count_) co_return std::nullopt;
        if (gate_ && i_ > 0) {
            while (!gate_->load()) co_await rt_.sleep(5ms);
        }
        produced_->fetch_add(1);
        std::string ev = "data: " + std::to_string(i_++) + "\n\n";
        if (pad_) ev += std::string(pad_, 'p');
        co_return ev;
    }

private:
    Runtime& rt_;
    int count_;
    std::atomic<int>* produced_;
    std::atomic<bool>* gate_;
    std::size_t pad_;
    int i_ = 0;
};

// Yields `count` events "tick <i>\n\n", one every `every`.
class Ticker : public BodyStream {
public:
    Ticker(Runtime& rt, int count, std::chrono::milliseconds every) : rt_(rt), count_(count), every_(every) {}
    Task<std::optional<std::string>> next() override {
        if (i_ >= count_) co_return std::nullopt;
        if (i_ > 0) co_await rt_.sleep(every_);
        co_return "tick " + std::to_string(i_++) + "\n\n";
    }

private:
    Runtime& rt_;
    int count_;
    std::chrono::milliseconds every_;
    int i_ = 0;
};

// One event, then nothing until its gate opens (a second event) or it is
// cancelled (the end); counts its cancels.
class Held : public BodyStream {
public:
    Held(Runtime& rt, std::atomic<int>& cancels, std::atomic<bool>& gate) : rt_(rt), cancels_(cancels), gate_(gate) {}
    Task<std::optional<std::string>> next() override {
        if (i_ == 0) {
            ++i_;
            co_return "data: first\n\n";
        }
        while (!cancelled_ && !gate_) co_await rt_.sleep(5ms);
        if (cancelled_ || i_ > 1) co_return std::nullopt;
        ++i_;
        co_return "data: second\n\n";
    }
    bool cancellable() const noexcept override { return true; }
    void cancel() noexcept override {
        cancelled_ = true;
        cancels_.fetch_add(1);
    }

private:
    Runtime& rt_;
    std::atomic<int>& cancels_;
    std::atomic<bool>& gate_;
    std::atomic<bool> cancelled_{false};
    int i_ = 0;
};

// Short enough to run in a test; the head limit differs from the idle one so
// that a test can tell which of them closed a connection.
ServerOptions short_timeouts() {
    ServerOptions o;
    o.header_timeout = 200ms;
    o.idle_timeout = 800ms;
    // Any byte of a body within the window keeps it going.
    o.body_rate_window = 200ms;
    o.body_min_rate = 0;
    o.write_stall_timeout = 200ms;
    return o;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("http-e2e-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        file_path_ = (dir_ / "data.bin").string();
        std::ofstream out(file_path_, std::ios::binary);
        for (int i = 0; i < 200 * 1024; ++i) file_content_.push_back(static_cast<char>('a' + i % 26));
        out << file_content_;
    }
    void TearDown() override {
        if (server_) server_->shutdown_blocking(5s);
        server_.reset();
        rt_.shutdown();
        std::filesystem::remove_all(dir_);
    }

    void start(Router router, ServerOptions options = {}) {
        router.set_temp_dir(dir_);
        auto shared = std::make_shared<const Router>(std::move(router));
        server_ = std::make_unique<Server>(rt_, shared, options);
        server_->listen_blocking("127.0.0.1:0");
        server_->start();
        port_ = server_->local_port();
        ASSERT_NE(port_, 0);
    }

    // Ends a WebSocket that outlived a drain and waits for its session to be
    // over on the server, so that nothing is left suspended when the runtime
    // stops.
    void close_websocket(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws) {
        ws.close(boost::beast::websocket::close_code::normal);
        for (int i = 0; i < 200 && handled_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(handled_.load(), 1);
        std::this_thread::sleep_for(20ms);  // the connection's last steps after the session
    }

    // The bounds of the cases that wait for a close or a drain: a request of
    // the base router answered at once on a connection of its own, to its
    // close; and a drain of a server of its own with nothing to wait for.
    Elapsed round_trip_alone() {
        return test::time_of([&] {
            RawClient c(port_);
            c.send(raw_request("GET", "/echo?alone", "connection: close"));
            EXPECT_EQ(c.read_response().status, 200);
            EXPECT_TRUE(c.wait_closed(10s));
        });
    }
    Elapsed drain_alone() {
        Server other(rt_, std::make_shared<const Router>());
        other.listen_blocking("127.0.0.1:0");
        other.start();
        return test::time_of([&] { EXPECT_TRUE(other.shutdown_blocking(10s)); });
    }

    Router base_router() {
        Router r;
        r.get("/echo", open_handler([](Request& req) -> Task<Response> {
            co_return Response::text(req.query + " from " + (req.peer ? req.peer->ip : "?"));
        }));
        r.get("/slow", open_handler([this](Request& req) -> Task<Response> {
            co_await rt_.sleep(std::chrono::milliseconds(std::stoi(req.query)));
            co_return Response::text("slow " + req.query);
        }));
        r.post("/api/client-errors", open_handler([](Request& req) -> Task<Response> {
            co_return Response::text(std::to_string(req.body.size()));
        }), RouteOptions{.body_limit = 16384});
        r.post("/api/notes", bound_route(Access::signed_in, [](Request& req) -> Task<Response> {
            co_return Response::text(std::to_string(req.body.size()));
        }));
        return r;
    }

    // Producers outlive a test body until the server is gone, so what they
    // touch lives in the fixture.
    std::atomic<int> produced_{0};
    std::atomic<int> flood_produced_{0};
    std::atomic<bool> gate_{false};
    std::atomic<int> handled_{0};
    std::string received_;
    IoRuntime rt_{4, 2};
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::filesystem::path dir_;
    std::string file_path_;
    std::string file_content_;
};

TEST_F(HttpServerTest, KeepAlivePipeliningAndPeerAddress) {
    start(base_router());
    RawClient c(port_);
    // The first answer takes longest; answers still come in request order.
    c.send(raw_request("GET", "/slow?150") + raw_request("GET", "/echo?two") + raw_request("HEAD", "/echo?three") +
           raw_request("GET", "/echo?four"));
    auto first = c.read_response();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "slow 150");
    EXPECT_EQ(c.read_response().body, "two from 127.0.0.1");
    auto head = c.read_response(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(std::string("three from 127.0.0.1").size()));
    EXPECT_EQ(c.read_response().body, "four from 127.0.0.1");
    EXPECT_TRUE(first.header("date").has_value());
    EXPECT_FALSE(first.header("connection").has_value());

    // Still open for more; "Connection: close" ends it after the answer.
    c.send(raw_request("GET", "/echo?last", "connection: close"));
    auto last = c.read_response();
    EXPECT_EQ(last.header("connection").value_or(""), "close");
    EXPECT_TRUE(c.wait_closed(2s));

    // HTTP/1.0 without keep-alive closes too.
    RawClient old(port_);
    old.send("GET /echo?old HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read_response().body, "old from 127.0.0.1");
    EXPECT_TRUE(old.wait_closed(2s));
}

TEST_F(HttpServerTest, BodyLimitsAnswerWithTheBufferedReaderText) {
    start(base_router());
    const std::string text = "Failed to buffer the request body: length limit exceeded";
    struct Case {
        const char* path;
        std::size_t size;
        int status;
    } cases[] = {
        {"/api/client-errors", 16385, 413},
        {"/api/client-errors", 16384, 200},
        {"/api/notes", 16385, 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + std::to_string(k.size));
        RawClient c(port_);
        c.send(raw_request("POST", k.path, "content-type: application/json", std::string(k.size, 'x')));
        auto res = c.read_response();
        EXPECT_EQ(res.status, k.status);
        EXPECT_EQ(res.body, k.status == 413 ? text : std::to_string(k.size));
    }

    // A declared length past 132 MiB is refused before any body byte is sent.
    RawClient c(port_);
    c.send(raw_request("POST", "/api/notes", "content-length: 138412033\r\ncontent-type: application/json"));
    auto res = c.read_response();
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.body, text);
    EXPECT_EQ(res.header("connection").value_or(""), "close");

    // A chunked body that grows past the limit.
    RawClient chunked(port_);
    std::string chunk(10000, 'y');
    chunked.send("POST /api/client-errors HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n");
    for (int i = 0; i < 2; ++i) chunked.send("2710\r\n" + chunk + "\r\n");
    chunked.send("0\r\n\r\n");
    EXPECT_EQ(chunked.read_response().status, 413);
}

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(HttpServerTest, AnnouncedBodyIsNotHeldBeforeItArrives) {
    ServerOptions o;
    o.body_rate_window = 3s;
    Router r = base_router();
    r.post("/large", bound_route(Access::signed_in, [this](Request& req) -> Task<Response> {
        received_ = req.body;
        co_return Response::text(std::to_string(req.body.size()));
    }), RouteOptions::large_json());
    // A signed-in user's bodies: one of 20 MiB is past what callers without
    // a sign-in may hold in all.
    r.set_sign_in_check([](Request&) -> Task<std::int64_t> { co_return 1; });
    start(std::move(r), o);
    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->send(raw_request("POST", "/api/notes", "content-length: 100000000\r\ncontent-type: application/json") + "{");
    }
    std::this_thread::sleep_for(300ms);
    // Holding the announced lengths would be 800 MB.
    EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 64u * 1024 * 1024);
    clients.clear();

    // A body sent in pieces still arrives whole, also one past the size up
    // to which a buffer for memory grows (it passes through a file).
    for (std::size_t size : {std::size_t(3 * 1024 * 1024 + 5), std::size_t(20 * 1024 * 1024 + 3)}) {
        RawClient c(port_);
        std::string body(size, 'b');
        for (std::size_t i = 0; i < size; i += 4099) body[i] = static_cast<char>('a' + i % 26);
        c.send(raw_request("POST", "/large", "content-length: " + std::to_string(size)));
        for (std::size_t sent = 0; sent < size; sent += 1000000) c.send(body.substr(sent, 1000000));
        auto res = c.read_response();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, std::to_string(size));
        EXPECT_TRUE(body == received_);
    }
}

TEST_F(HttpServerTest, StreamedBodyReachesTheHandlerAsItArrives) {
    Router r = base_router();
    RouteOptions streamed;
    streamed.stream_body = true;
    streamed.handler_sees_oversize = true;
    streamed.body_limit = 4000;
    r.post("/form", open_handler([this](Request& req) -> Task<Response> {
        // Refused before a byte of the body is read.
        if (req.header("authorization") != std::optional<std::string_view>("ok")) co_return Response::text("no", 401);
        RequestBody body(rt_, req);
        MultipartReader reader(body, "b0");
        std::string out;
        while (const MultipartPart* p = co_await reader.next_part()) {
            std::string name = p->name, data;
            for (;;) {
                auto piece = co_await reader.read_data();
                if (piece.empty()) break;
                data += piece;
            }
            if (reader.error()) break;
            if (name == "first") gate_ = true;
            out += name + "=" + std::to_string(data.size()) + ";";
        }
        if (reader.error()) out += reader.error()->reason + (reader.too_large() ? " (too large)" : "");
        co_return Response::text(out);
    }), streamed);
    start(std::move(r));
    auto part = [](std::string name, std::size_t n) {
        return "--b0\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + std::string(n, 'x') + "\r\n";
    };

    // The first part is handled while the second is still on its way.
    std::string form = part("first", 10) + part("second", 3000) + "--b0--\r\n";
    RawClient c(port_);
    c.send(raw_request("POST", "/form", "authorization: ok\r\ncontent-type: multipart/form-data; boundary=b0\r\ncontent-length: " +
                                           std::to_string(form.size())));
    c.send(form.substr(0, form.size() - 1000));
    for (int i = 0; i < 1000 && !gate_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gate_.load());
    c.send(form.substr(form.size() - 1000));
    auto res = c.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "first=10;second=3000;");
    // The body was read to its end: the connection serves the next request.
    c.send(raw_request("GET", "/echo?next"));
    EXPECT_EQ(c.read_response().body, "next from 127.0.0.1");

    // A refusal needs no body: no "100 Continue", the answer comes at once
    // (as soon as a request without a body) and the connection closes after it.
    const auto alone = round_trip_alone();
    RawClient refused(port_);
    test::RawResponse no;
    const auto took = test::time_of([&] {
        refused.send(raw_request("POST", "/form",
                                 "expect: 100-continue\r\ncontent-type: multipart/form-data; boundary=b0\r\n"
                                 "content-length: 50000000"));
        no = refused.read_response(false, 30s);
    });
    EXPECT_TRUE(test::at_most_alone_plus(took, alone, 2s)) << "the refusal";
    EXPECT_EQ(no.status, 401);
    EXPECT_EQ(no.header("connection").value_or(""), "close");

    // A chunked body past the route's limit ends there and the handler is
    // told (a declared length past it gives no body at all).
    std::string big = part("first", 10) + part("second", 5000) + "--b0--\r\n";
    RawClient over(port_);
    over.send("POST /form HTTP/1.1\r\nhost: x\r\nauthorization: ok\r\ntransfer-encoding: chunked\r\n"
              "content-type: multipart/form-data; boundary=b0\r\n\r\n");
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", big.size());
    over.send(size + big + "\r\n0\r\n\r\n");
    auto cut = over.read_response();
    EXPECT_EQ(cut.body, "first=10;no closing boundary (too large)");
    EXPECT_EQ(cut.header("connection").value_or(""), "close");
}

TEST_F(HttpServerTest, UnlimitedRouteStreamsTheBodyToAFile) {
    Router r = base_router();
    std::string seen_path;
    r.post("/api/import/preview", open_handler([&seen_path](Request& req) -> Task<Response> {
        seen_path = req.body_file.value_or("");
        std::ifstream in(seen_path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        bool pattern_ok = true;
        for (std::size_t i = 0; i < content.size(); ++i) pattern_ok = pattern_ok && content[i] == char('0' + i % 10);
        co_return Response::text(std::to_string(content.size()) + (pattern_ok ? " ok" : " bad") +
                                 (req.body.empty() ? "" : " in-memory"));
    }), RouteOptions::unlimited());
    r.set_default_body_limit(1024);  // the route is above any limit
    start(std::move(r));

    std::string body;
    for (std::size_t i = 0; i < 3 * 1024 * 1024 + 17; ++i) body.push_back(char('0' + i % 10));
    RawClient c(port_);
    // Chunked upload: the size is not known up front.
    c.send("POST /api/import/preview HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nexpect: 100-continue\r\n\r\n");
    for (std::size_t off = 0; off < body.size(); off += 100000) {
        std::string piece = body.substr(off, 100000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        c.send(size + piece + "\r\n");
    }
    c.send("0\r\n\r\n");
    auto res = c.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::to_string(body.size()) + " ok");
    ASSERT_FALSE(seen_path.empty());
    EXPECT_EQ(std::filesystem::path(seen_path).parent_path(), dir_);
    // Gone with the request.
    for (int i = 0; i < 50 && std::filesystem::exists(seen_path); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(seen_path));
}

TEST_F(HttpServerTest, GzipRules) {
    Router r;
    auto sized = [](std::size_t n, std::string type) {
        return [n, type](Request&) -> Task<Response> {
            Response res = Response::text(std::string(n, 'j'), 200, type);
            co_return res;
        };
    };
    r.get("/json/499", open_handler(sized(499, "application/json")));
    r.get("/json/500", open_handler(sized(500, "application/json")));
    r.get("/events", open_handler(sized(5000, "text/event-stream")));
    r.get("/encoded", open_handler([](Request&) -> Task<Response> {
        Response res = Response::text(std::string(5000, 'e'), 200, "application/json");
        res.headers.set("content-encoding", "br");
        co_return res;
    }));
    r.get("/uploads/{*path}", open_handler([this](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "text/plain");
        res.body = FileBody{file_path_, 0, file_content_.size()};
        co_return res;
    }));
    r.get("/stream", open_handler([this](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "application/x-ndjson");
        res.body = std::make_shared<Pulse>(rt_, 3, &produced_);
        co_return res;
    }));
    r.use(gzip_middleware(rt_));
    start(std::move(r));

    struct Case {
        const char* path;
        bool accept;
        bool gzip;
        bool vary;
    } cases[] = {
        {"/json/499", true, false, false},  {"/json/500", true, true, true},   {"/json/500", false, false, true},
        {"/events", true, false, false},    {"/encoded", true, false, false},  {"/uploads/a.txt", true, false, false},
        {"/stream", true, true, true},
    };
    RawClient c(port_);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + (k.accept ? " accept" : ""));
        c.send(raw_request("GET", k.path, k.accept ? "accept-encoding: gzip, br" : ""));
        auto res = c.read_response();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("content-encoding").value_or("") == "gzip", k.gzip);
        EXPECT_EQ(res.header("vary").value_or("") == "accept-encoding", k.vary);
        if (k.gzip) {
            EXPECT_FALSE(res.header("content-length").has_value());
            EXPECT_TRUE(res.chunked);
            std::string plain = test::gunzip(res.body);
            if (std::string(k.path) == "/stream") {
                EXPECT_EQ(plain, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
            } else {
                EXPECT_EQ(plain, std::string(500, 'j'));
            }
        }
    }
}

TEST_F(HttpServerTest, FileBodyAndOneRange) {
    Router r;
    r.get("/file", open_handler([this](Request& req) -> Task<Response> {
        Response res;
        std::uint64_t off = req.query.empty() ? 0 : 1000;
        std::uint64_t len = req.query.empty() ? file_content_.size() : 70000;
        if (!req.query.empty()) res.status = 206;
        res.body = FileBody{file_path_, off, len};
        co_return res;
    }));
    r.get("/missing", open_handler([this](Request&) -> Task<Response> {
        Response res;
        res.body = FileBody{(dir_ / "nope").string(), 0, 10};
        co_return res;
    }));
    start(std::move(r));
    RawClient c(port_);
    c.send(raw_request("GET", "/file") + raw_request("GET", "/file?range") + raw_request("HEAD", "/file"));
    auto whole = c.read_response();
    EXPECT_EQ(whole.header("content-length").value_or(""), std::to_string(file_content_.size()));
    EXPECT_EQ(whole.body, file_content_);
    auto part = c.read_response();
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, file_content_.substr(1000, 70000));
    auto head = c.read_response(true);
    EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(file_content_.size()));

    c.send(raw_request("GET", "/missing") + raw_request("GET", "/file?range"));
    EXPECT_EQ(c.read_response().status, 500);
    EXPECT_EQ(c.read_response().status, 206);
}

TEST_F(HttpServerTest, StreamFlushesEachChunkWithBackPressure) {
    auto& produced = produced_;
    auto& gate = gate_;
    auto& flood_produced = flood_produced_;
    Router r;
    r.get("/sse", open_handler([&](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.body = std::make_shared<Pulse>(rt_, 3, &produced, &gate);
        co_return res;
    }));
    r.get("/flood", open_handler([&](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.body = std::make_shared<Pulse>(rt_, 100000, &flood_produced, nullptr, 64 * 1024);
        co_return res;
    }));
    start(std::move(r));

    RawClient c(port_);
    c.send(raw_request("GET", "/sse"));
    auto head = c.read_head();
    EXPECT_TRUE(head.chunked);
    // The first event arrives while the producer still waits for the gate.
    EXPECT_EQ(c.read_chunk().value_or(""), "data: 0\n\n");
    EXPECT_EQ(produced.load(), 1);
    gate = true;
    EXPECT_EQ(c.read_chunk().value_or(""), "data: 1\n\n");
    EXPECT_EQ(c.read_chunk().value_or(""), "data: 2\n\n");
    EXPECT_FALSE(c.read_chunk().has_value());

    // A client that stops reading stops the producer: 100000 chunks of
    // 64 KiB would be 6.5 GB without back-pressure.
    RawClient slow(port_);
    slow.set_receive_buffer(64 * 1024);
    slow.send(raw_request("GET", "/flood"));
    std::this_thread::sleep_for(500ms);
    int stalled = flood_produced.load();
    EXPECT_LT(stalled, 400);
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(flood_produced.load() - stalled, 5);
    EXPECT_FALSE(slow.read_some(1s).empty());
}

TEST_F(HttpServerTest, WebSocketEcho) {
    Router r;
    r.get("/ws", open_handler([](Request& req) -> Task<Response> {
        Response res = Response::empty(101);
        res.headers.set("x-room", req.query);
        res.websocket = [](std::shared_ptr<WebSocket> ws) -> Task<void> {
            while (auto msg = co_await ws->receive()) {
                if (msg->kind == WsMessage::Kind::Close) break;
                if (msg->kind == WsMessage::Kind::Text) {
                    co_await ws->send_text("echo:" + msg->data);
                } else {
                    co_await ws->send_binary(msg->data);
                }
            }
        };
        co_return res;
    }));
    start(std::move(r));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    boost::beast::websocket::response_type upgrade;
    ws.handshake(upgrade, "127.0.0.1", "/ws?room1");
    EXPECT_EQ(upgrade.result_int(), 101);
    EXPECT_EQ(upgrade["x-room"], "room1");
    boost::beast::flat_buffer buf;
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("hello")));
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hello");
    buf.consume(buf.size());
    ws.binary(true);
    std::string bin("\x00\x01\x02", 3);
    ws.write(boost::asio::buffer(bin));
    ws.read(buf);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), bin);
    ws.close(boost::beast::websocket::close_code::normal);

    // A plain GET to the same route is refused, not upgraded.
    RawClient c(port_);
    c.send(raw_request("GET", "/ws"));
    EXPECT_EQ(c.read_response().status, 400);
}

TEST_F(HttpServerTest, DrainWaitsForRequestsButNotForWebSockets) {
    Router r = base_router();
    auto& sessions_over = handled_;
    r.get("/ws", open_handler([&sessions_over](Request&) -> Task<Response> {
        Response res = Response::empty(101);
        res.websocket = [&sessions_over](std::shared_ptr<WebSocket> ws) -> Task<void> {
            while (auto msg = co_await ws->receive()) {
                if (msg->kind == WsMessage::Kind::Close) break;
            }
            sessions_over.fetch_add(1);
        };
        co_return res;
    }));
    start(std::move(r));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    ws.handshake("127.0.0.1", "/ws");

    const auto alone = round_trip_alone();
    RawClient idle(port_);
    idle.send(raw_request("GET", "/echo?x"));
    EXPECT_EQ(idle.read_response().status, 200);
    RawClient busy(port_);
    busy.send(raw_request("GET", "/slow?4000"));
    std::this_thread::sleep_for(100ms);

    // The idle connection closes at once, long before the busy request ends;
    // the drain ends with that request, not with the WebSocket.
    const auto started = Steady::now();
    std::atomic<bool> drained{false};
    Steady::time_point drained_at{};
    std::thread stopper([&] {
        drained = server_->shutdown_blocking(10s);
        drained_at = Steady::now();
    });
    EXPECT_TRUE(idle.wait_closed(10s));
    EXPECT_TRUE(test::at_most_thrice_alone(Steady::now() - started, alone)) << "the idle connection's close";
    auto res = busy.read_response(false, 20s);
    const auto answered = Steady::now();
    EXPECT_EQ(res.body, "slow 4000");
    EXPECT_EQ(res.header("connection").value_or(""), "close");
    stopper.join();
    EXPECT_TRUE(drained.load());
    EXPECT_TRUE(test::at_most_alone_plus(drained_at - started, answered - started + alone, 2s))
        << "the drain after the busy request's answer";

    // The WebSocket outlived the drain.
    ws.text(true);
    EXPECT_NO_THROW(ws.write(boost::asio::buffer(std::string("still here"))));
    // No new connections.
    EXPECT_THROW(RawClient late(port_), std::runtime_error);
    close_websocket(ws);
}

TEST_F(HttpServerTest, DrainIsBounded) {
    auto& produced = produced_;
    auto& never = gate_;
    Router r;
    r.get("/endless", open_handler([&](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.body = std::make_shared<Pulse>(rt_, 1000, &produced, &never);
        co_return res;
    }));
    start(std::move(r));
    RawClient c(port_);
    c.send(raw_request("GET", "/endless"));
    c.read_head();
    EXPECT_TRUE(c.read_chunk().has_value());

    const auto alone = drain_alone();
    const auto took = test::time_of([&] { EXPECT_FALSE(server_->shutdown_blocking(1s)); });
    EXPECT_TRUE(test::at_least(took, 900ms));
    EXPECT_TRUE(test::at_most_alone_plus(took, alone + 1s, 2s));
    EXPECT_TRUE(c.wait_closed(10s));
    never = true;  // let the producer finish
}

TEST_F(HttpServerTest, ListenErrors) {
    start(base_router());
    Server other(rt_, std::make_shared<const Router>());
    try {
        other.listen_blocking("127.0.0.1:" + std::to_string(port_));
        FAIL() << "bound a port in use";
    } catch (const ListenError& e) {
        EXPECT_EQ(std::string(e.what()), "Address already in use");
    }
    EXPECT_THROW(other.listen_blocking("127.0.0.1"), ListenError);
    EXPECT_THROW(other.listen_blocking("127.0.0.1:http"), ListenError);
    EXPECT_THROW(other.listen_blocking("no-such-host.invalid:8002"), ListenError);
    EXPECT_NO_THROW(other.listen_blocking("localhost:0"));
    EXPECT_NE(other.local_port(), 0);
}

// ---------------------------------------------------------------- time-outs

bool eventually_no_connections(const Server& server, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (server.open_connections() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionIsClosed) {
    start(base_router(), short_timeouts());
    RawClient c(port_);
    c.send(raw_request("GET", "/echo?one"));
    EXPECT_EQ(c.read_response().body, "one from 127.0.0.1");
    // Longer than the head limit but within the idle one; the handler itself
    // runs longer than every limit.
    std::this_thread::sleep_for(400ms);
    // Timed from before the request, so that the client's own delays only
    // add: at least the handler's 900 ms and the idle limit's 800 ms (the
    // head limit would close after 200 ms).
    const auto asked = Steady::now();
    c.send(raw_request("GET", "/slow?900"));
    EXPECT_EQ(c.read_response().body, "slow 900");
    EXPECT_TRUE(c.wait_closed(10s));
    EXPECT_TRUE(test::at_least(Steady::now() - asked, 900ms + 700ms));
    EXPECT_EQ(c.read_some(0ms), "");  // closed without an answer

    // A connection that never sends a byte is not kept either.
    RawClient silent(port_);
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_TRUE(eventually_no_connections(*server_, 10s));
}

TEST_F(HttpServerTest, StalledOrTricklingRequestHeadIsClosedWithoutAnAnswer) {
    start(base_router(), short_timeouts());
    const auto alone = round_trip_alone();
    struct Case {
        const char* name;
        bool after_answer;  // the head is the second request on the connection
        bool trickle;       // one byte every 40 ms instead of half a head at once
    } cases[] = {
        {"fresh, stalled", false, false},
        {"fresh, trickling", false, true},
        {"keep-alive, stalled", true, false},
        {"keep-alive, trickling", true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(port_);
        if (k.after_answer) {
            c.send(raw_request("GET", "/echo?first"));
            EXPECT_EQ(c.read_response().status, 200);
        }
        const auto began = Steady::now();
        if (k.trickle) {
            // 8 s if nobody cuts it.
            std::string head = "GET /echo?" + std::string(200, 'a');
            for (char ch : head) {
                if (c.wait_closed(40ms)) break;
                try {
                    c.send(std::string_view(&ch, 1));
                } catch (const std::runtime_error&) {
                    break;
                }
            }
        } else {
            c.send("GET /echo?half HTTP/1.1\r\nhost: x\r\n");
        }
        EXPECT_TRUE(c.wait_closed(10s));
        EXPECT_TRUE(test::at_most_alone_plus(Steady::now() - began, alone + 200ms, 2s));
        EXPECT_EQ(c.read_some(0ms), "");
        EXPECT_TRUE(eventually_no_connections(*server_, 10s));
    }
}

TEST_F(HttpServerTest, SteadyBodyIsServedAndStalledBodyIsCut) {
    Router r;
    auto& handled = handled_;
    r.post("/memory", open_handler([&handled](Request& req) -> Task<Response> {
        handled.fetch_add(1);
        co_return Response::text(std::to_string(req.body.size()));
    }));
    r.post("/file", open_handler([&handled](Request& req) -> Task<Response> {
        handled.fetch_add(1);
        co_return Response::text(std::to_string(std::filesystem::file_size(req.body_file.value_or("/nonexistent"))));
    }), RouteOptions::unlimited());
    // A wider window than elsewhere: the gaps here depend on the test thread
    // being scheduled in time.
    ServerOptions options = short_timeouts();
    options.body_rate_window = 400ms;
    start(std::move(r), options);

    const std::string piece(100, 'b');
    const int pieces = 20;  // 1 s in all: longer than any limit
    struct Case {
        const char* path;
        bool chunked;
    } cases[] = {{"/memory", false}, {"/memory", true}, {"/file", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path) + (k.chunked ? " chunked" : " with length"));
        auto head = [&] {
            return k.chunked ? "POST " + std::string(k.path) + " HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
                             : raw_request("POST", k.path, "content-length: " + std::to_string(pieces * piece.size()));
        };
        auto framed = [&] { return k.chunked ? "64\r\n" + piece + "\r\n" : piece; };

        handled = 0;
        RawClient steady(port_);
        steady.send(head());
        for (int i = 0; i < pieces; ++i) {
            std::this_thread::sleep_for(50ms);
            steady.send(framed());
        }
        if (k.chunked) steady.send("0\r\n\r\n");
        auto res = steady.read_response();
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, std::to_string(pieces * piece.size()));

        RawClient stalled(port_);
        stalled.send(head() + framed());
        auto cut = stalled.read_response(false, 10s);
        EXPECT_EQ(cut.status, 408);
        EXPECT_EQ(cut.body, "Failed to buffer the request body: request body timed out");
        EXPECT_EQ(cut.header("connection").value_or(""), "close");
        EXPECT_TRUE(stalled.wait_closed(10s));
        EXPECT_EQ(handled.load(), 1);  // the cut request never reached its handler
    }
}

TEST_F(HttpServerTest, SlowStreamIsNotCutButAStuckReaderIs) {
    auto& flood_produced = flood_produced_;
    Router r;
    r.get("/ticks", open_handler([this](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.body = std::make_shared<Ticker>(rt_, 7, 150ms);
        co_return res;
    }));
    r.get("/flood", open_handler([&](Request&) -> Task<Response> {
        Response res;
        res.headers.set("content-type", "text/event-stream");
        res.body = std::make_shared<Pulse>(rt_, 100000, &flood_produced, nullptr, 64 * 1024);
        co_return res;
    }));
    start(std::move(r), short_timeouts());

    // Gaps of 150 ms against a 200 ms write limit, 900 ms in all.
    RawClient c(port_);
    const auto began = Steady::now();
    c.send(raw_request("GET", "/ticks"));
    auto head = c.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.chunked);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(c.read_chunk().value_or("<cut>"), "tick " + std::to_string(i) + "\n\n");
    EXPECT_FALSE(c.read_chunk().has_value());
    EXPECT_TRUE(test::at_least(Steady::now() - began, 850ms));

    // A client that stops reading is dropped once the write makes no progress
    // for the limit; without it the flood would go on for as long as the
    // client reads below.
    RawClient stuck(port_);
    stuck.set_receive_buffer(64 * 1024);
    stuck.send(raw_request("GET", "/flood"));
    std::this_thread::sleep_for(1s);
    int produced = flood_produced.load();
    EXPECT_TRUE(stuck.wait_closed(10s));
    EXPECT_LT(flood_produced.load() - produced, 5);
}

TEST_F(HttpServerTest, DrainWithTimeOutsAndWebSocketsOutliveThem) {
    Router r = base_router();
    auto& sessions_over = handled_;
    r.get("/ws", open_handler([&sessions_over](Request&) -> Task<Response> {
        Response res = Response::empty(101);
        res.websocket = [&sessions_over](std::shared_ptr<WebSocket> ws) -> Task<void> {
            while (auto msg = co_await ws->receive()) {
                if (msg->kind == WsMessage::Kind::Close) break;
                co_await ws->send_text("echo:" + msg->data);
            }
            sessions_over.fetch_add(1);
        };
        co_return res;
    }));
    start(std::move(r), short_timeouts());

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
    auto echo = [&ws](const std::string& text) {
        boost::beast::flat_buffer buf;
        ws.write(boost::asio::buffer(text));
        ws.read(buf);
        return boost::beast::buffers_to_string(buf.data());
    };
    // Past every HTTP limit, idle included.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(echo("awake"), "echo:awake");

    const auto alone = round_trip_alone();
    RawClient idle(port_);
    idle.send(raw_request("GET", "/echo?x"));
    EXPECT_EQ(idle.read_response().status, 200);
    RawClient half(port_);
    half.send("GET /echo?half HTTP/1.1\r\n");
    RawClient busy(port_);
    busy.send(raw_request("GET", "/slow?4000"));
    std::this_thread::sleep_for(50ms);

    // The half-sent head is a request in progress: the drain waits for it
    // only until its head limit passes. The idle connection closes at once,
    // both long before the busy request ends.
    const auto started = Steady::now();
    std::atomic<bool> drained{false};
    Steady::time_point drained_at{};
    std::thread stopper([&] {
        drained = server_->shutdown_blocking(10s);
        drained_at = Steady::now();
    });
    EXPECT_TRUE(idle.wait_closed(10s));
    EXPECT_TRUE(test::at_most_thrice_alone(Steady::now() - started, alone)) << "the idle connection's close";
    EXPECT_TRUE(half.wait_closed(10s));
    EXPECT_TRUE(test::at_most_alone_plus(Steady::now() - started, alone + 200ms, 2s)) << "the half head's close";
    EXPECT_EQ(half.read_some(0ms), "");
    auto res = busy.read_response(false, 20s);
    const auto answered = Steady::now();
    EXPECT_EQ(res.body, "slow 4000");
    EXPECT_EQ(res.header("connection").value_or(""), "close");
    stopper.join();
    EXPECT_TRUE(drained.load());
    EXPECT_TRUE(test::at_most_alone_plus(drained_at - started, answered - started + alone, 2s))
        << "the drain after the busy request's answer";

    std::this_thread::sleep_for(1s);
    EXPECT_EQ(echo("still here"), "echo:still here");
    close_websocket(ws);
}

}  // namespace
}  // namespace pagelark::http

namespace pagelark::http {
namespace {

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

// Hears what a block answer has given back.
struct CountingOwner final : BlockOwner {
    std::atomic<std::uint64_t> bytes{0};
    void released(std::uint64_t n) noexcept override { bytes += n; }
};

TEST_F(HttpServerTest, BlockAnswerLeavesMemoryAsItIsSent) {
    auto whole = std::make_shared<std::string>();
    for (std::size_t i = 0; whole->size() < (40u << 20); ++i) *whole += "{\"n\":" + std::to_string(i) + "},";
    auto owner = std::make_shared<CountingOwner>();
    Router r;
    r.use(gzip_middleware(rt_));
    r.get("/list", open_handler([whole, owner](Request&) -> Task<Response> {
        std::vector<std::string> blocks;
        for (std::size_t at = 0; at < whole->size(); at += 65536) {
            blocks.push_back(whole->substr(at, 65536));
            if (at == 65536) blocks.emplace_back();  // an empty block is skipped
        }
        auto body = std::make_shared<TextBlocks>(std::move(blocks));
        body->set_owner(owner);
        co_return json_blocks(std::move(body));
    }));
    start(std::move(r));

    // A client that reads nothing yet: the blocks on the socket are already
    // given back, the rest still wait.
    RawClient c(port_);
    c.set_receive_buffer(64 * 1024);
    c.send(raw_request("GET", "/list"));
    ASSERT_TRUE(eventually([&] { return owner->bytes > 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(owner->bytes.load(), whole->size());
    auto res = c.read_response(false, 120s);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-length").value_or(""), std::to_string(whole->size()));
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
    EXPECT_TRUE(res.body == *whole);
    EXPECT_TRUE(eventually([&] { return owner->bytes == whole->size(); }));

    // HEAD: the length without the body; gzip: the same bytes compressed.
    c.send(raw_request("HEAD", "/list"));
    auto head = c.read_response(true);
    EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(whole->size()));
    c.send(raw_request("GET", "/list", "accept-encoding: gzip"));
    auto zipped = c.read_response(false, 120s);
    EXPECT_EQ(zipped.header("content-encoding").value_or(""), "gzip");
    EXPECT_TRUE(test::gunzip(zipped.body) == *whole);
}

// An answer held in a budget must be taken at the minimum rate: a reader at
// four times the rate gets it whole, one at a quarter of it (or none, also
// through gzip) is cut within a window or two; an answer held in no budget
// is cut only by the write stall.
TEST_F(HttpServerTest, HeldAnswerIsCutWhenTakenFarSlowerThanTheMinimumRate) {
    // Letters that gzip cannot shrink much: about 12 MB, more than the
    // socket buffers take from a client that reads nothing.
    auto whole = std::make_shared<std::string>();
    std::uint32_t x = 12345;
    while (whole->size() < (12u << 20)) {
        x = x * 1103515245u + 12345u;
        whole->push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    auto blocks_of = [whole](bool held) {
        std::vector<std::string> blocks;
        for (std::size_t at = 0; at < whole->size(); at += 65536) blocks.push_back(whole->substr(at, 65536));
        auto body = std::make_shared<TextBlocks>(std::move(blocks));
        if (held) body->set_owner(std::make_shared<CountingOwner>());
        return json_blocks(std::move(body));
    };
    Router r;
    r.use(gzip_middleware(rt_));
    r.get("/held", open_handler([blocks_of](Request&) -> Task<Response> { co_return blocks_of(true); }));
    r.get("/free", open_handler([blocks_of](Request&) -> Task<Response> { co_return blocks_of(false); }));
    ServerOptions o;
    o.answer_rate_window = 1s;
    o.answer_min_rate = 1 << 20;
    start(std::move(r), o);

    struct Case {
        const char* name;
        const char* path;
        const char* headers;
        std::size_t rate;  // bytes a second the client reads; 0: none for 4 s, then all at once
        bool whole;
    };
    const Case cases[] = {
        {"held, read at four times the rate", "/held", "", 4u << 20, true},
        {"held, read at a quarter of the rate", "/held", "", 256u << 10, false},
        {"held, not read", "/held", "", 0, false},
        {"held and compressed, not read", "/held", "accept-encoding: gzip", 0, false},
        {"held in no budget, not read", "/free", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.set_receive_buffer(64 * 1024);
        client.send(raw_request("GET", c.path, c.headers));
        const auto began = Steady::now();
        Steady::time_point first_byte = began;
        std::size_t got = 0;
        bool reset = false;
        char buf[64 * 1024];
        auto read_for = [&](std::chrono::milliseconds span, std::size_t rate) {
            const auto until = Steady::now() + span;
            const std::size_t piece = rate ? std::max<std::size_t>(rate / 64, 1) : sizeof buf;
            while (!reset && Steady::now() < until) {
                ssize_t n = ::recv(client.fd(), buf, std::min(piece, sizeof buf), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    reset = true;
                } else if (n > 0) {
                    if (got == 0) first_byte = Steady::now();
                    got += static_cast<std::size_t>(n);
                }
                if (rate) std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / 64));
                else if (n <= 0) std::this_thread::sleep_for(1ms);
            }
        };
        if (c.rate == 0) {
            // Nothing read: for 3 s where no cut may come; where one must,
            // until it comes (however late a busy machine makes it).
            const auto until = began + (c.whole ? 3s : 30s);
            pollfd p{client.fd(), POLLRDHUP, 0};
            while (Steady::now() < until) {
                p.revents = 0;
                if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) break;
            }
        } else {
            const auto until = began + 20s;
            while (!reset && got < whole->size() && Steady::now() < until) read_for(100ms, c.rate);
        }
        // The rest at once (keep-alive: a whole answer ends without a close).
        const auto rest_until = Steady::now() + 30s;
        while (!reset && got <= whole->size() && Steady::now() < rest_until) read_for(100ms, 0);
        if (c.whole) {
            EXPECT_FALSE(reset);
            EXPECT_GT(got, whole->size());  // and its head
        } else {
            EXPECT_TRUE(reset);
            EXPECT_LT(got, whole->size());
            // Cut within a few windows of 1 s, not read on for the 20 s the
            // reader would go on: bounded by the answer's first byte.
            if (c.rate) EXPECT_TRUE(test::at_most_alone_plus(Steady::now() - began, first_byte - began + 3s, 2s));
        }
    }
}

// The pace of a held answer counts what the client has taken, not when the
// server's writes complete: the first writes fill the socket buffers at
// once, and a later write completes only once a large part of them has
// drained, which at a slow rate takes longer than a window. A reader at one
// and a half times the rate gets the answer whole; one at a quarter of it is
// cut, and the log line gives what it took.
TEST_F(HttpServerTest, HeldAnswerPaceCountsWhatTheClientTook) {
    auto whole = std::make_shared<std::string>(6u << 20, 'x');
    Router r;
    r.get("/held", open_handler([whole](Request&) -> Task<Response> {
        std::vector<std::string> blocks;
        for (std::size_t at = 0; at < whole->size(); at += 65536) blocks.push_back(whole->substr(at, 65536));
        auto body = std::make_shared<TextBlocks>(std::move(blocks));
        body->set_owner(std::make_shared<CountingOwner>());
        co_return json_blocks(std::move(body));
    }));
    ServerOptions o;
    o.answer_rate_window = 1s;
    o.answer_min_rate = 256 << 10;
    start(std::move(r), o);

    struct Case {
        const char* name;
        std::size_t rate;
        bool whole;
    };
    const Case cases[] = {
        {"read at one and a half times the rate", 384u << 10, true},
        {"read at a quarter of the rate", 64u << 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log("pagelark_backend::http");
        // The kernel's own buffer sizes, as a client has them by default.
        RawClient client(port_);
        client.send(raw_request("GET", "/held"));
        const auto began = Steady::now();
        Steady::time_point first_byte = began;
        std::size_t got = 0;
        bool closed = false;
        char buf[8192];
        const std::size_t piece = c.rate / 50;
        while (!closed && got <= whole->size() && Steady::now() - began < 30s) {
            // At most `rate` a second, in fifty steps a second.
            const auto due = began + std::chrono::microseconds(got * 1'000'000 / c.rate);
            std::this_thread::sleep_until(due);
            ssize_t n = ::recv(client.fd(), buf, std::min(piece, sizeof buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
            } else if (n > 0) {
                if (got == 0) first_byte = Steady::now();
                got += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        int receive_buffer = 0;
        socklen_t len = sizeof receive_buffer;
        ::getsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, &len);
        const auto lines = log.lines();
        const std::string cut_line = lines.empty() ? std::string() : lines.back();
        if (c.whole) {
            EXPECT_FALSE(closed) << cut_line;
            EXPECT_GT(got, whole->size());  // and its head
            EXPECT_EQ(cut_line, "");
            continue;
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(got, whole->size());
        // Cut within a window or two of the buffers being full, not read on
        // for the 30 s the reader would go on: bounded by the answer's first
        // byte and the few seconds the buffers take to fill at this pace.
        EXPECT_TRUE(test::at_most_alone_plus(Steady::now() - began, first_byte - began + 6s, 2s));
        // What the client took: what it read, give or take what its
        // receive buffer held.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(cut_line, m, std::regex(R"(answer held in a budget cut after (\d+) of (\d+) bytes in [0-9.]+ s: below 262144 bytes a second over 1 s; connection reset)")))
            << cut_line;
        const std::uint64_t took = std::stoull(m[1].str());
        EXPECT_GE(took + receive_buffer, got);
        EXPECT_LE(took, got + receive_buffer);
    }
}

// A request's client_gone is set as soon as its client closes or resets
// while the request is served, so that waits on its behalf end; never for a
// client that stays, and what that client sends meanwhile (a pipelined
// request) is kept and answered.
TEST_F(HttpServerTest, ClientGoneIsSetWhenTheClientLeaves) {
    Router r = base_router();
    r.get("/wait", open_handler([this](Request& req) -> Task<Response> {
        const auto limit = std::chrono::milliseconds(std::stoi(req.query));
        bool gone = false;
        if (req.client_gone) gone = co_await req.client_gone->wait_for(rt_, limit);
        (gone ? produced_ : handled_).fetch_add(1);
        co_return Response::text(gone ? "gone" : "stayed");
    }));
    start(std::move(r));
    // The same request whose wait ends at once: the bound of the waits that
    // end when the client leaves (instead of after their 10 s).
    const auto alone = test::time_of([&] {
        RawClient c(port_);
        c.send(raw_request("GET", "/wait?0"));
        EXPECT_EQ(c.read_response().body, "stayed");
    });
    handled_ = 0;

    struct Case {
        const char* name;
        bool reset;
    };
    for (const Case c : {Case{"closed", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        produced_ = 0;
        {
            RawClient client(port_);
            client.send(raw_request("GET", "/wait?10000"));
            std::this_thread::sleep_for(100ms);
            if (c.reset) {
                linger abort{1, 0};
                ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        }
        const auto left = Steady::now();
        while (produced_ != 1 && Steady::now() - left < 30s) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(produced_.load(), 1);
        EXPECT_TRUE(test::at_most_thrice_alone(Steady::now() - left, alone)) << "from the client leaving";
    }

    // A client that stays, with a request behind the first.
    produced_ = 0;
    RawClient client(port_);
    client.send(raw_request("GET", "/wait?400") + raw_request("GET", "/echo?next"));
    EXPECT_EQ(client.read_response(false, 3s).body, "stayed");
    EXPECT_EQ(client.read_response(false, 3s).body, "next from 127.0.0.1");
    EXPECT_EQ(produced_.load(), 0);
    EXPECT_EQ(handled_.load(), 1);
}

// A body of a caller without a sign-in that holds more than 1 MiB must turn
// it over: held for the bytes that arrived, not for a buffer's capacity.
TEST_F(HttpServerTest, AnonymousBodyHoldingMuchIsCutForItsTurnover) {
    Router r;
    r.post("/upload", open_handler([](Request& req) -> Task<Response> {
               co_return Response::text(std::to_string(req.body.size()));
           }),
           RouteOptions{.body_limit = 4u << 20});
    ServerOptions o;
    o.body_rate_window = 1s;
    o.body_min_rate = 1;
    o.body_hold_turnover = 1s;
    start(std::move(r), o);
    test::LogCapture log("pagelark_backend::http");
    RawClient client(port_);
    client.send(raw_request("POST", "/upload", "content-length: 2000000") + std::string(1500000, 'x'));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 50 && !stop; ++i) {
            std::this_thread::sleep_for(100ms);
            try {
                client.send("x");
            } catch (const std::exception&) {
                return;
            }
        }
    });
    auto res = client.read_response(false, 5s);
    stop = true;
    trickle.join();
    EXPECT_EQ(res.status, 408);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"(request body cut with 408 on POST /upload \(address 127\.0\.0\.1\): it holds 15000\d\d bytes of memory and came at less than \d+ bytes a second over 1 s; 15000\d\d of 2000000 bytes arrived)")))
        << lines.back();
}

class HttpServerWatchTest : public HttpServerTest {
protected:
    Router held_router() {
        Router r = base_router();
        r.get("/held", open_handler([this](Request&) -> Task<Response> {
            Response res;
            res.headers.set("content-type", "text/event-stream");
            res.body = std::make_shared<Held>(rt_, handled_, gate_);
            co_return res;
        }));
        return r;
    }
    bool cancelled_within(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (handled_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return handled_.load() == 1;
    }
};

TEST_F(HttpServerWatchTest, ClientThatClosesIsNoticedWithoutAWrite) {
    start(held_router());
    {
        RawClient c(port_);
        c.send(raw_request("GET", "/held"));
        c.read_head();
        EXPECT_EQ(c.read_chunk().value_or(""), "data: first\n\n");
    }
    EXPECT_TRUE(cancelled_within(10s));
}

TEST_F(HttpServerWatchTest, PipelinedRequestIsKeptAndAnswered) {
    start(held_router());
    RawClient c(port_);
    c.send(raw_request("GET", "/held") + raw_request("GET", "/echo?next"));
    c.read_head();
    EXPECT_EQ(c.read_chunk().value_or(""), "data: first\n\n");
    std::this_thread::sleep_for(100ms);
    gate_ = true;
    EXPECT_EQ(c.read_chunk().value_or(""), "data: second\n\n");
    EXPECT_FALSE(c.read_chunk().has_value());
    auto next = c.read_response();
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(next.body.starts_with("next from "));
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(HttpServerWatchTest, DrainCancelsWatchedStreams) {
    start(held_router());
    RawClient c(port_);
    c.send(raw_request("GET", "/held"));
    c.read_head();
    EXPECT_EQ(c.read_chunk().value_or(""), "data: first\n\n");
    const auto alone = drain_alone();
    // Not the drain's 10 s: as soon as a drain with nothing to wait for.
    const auto took = test::time_of([&] { EXPECT_TRUE(server_->shutdown_blocking(10s)); });
    EXPECT_TRUE(test::at_most_thrice_alone(took, alone));
    EXPECT_EQ(handled_.load(), 1);
    EXPECT_FALSE(c.read_chunk().has_value());
}

// Refused turns of callers without a sign-in: the first refusal's line at
// once, and the count of those held back after it written when the line's
// interval ends, with no later refusal to carry it.
TEST_F(HttpServerTest, RefusedTurnsHeldBackFromALineAreCountedWhenItsIntervalEnds) {
    Router r = base_router();
    r.set_token_user([](const Request& req) -> std::optional<std::int64_t> {
        if (req.header("x-user")) return 1;
        return std::nullopt;
    });
    ServerOptions o;
    // Two turns go at once, the rest lie past the longest wait.
    o.anonymous.rate = 2;
    o.anonymous.max_wait = 200ms;
    o.anonymous.line_every = 1s;
    start(std::move(r), o);
    test::LogCapture log("pagelark_backend::http");
    // Signed-in work served all along.
    RawClient held(port_);
    held.send(raw_request("GET", "/slow?4000", "x-user: 1"));
    std::this_thread::sleep_for(100ms);

    std::vector<int> statuses(6);
    std::vector<std::thread> crowd;
    for (auto& status : statuses)
        crowd.emplace_back([&] {
            RawClient c(port_);
            c.send(raw_request("GET", "/echo?crowd", ""));
            status = c.read_response(false, 5s).status;
        });
    for (auto& t : crowd) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 4);
    auto refusal_lines = [&] {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.find("refused a request without a sign-in") != std::string::npos) found.push_back(line);
        return found;
    };
    for (int i = 0; i < 50 && refusal_lines().size() < 2; ++i) std::this_thread::sleep_for(100ms);
    const auto lines = refusal_lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find("GET /echo: refused a request without a sign-in (1 since the last such line)"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("(3 since the last such line)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace pagelark::http
