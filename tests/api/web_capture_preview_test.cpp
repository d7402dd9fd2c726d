#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "services/web_capture/caches.hpp"
#include "services/web_capture/link_preview.hpp"
#include "state.hpp"
#include "support/log_capture.hpp"
#include "support/timing.hpp"
#include "support/web_capture_app.hpp"

namespace pagelark::test {
namespace {

WebCaptureApp& app() { return web_capture_app(); }

std::string body_of(const std::string& url) { return R"({"url":")" + url + "\"}"; }

FakeReply html(std::string page, std::string type = "text/html; charset=utf-8") {
    return FakeHttpServer::reply(200, std::move(page), std::move(type));
}

FakeReply redirect_to(const std::string& location) {
    return FakeReply{{"HTTP/1.1 302 Found\r\nlocation: " + location + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"}};
}

std::string png_bytes(std::size_t size) {
    std::string b = "\x89PNG\r\n\x1A\n";
    b.resize(size, 'p');
    return b;
}

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Pages that stop after their first bytes (a head that does not end) until
// the test lets them go on; counts those stalled at once.
class Stall : public std::enable_shared_from_this<Stall> {
public:
    FakeReply page(const std::string& first, const std::string& rest, const std::string& type) {
        const std::string body = first + rest;
        FakeReply r{{"HTTP/1.1 200 OK\r\ncontent-type: " + type + "\r\ncontent-length: " + std::to_string(body.size()) +
                         "\r\nconnection: close\r\n\r\n" + first,
                     rest}};
        r.before_part = [self = shared_from_this()](std::size_t part) {
            if (part == 1) self->hold();
        };
        return r;
    }
    bool wait_stalled(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return stalled_ >= n; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    int stalled() {
        std::lock_guard lock(mu_);
        return stalled_;
    }
    int most() {
        std::lock_guard lock(mu_);
        return most_;
    }

private:
    void hold() {
        std::unique_lock lock(mu_);
        most_ = std::max(most_, ++stalled_);
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        --stalled_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    int stalled_ = 0;
    int most_ = 0;
};

// Sends each request on a thread of its own; answers in order.
class Crowd {
public:
    template <class Send>
    void start(int n, Send send) {
        answers_.resize(answers_.size() + static_cast<std::size_t>(n));
        const std::size_t first = threads_.size();
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this, send, i, at = first + static_cast<std::size_t>(i)] { answers_[at] = send(i); });
        }
    }
    std::vector<TestResponse>& join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        return answers_;
    }
    ~Crowd() {
        for (auto& t : threads_) t.join();
    }

private:
    std::vector<std::thread> threads_;
    std::vector<TestResponse> answers_;
};

std::string card_of(const std::string& url, const std::string& title) {
    return R"({"url":")" + url + R"(","title":")" + title + R"(","description":null,"icon":"http://)" +
           url.substr(7, url.find('/', 7) - 7) + R"(/favicon.ico","site_name":null,"image":null,"domain":")" +
           url.substr(7, url.find('/', 7) - 7) + "\"}";
}

}  // namespace

TEST(LinkPreview, BodyRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    EXPECT_EQ(app().send_anonymous("POST", "/api/tools/link-preview", body_of("https://site.test/")).status, 401);
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {R"({"url":"http://"})",
         R"({"detail":[{"type":"string_too_short","loc":["body","url"],"msg":"String should have at least 8 characters","input":"http://","ctx":{"min_length":8}}]})"},
        {R"({"url":5})",
         R"({"detail":[{"type":"string_type","loc":["body","url"],"msg":"Input should be a valid string","input":5}]})"},
        {R"({})", R"({"detail":[{"type":"missing","loc":["body","url"],"msg":"Field required","input":{}}]})"},
        {R"({"url":")" + std::string(2049, 'h') + "\"}", ""},
    };
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/tools/link-preview", u, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        if (!c.detail.empty()) EXPECT_EQ(r.body, c.detail);
    }
    EXPECT_NE(app().send("POST", "/api/tools/link-preview", u, R"({"url":")" + std::string(2049, 'h') + "\"}")
                  .body.find("string_too_long"),
              std::string::npos);
    // Eight Chinese characters pass the length check; the address check refuses them.
    auto cjk = app().send("POST", "/api/tools/link-preview", u, body_of("链接链接链接链接"));
    EXPECT_EQ(cjk.status, 400);
    EXPECT_EQ(cjk.body, R"({"detail":"仅支持 http/https 链接"})");
    auto bad = app().send("POST", "/api/tools/link-preview", u, body_of("http://[::1/x"));
    EXPECT_EQ(bad.body, R"({"detail":"链接无法解析"})");
}

