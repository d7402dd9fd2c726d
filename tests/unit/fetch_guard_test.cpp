/*
 * Exercises the outgoing fetch guard: which addresses count as internal, which URLs pass the host
 * check, how much of an answer is read, and how callers share a limited number of slots. Tests
 * that need an answer run a fake HTTP server on loopback, reached through the configured name
 * site.test because its real address is refused. The fetch() helper builds a client, checks the
 * host through it and then sends, turning a failure into a status and a text. Timed tests compare
 * with a quick run or a wide deadline, and guard.running() shows whether slots came back.
 */
#include "services/fetch/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "core/event.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "http/gzip.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/spawn.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

using namespace pagelark;
using namespace pagelark::services::fetch;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using namespace std::chrono_literals;

namespace {

// A bad literal in a table is reported by name and replaced by a default address, so the remaining
// cases still run.
IpAddress ip(std::string_view text) {
    auto a = parse_ip_address(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress{});
}

// A resolver answering from a table, counting its calls.
struct TableResolver {
    std::map<std::string, std::vector<std::string>> table;
    // Shared, because the resolver returned by fn() keeps its own copy of the pointer; the test
    // can then read the count of calls made inside the guard.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    Resolver fn() const {
        // The table is copied here, so it must be filled before fn() is called; later changes do
        // not reach the resolver.
        return [table = table, calls = calls](const std::string& host) -> std::optional<std::vector<IpAddress>> {
            ++*calls;
            auto it = table.find(host);
            // An unknown name gives no value, while a known name without addresses gives an empty
            // list. HostChecks relies on the difference: the first is refused as unresolvable, the
            // second passes.
            if (it == table.end()) return std::nullopt;
            std::vector<IpAddress> out;
            // Dereferenced without a test, so each address in a table must be a valid literal.
            for (const auto& t : it->second) out.push_back(*parse_ip_address(t));
            return out;
        };
    }
};

// Runs the host check on the guard itself, without a client, and gives "ok" or the refusal's text,
// so a table of URLs can be compared as strings.
std::string check_text(FetchGuard& guard, std::string url) {
    try {
        sync_wait(check_public_host(guard, url));
        return "ok";
    } catch (const AppError& e) {
        return e.text();
    }
}

FetchGuardOptions options_with_test_host(std::uint16_t port) {
    FetchGuardOptions o;
    // Lets the name reach the fake server on loopback. Other ways to that address, such as the
    // literal itself, still meet the full check.
    o.test_hosts.push_back(FetchTestHost{"site.test", "127.0.0.1", port});
    return o;
}

struct Outcome {
    int status = 0;  // the AppError's status when it failed
    std::string text;
    CappedResponse res;
};

Outcome fetch(FetchGuard& guard, std::string url, std::size_t cap,
              std::vector<std::pair<std::string, std::string>> extra = {},
              std::chrono::milliseconds timeout = 5000ms) {
    Outcome out;
    try {
        // Each call has its own client, so an address found for one fetch is not carried by that
        // client into the next.
        auto client = build_fetch_client(guard, FetchCaller::user(CallerId{1}), timeout);
        // The check goes through the client that sends afterwards, which is what lets the send use
        // the address already checked. The lambda captures nothing and takes the URL by value, so
        // the coroutine owns what it needs.
        sync_wait([](FetchClient& c, std::string u) -> Task<void> { co_await check_public_host(c, u); }(*client, url));
        out.res = sync_wait(send_capped_get(*client, url, "text/html", extra, cap));
        out.status = out.res.status;
    } catch (const AppError& e) {
        // The status may thus come from the answer or from the error; text stays empty when the
        // fetch succeeded.
        out.status = e.status();
        out.text = e.text();
    }
    return out;
}

// What one fetch for `caller` gives: the body, or the refusal's text.
std::string fetch_text_for(FetchGuard& guard, FetchCaller caller, std::string url) {
    try {
        auto client = build_fetch_client(guard, std::move(caller), 5s);
        return sync_wait(fetch_url_capped(*client, url, "*/*", 10)).body;
    } catch (const AppError& e) {
        return e.text();
    }
}

// Builds an answer without a content-length, so the closing of the connection ends the body. The
// delay spaces the parts out, so that they reach the reader as separate chunks; the truncation
// checks depend on those chunk edges.
FakeReply pieces(std::vector<std::string> body_parts, std::string head_extra = {}) {
    // The blank line that ends the head follows head_extra directly, so any extra header must
    // bring its own line ending.
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nconnection: close\r\n" + head_extra + "\r\n";
    FakeReply r;
    r.parts.push_back(head);
    for (auto& p : body_parts) r.parts.push_back(std::move(p));
    r.delay = 30ms;
    return r;
}

}  // namespace

