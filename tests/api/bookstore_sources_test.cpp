/*
 * Drives the bookstore routes end to end: requests go through the router with a test user, sources
 * are stored in the test database, and the sites they point to are played by a fake server. One
 * app is shared by all tests, along with its handler, request log and clock, while each test makes
 * its own users so that table rows stay apart. The usual path is to install a handler, import
 * sources as JSON, look up their ids, call a route, then compare the exact body and the source's
 * failure record. Later steps often rely on rows and records left by earlier ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "routers/bookstore.hpp"
#include "secret_settings.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;

// `mu` guards `handler`, which the tests write and the server's callback reads; the site lives
// here so that it lasts as long as the app.
struct App : test::TestApp {
    std::mutex mu;
    FakeHttpServer::Handler handler;
    std::unique_ptr<FakeHttpServer> site;
};

// Created once and never freed. The server comes first because its port goes into the config, and
// the app is built from that config.
App& app() {
    static App* a = [] {
        auto* x = new App;
        x->site = std::make_unique<FakeHttpServer>([x](const FakeRequest& r) {
            FakeHttpServer::Handler h;
            {
                std::lock_guard lock(x->mu);
                h = x->handler;
            }
            return h ? h(r) : FakeHttpServer::reply(404, "none", "text/html");
        });
        Config config;
        config.secret->secret_key = "bookstore-sources-test";
        // Only book.test leads to the fake server. Other hosts in these tests, such as a.x, are
        // just stored and not fetched.
        config.fetch->fetch_guard_test_hosts.push_back({"book.test", "127.0.0.1", x->site->port()});
        // Assigns only the base part, so the mutex, the handler and the running server in the
        // derived part are left as they are.
        static_cast<test::TestApp&>(*x) = test::build_test_app(std::move(config), {routers::bookstore_router});
        return x;
    }();
    return *a;
}

void serve(FakeHttpServer::Handler h) {
    std::lock_guard lock(app().mu);
    app().handler = std::move(h);
}

// Counts all requests since the app was created, so tests compare two readings.
std::size_t site_requests() { return app().site->requests().size(); }

using User = test::TestUser;

// A new user per test keeps imports, listings and the delete-all route from touching another
// test's rows.
User new_user() { return app().user("bks"); }

test::TestResponse send(const User& u, std::string method, std::string target, std::optional<std::string> json = {}) {
    return app().send(std::move(method), std::move(target), u, std::move(json));
}

// Gives a user's sources as one text, fields split by | and rows by ; in id order. `columns` is
// pasted into the SQL, so it must be a column list written in the test. Nullable columns need
// IFNULL, as CONCAT_WS would skip them and shift the fields. GROUP_CONCAT over no rows is NULL,
// which becomes an empty text.
std::string rows(std::int64_t user, const std::string& columns) {
    auto& db = test::test_db();
    return db.run(db.pool().fetch_one<std::string>(
        "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS('|', " + columns + ") ORDER BY id SEPARATOR ';'), '') FROM book_sources "
        "WHERE user_id = ?",
        user));
}

// `extra` must start with a comma. It comes after the default searchUrl, so a searchUrl inside it
// takes the place of the default, which later tests use to point a source elsewhere or to set it
// to null.
std::string source(std::string url, std::string name, std::string extra = "") {
    return R"({"bookSourceUrl": ")" + url + R"(", "bookSourceName": ")" + name + R"(", "searchUrl": "/s?q={{key}}")" +
           extra + "}";
}

class BookstoreSources : public ::testing::Test {
protected:
    void SetUp() override { PAGELARK_REQUIRE_TEST_DB(); }
};

TEST_F(BookstoreSources, ImportFromRawFormsMergesAndCounts) {
    auto u = new_user();
    // The cases run in order for one user and build on each other: a.x is added by the third and
    // counted as updated by the last. Two entries with the same address in one import add one row,
    // and the later name stays. An empty "data" list is taken even though "sources" has an entry.
    // In the mixed text, the first bracket does not start valid JSON, so the search goes on to the
    // next one.
    struct Case {
        std::string raw;
        int status;
        std::string body;
    } cases[] = {
        {"", 400, R"({"detail":"请提供书源集合链接或书源 JSON 文本"})"},
        {"no json here", 400, R"({"detail":"未在该地址/文本中找到书源"})"},
        {"\xEF\xBB\xBF" + source("http://a.x", "A"), 200, R"({"added":1,"updated":0,"skipped":0,"total":1,"js_sources":0})"},
        {R"({"sources": [)" + source("http://b.x", "B") + "," + source("http://b.x", "B2") + "]}", 200,
         R"({"added":1,"updated":0,"skipped":0,"total":2,"js_sources":0})"},
        {R"({"data": [], "sources": [)" + source("http://c.x", "C") + "]}", 400,
         R"({"detail":"未在该地址/文本中找到书源"})"},
        {"Here: [{] junk " + std::string("[") + source("http://d.x", "D") + R"(, {"bookSourceName": "no url"}] end)",
         200, R"({"added":1,"updated":0,"skipped":1,"total":2,"js_sources":0})"},
        {"[" + source("http://a.x", "A again") + "," + R"({"bookSourceUrl": "http://e.x", "bookSourceName": "E", "searchUrl": "@js:1"})" + "," +
             source("http://f.x", "F", R"(, "bookSourceType": 1)") + "," +
             source("http://g.x", "G", R"(, "ruleContent": {"content": "x<JS>y</js>"})") + "," +
             source("http://h.x", "H", R"(, "ruleSearch": {"name": "{{$.id}}"}, "enabled": "FALSE")") + "," +
             source("http://i.x/" + std::string(590, 'p'), "long") + "]",
         200, R"({"added":4,"updated":1,"skipped":1,"total":6,"js_sources":2})"},
    };
    // The last case splits its six entries into four added, one updated and one skipped, the last
    // for its address of 601 characters. Two count as script sources: E for its search address and
    // G for the tag in its content rule, which is matched in upper case too. The {{$.id}} in H
    // does not count as script.
    for (const auto& c : cases) {
        auto res = send(u, "POST", "/api/bookstore/sources/import",
                        R"({"raw": )" + py_json_text(PyValue(c.raw), PyJsonStyle::Compact) + "}");
        EXPECT_EQ(res.status, c.status) << c.raw;
        EXPECT_EQ(res.body, c.body) << c.raw;
    }
    // Unsupported sources are stored with their reason and still marked enabled; the two flags are
    // independent. H is the reverse: supported, but switched off by its "FALSE".
    EXPECT_EQ(rows(u.id, "url, name, `type`, enabled, supported, IFNULL(unsupported_reason, '-')"),
              "http://a.x|A again|0|1|1|-;http://b.x|B2|0|1|1|-;http://d.x|D|0|1|1|-;"
              "http://e.x|E|0|1|0|需要 JS 引擎，暂不支持;http://f.x|F|1|1|0|仅支持文字书源（type=1）;"
              "http://g.x|G|0|1|0|需要 JS 引擎，暂不支持;http://h.x|H|0|0|1|-");
    // The stored document keeps the spaced separators.
    auto& db = test::test_db();
    EXPECT_EQ(db.run(db.pool().fetch_one<std::string>("SELECT json FROM book_sources WHERE user_id = ? AND url = 'http://a.x'", u.id)),
              R"({"bookSourceUrl": "http://a.x", "bookSourceName": "A again", "searchUrl": "/s?q={{key}}"})");

    // A wrong type is refused by validation with 422, whereas text that merely holds no source
    // gets a 400 from the route.
    auto bad = send(u, "POST", "/api/bookstore/sources/import", R"({"raw": 5, "url": null})");
    EXPECT_EQ(bad.status, 422);
    EXPECT_NE(bad.body.find("string_type"), std::string::npos);
}

TEST_F(BookstoreSources, EnabledMemberOfAnyKindAndLength) {
    // Texts past the short-string buffer too: their text lives on the heap.
    auto u = new_user();
    const std::string pad(40, ' ');
    // A source is stored as off for false, 0, an empty string, or the word false in any letter
    // case once outer blanks and leading & signs are removed. All else leaves it on: null, the
    // word "no", a list, and a number too big for 64 bits.
    struct Case {
        std::string enabled;
        char stored;
    } cases[] = {
        {"true", '1'},
        {"false", '0'},
        {"null", '1'},
        {"0", '0'},
        {R"("")", '0'},
        {R"(" &&False ")", '0'},
        {"\"" + pad + "&&&FALSE" + pad + "\"", '0'},
        {"\"" + pad + "no" + pad + "\"", '1'},
        {"[\"" + std::string(40, 'x') + "\"]", '1'},
        {"12345678901234567890123456789", '1'},
    };
    // All cases go into one import with numbered addresses. Rows are listed by id, so the flags
    // come back in case order: 1;0;1;0;0;0;0;1;1;1.
    std::string raw = "[";
    std::string expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        raw += (i ? "," : "") + source("http://enabled" + std::to_string(i) + ".x", "E", R"(, "enabled": )" + cases[i].enabled);
        expected += (i ? ";" : "") + std::string(1, cases[i].stored);
    }
    raw += "]";
    auto res = send(u, "POST", "/api/bookstore/sources/import", R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(rows(u.id, "enabled"), expected);
}

TEST_F(BookstoreSources, ImportByLinkIsGuarded) {
    auto u = new_user();
    serve([](const FakeRequest& r) {
        if (r.target == "/list.json") return FakeHttpServer::reply(200, "[" + source("http://k.x", "K") + "]", "application/json");
        if (r.target == "/inside") return test::FakeReply{{"HTTP/1.1 302 F\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}};
        return FakeHttpServer::reply(404, "x");
    });
    // The status tells who is at fault: 400 for an address of the wrong kind, 403 for one the
    // guard refuses, directly or after a redirect, and 502 when the site itself fails.
    struct Case {
        std::string url;
        int status;
        std::string body;
    } cases[] = {
        {"http://book.test/list.json", 200, R"({"added":1,"updated":0,"skipped":0,"total":1,"js_sources":0})"},
        {"http://127.0.0.1:1/list.json", 403, R"({"detail":"不允许访问内网地址"})"},
        {"http://book.test/inside", 403, R"({"detail":"不允许访问内网地址"})"},
        {"http://book.test/missing", 502, R"({"detail":"上游返回 HTTP 404"})"},
        {"ftp://book.test/x", 400, R"({"detail":"仅支持 http/https 链接"})"},
    };
    for (const auto& c : cases) {
        // A link takes priority over text sent with it. "ignored" holds no source, so the first
        // case could not answer 200 if the text were used.
        auto res = send(u, "POST", "/api/bookstore/sources/import", R"({"url": ")" + c.url + R"(", "raw": "ignored"})");
        EXPECT_EQ(res.status, c.status) << c.url;
        EXPECT_EQ(res.body, c.body) << c.url;
    }
}

// A collection link follows up to five redirects by hand, tries once more
// after a throttling status, and starts over with the second user agent
// when a walk fails.
TEST_F(BookstoreSources, ImportByLinkRedirectsAndRetries) {
    auto u = new_user();
    // The handler stays installed after this test, so it shares ownership of the counter instead
    // of pointing at a local. The counter is atomic because the handler is called by the server,
    // outside the test's own flow.
    auto busy_calls = std::make_shared<std::atomic<int>>(0);
    serve([busy_calls](const FakeRequest& r) {
        if (r.target.starts_with("/r/")) {
            int n = std::stoi(r.target.substr(3));
            if (n == 0) return FakeHttpServer::reply(200, "[" + source("http://r.x", "R") + "]", "application/json");
            return test::FakeReply{{"HTTP/1.1 302 F\r\nLocation: /r/" + std::to_string(n - 1) +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}};
        }
        if (r.target == "/busy")
            return ++*busy_calls == 1 ? FakeHttpServer::reply(503, "wait")
                                      : FakeHttpServer::reply(200, "[" + source("http://b.x", "B") + "]", "application/json");
        if (r.target == "/down") return FakeHttpServer::reply(503, "wait");
        return FakeHttpServer::reply(404, "x");
    });
    // Requests per link: /r/5 takes 5 redirects and the page, so 6. /r/6 stops after 6 and is
    // walked once per user agent, so 12. /busy is asked twice, 503 then 200. /down also stops at
    // 2, the repeat being its last request. /missing is asked once per user agent.
    struct Case {
        std::string url;
        int status;
        std::string body;
        std::size_t requests;
    } cases[] = {
        {"http://book.test/r/5", 200, R"({"added":1,"updated":0,"skipped":0,"total":1,"js_sources":0})", 6},
        {"http://book.test/r/6", 502, R"({"detail":"重定向次数过多"})", 12},
        {"http://book.test/busy", 200, R"({"added":1,"updated":0,"skipped":0,"total":1,"js_sources":0})", 2},
        {"http://book.test/down", 502, R"({"detail":"上游返回 HTTP 503"})", 2},
        {"http://book.test/missing", 502, R"({"detail":"上游返回 HTTP 404"})", 2},
    };
    for (const auto& c : cases) {
        auto before = site_requests();
        auto res = send(u, "POST", "/api/bookstore/sources/import", R"({"url": ")" + c.url + R"("})");
        EXPECT_EQ(res.status, c.status) << c.url;
        EXPECT_EQ(res.body, c.body) << c.url;
        EXPECT_EQ(site_requests() - before, c.requests) << c.url;
    }
}

TEST_F(BookstoreSources, ImportJobsRunInTheBackground) {
    auto u = new_user();
    auto other = new_user();
    std::string body = R"({"raw": )" +
                       py_json_text(PyValue("[" + source("http://job.x", "J") + "]"), PyJsonStyle::Compact) + "}";
    auto started = send(u, "POST", "/api/bookstore/sources/import-jobs", body);
    ASSERT_EQ(started.status, 200);
    // The text before the id, {"job_id":", is 11 characters long, and the id is 32 hex digits.
    std::string id = started.body.substr(11, 32);
    EXPECT_EQ(started.body, R"({"job_id":")" + id + R"("})");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string state;
    // Polls for at most 200 × 20 ms, about 4 seconds. If the job is still running then, the loop
    // just ends and the checks below fail with the last state.
    for (int i = 0; i < 200; ++i) {
        state = send(u, "GET", "/api/bookstore/sources/import-jobs/" + id).body;
        if (state.find("running") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The elapsed time differs from run to run, so the text before it and the text after it are
    // compared separately.
    auto elapsed_at = state.find(R"("elapsed_ms":)");
    ASSERT_NE(elapsed_at, std::string::npos) << state;
    EXPECT_EQ(state.substr(0, elapsed_at), R"({"job_id":")" + id + R"(","status":"done",)");
    EXPECT_NE(state.find(R"("result":{"added":1,"updated":0,"skipped":0,"total":1,"js_sources":0},"error":null})"), std::string::npos)
        << state;
    // A job belongs to the user who started it; to others it looks the same as one that does not
    // exist.
    EXPECT_EQ(send(other, "GET", "/api/bookstore/sources/import-jobs/" + id).body, R"({"detail":"导入任务不存在或已过期"})");

    // A job that finds nothing ends in error; a running job blocks a second start.
    auto failing = send(u, "POST", "/api/bookstore/sources/import-jobs", R"({"raw": "nothing"})");
    std::string fid = failing.body.substr(11, 32);
    for (int i = 0; i < 200; ++i) {
        state = send(u, "GET", "/api/bookstore/sources/import-jobs/" + fid).body;
        if (state.find("running") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(state.find(R"("status":"error")"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("result":null,"error":"未在该地址/文本中找到书源"})"), std::string::npos) << state;
    app().state->clock.advance(std::chrono::hours(2));  // both jobs are purged by the next start
    auto again = send(u, "POST", "/api/bookstore/sources/import-jobs", body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(send(u, "GET", "/api/bookstore/sources/import-jobs/" + id).status, 404);
    // The clock belongs to the app that all these tests share; without the reset, later tests
    // would run two hours ahead.
    app().state->clock.reset();
}

// Four imports of the same source at the same time must all succeed and leave one row. A second
// row would show up as the address repeated after a semicolon.
TEST_F(BookstoreSources, ConcurrentImportsOfOneUserInsertOnce) {
    auto u = new_user();
    std::string body = R"({"raw": )" +
                       py_json_text(PyValue("[" + source("http://same.x", "S") + "]"), PyJsonStyle::Compact) + "}";
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(send(u, "POST", "/api/bookstore/sources/import", body).status, 200); });
    // The threads use `u` and `body` by reference, so they must be joined before the test goes on
    // to the check and returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(rows(u.id, "url"), "http://same.x");
}

TEST_F(BookstoreSources, ListEditDeleteAndExplore) {
    auto u = new_user();
    auto other = new_user();
    EXPECT_EQ(send(u, "GET", "/api/bookstore/sources").body, R"({"sources":[]})");
    // The explore text is split at || and at line breaks, and each piece at :: or ##. An empty
    // title takes the address instead, and "end::" has no address and is dropped, which leaves
    // three. Numbers are read loosely: the order "2" becomes 2, the time 1.9 becomes 1, and
    // "1_000" becomes 1000.
    std::string raw = "[" +
                      source("http://one.x", "One",
                             R"(, "customOrder": "2", "exploreUrl": "玄幻::/x/1||都市##/x/2\n::/x/3\nend::", "lastUpdateTime": 1.9)") +
                      "," + source("http://two.x", "Two", R"(, "lastUpdateTime": "1_000")") + "]";
    ASSERT_EQ(send(u, "POST", "/api/bookstore/sources/import",
                   R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}")
                  .status,
              200);
    auto& db = test::test_db();
    // The column holds local time eight hours ahead of UTC: 08:00:01 on the first day of the epoch
    // is one second after it, listed as 1000 ms.
    db.run(db.pool().execute(
        "UPDATE book_sources SET last_ok_at = '1970-01-01 08:00:01', health = 'ok' WHERE user_id = ? AND url = 'http://two.x'",
        u.id));
    auto list = send(u, "GET", "/api/bookstore/sources");
    ASSERT_EQ(list.status, 200);
    auto id_one = db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ? AND url = 'http://one.x'", u.id));
    auto id_two = db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ? AND url = 'http://two.x'", u.id));
    // Two comes before One although it was imported second, because its sort value is 0 and One's
    // is 2.
    std::string want =
        R"({"sources":[{"id":)" + std::to_string(id_two) +
        R"(,"name":"Two","url":"http://two.x","group":"","type":"0","enabled":true,"supported":true,"unsupported_reason":null,"sort":0,"explore":[],"explore_count":0,"last_update":1000,"fail_streak":0,"health":"ok","last_error":null,"last_ok_at":1000,"auto_disabled":false},{"id":)" +
        std::to_string(id_one) +
        R"(,"name":"One","url":"http://one.x","group":"","type":"0","enabled":true,"supported":true,"unsupported_reason":null,"sort":2,"explore":[{"title":"玄幻","url":"/x/1"},{"title":"都市","url":"/x/2"},{"title":"/x/3","url":"/x/3"}],"explore_count":3,"last_update":1,"fail_streak":0,"health":null,"last_error":null,"last_ok_at":null,"auto_disabled":false}]})";
    EXPECT_EQ(list.body, want);

    EXPECT_EQ(send(u, "GET", "/api/bookstore/sources/" + std::to_string(id_one) + "/explore").body,
              R"({"explore":[{"title":"玄幻","url":"/x/1"},{"title":"都市","url":"/x/2"},{"title":"/x/3","url":"/x/3"}]})");

    // The first four edits are refused and change nothing. The last one trims the name and reads
    // "no" as off, unlike an import, where the string "no" leaves a source on.
    struct Case {
        std::string body;
        int status;
        std::string detail_part;
    } edits[] = {
        {R"({"enabled": 2})", 422, "bool_parsing"},
        {R"({"enabled": 0.5})", 422, "bool_type"},
        {R"({"name": ""})", 422, "string_too_short"},
        {R"({"name": ")" + std::string(201, 'n') + R"("})", 422, "string_too_long"},
        {R"({"name": " Renamed ", "enabled": "no"})", 200, R"("name":"Renamed")"},
    };
    for (const auto& e : edits) {
        auto res = send(u, "PUT", "/api/bookstore/sources/" + std::to_string(id_two), e.body);
        EXPECT_EQ(res.status, e.status) << e.body;
        EXPECT_NE(res.body.find(e.detail_part), std::string::npos) << res.body;
    }
    // Switching a source off by hand leaves auto_disabled at 0 and keeps its health.
    EXPECT_EQ(rows(u.id, "name, enabled, auto_disabled, IFNULL(health, '-')"), "One|1|0|-;Renamed|0|0|ok");
    // Puts the row into the state of an automatic switch-off. Switching it on by hand then clears
    // the mark, the streak and the health together, so old failures do not count against it.
    db.run(db.pool().execute("UPDATE book_sources SET auto_disabled = 1, fail_streak = 5 WHERE id = ?", id_two));
    EXPECT_EQ(send(u, "PUT", "/api/bookstore/sources/" + std::to_string(id_two), R"({"enabled": "yes"})").status, 200);
    EXPECT_EQ(rows(u.id, "name, enabled, auto_disabled, fail_streak, IFNULL(health, '-')"), "One|1|0|0|-;Renamed|1|0|0|-");

    // An id that no source can have is refused before the body is read; a
    // source that is not there, after.
    const std::string missing = std::to_string(id_one + id_two + 1000);
    // The third path has 20 digits and does not fit in 64 bits, yet it gets the same 404 as 0 and
    // -5. With a bad body, only the well-formed but absent id gets as far as the 422.
    for (std::string path : {std::string("0"), std::string("-5"), std::string("99999999999999999999"), missing}) {
        EXPECT_EQ(send(u, "PUT", "/api/bookstore/sources/" + path, "{}").status, 404) << path;
        EXPECT_EQ(send(u, "DELETE", "/api/bookstore/sources/" + path).body, R"({"detail":"书源不存在"})") << path;
        EXPECT_EQ(send(u, "GET", "/api/bookstore/sources/" + path + "/explore").body, R"({"detail":"书源不存在"})")
            << path;
        EXPECT_EQ(send(u, "PUT", "/api/bookstore/sources/" + path, R"({"enabled": 2})").status,
                  path == missing ? 422 : 404)
            << path;
    }
    // Text that is not a number is a validation error on the path, not a missing source.
    auto x = send(u, "PUT", "/api/bookstore/sources/x", "{}");
    EXPECT_EQ(x.status, 422);
    EXPECT_NE(x.body.find(R"("loc":["path","source_id"])"), std::string::npos) << x.body;
    // Another user gets a 404 for a source that exists. The owner's delete on the next line shows
    // that the row was still there.
    EXPECT_EQ(send(other, "DELETE", "/api/bookstore/sources/" + std::to_string(id_one)).status, 404);
    EXPECT_EQ(send(u, "DELETE", "/api/bookstore/sources/" + std::to_string(id_one)).body, R"({"deleted":true})");
    EXPECT_EQ(send(u, "DELETE", "/api/bookstore/sources").body, R"({"deleted":1})");
    EXPECT_EQ(send(u, "DELETE", "/api/bookstore/sources").body, R"({"deleted":0})");
}

TEST_F(BookstoreSources, SearchAcrossSourcesRecordsEachUse) {
    auto u = new_user();
    serve([](const FakeRequest& r) {
        if (r.target.starts_with("/s?q=%E4%B9%A6"))
            return FakeHttpServer::reply(200, "<div class=b><a href='/book/1'>书名</a></div>", "text/html");
        return FakeHttpServer::reply(404, "x");
    });
    std::string rules = R"(, "ruleSearch": {"bookList": "class.b", "name": "tag.a@text", "bookUrl": "tag.a@href"})";
    // The three orders put the results in a known sequence. Quiet overrides its search address
    // with null and has only an explore page.
    std::string raw = "[" +
                      source("http://book.test/", "Good", rules + R"(, "customOrder": 1)") + "," +
                      source("http://book.test/missing/", "Gone", R"(, "searchUrl": "/missing?q={{key}}", "customOrder": 2)") +
                      "," + source("http://nosearch.x", "Quiet", R"(, "searchUrl": null, "exploreUrl": "a::b", "customOrder": 3)") + "]";
    ASSERT_EQ(send(u, "POST", "/api/bookstore/sources/import",
                   R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}")
                  .status,
              200);
    // With no ids given, the search covers the user's enabled sources.
    auto res = send(u, "POST", "/api/bookstore/search", R"({"keyword": "书"})");
    ASSERT_EQ(res.status, 200);
    // Cuts the body before the elapsed time, which varies; cut + 1 keeps the bracket that closes
    // the results.
    auto cut = res.body.find(R"(],"elapsed_ms":)");
    ASSERT_NE(cut, std::string::npos) << res.body;
    auto& db = test::test_db();
    auto id_of = [&](const char* name) {
        return std::to_string(db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT id FROM book_sources WHERE user_id = ? AND name = ?", u.id, std::string(name))));
    };
    EXPECT_EQ(res.body.substr(0, cut + 1),
              R"({"results":[{"source_id":)" + id_of("Good") +
                  R"(,"source_name":"Good","ok":true,"books":[{"name":"书名","author":"","kind":"","intro":"","cover":"","book_url":"http://book.test/book/1","latest_chapter":"","word_count":"","update_time":""}]},{"source_id":)" +
                  id_of("Gone") + R"(,"source_name":"Gone","ok":false,"error":"上游返回 HTTP 404"},{"source_id":)" + id_of("Quiet") +
                  R"(,"source_name":"Quiet","ok":true,"books":[]}])");
    // The record is worded differently from the answer: the caller sees the plain HTTP status, the
    // row gets a health of stale and an explanation. Quiet is answered with ok, but as it had
    // nothing to search, its health stays unset.
    EXPECT_EQ(rows(u.id, "fail_streak, IFNULL(health, '-'), IFNULL(last_error, '-')"),
              "0|ok|-;1|stale|站点路径已失效（404，书源规则可能过期）;0|ok|-");

    // The third body has 26 ids, one over the limit of 25, and is valid in form, so it gets a 400
    // from the route. The first two fail validation; in the second the missing keyword is reported
    // along with the wrong ids.
    struct Case {
        std::string body;
        int status;
        std::string part;
    } refusals[] = {
        {R"({"keyword": ""})", 422, "string_too_short"},
        {R"({"source_ids": "x"})", 422, R"("missing")"},
        {R"({"keyword": "a", "source_ids": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26]})", 400,
         "一次最多搜索 25 个书源"},
    };
    for (const auto& c : refusals) {
        auto r = send(u, "POST", "/api/bookstore/search", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.part), std::string::npos) << r.body;
    }
}

TEST_F(BookstoreSources, StreamedSearchLinesAndReplay) {
    auto u = new_user();
    // A user without any enabled source gets one plain error object instead of a stream.
    EXPECT_EQ(send(u, "POST", "/api/bookstore/search/stream", R"({"keyword": "x"})").body,
              R"({"detail":"没有可搜索的启用书源"})");
    serve([](const FakeRequest& r) {
        if (r.target.starts_with("/s?q=")) return FakeHttpServer::reply(200, "<div class=b><a href='/book/1'>书名</a></div>", "text/html");
        return FakeHttpServer::reply(404, "x");
    });
    std::string rules = R"(, "ruleSearch": {"bookList": "class.b", "name": "tag.a@text", "bookUrl": "tag.a@href"})";
    std::string raw = "[" + source("http://book.test/", "Good", rules) + "," +
                      source("http://book.test/missing/", "Gone", R"(, "searchUrl": "/missing?q={{key}}")") + "]";
    ASSERT_EQ(send(u, "POST", "/api/bookstore/sources/import",
                   R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}")
                  .status,
              200);
    auto& db = test::test_db();
    auto id_of = [&](const char* name) {
        return std::to_string(db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT id FROM book_sources WHERE user_id = ? AND name = ?", u.id, std::string(name))));
    };
    // Stream lines are written with a blank after each comma and colon, unlike the compact bodies
    // of the other routes, and each ends with a line feed.
    std::string good = R"({"type": "result", "result": {"source_id": )" + id_of("Good") +
                       R"(, "source_name": "Good", "ok": true, "books": [{"name": "书名", "author": "", "kind": "", "intro": "", "cover": "", "book_url": "http://book.test/book/1", "latest_chapter": "", "word_count": "", "update_time": ""}]}})" "\n";
    std::string gone = R"({"type": "result", "result": {"source_id": )" + id_of("Gone") +
                       R"(, "source_name": "Gone", "ok": false, "error": "上游返回 HTTP 404"}})" "\n";
    auto live = send(u, "POST", "/api/bookstore/search/stream", R"({"keyword": "Tri", "source_ids": [)" + id_of("Gone") + "," + id_of("Good") + "]}");
    ASSERT_EQ(live.status, 200);
    EXPECT_EQ(live.header("content-type").value_or(""), "application/x-ndjson");
    // Lines in finishing order, each once, then the done line after the records.
    EXPECT_TRUE(live.body.find(good) != std::string::npos && live.body.find(gone) != std::string::npos) << live.body;
    // The live body's size is on both sides, so this says that the done line starts at good.size()
    // + gone.size(): right behind the two result lines, with nothing in between.
    EXPECT_EQ(live.body.size() - live.body.rfind(R"({"type": "done", "elapsed_ms": )"), live.body.size() - good.size() - gone.size());
    EXPECT_EQ(rows(u.id, "fail_streak, health"), "0|ok;1|stale");
    // Other letter case, blanks and id order replay the stored lines.
    auto before = site_requests();
    // The replay must repeat the result lines in the order in which they first finished, not in
    // the order of the ids, and report 0 ms. It sends no request and writes no record, so Gone's
    // streak stays at 1.
    auto replay = send(u, "POST", "/api/bookstore/search/stream", R"({"keyword": " tri ", "source_ids": [)" + id_of("Good") + "," + id_of("Gone") + "]}");
    EXPECT_EQ(replay.body, live.body.substr(0, good.size() + gone.size()) + R"({"type": "done", "elapsed_ms": 0})" "\n");
    EXPECT_EQ(site_requests(), before);
    EXPECT_EQ(rows(u.id, "fail_streak, health"), "0|ok;1|stale");
    std::string many = "[";
    // Builds 101 ids, one over the limit of this route, which is higher than the 25 of the plain
    // search.
    for (int i = 1; i <= 101; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
    EXPECT_EQ(send(u, "POST", "/api/bookstore/search/stream", R"({"keyword": "x", "source_ids": )" + many + "]}").body,
              R"({"detail":"一次最多搜索 100 个书源"})");
}

TEST_F(BookstoreSources, BookInfoReadsTheDetailPage) {
    auto u = new_user();
    serve([](const FakeRequest& r) {
        if (r.target == "/book/1")
            return FakeHttpServer::reply(
                200,
                "<div class=side><h1>旁</h1></div><div class=info><h1>三体</h1><i>刘慈欣</i><p>" + std::string(1500, 'x') +
                    "</p><img src='/c.jpg'><a class=toc href='#toc'>目录</a></div>",
                "text/html");
        return FakeHttpServer::reply(404, "x");
    });
    // The page has two h1 elements, and the first belongs to a side box. The init rule limits the
    // other rules to class.info, where the only h1 is the wanted one; the Info source below has no
    // init and picks the second h1 by its index, 1, counted from 0.
    std::string rules =
        R"(, "ruleBookInfo": {"init": "class.info", "name": "tag.h1@text", "author": "tag.i@text", "intro": "tag.p@text",
              "coverUrl": "tag.img@src", "tocUrl": "class.toc@href", "kind": "@js:1"})";
    std::string raw = "[" + source("http://book.test/", "Info", R"(, "ruleBookInfo": {"name": "tag.h1.1@text"})") + "," +
                      source("http://book.test/js", "Js", rules) + "]";
    auto imported = send(u, "POST", "/api/bookstore/sources/import",
                         R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}");
    ASSERT_EQ(imported.status, 200) << imported.body;
    ASSERT_EQ(imported.body, R"({"added":2,"updated":0,"skipped":0,"total":2,"js_sources":1})");
    auto& db = test::test_db();
    auto id_of = [&](const char* name) {
        return std::to_string(db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT id FROM book_sources WHERE user_id = ? AND name = ?", u.id, std::string(name))));
    };
    // Blanks around the address are trimmed. With no rule for the contents page, the book's own
    // address is returned as toc_url.
    auto info = send(u, "POST", "/api/bookstore/book-info",
                     R"({"source_id": )" + id_of("Info") + R"(, "book_url": " http://book.test/book/1 "})");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, R"({"source_id":)" + id_of("Info") +
                             R"(,"name":"三体","author":"","kind":"","intro":"","cover":"","latest_chapter":"","book_url":"http://book.test/book/1","toc_url":"http://book.test/book/1"})");
    // Without the script rule the init rule narrows the page for the others.
    db.run(db.pool().execute("UPDATE book_sources SET json = REPLACE(json, '\"kind\": \"@js:1\"', '\"kind\": \"\"') "
                             "WHERE user_id = ? AND name = 'Js'",
                             u.id));
    auto narrowed = send(u, "POST", "/api/bookstore/book-info",
                         R"({"source_id": )" + id_of("Js") + R"(, "book_url": "http://book.test/book/1"})");
    // The intro is cut from 1500 to 1000 letters. The contents link is only the fragment #toc, so
    // toc_url falls back to the book's address.
    EXPECT_EQ(narrowed.body, R"({"source_id":)" + id_of("Js") + R"(,"name":"三体","author":"刘慈欣","kind":"","intro":")" +
                                 std::string(1000, 'x') +
                                 R"(","cover":"http://book.test/c.jpg","latest_chapter":"","book_url":"http://book.test/book/1","toc_url":"http://book.test/book/1"})");
    db.run(db.pool().execute("UPDATE book_sources SET json = REPLACE(json, '\"kind\": \"\"', '\"kind\": \"@js:1\"') "
                             "WHERE user_id = ? AND name = 'Js'",
                             u.id));
    // With the script rule back in place the whole request fails, although the other rules could
    // be read without a script.
    auto js = send(u, "POST", "/api/bookstore/book-info",
                   R"({"source_id": )" + id_of("Js") + R"(, "book_url": "http://book.test/book/1"})");
    EXPECT_EQ(js.status, 502);
    EXPECT_EQ(js.body, R"({"detail":"该书源需要 JS 引擎，暂不支持"})");
    auto missing = send(u, "POST", "/api/bookstore/book-info",
                        R"({"source_id": )" + id_of("Info") + R"(, "book_url": "http://book.test/nope"})");
    EXPECT_EQ(missing.body, R"({"detail":"上游返回 HTTP 404"})");
    // Each source had a success before its failure, so both streaks are 1. A 404 is recorded as
    // stale and the need for a script as dead.
    EXPECT_EQ(rows(u.id, "fail_streak, health"), "1|stale;1|dead");
    EXPECT_EQ(send(u, "POST", "/api/bookstore/book-info", R"({"source_id": 0, "book_url": "x"})").status, 404);
    auto bad = send(u, "POST", "/api/bookstore/book-info", R"({"book_url": ""})");
    EXPECT_EQ(bad.status, 422);
    // Errors are listed in field order: the absent source_id before the empty book_url.
    EXPECT_LT(bad.body.find("missing"), bad.body.find("string_too_short"));
}

TEST_F(BookstoreSources, TableOfContentsFollowsPages) {
    auto u = new_user();
    // /toc/N lists chapters N*10 .. N*10+2 (one repeated from the page before)
    // and links to /toc/N+1; /toc/3 links back to /toc/1; /toc/9 fails.
    serve([](const FakeRequest& r) {
        if (r.target.starts_with("/toc/")) {
            int n = std::stoi(r.target.substr(5));
            if (n == 9) return FakeHttpServer::reply(500, "x");
            std::string page = "<ul>";
            // The repeated entry links to the last chapter of the page before under another title:
            // page 2 lists chapter 12 again. Duplicates are found by address, and the first title
            // stays.
            if (n > 1) page += "<li><a href='/c/" + std::to_string((n - 1) * 10 + 2) + "'>重复</a></li>";
            for (int i = 0; i < 3; ++i) {
                int c = n * 10 + i;
                page += "<li><a href='/c/" + std::to_string(c) + "'>第" + std::to_string(c) + "章</a></li>";
            }
            // The volume heading links only to a fragment; it does not appear among the chapters
            // of the answer.
            page += "<li class=vol><a href='#v'>卷</a></li></ul>";
            // Chains by start page: 1, 2, 3 and back to 1, which must end the walk instead of
            // looping; 4, 5, then 9, which fails.
            int next = n == 3 ? 1 : n == 5 ? 9 : n + 1;
            page += "<a class=next href='/toc/" + std::to_string(next) + "'>下一页</a>";
            return FakeHttpServer::reply(200, page, "text/html");
        }
        if (r.target == "/big") {
            std::string page;
            for (int i = 0; i < 3005; ++i) page += "<li><a href='/b/" + std::to_string(i) + "'>" + std::string(250, 't') + "</a></li>";
            return FakeHttpServer::reply(200, page, "text/html");
        }
        return FakeHttpServer::reply(404, "x");
    });
    std::string rules = R"(, "concurrentRate": "1000", "ruleToc": {"chapterList": "tag.li", "chapterName": "tag.a@text",
        "chapterUrl": "tag.a@href", "isVolume": "class.vol@text", "nextTocUrl": "class.next@href"})";
    auto imported = send(u, "POST", "/api/bookstore/sources/import",
                         R"({"raw": )" + py_json_text(PyValue("[" + source("http://book.test/", "Toc", rules) + "]"), PyJsonStyle::Compact) + "}");
    ASSERT_EQ(imported.status, 200) << imported.body;
    auto& db = test::test_db();
    auto sid = std::to_string(db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ?", u.id)));
    auto toc = send(u, "POST", "/api/bookstore/toc", R"({"source_id": )" + sid + R"(, "toc_url": " http://book.test/toc/1 "})");
    ASSERT_EQ(toc.status, 200) << toc.body;
    // Three pages with three new chapters each give 9. The comma is added only when the text ends
    // in a brace, that is, behind an earlier chapter.
    std::string want = R"({"chapters":[)";
    for (int n = 1; n <= 3; ++n)
        for (int i = 0; i < 3; ++i) {
            int c = n * 10 + i;
            if (want.back() == '}') want += ",";
            want += R"({"title":"第)" + std::to_string(c) + R"(章","url":"http://book.test/c/)" + std::to_string(c) + R"(","is_volume":false})";
        }
    want += R"(],"total":9,"truncated":false})";
    EXPECT_EQ(toc.body, want);

    // Pages 4 and 5 are read without trouble, but the failure of the third page fails the whole
    // request; no shortened list is returned. A 500 counts as flaky and leaves the streak at 0.
    auto failing = send(u, "POST", "/api/bookstore/toc", R"({"source_id": )" + sid + R"(, "toc_url": "http://book.test/toc/4"})");
    EXPECT_EQ(failing.status, 502);
    EXPECT_EQ(failing.body, R"({"detail":"上游返回 HTTP 500"})");
    EXPECT_EQ(rows(u.id, "fail_streak, health"), "0|flaky");

    auto big = send(u, "POST", "/api/bookstore/toc", R"({"source_id": )" + sid + R"(, "toc_url": "http://book.test/big"})");
    ASSERT_EQ(big.status, 200);
    // 3005 chapters are cut to 3000, which sets the truncated flag, and each title of 250 letters
    // is cut to 200.
    EXPECT_NE(big.body.find(R"("total":3000,"truncated":true})"), std::string::npos);
    EXPECT_NE(big.body.find(R"({"title":")" + std::string(200, 't') + R"(","url")"), std::string::npos);

    // A blank address gives an empty list, not an error. The record reads ok by now, as /big has
    // been read since the failure.
    auto blank = send(u, "POST", "/api/bookstore/toc", R"({"source_id": )" + sid + R"(, "toc_url": "   "})");
    EXPECT_EQ(blank.body, R"({"chapters":[],"total":0,"truncated":false})");
    EXPECT_EQ(rows(u.id, "fail_streak, health"), "0|ok");
}

TEST_F(BookstoreSources, ExploreReadsOnePageWithMergedRules) {
    auto u = new_user();
    serve([](const FakeRequest& r) {
        if (r.target == "/rank/2")
            return FakeHttpServer::reply(200,
                                         "<li><a href='/b/1'>甲</a><em>作者</em></li><li><a href='/b/2'></a></li>"
                                         "<li><span>无</span></li>",
                                         "text/html");
        return FakeHttpServer::reply(404, "x");
    });
    // The explore rules are laid over the search rules one by one. The empty bookList and the
    // false name do not count, so both come from the search rules, while the author rule replaces
    // the one from the search.
    std::string rules = R"(, "exploreUrl": "榜::/rank/{{page}}",
        "ruleSearch": {"bookList": "tag.li", "name": "tag.a@text", "bookUrl": "tag.a@href", "author": "tag.b@text"},
        "ruleExplore": {"bookList": "", "author": "tag.em@text", "name": false})";
    auto imported = send(u, "POST", "/api/bookstore/sources/import",
                         R"({"raw": )" + py_json_text(PyValue("[" + source("http://book.test/", "Ex", rules) + "]"), PyJsonStyle::Compact) + "}");
    ASSERT_EQ(imported.status, 200) << imported.body;
    auto& db = test::test_db();
    auto sid = std::to_string(db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ?", u.id)));
    auto res = send(u, "POST", "/api/bookstore/explore", R"({"source_id": )" + sid + R"(, "explore_url": " /rank/{{page}} ", "page": 2})");
    EXPECT_EQ(res.status, 200);
    // The second item has a link but no text and is kept with an empty name, which a search would
    // drop. The third has no link and is left out.
    EXPECT_EQ(res.body,
              R"({"books":[{"name":"甲","author":"作者","kind":"","intro":"","cover":"","book_url":"http://book.test/b/1","latest_chapter":"","word_count":"","update_time":""},)"
              R"({"name":"","author":"","kind":"","intro":"","cover":"","book_url":"http://book.test/b/2","latest_chapter":"","word_count":"","update_time":""}]})");
    // The page must lie between 1 and 10000, and an explicit null is a wrong type, not a request
    // for the default.
    struct Case {
        std::string page;
        std::string part;
    } pages[] = {{"0", R"("ctx":{"ge":1})"}, {"10001", R"("ctx":{"le":10000})"}, {"null", "int_type"}};
    for (const auto& c : pages) {
        auto r = send(u, "POST", "/api/bookstore/explore", R"({"source_id": )" + sid + R"(, "explore_url": "/x", "page": )" + c.page + "}");
        EXPECT_EQ(r.status, 422) << c.page;
        EXPECT_NE(r.body.find(c.part), std::string::npos) << r.body;
    }
    // The page is optional. Without it the address filled in is not /rank/2, the one page this
    // site has.
    EXPECT_EQ(send(u, "POST", "/api/bookstore/explore", R"({"source_id": )" + sid + R"(, "explore_url": "/rank/{{page}}"})").body,
              R"({"detail":"上游返回 HTTP 404"})");
}

TEST_F(BookstoreSources, ImageProxyPassesOnlyImages) {
    serve([](const FakeRequest& r) {
        // The type is accepted in any letter case and with parameters; the answer carries it as
        // plain image/png.
        if (r.target == "/img.png") return FakeHttpServer::reply(200, "\x89PNG", "IMAGE/PNG; q=1");
        if (r.target == "/page") return FakeHttpServer::reply(200, "<p>", "text/html");
        if (r.target == "/svg") return FakeHttpServer::reply(200, "<svg/>", "image/svg+xml");
        // The limit is 8 MiB, 8 × 1024 × 1024 = 8388608 bytes, and that exact size still passes;
        // the next line is one byte over.
        if (r.target == "/exact") return FakeHttpServer::reply(200, std::string(8388608, 'i'), "image/jpeg");
        if (r.target == "/over") return FakeHttpServer::reply(200, std::string(8388609, 'i'), "image/jpeg");
        if (r.target == "/inside") return test::FakeReply{{"HTTP/1.1 302 F\r\nLocation: http://10.0.0.1/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}};
        return FakeHttpServer::reply(404, "x");
    });
    // Calls the router with no user, since the image route answers without a login.
    auto get = [](std::string query) {
        test::TestRequest req("GET", "/api/bookstore/image" + query);
        req.peer("203.0.113.7");
        return test::call(app().router, req.build());
    };
    // Only puts ?url= in front and encodes nothing, so a caller that needs escapes writes them
    // itself.
    auto enc = [](std::string url) { return "?url=" + url; };
    // An IPv6 address that starts with 2002: carries an IPv4 address in its next 32 bits. The two
    // here carry a link-local and a loopback address and are refused just as those are, even when
    // the port is the one the fake server listens on.
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 422, R"({"detail":[{"type":"missing","loc":["query","url"],"msg":"Field required","input":null}]})"},
        {enc("http://"), 422, R"("type":"string_too_short","loc":["query","url"])"},
        {enc("http://127.0.0.1:9/x.png"), 403, R"({"detail":"不允许访问内网地址"})"},
        {enc("http://[2002:a9fe:a9fe::1]/x.png"), 403, R"({"detail":"不允许访问内网地址"})"},
        {enc("http://[2002:7f00:1::1]:" + std::to_string(app().site->port()) + "/img.png"), 403,
         R"({"detail":"不允许访问内网地址"})"},
        {enc("http://book.test/inside"), 403, R"({"detail":"不允许访问内网地址"})"},
        {enc("ftp://book.test/x.png"), 400, R"({"detail":"仅支持 http/https 链接"})"},
        {enc("http://book.test/none"), 404, R"({"detail":"图片获取失败"})"},
        {enc("http://book.test/page"), 400, R"({"detail":"目标不是图片"})"},
        {enc("http://book.test/over"), 400, R"({"detail":"图片过大"})"},
    };
    for (const auto& c : cases) {
        auto r = get(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_NE(r.body.find(c.body), std::string::npos) << c.query << " " << r.body;
    }
    auto png = get(enc("http%3A%2F%2Fbook.test%2Fimg.png"));
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.body, "\x89PNG");
    EXPECT_EQ(png.header("content-type").value_or(""), "image/png");
    EXPECT_EQ(png.header("cache-control").value_or(""), "public, max-age=86400");
    // An SVG can contain script. The headers keep a browser from guessing another type and let the
    // document load nothing and run nothing when it is opened by itself.
    auto svg = get(enc("http://book.test/svg"));
    EXPECT_EQ(svg.header("x-content-type-options").value_or(""), "nosniff");
    EXPECT_EQ(svg.header("content-security-policy").value_or(""), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(get(enc("http://book.test/exact")).body.size(), 8388608u);

    // A user name and password in the address are not sent on.
    auto before = app().site->requests().size();
    // The escapes decode to an address with a user name and password before the host. The image
    // still loads, but no authorization header goes out and the referer is the bare site root.
    auto with_user = get(enc("http%3A%2F%2Fbob%3As3cret%40book.test%2Fimg.png"));
    EXPECT_EQ(with_user.status, 200);
    EXPECT_EQ(with_user.body, "\x89PNG");
    auto seen = app().site->requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_FALSE(seen.back().headers.contains("authorization"));
    EXPECT_EQ(seen.back().headers.get("referer"), "http://book.test/");
}

TEST_F(BookstoreSources, HealthCheckSwitchesOffAndRevives) {
    auto u = new_user();
    serve([](const FakeRequest& r) {
        if (r.target.starts_with("/flaky")) return FakeHttpServer::reply(500, "x");
        return FakeHttpServer::reply(404, "x");
    });
    // One source for each outcome: Gone meets a 404, Flaky a 500, Fine has no search address, Back
    // gets switched off automatically below, and Mine by the user.
    std::string raw = "[" + source("http://book.test/gone/", "Gone", R"(, "customOrder": 1)") + "," +
                      source("http://ok.x", "Fine", R"(, "searchUrl": null, "exploreUrl": "a::b")") + "," +
                      source("http://back.x", "Back", R"(, "searchUrl": null, "exploreUrl": "a::b")") + "," +
                      source("http://book.test/f/", "Flaky", R"(, "searchUrl": "/flaky?q={{key}}")") + "," +
                      source("http://mine.x", "Mine", R"(, "searchUrl": null, "exploreUrl": "a::b")") + "]";
    ASSERT_EQ(send(u, "POST", "/api/bookstore/sources/import",
                   R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}")
                  .status,
              200);
    auto& db = test::test_db();
    // The auto_disabled mark is what separates Back, which the check may try again, from Mine,
    // which it must leave alone.
    db.run(db.pool().execute("UPDATE book_sources SET enabled = 0, auto_disabled = 1, fail_streak = 5 WHERE user_id = ? AND name = 'Back'", u.id));
    db.run(db.pool().execute("UPDATE book_sources SET enabled = 0 WHERE user_id = ? AND name = 'Mine'", u.id));
    auto res = send(u, "POST", "/api/bookstore/sources/health-check", "{}");
    ASSERT_EQ(res.status, 200) << res.body;
    auto id_of = [&](const char* name) {
        return std::to_string(db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT id FROM book_sources WHERE user_id = ? AND name = ?", u.id, std::string(name))));
    };
    // Never-checked sources first, ties by id; the candidate comes last.
    EXPECT_EQ(res.body,
              R"({"checked":3,"disabled":1,"revived":1,"ok":2,"blocked403":0,"dead":0,"stale":1,"timeout":0,"flaky":1,"error":0,"results":[)"
              R"({"id":)" + id_of("Gone") + R"(,"name":"Gone","enabled":false,"health":"stale","error":"体检停用（站点路径已失效（404，书源规则可能过期））"},)"
              R"({"id":)" + id_of("Fine") + R"(,"name":"Fine","enabled":true,"health":"ok","error":null},)"
              R"({"id":)" + id_of("Flaky") + R"(,"name":"Flaky","enabled":true,"health":"flaky","error":"站点服务异常（500，多为临时故障）"},)"
              R"({"id":)" + id_of("Back") + R"(,"name":"Back","enabled":true,"health":"ok","error":null}]})");
    // Gone is switched off at a streak of only 1: in a health check a single stale result is
    // enough. Flaky stays on with its streak at 0, and Back's streak goes from 5 to 0.
    EXPECT_EQ(rows(u.id, "name, enabled, auto_disabled, fail_streak, IFNULL(health, '-')"),
              "Gone|0|1|1|stale;Fine|1|0|0|ok;Back|1|0|0|ok;Flaky|1|0|0|flaky;Mine|0|0|0|-");
}

TEST_F(BookstoreSources, ChapterFollowsItsPagesAndCleans) {
    auto u = new_user();
    // /a/12.html announces three pages and links none; /b/ pages fail after the first.
    serve([](const FakeRequest& r) {
        // Wraps the text in the element that the content rule looks for.
        auto page = [](std::string body) { return FakeHttpServer::reply(200, "<div id=c>" + body + "</div>", "text/html"); };
        if (r.target == "/a/12.html") return page("<p>　　一段广告</p><p>第(1/3)页</p>");
        if (r.target == "/a/12_2.html") return page("<p>二段</p><script>x()</script>");
        if (r.target == "/a/12_3.html") return page("<p>三段</p><a class=n href='/a/12.html'>首页</a>");
        if (r.target == "/b/1.html") return page("<p>only</p><a class=n href='/b/1_2.html'>下一页</a>");
        if (r.target == "/b/1_2.html") return FakeHttpServer::reply(500, "x");
        if (r.target == "/c/1.html") return FakeHttpServer::reply(200, "<p>no content here</p>", "text/html");
        return FakeHttpServer::reply(404, "x");
    });
    // The content rule turns paragraph tags into line breaks; the second rule then deletes the
    // advertisement word from the text. The JSON escape leaves a backslash and an n as the
    // replacement, not a real line break.
    std::string rules = R"(, "ruleContent": {"content": "id.c@html##<p>|</p>##\\n", "nextContentUrl": "class.n@href", "replaceRegex": "##广告"})";
    std::string raw = "[" + source("http://book.test/a", "A", rules) + "," + source("http://book.test/b", "B", rules) + "]";
    ASSERT_EQ(send(u, "POST", "/api/bookstore/sources/import",
                   R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}")
                  .status,
              200);
    auto& db = test::test_db();
    auto id_of = [&](const char* name) {
        return std::to_string(db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT id FROM book_sources WHERE user_id = ? AND name = ?", u.id, std::string(name))));
    };
    auto read = [&](const char* name, std::string url) {
        return send(u, "POST", "/api/bookstore/content", R"({"source_id": )" + id_of(name) + R"(, "chapter_url": ")" + url + R"("})");
    };
    auto full = read("A", "http://book.test/a/12.html");
    EXPECT_EQ(full.status, 200);
    // Pages 2 and 3 are reached through addresses made from the first, 12_2 and 12_3, as "1/3"
    // announces them. The last page's link leads back to the first and ends the walk. The wide
    // blanks and the script element are gone, and paragraphs are set apart by an empty line.
    EXPECT_EQ(full.body, R"({"content":"一段\n\n第(1/3)页\n\n二段\n\n三段\n\n<a class=\"n\" href=\"/a/12.html\">首页</a>","done":true,"partial":false})");
    auto partial = read("B", "http://book.test/b/1.html");
    // The second page fails, so the first page's text is returned and marked partial instead of an
    // error.
    EXPECT_EQ(partial.body, R"({"content":"only\n\n<a class=\"n\" href=\"/b/1_2.html\">下一页</a>","done":true,"partial":true})");
    // The 500 puts the source on a cooldown for this user even though the route gave a readable
    // answer.
    EXPECT_TRUE(app().state->bookstore->cooldowns.until(CallerId{u.id}, "http://book.test/b"));
    // A page without the content element is not an error either: the text is empty and partial is
    // true. A blank address, two reads further down, gives the same empty text with partial false.
    EXPECT_EQ(read("A", "http://book.test/c/1.html").body, R"({"content":"","done":true,"partial":true})");
    EXPECT_EQ(read("A", "http://book.test/none.html").body, R"({"detail":"上游返回 HTTP 404"})");
    EXPECT_FALSE(app().state->bookstore->cooldowns.until(CallerId{u.id}, "http://book.test/a"));  // a 404 adds no penalty
    EXPECT_EQ(read("A", "   ").body, R"({"content":"","done":true,"partial":false})");
    // The route writes no use record.
    EXPECT_EQ(rows(u.id, "fail_streak, IFNULL(health, '-')"), "0|-;0|-");

    // One answer per address, in the order given, with the repeated address answered twice. A
    // blank or failing address fails only its own entry, and such an entry has no partial member.
    // The error text is the explanation from the source records, not the plain HTTP status that
    // the single route returns.
    auto batch = send(u, "POST", "/api/bookstore/contents",
                      R"({"source_id": )" + id_of("A") +
                          R"(, "chapter_urls": ["http://book.test/a/12_3.html", "  ", "http://book.test/none.html", "http://book.test/a/12_3.html"]})");
    EXPECT_EQ(batch.status, 200);
    std::string third = R"({"url":"http://book.test/a/12_3.html","ok":true,"content":"三段\n\n<a class=\"n\" href=\"/a/12.html\">首页</a>","error":null,"partial":false})";
    EXPECT_EQ(batch.body, R"({"contents":[)" + third +
                              R"(,{"url":"  ","ok":false,"content":"","error":"章节地址为空"},{"url":"http://book.test/none.html","ok":false,"content":"","error":"站点路径已失效（404，书源规则可能过期）"},)" +
                              third + "]}");
    // An empty list and one that is too long, 21 against a limit of 20, are valid in form and get
    // a 400 from the route. A null or an item of the wrong type is a 422, which names the item's
    // index.
    struct Case {
        std::string urls;
        int status;
        std::string part;
    } refusals[] = {
        {"[]", 400, "请提供章节地址"},
        {"null", 422, "list_type"},
        {R"(["a", "b", 3])", 422, R"("loc":["body","chapter_urls",2])"},
        {"[" + [] {
             std::string l;
             for (int i = 0; i < 21; ++i) l += std::string(i ? "," : "") + "\"x\"";
             return l;
         }() + "]",
         400, "单次最多 20 章"},
    };
    for (const auto& c : refusals) {
        auto r = send(u, "POST", "/api/bookstore/contents", R"({"source_id": )" + id_of("A") + R"(, "chapter_urls": )" + c.urls + "}");
        EXPECT_EQ(r.status, c.status) << c.urls;
        EXPECT_NE(r.body.find(c.part), std::string::npos) << r.body;
    }
}

TEST_F(BookstoreSources, EmptyPagesReadAsPagesWithoutMatches) {
    // A site that answers every page with 200 and nothing in it (or a byte
    // order mark alone); every fetch route reads it as a page that matches
    // no rule.
    auto u = new_user();
    // Shared with the handler, which outlives this test. The text is changed only between
    // requests, so one handler serves both rounds.
    auto body = std::make_shared<std::string>();
    serve([body](const FakeRequest&) { return FakeHttpServer::reply(200, *body, "text/html"); });
    std::string rules = R"(, "exploreUrl": "榜::/rank",
        "ruleSearch": {"bookList": "tag.li", "name": "tag.a@text", "bookUrl": "tag.a@href"},
        "ruleBookInfo": {"init": "class.info", "name": "tag.h1@text"},
        "ruleToc": {"chapterList": "tag.li", "chapterName": "tag.a@text", "chapterUrl": "tag.a@href"},
        "ruleContent": {"content": "id.c@html", "nextContentUrl": "class.n@href"})";
    ASSERT_EQ(send(u, "POST", "/api/bookstore/sources/import",
                   R"({"raw": )" + py_json_text(PyValue("[" + source("http://book.test/", "Empty", rules) + "]"), PyJsonStyle::Compact) + "}")
                  .status,
              200);
    auto& db = test::test_db();
    // The user is new and has just one source, so no name is needed to find it.
    auto sid = std::to_string(db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ?", u.id)));
    // The answers are those of a page that was read and matched nothing: empty fields and lists
    // with status 200. Only the chapter routes show it, with partial set to true.
    struct Case {
        std::string target, json, answer;
    } cases[] = {
        {"/api/bookstore/book-info", R"({"source_id": )" + sid + R"(, "book_url": "http://book.test/b/1"})",
         R"({"source_id":)" + sid + R"(,"name":"","author":"","kind":"","intro":"","cover":"","latest_chapter":"","book_url":"http://book.test/b/1","toc_url":"http://book.test/b/1"})"},
        {"/api/bookstore/toc", R"({"source_id": )" + sid + R"(, "toc_url": "http://book.test/toc"})",
         R"({"chapters":[],"total":0,"truncated":false})"},
        {"/api/bookstore/content", R"({"source_id": )" + sid + R"(, "chapter_url": "http://book.test/c/1"})",
         R"({"content":"","done":true,"partial":true})"},
        {"/api/bookstore/contents", R"({"source_id": )" + sid + R"(, "chapter_urls": ["http://book.test/c/1"]})",
         R"({"contents":[{"url":"http://book.test/c/1","ok":true,"content":"","error":null,"partial":true}]})"},
        {"/api/bookstore/explore", R"({"source_id": )" + sid + R"(, "explore_url": "/rank"})", R"({"books":[]})"},
    };
    // Both rounds expect the same answers, so the byte order mark must be dropped before the rules
    // run and must not turn up as chapter text.
    for (const char* page : {"", "\xEF\xBB\xBF"}) {
        *body = page;
        auto found = send(u, "POST", "/api/bookstore/search", R"({"keyword": "书"})");
        ASSERT_EQ(found.status, 200) << found.body;
        EXPECT_NE(found.body.find(R"(,"source_name":"Empty","ok":true,"books":[]}])"), std::string::npos) << found.body;
        for (const auto& c : cases) {
            auto res = send(u, "POST", c.target, c.json);
            EXPECT_EQ(res.status, 200) << c.target << " " << res.body;
            EXPECT_EQ(res.body, c.answer) << c.target;
        }
    }
}

}  // namespace
}  // namespace pagelark
