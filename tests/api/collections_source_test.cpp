/*
 * Exercises the two source-link endpoints over HTTP against a test database, then compares the
 * answer with what the note's row holds. `source_columns` and `verdict` read that row back as one
 * line of text, so a test can match several columns in one comparison. The probe tests install
 * `site_pages` as the outside site before they call `check`, because the probe's requests have to
 * land there. The tests go through one shared app object, so each makes its own users and notes.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/collections_app.hpp"

namespace pagelark::test {
namespace {

using User = CollectionsApp::User;

CollectionsApp& app() { return collections_app(); }
std::string s(std::int64_t v) { return std::to_string(v); }

// CONCAT_WS skips NULL arguments, so each nullable column is turned into '-' to keep the fields in
// place. The status goes in unwrapped: after a reset it is empty and shows as nothing between two
// bars, as in "url||-|-|-".
std::string source_columns(std::int64_t id) {
    return app().text(
        "SELECT CONCAT_WS('|', IFNULL(source_url, '-'), source_status, IFNULL(source_checked_at, '-'), "
        "IFNULL(source_ok_at, '-'), IFNULL(source_new_url, '-')) FROM notes WHERE id = " +
        s(id));
}

TEST(SourceApply, CopiesTheNewAddressAndResetsTheCheck) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("apply");
    auto moved = app().note(u, {.source_url = std::string("http://old.example/a")});
    // Fills every column the endpoint has to reset, so one left untouched would show in the
    // comparison below.
    app().exec("UPDATE notes SET source_status = 'moved', source_checked_at = NOW(), source_ok_at = NOW(), "
               "source_new_url = 'https://new.example/b?x=1' WHERE id = " +
               s(moved));
    auto r = app().send("POST", "/api/collections/source-check/apply-url", u, R"({"note_id":)" + s(moved) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(source_columns(moved), "https://new.example/b?x=1||-|-|-");
    EXPECT_TRUE(r.body.starts_with(R"({"archived_at":null,)")) << r.body;
    EXPECT_NE(r.body.find(R"("source_url":"https://new.example/b?x=1")"), std::string::npos);

    // Nothing left to apply now, and the usual refusals.
    auto other = app().user("apply_other");
    // The first row repeats the request that has just answered 200; it now gets 404 because that
    // call cleared `source_new_url`. The other user gets the access message for the same note, not
    // the nothing-to-apply one. `as` is a reference, so the users must outlive the table.
    struct Case {
        const User& as;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {u, R"({"note_id":)" + s(moved) + "}", 404, R"({"detail":"没有可应用的新地址"})"},
        {other, R"({"note_id":)" + s(moved) + "}", 404, R"({"detail":"笔记不存在或无权访问"})"},
        {u, R"({"note_id":0})", 422, R"({"detail":"note_id 不能小于 1"})"},
    };
    for (const auto& c : cases) {
        auto res = app().send("POST", "/api/collections/source-check/apply-url", c.as, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.answer) << c.body;
    }
    // A value of the wrong type fails while the body is being parsed, so the answer is plain text
    // and not the `detail` JSON of the refusals above.
    auto res = app().send("POST", "/api/collections/source-check/apply-url", u, R"({"note_id":"x"})");
    EXPECT_EQ(res.status, 422);
    EXPECT_TRUE(res.body.starts_with("Failed to deserialize the JSON body into the target type")) << res.body;
    EXPECT_EQ(app().send_raw("/api/collections/source-check/apply-url", u, R"({"note_id":1})", "text/plain").status,
              415);
}

// A probe that finds a broken link still answers 200; the verdict is in the body and the row.
// EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
// value.
std::string check(const User& u, std::int64_t id) {
    auto r = app().send("POST", "/api/collections/source-check", u, R"({"note_id":)" + s(id) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
}

// The success time varies from run to run, so it is reduced to whether it is set.
std::string verdict(std::int64_t id) {
    return app().text("SELECT CONCAT_WS('|', source_status, IFNULL(source_new_url, '-'), IF(source_ok_at IS NULL, "
                      "'not ok', 'ok at')) FROM notes WHERE id = " +
                      s(id));
}

// A site where /r/<n>/<rest> redirects n more times before /<rest>, and
// /s/<code> answers that status.
FakeReply site_pages(const FakeRequest& req) {
    const std::string& t = req.target;
    if (t.starts_with("/r/")) {
        // The search starts at 3, just past "/r/", and finds the end of the number. For
        // "/r/5/page" the slash is at 4, n is 5 and the next hop is "/r/4/page"; at n = 1 the hop
        // is "/page" itself.
        auto slash = t.find('/', 3);
        int n = std::stoi(t.substr(3, slash - 3));
        std::string rest = t.substr(slash);
        std::string next = n > 1 ? "/r/" + std::to_string(n - 1) + rest : rest;
        return raw_reply(302, {"Location: " + next});
    }
    if (t.starts_with("/s/")) return raw_reply(std::stoi(t.substr(3)), {});
    if (t == "/to-other") return raw_reply(301, {"Location: http://other.test/new#frag"});
    // The match is on the whole target, query included, so "/to-query?page=2" falls through to the
    // 200 page instead of redirecting again.
    if (t == "/to-query") return raw_reply(307, {"Location: /to-query?page=2"});
    if (t == "/no-location") return raw_reply(302, {});
    if (t == "/to-ftp") return raw_reply(302, {"Location: ftp://site.test/file"});
    if (t == "/to-loopback") return raw_reply(302, {"Location: http://127.0.0.1:" + std::to_string(app().site->port()) + "/s/200"});
    return FakeHttpServer::reply(200, "<html>page</html>", "text/html");
}

TEST(SourceCheck, VerdictsOfTheProbe) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("check_verdicts");
    app().serve(site_pages);
    // The /r/5 and /r/6 rows mark the redirect limit: five hops are followed, a sixth makes the
    // link unreachable. A 304 counts as ok, and 429 is grouped with 503, not with the restricted
    // 401 and 403. For /to-other the stored address has lost its "#frag".
    struct Case {
        std::string url;
        std::string expect;
    } cases[] = {
        {"http://site.test/page", "ok|-|ok at"},
        {"http://site.test/s/304", "ok|-|ok at"},
        {"http://site.test/to-other", "moved|http://other.test/new|ok at"},
        {"http://site.test/to-query", "moved|http://site.test/to-query?page=2|ok at"},
        {"http://site.test/r/5/page", "moved|http://site.test/page|ok at"},
        {"http://site.test/r/6/page", "unreachable|-|not ok"},
        {"http://site.test/no-location", "unreachable|-|not ok"},
        {"http://site.test/to-ftp", "unreachable|-|not ok"},
        {"http://site.test/s/404", "dead|-|not ok"},
        {"http://site.test/s/410", "dead|-|not ok"},
        {"http://site.test/s/403", "restricted|-|not ok"},
        {"http://site.test/s/401", "restricted|-|not ok"},
        {"http://site.test/s/429", "unreachable|-|not ok"},
        {"http://site.test/s/503", "unreachable|-|not ok"},
        {"http://nowhere.invalid/", "unreachable|-|not ok"},
    };
    for (const auto& c : cases) {
        // A new note for each URL keeps the cool-down of an earlier check from answering in place
        // of a probe.
        auto id = app().note(u, {.source_url = c.url});
        check(u, id);
        EXPECT_EQ(verdict(id), c.expect) << c.url;
    }
    // Loopback addresses meet the full guard: refused before any request.
    auto port = std::to_string(app().site->port());
    for (std::string url : {std::string("http://site.test/to-loopback"), "http://127.0.0.1:" + port + "/s/200"}) {
        app().serve(site_pages);
        auto id = app().note(u, {.source_url = url});
        check(u, id);
        EXPECT_EQ(verdict(id), "unreachable|-|not ok") << url;
        // Counting requests would not do here, since /to-loopback rightly reaches the site once. A
        // request that followed the redirect would carry the loopback address in its Host header.
        for (const auto& req : app().site_requests())
            EXPECT_NE(req.headers.get("host").value_or(""), "127.0.0.1:" + port) << url;
    }
}

TEST(SourceCheck, RecordsTheCheckTimeAndCoolsDown) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("check_times");
    app().serve(site_pages);
    auto id = app().note(u, {.source_url = std::string("http://site.test/page")});
    auto body = check(u, id);
    EXPECT_NE(body.find(R"("source_status":"ok")"), std::string::npos) << body;
    // Each SQL equality yields 1 or 0, so "11" means that all three times are the same.
    EXPECT_EQ(app().text("SELECT CONCAT(source_checked_at = source_ok_at, source_ok_at = updated_at) FROM notes "
                         "WHERE id = " +
                         s(id)),
              "11");
    auto requests = app().site_requests().size();
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(app().site_requests()[0].headers.get("user-agent").value_or(""),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
              "Safari/537.36 Pagelark-LinkCard/1.0");

    // Within 60 s: the stored verdict, no request.
    app().exec("UPDATE notes SET source_url = 'http://site.test/s/404' WHERE id = " + s(id));
    // The address now leads to a 404, so a new probe would turn the verdict to dead; "ok" can only
    // be the stored one.
    check(u, id);
    EXPECT_EQ(app().site_requests().size(), requests);
    EXPECT_EQ(verdict(id), "ok|-|ok at");
    // A minute later the link is probed again; a dead link loses its ok time.
    app().exec("UPDATE notes SET source_checked_at = source_checked_at - INTERVAL 61 SECOND WHERE id = " + s(id));
    check(u, id);
    EXPECT_EQ(app().site_requests().size(), requests + 1);
    EXPECT_EQ(verdict(id), "dead|-|not ok");
    // A check time in the future does not hold a probe back.
    app().exec("UPDATE notes SET source_checked_at = NOW() + INTERVAL 1 HOUR WHERE id = " + s(id));
    check(u, id);
    // Two more than the first count: the probe after 61 seconds and this one.
    EXPECT_EQ(app().site_requests().size(), requests + 2);
}

TEST(SourceCheck, Refusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("check_refuse");
    auto bare = app().note(u, {.source_url = std::string("")});
    // Unlike apply-url, this endpoint answers a missing or too small id with a list of error
    // objects. The long id is 2^70, beyond 64 bits, and is treated as an unknown note, not as a
    // malformed one. An empty `source_url` counts as having no link.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 422,
         R"({"detail":[{"type":"missing","loc":["body","note_id"],"msg":"Field required","input":{}}]})"},
        {R"({"note_id":0})", 422,
         R"({"detail":[{"type":"greater_than_equal","loc":["body","note_id"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}}]})"},
        {R"({"note_id":1180591620717411303424})", 404, R"({"detail":"笔记不存在或无权访问"})"},
        {R"({"note_id":999999999})", 404, R"({"detail":"笔记不存在或无权访问"})"},
        {R"({"note_id":)" + s(bare) + "}", 404, R"({"detail":"该笔记没有来源链接"})"},
    };
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/collections/source-check", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

}  // namespace
}  // namespace pagelark::test