TEST(FetchGuard, AddressClasses) {
    struct Case {
        std::string address;
        bool internal;
    } cases[] = {
        {"0.1.2.3", true},         {"10.0.0.5", true},     {"100.64.0.1", true},   {"100.127.255.255", true},
        {"100.128.0.1", false},    {"127.0.0.1", true},    {"169.254.169.254", true}, {"172.16.0.1", true},
        {"172.32.0.1", false},     {"192.0.0.7", true},    {"192.0.0.8", false},   {"192.0.0.170", true},
        {"192.0.0.171", true},     {"192.0.2.1", true},    {"192.168.1.1", true},  {"198.18.0.1", true},
        {"198.20.0.1", false},     {"198.51.100.1", true}, {"203.0.113.9", true},  {"224.0.0.1", true},
        {"255.255.255.255", true}, {"8.8.8.8", false},     {"1.2.3.4", false},
        {"::", true},              {"::1", true},          {"::ffff:1.2.3.4", true}, {"::ffff:8.8.8.8", true},
        {"::1.2.3.4", true},       {"100::1", true},       {"2001::1", true},      {"2001:1ff::1", true},
        {"2001:200::1", false},    {"2001:db8::1", true},  {"2001:10::1", true},
        {"2606:4700::1111", false}, {"fc00::1", true},     {"fd12::1", true},      {"fe80::1", true},
        {"fec0::1", true},         {"ff02::1", true},      {"4000::1", true},      {"e000::1", true},
        // IPv6 forms that carry an IPv4 address are judged by that address too.
        {"2002:7f00:1::1", true},  {"2002:a9fe:a9fe::1", true}, {"2002:c0a8:101:5::9", true},
        {"2002:a00:1::", true},    {"2002::1", true},      {"2002:808:808::1", false}, {"2002:5db8:d822::1", false},
        {"64:ff9b::7f00:1", true}, {"64:ff9b::808:808", true}, {"64:ff9b:1:7f00:1::1", true},
        {"64:ff9b:1:0:a9:fea9:fe00:0", true}, {"64:ff9b:1::a00:1", true},
        {"2001:0:7f00:1::1", true}, {"2001:0:808:808:0:0:f5ff:fefe", true},
        {"::7f00:1", true},        {"::808:808", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_internal_address(ip(c.address)), c.internal) << c.address;

    struct Carried {
        std::string address;
        std::vector<std::string> v4;
    } carried[] = {
        {"2002:7f00:1::1", {"127.0.0.1"}},
        {"64:ff9b::a9fe:a9fe", {"169.254.169.254"}},
        {"::ffff:10.1.2.3", {"10.1.2.3"}},
        {"::10.1.2.3", {"10.1.2.3"}},
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", {"65.54.227.120", "192.0.2.45"}},
        {"64:ff9b:1:a01:2:300::", {"10.1.2.3", "1.2.3.0", "2.3.0.0", "0.0.0.0"}},
        {"2606:4700::1111", {}},
        {"8.8.8.8", {}},
    };
    for (const auto& c : carried) {
        std::vector<std::string> got;
        for (const auto& a : embedded_ipv4(ip(c.address))) got.push_back(a.text());
        // Comparing the vectors checks the order and the number of the addresses as well as their
        // values.
        EXPECT_EQ(got, c.v4) << c.address;
    }
    EXPECT_FALSE(parse_ip_address("example.com"));
    // The zone after the % sign is accepted and dropped from the address text.
    EXPECT_EQ(parse_ip_address("fe80::1%eth0")->text(), "fe80::1");
}

TEST(FetchGuard, HostChecks) {
    TableResolver r;
    // The mixed names hold the same two addresses in opposite orders, so a check that looked at
    // just the first or just the last would fail one of them. The name 0x7f.1 maps to a public
    // address here, yet it is a numeric spelling of 127.0.0.1.
    r.table = {
        {"mixed-a.example", {"93.184.216.34", "10.0.0.5"}},
        {"mixed-b.example", {"10.0.0.5", "93.184.216.34"}},
        {"public.example", {"93.184.216.34", "2606:4700::1111"}},
        {"metadata.example", {"100.100.100.200"}},
        {"empty.example", {}},
        {"0x7f.1", {"93.184.216.34"}},  // a resolver that knows nothing of numeric forms
        {"xn--bcher-kva.example", {"93.184.216.34"}},
    };
    FetchGuardOptions o;
    o.resolver = r.fn();
    FetchGuard guard(test::test_runtime(), o);
    // Bücher.example passes only because it is turned into xn--bcher-kva.example before the
    // look-up; the table has no other spelling of it. A URL with an empty host gets the same text
    // as one with a wrong scheme, and a port has no influence on the verdict.
    struct Case {
        std::string url;
        std::string result;
    } cases[] = {
        {"http://mixed-a.example/", "不允许访问内网地址"},
        {"http://mixed-b.example/", "不允许访问内网地址"},
        {"https://public.example:8443/x", "ok"},
        {"http://metadata.example/", "不允许访问内网地址"},
        {"http://empty.example/", "ok"},
        {"http://nowhere.example/", "域名无法解析"},
        {"http://127.0.0.1/", "不允许访问内网地址"},
        {"http://[::1]/", "不允许访问内网地址"},
        {"http://[::ffff:1.2.3.4]/", "不允许访问内网地址"},
        {"http://[2002:808:808::1]/", "ok"},
        {"http://[2002:7f00:1::1]:8080/", "不允许访问内网地址"},
        {"http://[2002:a9fe:a9fe::1]/", "不允许访问内网地址"},
        {"http://100.64.0.1/", "不允许访问内网地址"},
        {"http://8.8.8.8:1/", "ok"},
        // The host the Python rules see resolves publicly; the host that
        // would be requested is loopback.
        {"http://0x7f.1/", "不允许访问内网地址"},
        {"http://Bücher.example/", "ok"},
        {"ftp://public.example/", "仅支持 http/https 链接"},
        {"http://[x/", "链接无法解析"},
        {"http:///x", "仅支持 http/https 链接"},
        // A test name without the setting is an ordinary name.
        {"http://site.test/", "域名无法解析"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_text(guard, c.url), c.result) << c.url;

    // IP literals need no look-up.
    int before = *r.calls;
    EXPECT_EQ(check_text(guard, "http://8.8.4.4/"), "ok");
    // An unchanged count shows that the literal was judged without asking the resolver.
    EXPECT_EQ(*r.calls, before);

    // The system resolver: localhost is loopback whatever the port.
    FetchGuard system_guard(test::test_runtime(), {});
    EXPECT_EQ(check_text(system_guard, "http://localhost:8080/"), "不允许访问内网地址");
}

// A look-up that fails at once resumes its coroutine on another thread,
// which may run on and free the look-up while it is still being handed
// over. Many rounds from several threads, for the sanitizer build to see.
TEST(FetchGuard, LookupsThatFailAtOnce) {
    FetchGuardOptions o;
    o.resolver = [](const std::string&) -> std::optional<std::vector<IpAddress>> { return std::nullopt; };
    FetchGuard guard(test::test_runtime(), o);
    constexpr int kThreads = 8;
    // Eight threads with 400 rounds make 3200 look-ups, each for a name of its own, so no earlier
    // answer for the same name can stand in for one.
    constexpr int kRounds = 400;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads are
        // starting. The rest is captured by reference, which holds because the threads are joined
        // before those objects go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto url = "http://nowhere-" + std::to_string(t) + "-" + std::to_string(i) + ".example/";
                if (check_text(guard, url) == "域名无法解析") ++refused;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), kThreads * kRounds);
}

