/*
 * Drives HttpClient over real loopback sockets against servers that run inside the test process. A
 * handler scripts what the server sends and when; the test blocks on the client's coroutines with
 * sync_wait, then compares the answer or the HttpError kind with what the server recorded.
 * Buffered exchanges go through send, while send_streamed hands back the head and leaves the body
 * to be pulled with next() until it yields an empty optional. Handlers and callbacks may run off
 * the test thread, so state they share with a test sits behind a mutex, an atomic or a shared_ptr.
 * Locals that a handler captures by reference are declared before the server that uses them.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/event.hpp"
#include "http/gzip.hpp"
#include "support/fake_http_server.hpp"
#include "support/spawn.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

using namespace pagelark;
using namespace pagelark::http;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using namespace std::chrono_literals;

namespace {

// Fills in only the method, URL and body. Limits, redirects, decoding and the stop event keep
// their defaults until a test sets them on the returned value.
HttpRequest request(std::string method, std::string url, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// Runs a buffered exchange that is expected to fail. An exchange that succeeds is reported by
// ADD_FAILURE, not by the returned Other alone: a caller that expects Other would otherwise take
// success for the right answer. Exceptions that are not HttpError pass through to the test.
HttpErrorKind error_kind(HttpClient& client, HttpRequest req) {
    try {
        sync_wait(client.send(std::move(req)));
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return HttpErrorKind::Other;
}

// Keeps a proxy setting in the environment for the life of one test.
struct ScopedEnv {
    // The destructor removes the variable rather than putting back an earlier value. Only the
    // pointer to the name is kept, so the name has to outlive the object, as a string literal
    // does.
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    const char* name_;
};

}  // namespace

TEST(HttpClient, MethodsHeadersAndBodies) {
    FakeHttpServer server([](const FakeRequest& r) {
        auto reply = FakeHttpServer::reply(201, r.method + " " + r.target + " " + r.body, "text/x-echo");
        // The first CRLF ends the status line, so two bytes past it is where the first header line
        // begins. Each inserted line brings its own CRLF, which leaves the headers after it
        // intact.
        reply.parts[0].insert(reply.parts[0].find("\r\n") + 2, "x-multi: a\r\nx-multi: b\r\n");
        return reply;
    });
    HttpClient client(test::test_runtime(), loopback_client_options());
    struct Case {
        std::string method;
        std::string body;
    } cases[] = {{"GET", ""}, {"POST", "{\"a\":1}"}, {"POST", ""}, {"PUT", "x"}, {"DELETE", ""}, {"PATCH", "p"}};
    // The order of the cases matters: the checks on the recorded requests below pick them by
    // index, 0 for the GET, 1 for the POST with a body and 2 for the POST without one.
    for (const auto& c : cases) {
        auto req = request(c.method, server.url("/echo?q=1"), c.body);
        req.headers.set("authorization", "Bearer secret");
        // libcurl takes a bare "name:" as an order to leave the header out, so a header with an
        // empty value has to be passed to it in another form.
        req.headers.set("x-empty", "");
        auto res = sync_wait(client.send(std::move(req)));
        EXPECT_EQ(res.status, 201) << c.method;
        EXPECT_EQ(res.body, c.method + " /echo?q=1 " + c.body);
        EXPECT_EQ(res.headers.get("content-type"), "text/x-echo");
        EXPECT_EQ(res.headers.get_all("x-multi").size(), 2u);
        EXPECT_EQ(res.url, server.url("/echo?q=1"));
    }
    auto seen = server.requests();
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer secret");
    EXPECT_EQ(seen[0].headers.get("x-empty"), "");
    // libcurl can add an Expect header to uploads by itself and then hold the body back until the
    // server answers.
    EXPECT_FALSE(seen[1].headers.contains("expect"));
    EXPECT_FALSE(seen[2].headers.contains("content-type"));  // libcurl makes none up

    // An answer to HEAD carries no body, whatever its headers announce, so the text the handler
    // composes, "HEAD /h ", must not show up here. It is sent after the requests were copied out,
    // so it does not upset the count above.
    auto head = sync_wait(client.send(request("HEAD", server.url("/h"))));
    EXPECT_EQ(head.status, 201);
    EXPECT_EQ(head.body, "");
}

TEST(HttpClient, ProxyChoice) {
    FakeHttpServer server;
    // Nothing is expected to listen on port 1, so a client that heeds the proxy fails with Connect
    // and one that ignores it reaches the server. The name is in lower case because that is the
    // only spelling libcurl reads for http_proxy.
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
    ScopedEnv no_proxy_off("no_proxy", "");
    HttpClient direct(test::test_runtime(), loopback_client_options());
    EXPECT_EQ(sync_wait(direct.send(request("GET", server.url()))).status, 200);
    HttpClient env(test::test_runtime(), HttpClientOptions{});
    EXPECT_EQ(error_kind(env, request("GET", server.url())), HttpErrorKind::Connect);
}

TEST(HttpClient, RedirectControl) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/a") {
            return FakeReply{{"HTTP/1.1 302 Found\r\nlocation: /b\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"}, {}};
        }
        return FakeHttpServer::reply(200, "at b");
    });
    // Default options apart from the proxy, so this client shows what happens when neither the
    // client nor the request asks for redirects: the 302 itself comes back.
    HttpClientOptions direct;
    direct.proxy = ProxyMode::None;
    HttpClient client(test::test_runtime(), direct);
    auto stay = sync_wait(client.send(request("GET", server.url("/a"))));
    EXPECT_EQ(stay.status, 302);
    EXPECT_EQ(stay.headers.get("location"), "/b");
    auto req = request("GET", server.url("/a"));
    req.follow_redirects = true;
    auto follow = sync_wait(client.send(std::move(req)));
    EXPECT_EQ(follow.status, 200);
    EXPECT_EQ(follow.body, "at b");
    // The result's url is that of the last hop, made absolute from the relative "/b" in the
    // location header.
    EXPECT_EQ(follow.url, server.url("/b"));
    EXPECT_FALSE(follow.headers.contains("location"));  // the final head only

    // The loopback client follows on its own; a caller may still say no.
    HttpClient loopback(test::test_runtime(), loopback_client_options());
    EXPECT_EQ(sync_wait(loopback.send(request("GET", server.url("/a")))).status, 200);
    auto no = request("GET", server.url("/a"));
    // The request's own setting wins over the client's, here to turn off what the loopback options
    // turn on.
    no.follow_redirects = false;
    EXPECT_EQ(sync_wait(loopback.send(std::move(no))).status, 302);
}

TEST(HttpClient, AddressCheckSeesEveryHop) {
    // The second server comes first because the first one's handler needs its URL, which holds a
    // port known only once it runs.
    FakeHttpServer second([](const FakeRequest&) { return FakeHttpServer::reply(200, "second"); });
    const std::string target = second.url("/end");
    FakeHttpServer first([target](const FakeRequest&) {
        // With connection: close a later exchange has to connect to this server anew, so the
        // address check is asked about the first hop again each time.
        return FakeReply{{"HTTP/1.1 307 Moved\r\nlocation: " + target + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"},
                         {}};
    });
    struct Recorder {
        std::mutex m;
        std::vector<ConnectTarget> seen;
        // Zero refuses nothing, since a connection never goes to port 0.
        std::uint16_t refused_port = 0;
    };
    auto rec = std::make_shared<Recorder>();
    auto options = loopback_client_options();
    // Records the target before deciding, so a refused hop appears in the list as well. The
    // shared_ptr is captured by value and keeps the recorder alive for as long as a copy of the
    // callback exists.
    options.address_check = [rec](const ConnectTarget& t) {
        std::lock_guard lock(rec->m);
        rec->seen.push_back(t);
        return t.port != rec->refused_port;
    };
    HttpClient client(test::test_runtime(), options);

    auto res = sync_wait(client.send(request("GET", first.url("/start"))));
    EXPECT_EQ(res.body, "second");
    ASSERT_EQ(rec->seen.size(), 2u);
    EXPECT_EQ(rec->seen[0].ip, "127.0.0.1");
    EXPECT_EQ(rec->seen[0].port, first.port());
    EXPECT_EQ(rec->seen[1].port, second.port());

    // Refused at the redirect's hop: the second server never hears of it.
    rec->seen.clear();
    // Set between exchanges, when no transfer of this client is running that could call the check
    // at the same time.
    rec->refused_port = second.port();
    EXPECT_EQ(error_kind(client, request("GET", first.url("/start"))), HttpErrorKind::Refused);
    // Two entries again: the first server's port was allowed and the second's was refused. The
    // second server's single request is still the one from the first exchange.
    EXPECT_EQ(rec->seen.size(), 2u);
    EXPECT_EQ(second.requests().size(), 1u);

    // Refused at the first hop.
    rec->refused_port = first.port();
    EXPECT_EQ(error_kind(client, request("GET", first.url("/start"))), HttpErrorKind::Refused);
    // The first two exchanges reached this server; the third was refused before a request could be
    // sent, so the count stays at 2.
    EXPECT_EQ(first.requests().size(), 2u);
}

TEST(HttpClient, Failures) {
    FakeHttpServer slow([](const FakeRequest&) {
        auto r = FakeHttpServer::reply(200, std::string(1000, 'x'));
        // Five times the 300 ms total time-out set below, so the exchange cannot finish before the
        // limit strikes.
        r.delay = 1500ms;
        return r;
    });
    HttpClient client(test::test_runtime(), loopback_client_options());
    auto timed = request("GET", slow.url());
    timed.total_timeout = 300ms;
    EXPECT_EQ(error_kind(client, std::move(timed)), HttpErrorKind::Timeout);

    FakeHttpServer big([](const FakeRequest&) { return FakeHttpServer::reply(200, std::string(5000, 'x')); });
    auto capped = request("GET", big.url());
    // The body is 5000 bytes, 904 over this cap.
    capped.max_body_bytes = 4096;
    EXPECT_EQ(error_kind(client, std::move(capped)), HttpErrorKind::TooLarge);

    EXPECT_EQ(error_kind(client, request("GET", "http://127.0.0.1:1/")), HttpErrorKind::Connect);
    EXPECT_EQ(error_kind(client, request("GET", "file:///etc/passwd")), HttpErrorKind::InvalidRequest);
    // A space in the method would split the request line in the wrong place, so the request is
    // turned down before it is sent. The line break in the header value below would likewise start
    // a second header, x-b.
    EXPECT_EQ(error_kind(client, request("GE T", big.url())), HttpErrorKind::InvalidRequest);
    auto injected = request("GET", big.url());
    injected.headers.set("x-a", "1\r\nx-b: 2");
    EXPECT_EQ(error_kind(client, std::move(injected)), HttpErrorKind::InvalidRequest);
}

// The body waits behind a gate that the test opens once it has the head (or
// that gives up after 20 s): a client that waited for the whole body would
// have its head only after the gate gave up.
TEST(HttpClient, StreamedBodyArrivesInPieces) {
    // Shared by the server's handler and the test; both flags are read and written under m.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool gave_up = false;
    };
    auto gate = std::make_shared<Gate>();
    FakeHttpServer server([gate](const FakeRequest&) {
        // Part 0 is the head and the later parts are chunks. The 6 in front of each is the chunk
        // size in hex, the length of "data:1"; the zero-size chunk at the end of the last part
        // closes the body.
        FakeReply r{{"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
                     "connection: close\r\n\r\n",
                     "6\r\ndata:1\r\n", "6\r\ndata:2\r\n", "6\r\ndata:3\r\n0\r\n\r\n"},
                    200ms};
        r.before_part = [gate](std::size_t part) {
            // Only the first body part waits. The head has gone out by then, and once the gate is
            // open the other parts need no hold.
            if (part != 1) return;
            std::unique_lock lock(gate->m);
            // wait_for with a predicate returns the predicate's last value, so gave_up turns true
            // only if the gate is still shut after 20 s.
            gate->gave_up = !gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
        };
        return r;
    });
    HttpClient client(test::test_runtime(), loopback_client_options());
    auto res = sync_wait(client.send_streamed(request("GET", server.url("/sse"))));
    {
        // The flag is read before the gate opens, and the scope ends before notify_all so that the
        // woken handler finds the mutex free.
        std::lock_guard lock(gate->m);
        EXPECT_FALSE(gate->gave_up) << "the head came only after the body";
        gate->open = true;
    }
    gate->cv.notify_all();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("content-type"), "text/event-stream");
    std::string all;
    int chunks = 0;
    while (auto chunk = sync_wait(res.body->next())) {
        all += *chunk;
        ++chunks;
    }
    EXPECT_EQ(all, "data:1data:2data:3");
    // Not exactly 3: chunks that arrive together may be handed over as one piece. At least two
    // pieces still show that the body was not gathered up first.
    EXPECT_GE(chunks, 2);
}

TEST(HttpClient, DroppedStreamAbortsTheTransfer) {
    FakeHttpServer server([](const FakeRequest&) {
        FakeReply r{{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"}, 50ms};
        // Forty chunks of one byte each, so plenty of the body is still to come when the reader
        // leaves after its first piece.
        for (int i = 0; i < 40; ++i) r.parts.push_back("1\r\nx\r\n");
        r.parts.push_back("0\r\n\r\n");
        return r;
    });
    HttpClient client(test::test_runtime(), loopback_client_options());
    {
        // The result goes out of scope at the end of this block with its body unfinished, and that
        // is what ends the transfer.
        auto res = sync_wait(client.send_streamed(request("GET", server.url())));
        EXPECT_TRUE(sync_wait(res.body->next()).has_value());
    }
    // The client stays usable, and a streamed error before the head is thrown.
    try {
        // There is no head to return when the connection fails, so the error comes from
        // send_streamed itself and not from a later next().
        sync_wait(client.send_streamed(request("GET", "http://127.0.0.1:1/")));
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Connect);
    }
}

namespace {

// Hands out the given chunks, each after a pause.
class ChunksStream final : public BodyStream {
public:
    explicit ChunksStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    Task<std::optional<std::string>> next() override {
        // The index does not move at the end, so further calls keep returning the empty optional.
        if (i_ == chunks_.size()) co_return std::nullopt;
        // The pause makes the client wait for its source in the middle of a transfer instead of
        // finding the next chunk ready.
        co_await test::test_runtime().sleep(20ms);
        co_return chunks_[i_++];
    }

private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0;
};

// Linux lists one directory per live thread under /proc/self/task. The result is a snapshot, so
// callers must take care that no unrelated threads start or end between two counts.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST(HttpClient, RequestBodyPulledFromASource) {
    FakeHttpServer server([](const FakeRequest& r) { return FakeHttpServer::reply(200, r.method + ":" + r.body); });
    HttpClient client(test::test_runtime(), loopback_client_options());
    std::string big(300 * 1024, 'b');  // more than is pulled ahead at once
    for (const char* method : {"PUT", "POST"}) {
        auto req = request(method, server.url("/up"));
        req.body_stream = std::make_shared<ChunksStream>(std::vector<std::string>{"one,", big, ",three"});
        // The announced length must match what the source yields: 4 bytes for "one,", 307200 for
        // the big chunk and 6 for ",three", 307210 in all.
        req.body_length = 4 + big.size() + 6;
        auto res = sync_wait(client.send(std::move(req)));
        EXPECT_EQ(res.body, std::string(method) + ":one," + big + ",three");
    }
    EXPECT_EQ(server.requests()[0].headers.get("content-length"), std::to_string(10 + big.size()));

    // A source that ends short of its announced length fails the exchange.
    auto shorter = request("PUT", server.url("/up"));
    // Three bytes against an announced ten. The server would wait for the other seven, so the
    // client has to break off the exchange itself.
    shorter.body_stream = std::make_shared<ChunksStream>(std::vector<std::string>{"abc"});
    shorter.body_length = 10;
    EXPECT_EQ(error_kind(client, std::move(shorter)), HttpErrorKind::Aborted);
}

TEST(HttpClient, SlowReaderGetsEveryByte) {
    std::string body(3 * 1024 * 1024 + 11, 'x');
    // Puts a changing letter at every 997th byte, 'a' at 0, 'j' at 997, 's' at 1994, so that lost,
    // repeated or swapped pieces show up and not just a wrong total.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    FakeHttpServer server([&body](const FakeRequest&) { return FakeHttpServer::reply(200, body); });
    HttpClient client(test::test_runtime(), loopback_client_options());
    auto res = sync_wait(client.send_streamed(request("GET", server.url())));
    std::string all;
    while (auto chunk = sync_wait(res.body->next())) {
        all += *chunk;
        // Only the first 600 KiB are read slowly. After that the reader runs at full speed, so a
        // transfer that paused also has to resume for the rest to arrive.
        if (all.size() < 600 * 1024) std::this_thread::sleep_for(2ms);  // the queue fills and the transfer pauses
    }
    EXPECT_EQ(all.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of text twice.
    EXPECT_TRUE(all == body);
}

TEST(HttpClient, ManySlowExchangesShareTheTransferThread) {
    // An upstream that takes connections (the kernel does) but never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The backlog is larger than the 40 exchanges, so the kernel completes their connections
    // although accept is never called.
    ASSERT_EQ(::listen(fd, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow";

    // Held by pointer so that the test can destroy the client while its exchanges are still under
    // way.
    auto client = std::make_unique<HttpClient>(test::test_runtime(), loopback_client_options());
    const std::size_t before = thread_count();
    std::atomic<int> ended{0};
    constexpr int kExchanges = 40;
    for (int i = 0; i < kExchanges; ++i) {
        // The lambda captures nothing: a coroutine reaches captures through the lambda object, and
        // this one is a temporary that is gone before the coroutine ends. The URL is copied into
        // the coroutine's frame as a parameter; the client and the counter are references and have
        // to outlive their use.
        test::spawn(test::test_runtime(), [](HttpClient& c, std::string u, std::atomic<int>& done) -> Task<void> {
            try {
                co_await c.send_streamed(request("GET", u));
            } catch (const std::exception&) {
            }
            // Counts an exchange however it ended, since dropping the client makes it end with an
            // exception.
            ++done;
        }(*client, url, ended));
    }
    // Polls for up to 5 s (500 times 10 ms) until the transfers are all under way.
    for (int i = 0; i < 500 && client->active_transfers() < kExchanges; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client->active_transfers(), static_cast<std::size_t>(kExchanges));
    // One more thread is allowed in case the transfer thread starts only with the first exchange.
    // A thread for each exchange would add 40.
    EXPECT_LE(thread_count(), before + 1);
    EXPECT_EQ(ended.load(), 0);

    // Dropping the client ends them all.
    client.reset();
    // The wait also lets the coroutines finish with the counter, which lives on this stack frame.
    for (int i = 0; i < 500 && ended.load() < kExchanges; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), kExchanges);
    ::close(fd);
}

TEST(HttpClient, WaitingOnOurSideIsNoReadTimeout) {
    std::string body(2 * 1024 * 1024, 'r');
    // One server serves both halves: a request without a body gets the 2 MiB text, and an upload
    // gets its own body back.
    FakeHttpServer server([&body](const FakeRequest& r) { return FakeHttpServer::reply(200, r.body.empty() ? body : r.body); });
    auto options = loopback_client_options();
    options.read_timeout = 1s;
    HttpClient client(test::test_runtime(), options);

    // A reader that stops for longer than the read time-out (the answer is paused meanwhile).
    auto res = sync_wait(client.send_streamed(request("GET", server.url())));
    std::string all = sync_wait(res.body->next()).value_or("");
    // Longer than the 1 s read time-out, with most of the 2 MiB still unread. The time-out must
    // count only silence from the server, not time the reader spends elsewhere.
    std::this_thread::sleep_for(1800ms);
    while (auto chunk = sync_wait(res.body->next())) all += *chunk;
    EXPECT_EQ(all.size(), body.size());

    // A request body whose source pauses for longer than the read time-out.
    class Slow final : public BodyStream {
    public:
        Task<std::optional<std::string>> next() override {
            if (n_ == 2) co_return std::nullopt;
            // The first call returns at once, the second sleeps 1.8 s before its "part", and the
            // third finds n_ at 2 and ends the body. That makes two parts of 4 bytes, the length
            // of 8 announced below.
            if (n_++ == 1) co_await test::test_runtime().sleep(1800ms);
            co_return std::string("part");
        }

    private:
        int n_ = 0;
    };
    auto up = request("PUT", server.url());
    up.body_stream = std::make_shared<Slow>();
    up.body_length = 8;
    EXPECT_EQ(sync_wait(client.send(std::move(up))).body, "partpart");
}

TEST(HttpClient, ReadTimeOutFiresOnTime) {
    FakeHttpServer server([](const FakeRequest& r) {
        // The head and a few bytes, then silence; or silence from the start.
        if (r.target == "/silent") return FakeReply{{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"}, {}, {8000ms}};
        if (r.target == "/whole") return FakeReply{{"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"}};
        // Other paths, "/stalls" among them, land here: the head promises 100 bytes, "abc"
        // follows, and the next part waits 8 s.
        return FakeReply{{"HTTP/1.1 200 OK\r\ncontent-length: 100\r\nconnection: close\r\n\r\nabc", "rest"}, {}, {0ms, 8000ms}};
    });
    auto options = loopback_client_options();
    options.read_timeout = 1s;
    HttpClient client(test::test_runtime(), options);
    // Covers the whole exchange, so it does not matter whether the time-out is thrown by send, by
    // send_streamed or by a later next(). The kind starts as Other, so an exchange that ends
    // without an error fails the comparison too.
    auto timed = [](auto&& exchange) {
        HttpErrorKind kind = HttpErrorKind::Other;
        auto took = test::time_of([&] {
            try {
                exchange();
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                kind = e.kind();
            }
        });
        EXPECT_EQ(kind, HttpErrorKind::Timeout);
        return took;
    };
    for (const char* path : {"/stalls", "/silent"}) {
        // The same exchanges with an answer that comes whole at once.
        auto alone = test::time_of([&] {
            sync_wait(client.send(request("GET", server.url("/whole"))));
            auto res = sync_wait(client.send_streamed(request("GET", server.url("/whole"))));
            while (sync_wait(res.body->next())) {
            }
        });
        auto whole = timed([&] { sync_wait(client.send(request("GET", server.url(path)))); });
        auto streamed = timed([&] {
            auto res = sync_wait(client.send_streamed(request("GET", server.url(path))));
            while (sync_wait(res.body->next())) {
            }
        });
        // Silence of 8 s ends at the 1 s time-out.
        for (auto took : {whole, streamed}) {
            // The lower bound sits 50 ms under the time-out and catches one that fires too early.
            EXPECT_TRUE(test::at_least(took, 950ms)) << path;
            EXPECT_TRUE(test::at_most_alone_plus(took, alone + 1s, 2s)) << path;
        }
    }
}

namespace {

// Keeps its connections open and answers every request on them; counts the
// connections it took.
class KeepAliveServer {
public:
    // Binds to a free loopback port, then starts one thread that accepts and one more for each
    // connection it accepts.
    KeepAliveServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor has shut the listening socket down, and that
                // ends the thread.
                if (c < 0) return;
                ++connections;
                std::lock_guard lock(m_);
                workers_.emplace_back([c] {
                    std::string buf;
                    char chunk[4096];
                    for (;;) {
                        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                        // Zero means the client closed the connection, a negative value that it
                        // failed. The worker has no other way out.
                        if (n <= 0) break;
                        buf.append(chunk, static_cast<std::size_t>(n));
                        // A request counts as complete at its blank line, so this suits requests
                        // without a body. Half a request stays in buf until the rest comes, and
                        // two that arrive in one recv get two answers.
                        for (auto end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
                            buf.erase(0, end + 4);
                            std::string_view answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
                            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                        }
                    }
                    ::close(c);
                });
            }
        });
    }
    ~KeepAliveServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The acceptor goes first so that no worker is added while the list is joined. A worker
        // ends only when its client closes the connection, so clients that hold pooled connections
        // must be destroyed before this server.
        acceptor_.join();
        std::lock_guard lock(m_);
        for (auto& w : workers_) w.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::uint16_t port() const { return port_; }
    std::atomic<int> connections{0};

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> workers_;
};

}  // namespace

TEST(HttpClient, ClientsOnOneLoopKeepTheirOwnConnections) {
    KeepAliveServer server;
    auto loop = make_transfer_loop();
    // Called ahead of the count so that threads the runtime may start on first use are not taken
    // for threads of the clients.
    test::test_runtime();
    const std::size_t before = thread_count();
    {
        auto options = loopback_client_options();
        HttpClient first(test::test_runtime(), options, loop);
        auto checked = options;
        // Refuses every address. Only an exchange that opens no connection of its own could get
        // past it, so a success would mean the second client had used the first one's connection.
        checked.address_check = [](const ConnectTarget&) { return false; };
        HttpClient second(test::test_runtime(), checked, loop);
        // Both clients run on the loop passed in, so creating them adds no thread.
        EXPECT_EQ(thread_count(), before);

        // A client reuses its own pooled connection...
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sync_wait(first.send(request("GET", server.url()))).body, "ok");
        EXPECT_EQ(server.connections.load(), 1);
        // ...but another client's exchange never rides on it: it needs a
        // connection of its own, which its address check refuses.
        EXPECT_EQ(error_kind(second, request("GET", server.url())), HttpErrorKind::Refused);
        EXPECT_EQ(server.connections.load(), 1);

        // Names pinned by one client are its own too.
        const std::string port = std::to_string(server.port());
        const std::string named = "http://pinned.example:" + port + "/";
        auto pinned = request("GET", named);
        // libcurl's host:port:address form. Names under .example are reserved and do not resolve
        // in DNS, so the first client can reach the server only through this entry, and the third
        // client, which has none, must fail to connect.
        pinned.resolve.push_back("pinned.example:" + port + ":127.0.0.1");
        EXPECT_EQ(sync_wait(first.send(std::move(pinned))).body, "ok");
        HttpClient third(test::test_runtime(), loopback_client_options(), loop);
        EXPECT_EQ(error_kind(third, request("GET", named)), HttpErrorKind::Connect);
    }
}

namespace {

// A zstd frame of "hello" (one raw block): a coding with large decoder
// windows, never asked for.
const std::string kZstdHello("\x28\xb5\x2f\xfd\x20\x05\x29\x00\x00hello", 14);

// Only labels the body with the coding and does not encode it, so the caller passes bytes that are
// already coded. The content-length counts those coded bytes.
FakeReply coded_reply(std::string coding, std::string body) {
    return FakeReply{{"HTTP/1.1 200 OK\r\ncontent-encoding: " + coding + "\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body},
                     {}};
}

}  // namespace

TEST(HttpClient, CodedAnswersInflateAsTheyAreRead) {
    // 16 MiB of a single letter shrinks to a tiny gzip body, so the limits below can only be
    // reached by counting what comes out of the decoder.
    const std::string page(16u << 20, 'a');
    const std::string bomb = gzip_compress(page);
    FakeHttpServer server([&](const FakeRequest& r) {
        if (r.target == "/zstd") return coded_reply("zstd", kZstdHello);
        if (r.target == "/small") return coded_reply("gzip", gzip_compress("small text"));
        return coded_reply("gzip", bomb);
    });
    HttpClient client(test::test_runtime(), loopback_client_options());
    auto coded = [&](std::string path) {
        auto r = request("GET", server.url(path));
        r.decode_content = true;
        return r;
    };

    auto small = sync_wait(client.send(coded("/small")));
    EXPECT_EQ(small.body, "small text");
    EXPECT_EQ(server.requests().back().headers.get("accept-encoding"), "gzip, deflate");

    // A streamed answer comes in bounded decoded pieces, every byte of it.
    auto res = sync_wait(client.send_streamed(coded("/bomb")));
    std::size_t total = 0, largest = 0;
    bool all_a = true;
    while (auto piece = sync_wait(res.body->next())) {
        total += piece->size();
        largest = std::max(largest, piece->size());
        all_a = all_a && piece->find_first_not_of('a') == std::string::npos;
    }
    EXPECT_EQ(total, page.size());
    EXPECT_TRUE(all_a);
    // No piece exceeds 64 KiB, however far a small piece of input inflates.
    EXPECT_LE(largest, 64u * 1024);

    // The limits count decoded bytes.
    auto capped = coded("/bomb");
    capped.max_body_bytes = 1u << 20;
    EXPECT_EQ(error_kind(client, std::move(capped)), HttpErrorKind::TooLarge);
    auto streamed_cap = coded("/bomb");
    streamed_cap.max_body_bytes = 1u << 20;
    // The head arrives before the limit is passed, so the call succeeds here and the error comes
    // out of next().
    auto big = sync_wait(client.send_streamed(std::move(streamed_cap)));
    try {
        while (sync_wait(big.body->next())) {
        }
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::TooLarge);
    }

    // A coding that was not asked for is not decoded.
    EXPECT_EQ(error_kind(client, coded("/zstd")), HttpErrorKind::Other);
    // The streamed form gets its head as usual and fails at the first read, whereas the buffered
    // send above fails as a whole.
    auto zstd = sync_wait(client.send_streamed(coded("/zstd")));
    EXPECT_THROW(sync_wait(zstd.body->next()), HttpError);
    // Without decoding the bytes pass as sent.
    EXPECT_EQ(sync_wait(client.send(request("GET", server.url("/zstd")))).body, kZstdHello);
    EXPECT_FALSE(server.requests().back().headers.contains("accept-encoding"));
}

// An exchange whose stop event is set ends at once with Aborted, wherever it
// is: waiting for a head that never ends, reading a body that trickles, or
// not yet started. The connection is closed, not left to its time-outs.
TEST(HttpClient, AStopEventEndsTheExchange) {
    FakeHttpServer server([](const FakeRequest& r) -> FakeReply {
        if (r.target == "/head")
            return FakeReply{.parts = {"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n", "\r\n"}, .pauses = {0ms, 20s}};
        // Announces two bytes, sends "x" at once and holds "y" back for 20 s, so a reader gets one
        // piece and then hangs.
        FakeReply body{.parts = {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nx", "y"},
                       .pauses = {0ms, 20s}};
        return body;
    });
    auto options = loopback_client_options();
    // Longer than the 20 s pauses, so the read time-out cannot be what ends an exchange.
    options.read_timeout = 30s;
    HttpClient client(test::test_runtime(), options);
    struct Case {
        const char* what;
        std::string path;
        bool streamed;
        std::chrono::milliseconds set_after;  // negative: set before the exchange starts
    } cases[] = {
        {"waiting for the head", "/head", false, 300ms},
        {"reading the body", "/body", true, 300ms},
        {"set before it starts", "/head", false, -1ms},
    };
    std::size_t reached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Event stop;
        if (c.set_after.count() < 0) stop.set();
        std::thread setter;
        // Sets the event from another thread because the test thread is blocked inside the
        // exchange by then.
        if (c.set_after.count() >= 0) setter = std::thread([&] {
            std::this_thread::sleep_for(c.set_after);
            stop.set();
        });
        auto req = request("GET", server.url(c.path));
        // The request holds a plain pointer, so the event has to live until the exchange is over.
        req.stop = &stop;
        const auto began = std::chrono::steady_clock::now();
        HttpErrorKind kind = HttpErrorKind::Other;
        try {
            if (c.streamed) {
                auto res = sync_wait(client.send_streamed(std::move(req)));
                // Receiving "x" proves that the body had begun, so the stop arrives while the loop
                // below waits for "y".
                EXPECT_EQ(sync_wait(res.body->next()), std::optional<std::string>("x"));
                while (sync_wait(res.body->next())) {
                }
            } else {
                sync_wait(client.send(std::move(req)));
            }
            ADD_FAILURE() << "the exchange ended without an error";
        } catch (const HttpError& e) {
            kind = e.kind();
        }
        // Joined before the next round, as the thread refers to this round's event and case, and a
        // std::thread destroyed while joinable ends the program.
        if (setter.joinable()) setter.join();
        EXPECT_EQ(kind, HttpErrorKind::Aborted);
        // For the 300 ms cases the limit is 2.3 s, far below the server's 20 s pause, so only the
        // stop can have ended them in time.
        EXPECT_LT(std::chrono::steady_clock::now() - began, c.set_after + 2s);
        // The case stopped beforehand is left out because it need not reach the server; the count
        // ends at 2.
        if (c.set_after.count() >= 0) ++reached;
    }
    // The server saw the ones that had started go.
    for (int i = 0; i < 200 && server.dropped_replies() < reached; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(server.dropped_replies(), reached);
    // A stop that is never set changes nothing.
    Event never;
    auto plain = request("GET", server.url("/none"));
    plain.stop = &never;
    FakeHttpServer quick;
    // Sent to a server that answers at once, since the replies of the first one include a 20 s
    // pause.
    plain.url = quick.url("/ok");
    EXPECT_EQ(sync_wait(client.send(std::move(plain))).body, "ok");
}