TEST(LinkPreview, CardsRedirectsAndTheCache) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    std::atomic<int> hits{0};
    app().serve([&](const FakeRequest& req) -> FakeReply {
        ++hits;
        const auto& t = req.target;
        if (t.starts_with("/chain/")) {
            int n = std::stoi(t.substr(7));
            if (n > 0) return redirect_to("/chain/" + std::to_string(n - 1));
            return html(R"(<title>Chain &amp; end</title><meta name="description" content="终点">)"
                        R"(<link rel="icon" href="/i.ico"><meta property="og:site_name" content="Site">)");
        }
        if (t == "/to-ftp") return redirect_to("ftp://site.test/f");
        if (t == "/to-loopback") return redirect_to("http://127.0.0.1:9/");
        if (t == "/json") return html("{}", "application/json");
        if (t == "/big") return html(std::string(2 * 1024 * 1024, 'x'));
        if (t == "/bigger") return html(std::string(2 * 1024 * 1024 + 1, 'x'));
        return FakeHttpServer::reply(404, "no", "text/html");
    });
    auto preview = [&](const std::string& url) { return app().send("POST", "/api/tools/link-preview", u, body_of(url)); };

    auto five = preview("  http://site.test/chain/5 ");
    EXPECT_EQ(five.status, 200);
    EXPECT_EQ(five.header("content-type"), "application/json");
    EXPECT_EQ(five.body, R"({"url":"http://site.test/chain/0","title":"Chain & end","description":"终点",)"
                         R"("icon":"http://site.test/i.ico","site_name":"Site","image":null,"domain":"site.test"})");
    // The trimmed address is the key: the same card without a fetch.
    int before = hits;
    EXPECT_EQ(preview("http://site.test/chain/5").body, five.body);
    EXPECT_EQ(hits, before);

    auto six = preview("http://site.test/chain/6");
    EXPECT_EQ(six.body, R"({"url":"http://site.test/chain/1","title":null,"description":null,)"
                        R"("icon":"http://site.test/favicon.ico","site_name":null,"image":null,"domain":"site.test"})");

    struct Case {
        std::string path;
        int status;
        std::string detail;
    } cases[] = {
        {"/to-ftp", 400, "仅支持 http/https 链接"},
        {"/to-loopback", 400, "不允许访问内网地址"},
        {"/json", 502, "目标不是网页（非 HTML）"},
        {"/bigger", 502, "目标网页过大"},
        {"/missing", 502, "目标网页返回 HTTP 404"},
    };
    for (const auto& c : cases) {
        auto r = preview("http://site.test" + c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + "\"}") << c.path;
    }
    EXPECT_EQ(preview("http://site.test/big").status, 200);

    // Failures come from the cache as 502 for five minutes, then are fetched again.
    before = hits;
    auto cached = preview("http://site.test/to-loopback");
    EXPECT_EQ(cached.status, 502);
    EXPECT_EQ(cached.body, R"({"detail":"不允许访问内网地址"})");
    EXPECT_EQ(hits, before);
    app().state->clock.advance(std::chrono::seconds(301));
    EXPECT_EQ(preview("http://site.test/to-loopback").status, 400);
    EXPECT_GT(hits, before);
    // Cards stay for an hour.
    before = hits;
    EXPECT_EQ(preview("http://site.test/big").status, 200);
    EXPECT_EQ(hits, before);
    app().state->clock.advance(std::chrono::seconds(3600));
    EXPECT_EQ(preview("http://site.test/big").status, 200);
    EXPECT_GT(hits, before);
    app().state->clock.reset();
}

TEST(LinkPreview, AddressesThatAreNotToBeFetchedAsTheyStand) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    std::mutex mu;
    std::vector<FakeRequest> seen;
    app().serve([&](const FakeRequest& req) -> FakeReply {
        {
            std::lock_guard lock(mu);
            seen.push_back(req);
        }
        if (req.target == "/hop") return redirect_to("http://who:pw2@site.test/card");
        return html("<title>Card</title>");
    });
    auto preview = [&](const std::string& url) { return app().send("POST", "/api/tools/link-preview", u, body_of(url)); };

    // A user name and password in the address are neither sent nor shown.
    for (const std::string url : {"http://alice:s3cret@site.test/card", "http://alice@site.test/hop"}) {
        auto r = preview(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(r.body, R"({"url":"http://site.test/card","title":"Card","description":null,)"
                          R"("icon":"http://site.test/favicon.ico","site_name":null,"image":null,"domain":"site.test"})")
            << url;
    }
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(seen.size(), 3u);
        for (const auto& req : seen) EXPECT_FALSE(req.headers.contains("authorization")) << req.target;
    }

    // IPv6 forms of loopback and link-local IPv4 addresses are those addresses.
    const std::string port = std::to_string(app().site->port());
    for (const auto& url : std::vector<std::string>{"http://[2002:7f00:1::1]:" + port + "/", "http://[2002:a9fe:a9fe::1]/"}) {
        auto r = preview(url);
        EXPECT_EQ(r.status, 400) << url;
        EXPECT_EQ(r.body, R"({"detail":"不允许访问内网地址"})") << url;
    }
}

// One user's previews of a page that never finishes its head hold at most
// that user's share of the fetch slots; another user's preview runs at once.
TEST(LinkPreview, OneUserCannotTakeEveryFetchSlot) {
    PAGELARK_REQUIRE_TEST_DB();
    auto a = app().user("wca");
    auto b = app().user("wcb");
    auto stall = std::make_shared<Stall>();
    app().serve([stall](const FakeRequest& req) -> FakeReply {
        if (req.target.starts_with("/slow")) return stall->page("<html><head><title>Slow", "</title></head></html>", "text/html");
        return html("<title>Quick</title>");
    });
    LogCapture log("pagelark_backend::services::fetch");
    auto preview = [](const TestUser& who, const std::string& url) {
        return app().send("POST", "/api/tools/link-preview", who, body_of(url));
    };
    // B's preview of a page of its own before the crowd comes: the bound.
    const auto alone = time_of([&] { EXPECT_EQ(preview(b, "http://quick.test/alone").status, 200); });
    // More than all the slots there are, each its own address (no cache).
    constexpr int kPreviews = 40;
    const auto started = Steady::now();
    Crowd crowd;
    crowd.start(kPreviews, [&](int i) { return preview(a, "http://slow.test/slow?token=s3cret" + std::to_string(i)); });
    ASSERT_TRUE(stall->wait_stalled(8));

    TestResponse quick;
    auto took = time_of([&] { quick = preview(b, "http://quick.test/page"); });
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.body, card_of("http://quick.test/page", "Quick"));
    EXPECT_TRUE(at_most_thrice_alone(took, alone)) << "B's preview beside A's stalled ones";
    EXPECT_EQ(stall->stalled(), 8);

    // A's other previews wait their turn (past the logged wait), then answer.
    std::this_thread::sleep_until(started + 4500ms);
    EXPECT_EQ(stall->most(), 8);
    stall->release();
    auto& answers = crowd.join();
    for (int i = 0; i < kPreviews; ++i) {
        const std::string url = "http://slow.test/slow?token=s3cret" + std::to_string(i);
        EXPECT_EQ(answers[i].status, 200) << i;
        EXPECT_EQ(answers[i].body, card_of(url, "Slow")) << i;
    }
    EXPECT_EQ(stall->most(), 8);
    EXPECT_EQ(app().state->fetch_guard->running(), 0);
    EXPECT_EQ(app().state->fetch_guard->callers(), 0u);

    // Each long wait is one line with its caller, host and cause; no address query.
    const std::string who = "fetch slot for user " + std::to_string(a.id) + " (host slow.test) after a wait of ";
    int waits = 0;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        if (line.find(who) == std::string::npos) continue;
        ++waits;
        EXPECT_TRUE(line.starts_with("warning|")) << line;
        EXPECT_TRUE(line.ends_with(" s: its share of 8 was taken")) << line;
    }
    EXPECT_EQ(waits, kPreviews - 8);
}