// A look-up that would take 20 s (it waits for the test, which lets it go
// once the check is over) is given up at the client's 300 ms: bounded by
// the same check with a look-up that fails at once.
TEST(FetchGuard, SlowLookupGivesUp) {
    // State shared between the test and a look-up that may still be running after the check has
    // given up. The resolver holds its own shared pointer, so the state outlives whichever side
    // ends first.
    struct Held {
        std::mutex m;
        std::condition_variable cv;
        // Guarded by m; once true, a blocked look-up returns.
        bool over = false;
    };
    auto held = std::make_shared<Held>();
    FetchGuardOptions o;
    o.resolver = [held](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        // This name takes the same path but fails at once, which gives the base time for the
        // comparison below.
        if (host == "fails.example") return std::nullopt;
        std::unique_lock lock(held->m);
        // The predicate covers a release that came before the wait began as well as a spurious
        // wake-up. If no release comes, the wait ends after 20 s.
        held->cv.wait_for(lock, 20s, [&] { return held->over; });
        return std::vector<IpAddress>{*parse_ip_address("93.184.216.34")};
    };
    FetchGuard guard(test::test_runtime(), o);
    auto check = [&guard](std::string url) {
        auto client = build_fetch_client(guard, FetchCaller::user(CallerId{1}), 300ms);
        std::string text;
        try {
            sync_wait(check_public_host(*client, url));
        } catch (const AppError& e) {
            text = e.text();
        }
        return text;
    };
    std::string text;
    const auto alone = test::time_of([&] { text = check("http://fails.example/"); });
    EXPECT_EQ(text, "域名无法解析");
    // Timed before the look-up is released, so a short time can come only from the check giving
    // up, not from an answer.
    const auto took = test::time_of([&] { text = check("http://slow.example/"); });
    {
        std::lock_guard lock(held->m);
        held->over = true;
    }
    held->cv.notify_all();
    // A look-up that ran out of time is reported with the same text as a name that does not
    // resolve.
    EXPECT_EQ(text, "域名无法解析");
    EXPECT_TRUE(test::at_most_alone_plus(took, alone + 300ms, 2s));
}

