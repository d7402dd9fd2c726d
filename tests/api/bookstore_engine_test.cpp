/*
 * Runs the book-source engine's coroutines directly, without a route in between, against a fake
 * HTTP server and the test database. One process-wide site holds the server, the app state that
 * maps the fake host names to it, and the handler of the current test. A test swaps the handler,
 * runs a fetch or a search to its end, and compares the text result and the number of requests
 * logged. The log keeps growing across tests, so counts are taken as differences around a call. A
 * profile passed to several fetches carries remembered state between them, which makes the order
 * of calls inside a test matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "secret_settings.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/search.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::services::bookstore {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// A fake book site reached as book.test (and mirror.test); every request is
// answered by the handler the test sets.
struct Site {
    std::mutex mu;
    FakeHttpServer::Handler handler;
    std::unique_ptr<FakeHttpServer> server;
    std::shared_ptr<AppState> state;
};

// Built on first use and kept for the whole process, so the server and the state outlive each
// test. The server has to exist before the config is filled in, because its port goes into the
// guard's list of test hosts.
Site& site() {
    static Site* s = [] {
        auto* x = new Site;
        x->server = std::make_unique<FakeHttpServer>([x](const FakeRequest& r) {
            // The handler is copied under the lock and called after the lock is released, so a
            // slow handler holds up neither serve nor another request.
            FakeHttpServer::Handler h;
            {
                std::lock_guard lock(x->mu);
                h = x->handler;
            }
            return h ? h(r) : FakeHttpServer::reply(404, "none", "text/html");
        });
        Config config;
        config.secret->secret_key = "bookstore-engine-test";
        for (const char* name : {"book.test", "mirror.test"})
            config.fetch->fetch_guard_test_hosts.push_back({name, "127.0.0.1", x->server->port()});
        x->state = test::build_test_app(std::move(config)).state;
        return x;
    }();
    return *s;
}

// Replaces the answer for all later requests. The site is shared, so a handler stays in place
// after its test ends, until the next call here.
void serve(FakeHttpServer::Handler h) {
    auto& s = site();
    std::lock_guard lock(s.mu);
    s.handler = std::move(h);
}

// `head` is the status line and headers, each ending in CRLF, without the closing blank line; the
// length and that blank line are added here. "HTTP/1.1 302 Found\r\n" with no body gets
// Content-Length: 0.
FakeReply raw(std::string head, std::string body = "") {
    return FakeReply{{head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body}};
}
// `extra` must be whole header lines with their own CRLF, since the length header is appended
// directly behind it.
FakeReply redirect(int status, std::string location, std::string extra = "") {
    return raw("HTTP/1.1 " + std::to_string(status) + " R\r\nLocation: " + location + "\r\n" + extra);
}

std::size_t requests_now() { return site().server->requests().size(); }

// Turns page, block and failure into one string, so that a single comparison covers both the
// outcome and its message.
std::string page_or_failure(const FetchResult<std::string>& r) {
    if (const auto* f = std::get_if<FetchFailure>(&r))
        return (f->kind == FetchFailure::Kind::Blocked ? "blocked:" : "failed:") + f->message;
    return std::get<std::string>(r);
}

// Takes the body before the charset, while fetch_source_page wants them the other way round. The
// profile comes in by reference, so cookies and the route that worked last are still there on the
// next call with the same profile.
std::string fetch(SourceProfile& p, std::string url, std::string method = "GET",
                  std::optional<std::string> body = std::nullopt, std::string charset = "") {
    auto& s = site();
    return page_or_failure(
        test::test_db().run(fetch_source_page(*s.state, p, std::move(url), std::move(method), std::move(charset),
                                              std::move(body))));
}

std::shared_ptr<SourceProfile> profile(std::string json = "{}") {
    return parse_source_profile(json, CallerId{1}, std::nullopt);
}

// Even a plain fetch is driven by test_db().run, so every test here needs the test database, not
// just those that read tables.
class BookstoreEngine : public ::testing::Test {
protected:
    void SetUp() override { PAGELARK_REQUIRE_TEST_DB(); }
};

TEST_F(BookstoreEngine, RedirectsAreFollowedByHandWithinFiveHops) {
    // /r/N redirects to /r/N-1 until /r/0, which answers the page.
    serve([](const FakeRequest& r) {
        if (r.target.starts_with("/r/")) {
            int n = std::stoi(r.target.substr(3));
            if (n > 0) return redirect(302, "/r/" + std::to_string(n - 1));
            return FakeHttpServer::reply(200, "<p>end</p>", "text/html");
        }
        return FakeHttpServer::reply(404, "x");
    });
    auto p = profile();
    EXPECT_EQ(fetch(*p, "http://book.test/r/5"), "<p>end</p>");
    auto before = requests_now();
    // A sixth redirect ends each attempt; all three attempts start again from the first address.
    EXPECT_EQ(fetch(*p, "http://book.test/r/6"), "failed:重定向次数过多");
    // One attempt asks for /r/6 down to /r/1, which is six requests, and stops at the sixth
    // redirect without asking for /r/0; three attempts make 18.
    EXPECT_EQ(requests_now() - before, 18u);
}

// The second page echoes method, body and cookie, so "GET||sid=abc" says three things at once: the
// 307 went on as GET, the body was dropped, and the cookie set by the redirect was sent.
TEST_F(BookstoreEngine, PostAnswered307ContinuesAsGetAndCookiesCarryOver) {
    serve([](const FakeRequest& r) {
        if (r.target == "/post") return redirect(307, "/after", "Set-Cookie: sid=abc; Path=/\r\n");
        if (r.target == "/after") {
            std::string seen = r.method + "|" + r.body + "|" + std::string(r.headers.get("cookie").value_or("-"));
            return FakeHttpServer::reply(200, seen, "text/plain");
        }
        return FakeHttpServer::reply(404, "x");
    });
    auto p = profile();
    EXPECT_EQ(fetch(*p, "http://book.test/post", "POST", std::string("kw=1")), "GET||sid=abc");
    // The last two log entries are the POST and the GET that followed it, so size() - 2 is the
    // POST as the site saw it.
    auto reqs = site().server->requests();
    EXPECT_EQ(reqs[reqs.size() - 2].method, "POST");
    EXPECT_EQ(reqs[reqs.size() - 2].body, "kw=1");
    EXPECT_EQ(reqs[reqs.size() - 2].headers.get("origin").value_or(""), "http://book.test");
}

TEST_F(BookstoreEngine, StatusesRoutesAndBackOff) {
    // 403 for the desktop identity, 200 for the mobile one.
    serve([](const FakeRequest& r) {
        if (r.target == "/mobile") {
            bool mobile = r.headers.get("user-agent").value_or("").find("Mobile") != std::string_view::npos;
            return mobile ? FakeHttpServer::reply(200, "m", "text/html") : FakeHttpServer::reply(403, "no");
        }
        return FakeHttpServer::reply(404, "x");
    });
    auto p = profile();
    auto before = requests_now();
    EXPECT_EQ(fetch(*p, "http://book.test/mobile"), "m");
    EXPECT_EQ(requests_now() - before, 3u);  // proxy route, direct, then mobile
    before = requests_now();
    EXPECT_EQ(fetch(*p, "http://book.test/mobile"), "m");
    EXPECT_EQ(requests_now() - before, 1u);  // the remembered route goes first

    before = requests_now();
    EXPECT_EQ(fetch(*p, "http://book.test/missing"), "failed:上游返回 HTTP 404");
    // A 404 goes through three attempts before it is reported, even with a remembered route.
    EXPECT_EQ(requests_now() - before, 3u);

    // 503 then 200 after one back-off; 503 twice is the answer.
    int calls = 0;
    serve([&calls](const FakeRequest& r) {
        if (r.target == "/flaky") return ++calls == 1 ? FakeHttpServer::reply(503, "busy") : FakeHttpServer::reply(200, "ok");
        if (r.target == "/down") return FakeHttpServer::reply(503, "busy");
        if (r.target == "/error") return FakeHttpServer::reply(500, "boom");
        return FakeHttpServer::reply(404, "x");
    });
    EXPECT_EQ(fetch(*p, "http://book.test/flaky"), "ok");
    before = requests_now();
    EXPECT_EQ(fetch(*p, "http://book.test/down"), "failed:上游返回 HTTP 503");
    // The first 503 and the one after the back-off are all that is sent: no other route is tried.
    EXPECT_EQ(requests_now() - before, 2u);
    EXPECT_EQ(fetch(*p, "http://book.test/error"), "failed:上游返回 HTTP 500");

    // A redirect status without a Location is read as an ordinary page, here with an empty body,
    // and not as a failure.
    serve([](const FakeRequest&) { return raw("HTTP/1.1 302 Found\r\n"); });
    EXPECT_EQ(fetch(*p, "http://book.test/nowhere"), "");
}

TEST_F(BookstoreEngine, SizeCapGuardAndCharset) {
    serve([](const FakeRequest& r) {
        // The cap is inclusive: exactly kPageCap bytes pass and one more byte fails.
        if (r.target == "/exact") return FakeHttpServer::reply(200, std::string(kPageCap, 'a'));
        if (r.target == "/over") return FakeHttpServer::reply(200, std::string(kPageCap + 1, 'a'));
        if (r.target == "/inside") return redirect(302, "http://127.0.0.1:9/admin");
        if (r.target == "/gbk") return FakeHttpServer::reply(200, "\xC8\xFD\xCC\xE5", "text/html; charset=GBK");
        // Sends the request's bytes back labelled as GBK. The text comes out unchanged only if the
        // body was encoded as GBK on the way out and decoded from it on the way back.
        if (r.target == "/echo") return FakeHttpServer::reply(200, r.body, "text/plain; charset=gbk");
        return FakeHttpServer::reply(404, "x");
    });
    auto p = profile();
    EXPECT_EQ(fetch(*p, "http://book.test/exact").size(), kPageCap);
    EXPECT_EQ(fetch(*p, "http://book.test/over"), "failed:响应内容过大");
    auto before = requests_now();
    // The guard applies to each hop, not just to the first address: the allowed page is fetched,
    // its redirect target is refused, and only the first hop reaches the server.
    EXPECT_EQ(fetch(*p, "http://book.test/inside"), "blocked:不允许访问内网地址");
    EXPECT_EQ(requests_now() - before, 1u);  // no later attempt runs
    EXPECT_EQ(fetch(*p, "http://127.0.0.1:9/"), "blocked:不允许访问内网地址");
    EXPECT_EQ(fetch(*p, "ftp://book.test/"), "failed:仅支持 http/https 链接");
    EXPECT_EQ(fetch(*p, "http://book.test/gbk"), "三体");
    EXPECT_EQ(fetch(*p, "http://book.test/echo", "POST", std::string("三体"), "gbk"), "三体");
}

TEST_F(BookstoreEngine, PacingSpacesRequestsOfOneSource) {
    serve([](const FakeRequest&) { return FakeHttpServer::reply(200, "ok"); });
    auto& s = site();
    auto p = parse_source_profile(R"({"concurrentRate": "1/300"})", CallerId{42}, std::string("http://book.test/paced"));
    auto before = requests_now();
    // A coroutine lambda reads its captures from the lambda object, so `one` and `both` must stay
    // alive until run returns.
    auto one = [&]() -> Task<void> {
        SourceRequest r;
        r.url = "http://book.test/p";
        (void)co_await fetch_rule_url(*s.state, r, *p);
    };
    auto both = [&]() -> Task<void> {
        co_await one();
        co_await one();
    };
    auto start = std::chrono::steady_clock::now();
    test::test_db().run(both());
    // With a rate of "1/300" the second request waits for about 300 ms after the first; the check
    // takes 290 ms as its floor.
    EXPECT_TRUE(test::at_least(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290)));
    EXPECT_EQ(requests_now() - before, 2u);
}

// The author rule stores the class.js text in x and the kind rule pastes x behind tag.none. With
// an empty x the kind is empty; with "||@js:1" the rule reads tag.none||@js:1.
constexpr std::string_view kHtmlSource = R"({
  "bookSourceUrl": "http://book.test/", "searchUrl": "/s?q={{key}}",
  "ruleSearch": {"bookList": "class.book", "name": "class.name@text",
                 "author": "@put:{x:class.js@text}class.author@text", "kind": "tag.none@get:{x}",
                 "bookUrl": "tag.a.0@href", "coverUrl": "tag.img@src", "intro": "class.intro@text"}})";

// Entry `script_at` carries a text that the source's rules put into a
// variable, which turns its kind rule into a script rule.
std::string book_page(int entries, int script_at = -1) {
    std::string page = "<html><body>";
    for (int i = 1; i <= entries; ++i) {
        page += "<div class=book><a href='/book/" + std::to_string(i) + "'>x</a><span class=name>书" +
                std::to_string(i) + "</span><span class=author>作者</span>" +
                (i == script_at ? "<i class=js>||@js:1</i>" : "") +
                "<img src='c" + std::to_string(i) + ".jpg'><p class=intro>" + std::string(500, 'i') + "</p></div>";
    }
    // Entries without a name or with a fragment link are dropped.
    page += "<div class=book><a href='#top'>y</a><span class=name>无链接</span></div>";
    page += "<div class=book><a href='/b/x'>y</a><span class=name> </span></div>";
    return page + "</body></html>";
}

// Each call parses a new profile, so no cookie or remembered route passes from one search to the
// next.
SourceResult<std::vector<SearchBook>> search(std::string_view json, std::string keyword) {
    auto& s = site();
    auto p = parse_source_profile(json, CallerId{1}, std::nullopt);
    return test::test_db().run(search_one_source(*s.state, p, std::move(keyword)));
}

TEST_F(BookstoreEngine, SearchReadsHtmlAndJsonPages) {
    serve([](const FakeRequest& r) {
        // The target matches only if the keyword was percent-encoded as UTF-8; otherwise the 404
        // below answers.
        if (r.target == "/s?q=%E4%B8%89%E4%BD%93") return FakeHttpServer::reply(200, book_page(3), "text/html");
        if (r.target == "/api?q=x")
            return FakeHttpServer::reply(
                200, R"({"data": [{"title": "J1", "id": 1}, {"title": "J2", "id": 2}, {"id": 3}]})", "application/json");
        return FakeHttpServer::reply(404, "x");
    });
    auto r = search(kHtmlSource, "三体");
    ASSERT_TRUE(std::holds_alternative<std::vector<SearchBook>>(r));
    const auto& books = std::get<std::vector<SearchBook>>(r);
    // The page holds five entries, and the two without a usable name or link are gone.
    ASSERT_EQ(books.size(), 3u);
    EXPECT_EQ(books[0].name, "书1");
    EXPECT_EQ(books[0].book_url, "http://book.test/book/1");
    EXPECT_EQ(books[2].cover, "http://book.test/c3.jpg");
    auto json = py_json_text(to_py(search_book_json(books[1])), PyJsonStyle::Compact);
    EXPECT_EQ(json, R"({"name":"书2","author":"作者","kind":"","intro":")" + std::string(300, 'i') +
                        R"(","cover":"http://book.test/c2.jpg","book_url":"http://book.test/book/2","latest_chapter":"","word_count":"","update_time":""})");

    auto j = search(R"({"bookSourceUrl": "http://book.test", "searchUrl": "/api?q={{key}}",
                        "ruleSearch": {"bookList": "$.data[*]", "name": "$.title", "bookUrl": "/b/{{$.id}}"}})",
                    "x");
    const auto& jb = std::get<std::vector<SearchBook>>(j);
    // The third object has no title and is dropped. For the second, /b/{{$.id}} becomes /b/2 and
    // is joined to the source's address.
    ASSERT_EQ(jb.size(), 2u);
    EXPECT_EQ(jb[1].name, "J2");
    EXPECT_EQ(jb[1].book_url, "http://book.test/b/2");
}

TEST_F(BookstoreEngine, SearchLimitsAndFailures) {
    serve([](const FakeRequest& r) {
        if (r.target == "/s?q=many") return FakeHttpServer::reply(200, book_page(150), "text/html");
        if (r.target == "/s?q=js") return FakeHttpServer::reply(200, book_page(10, 7), "text/html");
        if (r.target == "/s?q=bad") return FakeHttpServer::reply(200, R"({"a": 1})", "application/json");
        return FakeHttpServer::reply(404, "x");
    });
    auto many = search(kHtmlSource, "many");
    // 150 entries are cut to the first 100 without a failure.
    EXPECT_EQ(std::get<std::vector<SearchBook>>(many).size(), 100u);
    auto js = search(kHtmlSource, "js");
    ASSERT_TRUE(std::holds_alternative<SourceFailure>(js));
    // One entry out of ten that needs a script fails the whole search; the other nine are not
    // returned.
    EXPECT_EQ(std::get<SourceFailure>(js).kind, SourceFailure::Kind::NeedsScript);
    auto missing = search(kHtmlSource, "nothing");
    EXPECT_EQ(std::get<SourceFailure>(missing).text.value_or(""), "上游返回 HTTP 404");
    auto rule_failed = search(R"({"searchUrl": "http://book.test/s?q={{key}}", "ruleSearch": {"bookList": "$.a[0"}})",
                              "bad");
    EXPECT_EQ(std::get<SourceFailure>(rule_failed).kind, SourceFailure::Kind::RuleFailed);
    auto before = requests_now();
    // A source that cannot search counts as a success with no books, not as a failure.
    auto none = search(R"({"ruleSearch": {"bookList": "a"}})", "x");
    EXPECT_TRUE(std::get<std::vector<SearchBook>>(none).empty());
    EXPECT_EQ(requests_now(), before);  // no searchUrl: nothing sent
}

TEST_F(BookstoreEngine, FailureRecordsApplyToTheCurrentRow) {
    auto& db = test::test_db();
    auto& s = site();
    auto uid = db.insert_user({.username = db.unique_name("bs")});
    // Takes the largest id in the table as the new row's, which holds only while nothing else
    // inserts sources.
    auto insert = [&](int streak, int enabled) {
        db.run(db.pool().execute("INSERT INTO book_sources (user_id, name, url, json, fail_streak, enabled, created_at, "
                                 "updated_at) VALUES (?, 'n', ?, '{}', ?, ?, NOW(), NOW())",
                                 uid, db.unique_name("http://u/"), streak, enabled));
        return db.run(db.pool().fetch_one<std::int64_t>("SELECT MAX(id) FROM book_sources"));
    };
    // CONCAT_WS leaves out NULL columns, so all five must be set for the text to line up.
    auto row_of = [&](std::int64_t id) {
        return db.run(db.pool().fetch_one<std::string>(
            "SELECT CONCAT_WS('|', fail_streak, health, last_error, enabled, auto_disabled) FROM book_sources WHERE id = ?",
            id));
    };
    // Stands for a row read earlier: it says enabled whatever the table says now, and its streak
    // is not filled in. The new streak must therefore come from the stored row, as with `a`, where
    // 4 becomes 5.
    auto load = [&](std::int64_t id) {
        BookSourceRow r;
        r.id = static_cast<std::int32_t>(id);
        r.enabled = true;
        return r;
    };
    auto a = insert(4, 1);
    // The result tells whether this call switched the source off. The fifth failure in a row does.
    EXPECT_TRUE(db.run(record_source_failure(*s.state, load(a), "dead", "网络请求失败：ConnectError", std::nullopt)));
    EXPECT_EQ(row_of(a), "5|dead|连续 5 次失败自动停用（网络请求失败：ConnectError）|0|1");

    auto b = insert(4, 1);
    // A flaky failure is written down but does not count: the streak stays at 4 and the source
    // stays on.
    EXPECT_FALSE(db.run(record_source_failure(*s.state, load(b), "flaky", "站点服务异常", std::nullopt)));
    EXPECT_EQ(row_of(b), "4|flaky|站点服务异常|1|0");

    // Loaded while on, switched off by the user before the failure is written.
    auto c = insert(7, 1);
    db.run(db.pool().execute("UPDATE book_sources SET enabled = 0 WHERE id = ?", c));
    EXPECT_FALSE(db.run(record_source_failure(*s.state, load(c), "dead", "x", std::nullopt)));
    // The streak grows past five, but a source that is already off is not marked as switched off
    // automatically, and the error text stays plain.
    EXPECT_EQ(row_of(c), "8|dead|x|0|0");

    auto d = insert(0, 1);
    std::string long_message(300, 'm');
    // A given reason switches the source off at once, at any streak, and is stored in place of the
    // message.
    EXPECT_TRUE(db.run(record_source_failure(*s.state, load(d), "error", long_message, std::string_view("停用"))));
    EXPECT_EQ(row_of(d), "0|error|停用|0|1");
    auto e = insert(0, 1);
    db.run(record_source_failure(*s.state, load(e), "error", long_message, std::nullopt));
    // Without a reason the message itself is stored, cut from 300 to 255 characters.
    EXPECT_EQ(row_of(e), "0|error|" + std::string(255, 'm') + "|1|0");

    auto rows = db.run(load_searchable_sources(*s.state, CallerId{uid}, {}, 100, false));
    ASSERT_EQ(rows.size(), 2u);  // b and e are still on
    EXPECT_EQ(rows[0].id, b);
    // Asking by id does not bring back a source that is off, and an id that matches none of the
    // user's rows is passed over.
    auto picked = db.run(load_searchable_sources(*s.state, CallerId{uid}, {e, a, 999999}, 100, true));
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].id, e);
}

}  // namespace
}  // namespace pagelark::services::bookstore