// 60 previews a minute for one user, then the usual 429 until the window moves.
TEST(LinkPreview, RateLimitedPerUser) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("wcr");
    auto other = app().user("wcr");
    app().serve([](const FakeRequest&) { return html("<title>Card</title>"); });
    LogCapture log("pagelark_backend::services::web_capture");
    app().state->clock.pin(app().state->clock.now_utc());
    auto preview = [](const TestUser& who, const std::string& url) {
        return app().send("POST", "/api/tools/link-preview", who, body_of(url));
    };
    for (int i = 0; i < 60; ++i) ASSERT_EQ(preview(u, "http://site.test/card?n=" + std::to_string(i % 3)).status, 200) << i;
    auto refused = preview(u, "http://site.test/card?n=1");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"detail":"操作过于频繁，请 61 秒后重试"})");
    EXPECT_EQ(refused.header("retry-after"), "61");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    // An address the check refuses is refused before it counts.
    EXPECT_EQ(preview(u, "ftp://site.test/x").status, 400);
    EXPECT_EQ(preview(other, "http://site.test/card?n=1").status, 200);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning|pagelark_backend::services::web_capture|link preview of user " + std::to_string(u.id) +
                            " (host site.test) refused: more than 60 a minute");

    app().state->clock.advance(59s);
    EXPECT_EQ(preview(u, "http://site.test/card?n=1").header("retry-after"), "2");
    app().state->clock.advance(1s);
    EXPECT_EQ(preview(u, "http://site.test/card?n=1").status, 200);
    // One line a minute: the refusals of one flood are one episode.
    EXPECT_EQ(log.lines().size(), 1u);
    app().state->clock.advance(1s);
    for (int i = 0; i < 60; ++i) preview(u, "http://site.test/card?n=2");
    EXPECT_EQ(log.lines().size(), 2u);
    app().state->clock.reset();
}