TEST(FetchGuard, CappedReads) {
    // Each path plays one kind of answer. The chunk sizes of /six and /five are chosen around a
    // cap of 10: one chunk straddles it, the other ends exactly on it.
    FakeHttpServer server([](const FakeRequest& req) -> FakeReply {
        if (req.target == "/six") return pieces({"aaaaaa", "bbbbbb"});
        if (req.target == "/five") return pieces({"aaaaa", "bbbbb", "ccccc"});
        if (req.target == "/moved") {
            return FakeReply{{"HTTP/1.1 302 Found\r\nlocation: /six\r\ncontent-length: 4\r\nconnection: close\r\n\r\nbody"}};
        }
        if (req.target == "/notmod") {
            return FakeReply{{"HTTP/1.1 304 Not Modified\r\nx-a: 1\r\nconnection: close\r\n\r\n"}};
        }
        if (req.target == "/echo") {
            std::string ua(req.headers.get("user-agent").value_or(""));
            std::string accept(req.headers.get("accept").value_or(""));
            // Counting the values shows that a repeated header is sent as separate fields and not
            // merged into one.
            auto refs = req.headers.get_all("x-ref");
            std::string body = ua + "|" + accept + "|" + std::to_string(refs.size());
            return FakeHttpServer::reply(200, body, "text/plain");
        }
        return FakeHttpServer::reply(404, "no");
    });
    FetchGuard guard(test::test_runtime(), options_with_test_host(server.port()));
    // The test name goes to the fake whatever port the URL names.
    const std::string base = "http://site.test:1";

    auto six = fetch(guard, base + "/six", 10);
    EXPECT_EQ(six.status, 200);
    // The first chunk fits whole; of the second, only four bytes do. Cutting a chunk is what sets
    // truncated.
    EXPECT_EQ(six.res.body, "aaaaaabbbb");
    EXPECT_TRUE(six.res.truncated);
    // The result reports the URL as it was asked for, with port 1, although the connection went to
    // the fake's port.
    EXPECT_EQ(six.res.url, "http://site.test:1/six");

    auto five = fetch(guard, base + "/five", 10);
    EXPECT_EQ(five.res.body, "aaaaabbbbb");
    // Two chunks fill the cap exactly, and reading stops before the third. No chunk was cut, so
    // truncated stays false: the flag does not say whether more data was to come. A cap of 0 below
    // behaves alike.
    EXPECT_FALSE(five.res.truncated);

    auto none = fetch(guard, base + "/six", 0);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.res.body, "");
    EXPECT_FALSE(none.res.truncated);

    auto moved = fetch(guard, base + "/moved", 100);
    // The redirect is handed back, not followed, and its four body bytes are not read. The caller
    // finds the target through redirect_location().
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.res.body, "");
    EXPECT_EQ(redirect_location(moved.res), "/six");

    auto notmod = fetch(guard, base + "/notmod", 100);
    EXPECT_EQ(notmod.status, 304);
    EXPECT_EQ(notmod.res.headers.get("x-a"), "1");
    // A status in the 300s without a location header gives no value.
    EXPECT_EQ(redirect_location(notmod.res), std::nullopt);

    // Two headers with one name, the second with a tab in its value, are accepted and sent.
    auto echo = fetch(guard, base + "/echo", 1000, {{"X-Ref", "a"}, {"X-Ref", "b\tc"}});
    EXPECT_EQ(echo.res.body, std::string(kLinkCardUserAgent) + "|text/html|2");

    // A header value with bytes outside ASCII fails the fetch, with the same status and text as a
    // failed connection.
    auto bad = fetch(guard, base + "/echo", 1000, {{"X-Ref", "caf\xC3\xA9"}});
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.text, "目标网页请求失败");

    // The fake's real address meets the full guard.
    auto direct = fetch(guard, server.url("/six"), 100);
    // The host check answers 400 with its reason, unlike the 502 and general text of a fetch that
    // went wrong later.
    EXPECT_EQ(direct.status, 400);
    EXPECT_EQ(direct.text, "不允许访问内网地址");
}

TEST(FetchGuard, OversizedHeadersAndTricklingBodies) {
    FakeHttpServer server([](const FakeRequest& req) -> FakeReply {
        if (req.target == "/headers") {
            std::string head = "HTTP/1.1 200 OK\r\n";
            // Each line is a little over 100 bytes, so 700 of them make about 74 KB of headers,
            // which is more than the client takes.
            for (int i = 0; i < 700; ++i) head += "x-filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
            return FakeReply{{head + "content-length: 2\r\nconnection: close\r\n\r\nok"}};
        }
        // A byte every 100 ms for 30 s: never idle for long, never done in
        // time; or the same bytes at once.
        FakeReply r;
        r.parts.push_back("HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nconnection: close\r\n\r\n");
        if (req.target == "/at-once") {
            // Added to the part that holds the head, so no pause falls between the two and the
            // answer is complete at once.
            r.parts.back() += std::string(300, 'x');
            return r;
        }
        for (int i = 0; i < 300; ++i) r.parts.push_back("x");
        // One pause for each part, the head included. The 100 ms gaps stay below the 500 ms
        // time-out, so an idle limit alone would not end this fetch.
        r.pauses.assign(r.parts.size(), 100ms);
        return r;
    });
    FetchGuard guard(test::test_runtime(), options_with_test_host(server.port()));
    auto headers = fetch(guard, "http://site.test/headers", 100);
    EXPECT_EQ(headers.status, 502);

    // The cap of 1 MiB is far above the 300 bytes of the body, so it does not end the read in
    // either run.
    const auto alone = test::time_of([&] { EXPECT_EQ(fetch(guard, "http://site.test/at-once", 1 << 20).status, 200); });
    Outcome trickle;
    const auto took = test::time_of([&] { trickle = fetch(guard, "http://site.test/trickle", 1 << 20, {}, 500ms); });
    EXPECT_EQ(trickle.status, 502);
    EXPECT_EQ(trickle.text, "目标网页请求失败");
    // A hop's own limit is three times the client's time-out.
    EXPECT_TRUE(test::at_most_alone_plus(took, alone + 3 * 500ms, 2s));
}

