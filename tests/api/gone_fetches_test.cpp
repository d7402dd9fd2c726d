// Outside fetches on the paths of requests whose client has gone: nothing
// is fetched for a client that left before its fetch, a fetch under way ends
// when its client leaves, and what such a fetch did not finish is neither
// recorded against a book source nor cached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/event.hpp"
#include "core/py_json.hpp"
#include "routers/bookstore.hpp"
#include "routers/web_capture_link_preview.hpp"
#include "secret_settings.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/fetch/guard.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test::test_db;
using test::TestRequest;
using test::TestResponse;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGoneAnswer = R"({"detail":"客户端已断开"})";

class GoneFetches : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        Config config;
        config.secret->secret_key = "gone-fetches-test";
        for (const char* host : {"book.test", "site.test"})
            config.fetch->fetch_guard_test_hosts.push_back({host, "127.0.0.1", site_.port()});
        app_ = test::build_test_app(std::move(config),
                                    {routers::bookstore_router, routers::web_capture_link_preview_router});
        user_ = app_.user("gonefetch");
        const std::string source =
            R"([{"bookSourceUrl": "http://book.test", "bookSourceName": "B", "searchUrl": "/s?q={{key}}", )"
            R"("ruleSearch": {"bookList": "class.b", "name": "text"}, "ruleContent": {"content": "id.c@html"}}])";
        auto res = send(std::move(TestRequest("POST", "/api/bookstore/sources/import")
                                      .json(R"({"raw": )" + py_json_text(PyValue(source), PyJsonStyle::Compact) + "}")));
        ASSERT_EQ(res.status, 200) << res.body;
        source_id_ = std::to_string(test_db().run(
            test_db().pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ?", user_.id)));
    }

    TestResponse send(TestRequest req, std::shared_ptr<Event> gone = nullptr) {
        req.header("authorization", "Bearer " + user_.token);
        http::Request built = req.build();
        built.client_gone = std::move(gone);
        return test::call(app_.router, std::move(built));
    }
    // The book source's use record: "fail_streak|health|enabled".
    std::string source_record() {
        return test_db().run(test_db().pool().fetch_one<std::string>(
            "SELECT CONCAT_WS('|', fail_streak, IFNULL(health, '-'), enabled) FROM book_sources WHERE user_id = ?",
            user_.id));
    }
    TestRequest post(std::string target, std::string json) const {
        return std::move(TestRequest("POST", std::move(target)).json(std::move(json)));
    }

    // book.test/stall and site.test/stall send the start of a head and stop
    // there until `stalling` is cleared; everything else is a small page.
    std::atomic<bool> stalling_{true};
    FakeHttpServer site_{[this](const FakeRequest& req) -> FakeReply {
        if (req.target.starts_with("/stall") && stalling_)
            return FakeReply{.parts = {"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n", "\r\n"}, .pauses = {0ms, 20s}};
        return FakeHttpServer::reply(200, "<html><head><title>page</title></head><div id=c>text</div></html>",
                                     "text/html");
    }};
    test::TestApp app_;
    test::TestUser user_;
    std::string source_id_;
};

// Every route that fetches, asked by a client that has already gone: the
// answer reaches no one, and nothing is fetched, recorded or cached.
TEST_F(GoneFetches, NothingIsFetchedForAClientThatHasGone) {
    const std::string chapter = "http://book.test/c/1.html";
    const std::pair<const char*, TestRequest> cases[] = {
        {"chapter", post("/api/bookstore/content", R"({"source_id": )" + source_id_ + R"(, "chapter_url": ")" + chapter + R"("})")},
        {"chapters", post("/api/bookstore/contents", R"({"source_id": )" + source_id_ + R"(, "chapter_urls": [")" + chapter + R"("]})")},
        {"table of contents", post("/api/bookstore/toc", R"({"source_id": )" + source_id_ + R"(, "toc_url": "http://book.test/t"})")},
        {"book info", post("/api/bookstore/book-info", R"({"source_id": )" + source_id_ + R"(, "book_url": "http://book.test/b"})")},
        {"explore", post("/api/bookstore/explore", R"({"source_id": )" + source_id_ + R"(, "explore_url": "http://book.test/e"})")},
        {"search", post("/api/bookstore/search", R"({"keyword": "k"})")},
        {"health check", post("/api/bookstore/sources/health-check", "{}")},
        {"link preview", post("/api/tools/link-preview", R"({"url": "http://site.test/p"})")},
        {"book image", TestRequest("GET", "/api/bookstore/image?url=http://site.test/i.png")},
        {"site icon", TestRequest("GET", "/api/tools/favicon?domain=site.test")},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        auto gone = std::make_shared<Event>();
        gone->set();
        auto res = send(request, gone);
        EXPECT_EQ(res.status, 503);
        EXPECT_EQ(res.body, kGoneAnswer);
    }
    EXPECT_EQ(site_.requests().size(), 0u);
    EXPECT_EQ(source_record(), "0|-|1");
    EXPECT_EQ(app_.state->fetch_guard->running(), 0);
    // Nothing was cached: with the client there, each is fetched.
    EXPECT_EQ(send(post("/api/tools/link-preview", R"({"url": "http://site.test/p"})")).status, 200);
    EXPECT_EQ(send(post("/api/bookstore/content", R"({"source_id": )" + source_id_ + R"(, "chapter_url": ")" + chapter + R"("})"))
                  .body,
              R"({"content":"text","done":true,"partial":false})");
}

// A fetch under way when its client leaves: the request ends at once, the
// stalled exchange is closed, and the half-done work leaves no trace.
TEST_F(GoneFetches, AFetchUnderWayEndsWhenItsClientLeaves) {
    const std::pair<const char*, TestRequest> cases[] = {
        {"chapter", post("/api/bookstore/content",
                         R"({"source_id": )" + source_id_ + R"(, "chapter_url": "http://book.test/stall/1.html"})")},
        {"table of contents",
         post("/api/bookstore/toc", R"({"source_id": )" + source_id_ + R"(, "toc_url": "http://book.test/stall/t"})")},
        {"link preview", post("/api/tools/link-preview", R"({"url": "http://site.test/stall/p"})")},
    };
    std::size_t asked = 0;
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        auto gone = std::make_shared<Event>();
        const std::size_t before = site_.requests().size();
        std::thread leaver([&] {
            if (site_.wait_for_requests(before + 1, 10s)) std::this_thread::sleep_for(100ms);
            gone->set();
        });
        const auto began = Clock::now();
        auto res = send(request, gone);
        const auto took = Clock::now() - began;
        leaver.join();
        ++asked;
        EXPECT_EQ(res.status, 503);
        EXPECT_EQ(res.body, kGoneAnswer);
        EXPECT_LT(took, 10s) << "the stalled page holds a fetch for 15 s and more";
        EXPECT_EQ(site_.requests().size(), before + 1) << "the fetch was tried again after its client left";
    }
    for (int i = 0; i < 300 && site_.dropped_replies() < asked; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(site_.dropped_replies(), asked);
    EXPECT_EQ(source_record(), "0|-|1");
    EXPECT_EQ(app_.state->fetch_guard->running(), 0);
    EXPECT_FALSE(app_.state->bookstore->cooldowns.until(CallerId{user_.id}, "http://book.test"));
    // The preview's failure was not cached: once the page answers, it is read.
    stalling_ = false;
    auto again = send(post("/api/tools/link-preview", R"({"url": "http://site.test/stall/p"})"));
    EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace pagelark