TEST(LinkPreview, CacheKeepsAtMostItsCapacity) {
    Clock clock;
    services::web_capture::PreviewCache cache(clock);
    cache.store("first", std::string("failure"));  // expires first
    clock.advance(std::chrono::seconds(1));
    for (int i = 0; i < 255; ++i) cache.store("k" + std::to_string(i), services::fetch::LinkPreview{});
    EXPECT_EQ(cache.size(), 256u);
    cache.store("new", services::fetch::LinkPreview{});
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.lookup("first"));
    EXPECT_TRUE(cache.lookup("new"));
    // Replacing a key at capacity still evicts one entry.
    cache.store("new", std::string("x"));
    EXPECT_EQ(cache.size(), 255u);
}

TEST(Favicon, CandidatesLimitsAndCache) {
    PAGELARK_REQUIRE_TEST_DB();
    std::atomic<int> hits{0};
    app().serve([&](const FakeRequest& req) -> FakeReply {
        ++hits;
        auto host = std::string(req.headers.get("host").value_or(""));
        const auto& t = req.target;
        if (t.starts_with("/r/")) {
            int n = std::stoi(t.substr(3));
            if (n > 0) return redirect_to("/r/" + std::to_string(n - 1));
            return FakeHttpServer::reply(200, png_bytes(262144), "text/plain");
        }
        if (t != "/favicon.ico") return FakeHttpServer::reply(404, "no", "text/html");
        if (host == "site.test") return redirect_to("/r/2");
        if (host == "other.test") return FakeHttpServer::reply(200, std::string("\x00\x00\x01\x00", 4) + "ico", "image/png");
        if (host == "svg.test") return FakeHttpServer::reply(200, "<svg/>", "image/svg+xml");
        if (host == "far.test") return redirect_to("/r/3");
        return FakeHttpServer::reply(200, png_bytes(262145), "image/png");
    });
    auto get = [&](const std::string& query) { return app().send_anonymous("GET", "/api/tools/favicon" + query); };

    // https fails against the plain fake; http's icon redirects three times
    // and is a PNG of exactly the cap, whatever its content type says.
    auto r = get("?domain=SITE.TEST..");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=86400");
    EXPECT_TRUE(r.body == png_bytes(262144));
    int before = hits;
    EXPECT_EQ(get("?domain=site.test").status, 200);
    EXPECT_EQ(hits, before);

    auto ico = get("?domain=x&domain=other.test");
    EXPECT_EQ(ico.status, 200);
    EXPECT_EQ(ico.header("content-type"), "image/x-icon");

    // An SVG, a fourth redirect and one byte over the cap are no icon.
    for (const char* host : {"svg.test", "far.test", "big.test"}) {
        auto miss = get(std::string("?domain=") + host);
        EXPECT_EQ(miss.status, 404) << host;
        EXPECT_EQ(miss.body, R"({"detail":"无可用图标"})");
    }
    // Misses are remembered for ten minutes.
    before = hits;
    EXPECT_EQ(get("?domain=svg.test").status, 404);
    EXPECT_EQ(hits, before);
    app().state->clock.advance(std::chrono::seconds(601));
    EXPECT_EQ(get("?domain=svg.test").status, 404);
    EXPECT_GT(hits, before);
    app().state->clock.reset();

    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 422, R"({"detail":[{"type":"missing","loc":["query","domain"],"msg":"Field required","input":null}]})"},
        {"?domain=", 422,
         R"({"detail":[{"type":"string_too_short","loc":["query","domain"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}}]})"},
        {"?domain=...", 400, R"({"detail":"域名不合法"})"},
        {"?domain=site.test:80", 400, R"({"detail":"域名不合法"})"},
        {"?domain=u%40site.test", 400, R"({"detail":"域名不合法"})"},
        {"?domain=site.test/x", 400, R"({"detail":"域名不合法"})"},
        {"?domain=%5B::1%5D", 400, R"({"detail":"域名不合法"})"},
    };
    for (const auto& c : cases) {
        auto res = get(c.query);
        EXPECT_EQ(res.status, c.status) << c.query;
        EXPECT_EQ(res.body, c.body) << c.query;
    }
    EXPECT_NE(get("?domain=" + std::string(256, 'a')).body.find("string_too_long"), std::string::npos);
}