TEST(FetchGuard, PinnedAgainstARebindingResolver) {
    FakeHttpServer server;
    // First answer public, every later one loopback (where the fake listens).
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The URL names the port of the fake, so a second look-up at connection time would lead
    // straight to it, and the request would show up there.
    FetchGuardOptions o;
    o.resolver = [calls](const std::string&) -> std::optional<std::vector<IpAddress>> {
        if ((*calls)++ == 0) return std::vector<IpAddress>{*parse_ip_address("198.51.101.7")};
        return std::vector<IpAddress>{*parse_ip_address("127.0.0.1")};
    };
    FetchGuard guard(test::test_runtime(), o);
    auto url = "http://rebind.example:" + std::to_string(server.port()) + "/";
    auto out = fetch(guard, url, 100, {}, 700ms);
    EXPECT_EQ(out.status, 502);
    // The check and the send together made a single look-up: the connection uses the address that
    // was checked. The empty request list below confirms that loopback was not contacted.
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(server.requests().empty());
}

TEST(FetchGuard, ParallelLimit) {
    FakeHttpServer server([](const FakeRequest&) {
        auto r = FakeHttpServer::reply(200, "ok");
        r.delay = 600ms;
        return r;
    });
    auto o = options_with_test_host(server.port());
    // With a single slot, any second fetch has to wait until the first has its whole answer.
    o.max_parallel = 1;
    FetchGuard guard(test::test_runtime(), o);
    std::thread slow([&] { EXPECT_EQ(fetch(guard, "http://site.test/a", 10).status, 200); });
    // Once the request has arrived, the first fetch is known to hold the slot; without this wait,
    // the second could take it first.
    ASSERT_TRUE(server.wait_for_requests(1));
    // The second fetch waits for the slot, past its own deadline.
    auto client = build_fetch_client(guard, FetchCaller::user(CallerId{1}), 5s);
    // Shorter than the 600 ms the slot stays taken, so the deadline passes during the wait. The
    // client's own 5 s would not have ended it.
    client->limit_total(200ms);
    std::string text;
    try {
        sync_wait(fetch_url_capped(*client, "http://site.test/b", "*/*", 10));
    } catch (const AppError& e) {
        text = e.text();
    }
    EXPECT_EQ(text, "目标网页请求失败");
    slow.join();
    // Neither the finished fetch nor the one that gave up waiting leaves a slot counted. The fetch
    // after this proves that the slot can still be taken.
    EXPECT_EQ(guard.running(), 0);
    EXPECT_EQ(fetch(guard, "http://site.test/c", 10).res.body, "ok");
}

TEST(FetchGuard, TheWaitForASlotCountsAgainstTheHop) {
    FakeHttpServer server([](const FakeRequest& req) {
        if (req.target == "/hold") {
            auto r = FakeHttpServer::reply(200, "held");
            r.delay = 800ms;
            return r;
        }
        // A byte every 100 ms for a second: never idle for the read time-out.
        FakeReply r;
        r.parts.push_back("HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 10\r\nconnection: close\r\n\r\n");
        // Ten parts at 100 ms each take about 1 s, which fits the hop limit of 3 x 500 ms when
        // nothing is waited for. After 800 ms in the queue about 700 ms are left, too little for
        // it.
        for (int i = 0; i < 10; ++i) r.parts.push_back("x");
        r.delay = 100ms;
        return r;
    });
    auto o = options_with_test_host(server.port());
    o.max_parallel = 1;
    FetchGuard guard(test::test_runtime(), o);
    // Shows that the same answer succeeds within the same limit when the slot is free, so the
    // later failure is due to the wait.
    EXPECT_EQ(fetch(guard, "http://site.test/alone", 100, {}, 500ms).res.body, "xxxxxxxxxx");
    std::thread holder([&] { EXPECT_EQ(fetch(guard, "http://site.test/hold", 10, {}, 5s).res.body, "held"); });
    // The request of the first fetch is counted too, hence two: the second is /hold, which now has
    // the slot.
    ASSERT_TRUE(server.wait_for_requests(2));
    // A hop of 3 x 500 ms that waits about 800 ms for the slot has too little
    // left for the one-second answer.
    auto late = fetch(guard, "http://site.test/late", 100, {}, 500ms);
    EXPECT_EQ(late.status, 502);
    EXPECT_EQ(late.text, "目标网页请求失败");
    holder.join();
}

