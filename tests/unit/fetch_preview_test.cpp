#include "services/fetch/preview.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "services/fetch/guard.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_db.hpp"

using namespace pagelark;
using namespace pagelark::services::fetch;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

namespace {

FakeReply redirect(int status, const std::string& location) {
    return FakeReply{{"HTTP/1.1 " + std::to_string(status) + " X\r\nlocation: " + location +
                      "\r\ncontent-type: text/html\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"}};
}

const std::string kPage = "<title>Page</title><meta property=\"og:image\" content=\"/img.png\">";

FakeReply site(const FakeRequest& req) {
    const std::string& t = req.target;
    // /hops/N redirects N times, alternating the redirect statuses.
    if (t.starts_with("/hops/")) {
        int n = std::stoi(t.substr(6));
        static const int statuses[] = {301, 302, 303, 307, 308};
        if (n > 0) return redirect(statuses[n % 5], "/hops/" + std::to_string(n - 1));
        return FakeHttpServer::reply(200, kPage, "text/html; charset=utf-8");
    }
    if (t == "/no-location") return FakeReply{{"HTTP/1.1 301 X\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"}};
    if (t == "/to-ftp") return redirect(302, "ftp://site.test/x");
    if (t == "/to-loopback") return redirect(302, "http://127.0.0.1:1/");
    if (t == "/to-bad") return redirect(302, "http://a b/");
    if (t == "/json") return FakeHttpServer::reply(200, "{}", "application/json");
    if (t == "/xhtml") return FakeHttpServer::reply(200, "<title>X</title>", "application/xhtml+xml");
    if (t == "/untyped") return FakeReply{{"HTTP/1.1 200 OK\r\ncontent-length: 16\r\nconnection: close\r\n\r\n<title>U</title>"}};
    if (t == "/exact") return FakeHttpServer::reply(200, std::string(2 * 1024 * 1024, 'a'), "text/HTML; charset=x");
    if (t == "/over") return FakeHttpServer::reply(200, std::string(2 * 1024 * 1024 + 1, 'a'), "text/html");
    return FakeHttpServer::reply(404, "gone", "text/html");
}

struct Result {
    int status = 0;
    std::string text;
    LinkPreview card;
};

Result preview(FetchGuard& guard, const std::string& url) {
    Result r;
    try {
        r.card = sync_wait(fetch_html_for_preview(guard, FetchCaller::user(CallerId{1}), url));
        r.status = 200;
    } catch (const AppError& e) {
        r.status = e.status();
        r.text = e.text();
    }
    return r;
}

}  // namespace

TEST(LinkCardFetch, RedirectsAndRefusals) {
    FakeHttpServer server(site);
    FetchGuardOptions o;
    o.test_hosts.push_back(FetchTestHost{"site.test", "127.0.0.1", server.port()});
    FetchGuard guard(test::test_runtime(), o);

    auto five = preview(guard, "http://site.test/hops/5");
    EXPECT_EQ(five.status, 200);
    EXPECT_EQ(five.card.url, "http://site.test/hops/0");
    EXPECT_EQ(five.card.title, "Page");
    EXPECT_EQ(five.card.image, "http://site.test/img.png");
    EXPECT_EQ(five.card.icon, "http://site.test/favicon.ico");
    EXPECT_EQ(five.card.domain, "site.test");

    // The sixth answer is examined as the page: an empty one.
    auto six = preview(guard, "http://site.test/hops/6");
    EXPECT_EQ(six.status, 200);
    EXPECT_EQ(six.card.url, "http://site.test/hops/1");
    EXPECT_EQ(six.card.title, std::nullopt);

    struct Case {
        std::string path;
        int status;
        std::string text;
    } cases[] = {
        {"/no-location", 200, ""},
        {"/to-ftp", 400, "仅支持 http/https 链接"},
        {"/to-loopback", 400, "不允许访问内网地址"},
        {"/to-bad", 502, "目标网页请求失败"},
        {"/json", 502, "目标不是网页（非 HTML）"},
        {"/xhtml", 200, ""},
        {"/untyped", 200, ""},
        {"/exact", 200, ""},
        {"/over", 502, "目标网页过大"},
        {"/missing", 502, "目标网页返回 HTTP 404"},
    };
    for (const auto& c : cases) {
        auto r = preview(guard, "http://site.test" + c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.text, c.text) << c.path;
    }
    EXPECT_EQ(preview(guard, "http://site.test/xhtml").card.title, "X");
    EXPECT_EQ(preview(guard, "http://site.test/untyped").card.title, "U");
}