// Icon searches of one client address hold at most its share; another
// address's search runs at once.
TEST(Favicon, SharedByClientAddress) {
    PAGELARK_REQUIRE_TEST_DB();
    auto stall = std::make_shared<Stall>();
    const std::string icon = png_bytes(64);
    app().serve([stall, icon](const FakeRequest& req) -> FakeReply {
        if (req.target != "/favicon.ico") return FakeHttpServer::reply(404, "no", "text/html");
        if (req.headers.get("host") == "slow.test") return stall->page(icon.substr(0, 8), icon.substr(8), "image/png");
        return FakeHttpServer::reply(200, icon, "image/png");
    });
    auto icon_for = [](const std::string& ip, const std::string& domain) {
        return send_as(app().router, TestRequest("GET", "/api/tools/favicon?domain=" + domain).peer(ip), nullptr);
    };
    // Another address's search of another quick host, before the crowd: the bound.
    const auto alone = time_of([&] { EXPECT_EQ(icon_for("198.51.100.9", "site.test").status, 200); });
    Crowd crowd;
    crowd.start(12, [&](int) { return icon_for("198.51.100.7", "slow.test"); });
    ASSERT_TRUE(stall->wait_stalled(4));

    TestResponse quick;
    auto took = time_of([&] { quick = icon_for("198.51.100.8", "quick.test"); });
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.header("content-type"), "image/png");
    EXPECT_TRUE(quick.body == icon);
    EXPECT_TRUE(at_most_thrice_alone(took, alone)) << "an icon search beside another address's stalled ones";
    EXPECT_EQ(stall->stalled(), 4);

    stall->release();
    for (const auto& r : crowd.join()) {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == icon);
    }
    EXPECT_EQ(stall->most(), 4);
    EXPECT_EQ(app().state->web_capture->favicon_slots.keys(), 0u);
    EXPECT_EQ(app().state->fetch_guard->callers(), 0u);
}