// Each caller waits on its own share: a user, the background work, and the
// callers without a sign-in together, of whom one address holds one slot.
TEST(FetchGuard, CallersShareTheSlots) {
    // Guards released and held, which the server's handlers and the test both use; cv signals a
    // change of either.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, int> held;  // answers held back, by path
    FakeHttpServer server([&](const FakeRequest& req) {
        std::unique_lock lock(mu);
        // Counted by path without the query, so the fetches of one group add up under one key.
        ++held[req.target.substr(0, req.target.find('?'))];
        cv.notify_all();
        // Keeps the answer back, and with it the fetch's slot, until the test lets all of them go.
        // The lock is given up during the wait, so other handlers can enter.
        cv.wait(lock, [&] { return released; });
        return FakeHttpServer::reply(200, "ok");
    });
    auto o = options_with_test_host(server.port());
    // Six slots in all, two for any one caller group and one for a single address. The numbers are
    // small enough for each limit to be reached on its own below.
    o.max_parallel = 6;
    o.caller_share = 2;
    o.address_share = 1;
    o.slow_wait = 100ms;
    FetchGuard guard(test::test_runtime(), o);
    test::LogCapture log("pagelark_backend::services::fetch");

    std::atomic<int> ended{0}, failed{0};
    int started = 0;
    // Starts n fetches that run at the same time. Their tasks refer to the guard and the counters
    // on this stack, so the test has to wait until ended equals started before it returns.
    auto run = [&](FetchCaller caller, std::string path, int n, std::chrono::milliseconds limit = 10s) {
        for (int i = 0; i < n; ++i, ++started) {
            test::spawn(test::test_runtime(), [](FetchGuard& g, FetchCaller c, std::string url, std::chrono::milliseconds lim,
                                          std::atomic<int>& done, std::atomic<int>& bad) -> Task<void> {
                try {
                    auto client = build_fetch_client(g, std::move(c), 5s);
                    client->limit_total(lim);
                    co_await fetch_url_capped(*client, url, "*/*", 10);
                } catch (const AppError&) {
                    // Raised before done, so a test that sees the fetch ended also sees its
                    // failure.
                    ++bad;
                }
                ++done;
            }(guard, caller, "http://site.test" + path + "?secret=" + std::to_string(i), limit, ended, failed));
        }
    };
    // Waits for exactly this set of requests. One too many makes the maps differ just as one too
    // few does, so a fetch that slipped past its share is noticed if it arrives in time.
    auto held_are = [&](std::map<std::string, int> want) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return held == want; });
    };
    run(FetchCaller::user(CallerId{1}), "/u1", 3);
    run(FetchCaller::anonymous("203.0.113.1"), "/x", 2);
    run(FetchCaller::anonymous("203.0.113.2"), "/y", 1);
    ASSERT_TRUE(held_are({{"/u1", 2}, {"/x", 1}, {"/y", 1}}));
    // Both slots of the callers without a sign-in are taken; the others have theirs.
    run(FetchCaller::anonymous("203.0.113.3"), "/z", 1);
    run(FetchCaller::background(), "/bg", 1);
    run(FetchCaller::user(CallerId{2}), "/u2", 1);
    // The request for /z is missing because the callers without a sign-in already use their two
    // slots. The background work and user 2 take the fifth and sixth.
    ASSERT_TRUE(held_are({{"/u1", 2}, {"/x", 1}, {"/y", 1}, {"/bg", 1}, {"/u2", 1}}));
    EXPECT_EQ(guard.running(), 6);
    // Every slot is taken: a third user waits in turn and gives up.
    run(FetchCaller::user(CallerId{3}), "/u3", 1, 300ms);
    // Polls for up to 2 s, well past the 300 ms limit of the third user. The other fetches are
    // held back by the server, so the first to end is the one that gave up.
    for (int i = 0; i < 400 && ended.load() < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failed.load(), 1);
    {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    for (int i = 0; i < 1000 && ended.load() < started; ++i) std::this_thread::sleep_for(5ms);
    // Ten fetches were started. Those that waited for a share get their turn as the slots come
    // free, so user 3 remains the only failure.
    EXPECT_EQ(ended.load(), started);
    EXPECT_EQ(failed.load(), 1);
    EXPECT_EQ(guard.running(), 0);
    // The guard keeps no entry for a caller who neither holds a slot nor waits for one.
    EXPECT_EQ(guard.callers(), 0u);

    // Each wait is one line with its caller, host and cause.
    auto lines = log.lines();
    // The order of the lines depends on which waiter gets its slot first. Sorting makes it fixed,
    // and the table below is written in that sorted order.
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 4u);
    // Each pair is the start and the end of a line; the measured seconds between them vary. The
    // lines give the host but neither the path nor the query.
    const std::pair<std::string, std::string> want[] = {
        {"warning|pagelark_backend::services::fetch|fetch slot for address 203.0.113.1 (host site.test) after a wait of ",
         " s: its address's share of 1 was taken"},
        {"warning|pagelark_backend::services::fetch|fetch slot for address 203.0.113.3 (host site.test) after a wait of ",
         " s: the 2 slots of callers without a sign-in were taken"},
        {"warning|pagelark_backend::services::fetch|fetch slot for user 1 (host site.test) after a wait of ",
         " s: its share of 2 was taken"},
        {"warning|pagelark_backend::services::fetch|no fetch slot for user 3 (host site.test) within 0.",
         " s: all 6 slots were taken"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(want[i].first)) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(want[i].second)) << lines[i];
    }
}

TEST(FetchGuard, StreamedHopsHoldTheirSlot) {
    FakeHttpServer server([](const FakeRequest&) { return FakeHttpServer::reply(200, std::string(1000, 's')); });
    auto o = options_with_test_host(server.port());
    o.max_parallel = 1;
    FetchGuard guard(test::test_runtime(), o);
    auto streaming = build_fetch_client(guard, FetchCaller::user(CallerId{1}), 5s);
    http::HttpRequest req;
    req.url = "http://site.test/stream";
    // Returns once the head is there, with the body still to be read through res.body. The slot
    // stays with that body, not with the call.
    auto res = sync_wait(send_guarded_request(*streaming, std::move(req)));
    EXPECT_EQ(guard.running(), 1);

    // While its body is unread the one slot is taken.
    auto waiting = build_fetch_client(guard, FetchCaller::user(CallerId{1}), 5s);
    // The 300 ms must run out while the first answer is still unread, because nothing else would
    // end this wait before 5 s.
    waiting->limit_total(300ms);
    std::string text;
    try {
        sync_wait(fetch_url_capped(*waiting, "http://site.test/b", "*/*", 10));
    } catch (const AppError& e) {
        text = e.text();
    }
    EXPECT_EQ(text, "目标网页请求失败");
    std::size_t read = 0;
    while (auto chunk = sync_wait(res.body->next())) read += chunk->size();
    EXPECT_EQ(read, 1000u);
    // Reading to the end gives the slot back, even though res itself still exists.
    EXPECT_EQ(guard.running(), 0);
    EXPECT_EQ(fetch(guard, "http://site.test/c", 10).res.body, "ssssssssss");

    // A body dropped unread gives the slot back too.
    http::HttpRequest again;
    again.url = "http://site.test/again";
    { auto dropped = sync_wait(send_guarded_request(*streaming, std::move(again))); }
    // Here no byte of the body was read; destroying the result at the end of its block was enough
    // to free the slot.
    EXPECT_EQ(guard.running(), 0);
}

TEST(FetchGuard, WaitingFetchesCostNoThreads) {
    // Takes connections and never answers.
    FakeHttpServer server([](const FakeRequest&) { return FakeReply{{"HTTP/1.1 200 OK\r\n"}, {}, {5000ms}}; });
    auto o = options_with_test_host(server.port());
    o.max_parallel = 4;
    FetchGuard guard(test::test_runtime(), o);
    // Counts this process's threads: Linux lists one directory per thread there.
    auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    // Taken after the server and the guard exist, so whatever threads they have already started
    // belong to the base count.
    const std::size_t before = threads();
    constexpr int kFetches = 60;
    std::atomic<int> ended{0};
    std::atomic<int> most_running{0};
    for (int i = 0; i < kFetches; ++i) {
        test::spawn(test::test_runtime(), [](FetchGuard& g, int n, std::atomic<int>& done) -> Task<void> {
            try {
                // Only four of the sixty can run together, and the answer does not finish within
                // 400 ms, so fetches fail both while running and while waiting.
                auto client = build_fetch_client(g, FetchCaller::user(CallerId{1}), 400ms);
                co_await fetch_url_capped(*client, "http://site.test/" + std::to_string(n), "*/*", 100);
            } catch (const AppError&) {
            }
            // Reached after success and failure alike, so the loop below can wait for the full
            // count.
            ++done;
        }(guard, i, ended));
    }
    std::size_t most_threads = 0;
    for (int i = 0; i < 2000 && ended.load() < kFetches; ++i) {
        // Sampled every 5 ms for at most about 10 s. If each waiting fetch blocked a thread of its
        // own, the peak would rise by more than fifty, far over the 12 allowed below.
        most_threads = std::max(most_threads, threads());
        most_running = std::max(most_running.load(), guard.running());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ended.load(), kFetches);
    EXPECT_LE(most_running.load(), 4);
    // The fake serves each connection on a thread of its own, four at a time.
    EXPECT_LE(most_threads, before + 12);
    EXPECT_EQ(guard.running(), 0);
}

TEST(FetchGuard, CodedPagesInflateUpToTheCap) {
    // 64 MiB of one letter shrink to a small fraction under gzip, so few bytes on the wire stand
    // for a page far over the cap.
    const std::string page = "<html>" + std::string(64u << 20, 'a');
    const std::string bomb = http::gzip_compress(page);
    FakeHttpServer server([&](const FakeRequest& req) -> FakeReply {
        std::string coding = req.target == "/zstd" ? "zstd" : "gzip";
        // The length is passed because the literal contains zero bytes; without it the string
        // would end at the first of them.
        std::string body = req.target == "/zstd" ? std::string("\x28\xb5\x2f\xfd\x20\x05\x29\x00\x00hello", 14) : bomb;
        return FakeReply{{"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-encoding: " + coding +
                          "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body}};
    });
    FetchGuard guard(test::test_runtime(), options_with_test_host(server.port()));
    const std::size_t cap = 2 * 1024 * 1024 + 1;
    auto capped = fetch(guard, "http://site.test/bomb", cap);
    EXPECT_EQ(capped.status, 200);
    // The cap counts inflated bytes: inflating stops at 2 MiB + 1, however much the rest would
    // still give.
    EXPECT_EQ(capped.res.body.size(), cap);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 2 MiB.
    EXPECT_TRUE(capped.res.body == page.substr(0, cap));
    EXPECT_EQ(server.requests().back().headers.get("accept-encoding"), "gzip, deflate");
    // Codings with large decoder windows are neither asked for nor taken.
    auto zstd = fetch(guard, "http://site.test/zstd", 100);
    EXPECT_EQ(zstd.status, 502);
    EXPECT_EQ(zstd.text, "目标网页请求失败");
}

TEST(FetchGuard, TestHostSetting) {
    // Blanks around an entry and the empty entry after the last comma are ignored, names are put
    // in lower case, and an IPv6 address loses its brackets.
    auto ok = parse_fetch_test_hosts(" a.test=127.0.0.1:8080, B.Test=[::1]:9 ,");
    // The parser returns either the list or a message as a string, and the alternative held tells
    // success from failure. An empty setting is a success with no hosts.
    ASSERT_TRUE(std::holds_alternative<std::vector<FetchTestHost>>(ok));
    const auto& hosts = std::get<std::vector<FetchTestHost>>(ok);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].name, "a.test");
    EXPECT_EQ(hosts[0].port, 8080);
    EXPECT_EQ(hosts[1].name, "b.test");
    EXPECT_EQ(hosts[1].ip, "::1");
    EXPECT_TRUE(std::get<std::vector<FetchTestHost>>(parse_fetch_test_hosts("")).empty());
    // One fault in each: a name outside .test, an address that is not loopback, a missing port,
    // nothing before .test, port 0, a port over 65535, a name in place of an address, a blank in
    // the name, and no address at all.
    for (std::string bad : {"a.example=127.0.0.1:1", "a.test=10.0.0.1:1", "a.test=127.0.0.1", ".test=127.0.0.1:1",
                            "a.test=127.0.0.1:0", "a.test=127.0.0.1:70000", "a.test=localhost:1", "a b.test=127.0.0.1:1",
                            "a.test"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_fetch_test_hosts(bad))) << bad;
    }
}