TEST(Favicon, WaitingIsBounded) {
    using services::web_capture::WaitingSlots;
    auto& rt = test_runtime();
    {
        WaitingSlots slots({.permits = 2, .per_key = 1, .max_waiting = 2, .max_key_waiting = 1, .max_wait = 100ms});
        auto x = sync_wait(slots.acquire(rt, "x"));
        EXPECT_TRUE(x.lease);
        // The key's second waits, and gives up after its time; another key
        // takes the other permit at once.
        WaitingSlots::Entry late;
        EXPECT_TRUE(at_least(time_of([&] { late = sync_wait(slots.acquire(rt, "x")); }), 100ms));
        EXPECT_FALSE(late.lease);
        EXPECT_EQ(late.refusal, "no permit came in time");
        EXPECT_TRUE(sync_wait(slots.acquire(rt, "y")).lease);
    }
    // Beyond its key's queue, or the whole queue, a caller is turned away at once.
    WaitingSlots slots({.permits = 2, .per_key = 1, .max_waiting = 2, .max_key_waiting = 1, .max_wait = 10s});
    auto x = sync_wait(slots.acquire(rt, "x"));
    auto y = sync_wait(slots.acquire(rt, "y"));
    WaitingSlots::Entry wx, wy;
    std::thread tx([&] { wx = sync_wait(slots.acquire(rt, "x")); });
    std::thread ty([&] { wy = sync_wait(slots.acquire(rt, "y")); });
    for (int i = 0; i < 1000 && slots.waiting() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(slots.waiting(), 2);
    EXPECT_EQ(sync_wait(slots.acquire(rt, "x")).refusal, "its address's queue is full");
    EXPECT_EQ(sync_wait(slots.acquire(rt, "z")).refusal, "the queue is full");
    x.lease = {};
    tx.join();
    EXPECT_TRUE(wx.lease);
    y.lease = {};
    ty.join();
    EXPECT_TRUE(wy.lease);
    wx.lease = {};
    wy.lease = {};
    EXPECT_EQ(slots.waiting(), 0);
    EXPECT_EQ(slots.keys(), 0u);
}

// A caller whose client leaves while it waits for an icon search gives its
// place in the queue up at once.
TEST(Favicon, AWaitEndsWhenItsClientGoes) {
    using services::web_capture::WaitingSlots;
    auto& rt = test_runtime();
    WaitingSlots slots({.permits = 1, .per_key = 1, .max_waiting = 4, .max_key_waiting = 4, .max_wait = 10s});
    auto held = sync_wait(slots.acquire(rt, "x"));
    ASSERT_TRUE(held.lease);
    Event gone;
    WaitingSlots::Entry waited;
    std::thread waiter([&] { waited = sync_wait(slots.acquire(rt, "x", &gone)); });
    for (int i = 0; i < 1000 && slots.waiting() < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slots.waiting(), 1);
    const auto set_at = Steady::now();
    gone.set();
    waiter.join();
    EXPECT_FALSE(waited.lease);
    EXPECT_LT(Steady::now() - set_at, 1s);
    EXPECT_EQ(slots.waiting(), 0);
    // Gone before it asks: no wait at all.
    EXPECT_FALSE(sync_wait(slots.acquire(rt, "x", &gone)).lease);
    held.lease = {};
    EXPECT_TRUE(sync_wait(slots.acquire(rt, "x")).lease);
    EXPECT_EQ(slots.keys(), 0u);
}

TEST(Favicon, Sniffing) {
    using services::web_capture::sniff_image_ext;
    struct Case {
        std::string bytes;
        std::optional<std::string_view> ext;
    } cases[] = {
        {std::string("\x00\x00\x01\x00", 4), "ico"},
        {std::string("\x00\x00\x01", 3), std::nullopt},
        {"\xFF\xD8\xFF", "jpg"},
        {"\x89PNG\r\n\x1A\n", "png"},
        {"GIF87a", "gif"},
        {"GIF89a", "gif"},
        {"GIF88a", std::nullopt},
        {"RIFF1234WEBP", "webp"},
        {"RIFF1234WAVE", std::nullopt},
        {"<svg xmlns=...>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_image_ext(c.bytes), c.ext) << c.bytes;
}

}  // namespace pagelark::test