// The fetches of a request whose client has gone: the one that holds the
// caller's slot is cut, the one waiting for it gives its place up without a
// line in the log, and one asked for afterwards sends nothing. The slot is
// free for the caller's next fetch at once.
TEST(FetchGuard, FetchesOfACallerWhoseClientLeftEnd) {
    FakeHttpServer server([](const FakeRequest& req) -> FakeReply {
        // The blank line that ends the head comes 20 s after the first part, so this fetch keeps
        // its slot without ever seeing a complete head.
        if (req.target == "/stall")
            return FakeReply{.parts = {"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n", "\r\n"}, .pauses = {0ms, 20s}};
        return FakeHttpServer::reply(200, "ok");
    });
    auto o = options_with_test_host(server.port());
    o.max_parallel = 4;
    // With three of four slots still free, it is this share of one that makes the second fetch of
    // the same user wait.
    o.caller_share = 1;
    o.slow_wait = 100ms;
    FetchGuard guard(test::test_runtime(), o);
    test::LogCapture log("pagelark_backend::services::fetch");
    auto gone = std::make_shared<Event>();
    // Holds a plain pointer to the event, and each copy of the caller made below carries the same
    // pointer.
    const auto caller = FetchCaller::user(CallerId{1}).watching(gone.get());

    // Collects the result and end time of each task under one lock. It is shared, so a task that
    // is still running when the test returns early has somewhere to write.
    struct Ended {
        std::mutex m;
        std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> texts;
    };
    auto ended = std::make_shared<Ended>();
    auto spawn = [&](std::string path) {
        // The event goes with the task: the caller's pointer must outlive its fetches.
        test::spawn(test::test_runtime(), [](FetchGuard& g, FetchCaller c, std::string url, std::shared_ptr<Event> keep,
                                      std::shared_ptr<Ended> out) -> Task<void> {
            (void)keep;
            std::string text = "ok";
            try {
                auto client = build_fetch_client(g, std::move(c), 10s);
                co_await fetch_url_capped(*client, url, "*/*", 10);
            } catch (const AppError& e) {
                text = e.text();
            }
            std::lock_guard lock(out->m);
            out->texts.emplace_back(text, std::chrono::steady_clock::now());
        }(guard, caller, "http://site.test" + path, gone, ended));
    };
    spawn("/stall");
    // Makes sure that /stall has the slot before /waits asks for it; started together, either
    // might come first.
    ASSERT_TRUE(server.wait_for_requests(1));
    spawn("/waits");
    // Gives the second fetch time to queue, and for longer than slow_wait, so its wait has passed
    // that limit when the client leaves.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(guard.running(), 1);

    // Read before the event is set, so the times below include the whole way from the signal to
    // the end of each fetch.
    const auto set_at = std::chrono::steady_clock::now();
    gone->set();
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lock(ended->m);
            if (ended->texts.size() == 2) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(ended->m);
        ASSERT_EQ(ended->texts.size(), 2u);
        for (const auto& [text, at] : ended->texts) {
            EXPECT_EQ(text, "目标网页请求失败");
            // Far below the client's 10 s and the server's 20 s, so only the event can have ended
            // these fetches.
            EXPECT_LT(at - set_at, 1s);
        }
    }
    // Polled for up to 2 s, because the server notices the closed connection on its own thread,
    // possibly after the fetch has ended.
    for (int i = 0; i < 200 && server.dropped_replies() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.dropped_replies(), 1u) << "the stalled fetch was not cut";
    EXPECT_EQ(guard.running(), 0);
    EXPECT_EQ(guard.callers(), 0u);

    // Asked for after its client left: nothing is sent.
    EXPECT_EQ(fetch_text_for(guard, caller, "http://site.test/after"), "目标网页请求失败");
    // The one request is /stall: neither the fetch that was waiting nor the one asked for
    // afterwards reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
    // The caller's slot serves its next request at once.
    EXPECT_EQ(fetch(guard, "http://site.test/next", 10).res.body, "ok");
    // The wait that was given up is no warning.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("warning|")) << line;
}
