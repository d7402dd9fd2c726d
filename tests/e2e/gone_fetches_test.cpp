// Outside fetches of requests whose client hung up, on the real binary: the
// fetch gives its slot up and its transfer is cut, so the same user's next
// fetch is served as it is alone.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/py_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ends a connection with a reset, as a client that gives up does.
void reset(RawClient& c) {
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(c.fd(), SHUT_RDWR);
}

class GoneFetches : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        user_ = db.insert_user({.username = db.unique_name("gone")});
        auth_ = "authorization: Bearer " + test_token("k", user_) + "\r\ncontent-type: application/json";
        const std::string target = "=127.0.0.1:" + std::to_string(site_.port());
        ASSERT_TRUE(server_.start({.settings = {{"FETCH_GUARD_TEST_HOSTS", "fake.test" + target}}}));
    }

    // The answer, or status 0 when none came within `timeout`.
    RawResponse ask(const std::string& method, const std::string& target, const std::string& body,
                    std::chrono::milliseconds timeout = 10s) {
        RawClient c(server_.port());
        c.send(raw_request(method, target, auth_ + "\r\nconnection: close", body));
        try {
            return c.read_response(false, timeout);
        } catch (const std::exception& e) {
            RawResponse none;
            none.body = std::string("no answer: ") + e.what();
            return none;
        }
    }
    // The id of the user's book source on fake.test.
    std::string import_source() {
        const std::string raw = R"([{"bookSourceUrl": "http://fake.test", "bookSourceName": "fake", )"
                                R"("searchUrl": "/s?q={{key}}", "ruleContent": {"content": "id.c@html##<p>|</p>##\\n"}}])";
        auto res = ask("POST", "/api/bookstore/sources/import", R"({"raw": )" + py_json_text(PyValue(raw), PyJsonStyle::Compact) + "}");
        EXPECT_EQ(res.status, 200) << res.body;
        auto& db = test_db();
        return std::to_string(
            db.run(db.pool().fetch_one<std::int64_t>("SELECT id FROM book_sources WHERE user_id = ?", user_)));
    }
    static std::string chapter(const std::string& source, const std::string& url) {
        return R"({"source_id": )" + source + R"(, "chapter_url": ")" + url + R"("})";
    }

    std::atomic<int> stalled_{0};
    // Pages under /stall/ send the start of a head and then nothing; the others are quick.
    FakeHttpServer site_{[this](const FakeRequest& req) -> FakeReply {
        if (req.target.starts_with("/stall/")) {
            ++stalled_;
            return FakeReply{.parts = {"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n", "\r\n"},
                             .pauses = {0ms, 60s}};
        }
        return FakeHttpServer::reply(200, "<div id=c><p>quick text</p></div>", "text/html");
    }};
    std::int64_t user_ = 0;
    std::string auth_;
    TestServer server_{"gone-fetches"};
};

// Forty chapters of a page whose head never ends, each given up by its
// client after a second: their fetches end with them, and the user's next
// chapter of the same source answers as it does alone.
TEST_F(GoneFetches, ChaptersWhoseClientsResetGiveTheirSlotsUp) {
    const auto source = import_source();
    const auto quick = chapter(source, "http://fake.test/c/1.html");

    const auto began = Clock::now();
    auto alone = ask("POST", "/api/bookstore/content", quick);
    const auto alone_took = Clock::now() - began;
    ASSERT_EQ(alone.status, 200) << alone.body;
    ASSERT_EQ(alone.body, R"({"content":"quick text","done":true,"partial":false})");

    constexpr int kGiven = 40;
    std::vector<std::unique_ptr<RawClient>> given;
    for (int i = 0; i < kGiven; ++i) {
        given.push_back(std::make_unique<RawClient>(server_.port()));
        given.back()->send(raw_request("POST", "/api/bookstore/content", auth_,
                                       chapter(source, "http://fake.test/stall/" + std::to_string(i) + ".html")));
    }
    std::this_thread::sleep_for(1s);
    ASSERT_GT(stalled_.load(), 0) << "no chapter fetch reached the page";
    for (auto& c : given) reset(*c);
    given.clear();
    // A fetch that began while the server was noticing the resets counts too.
    std::this_thread::sleep_for(200ms);
    const int reached = stalled_.load();

    // The fetches that had reached the page were cut, not left to time out.
    const auto cut_by = Clock::now() + 3s;
    while (site_.dropped_replies() < static_cast<std::size_t>(reached) && Clock::now() < cut_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(site_.dropped_replies(), static_cast<std::size_t>(reached))
        << reached << " fetches reached the page, " << site_.dropped_replies() << " were cut";
    const auto next_began = Clock::now();
    auto next = ask("POST", "/api/bookstore/content", quick,
                    std::chrono::duration_cast<std::chrono::milliseconds>(alone_took) + 30s);
    const auto next_took = Clock::now() - next_began;
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(next.body, alone.body);
    EXPECT_TRUE(at_most_thrice_alone(next_took, alone_took)) << "alone it took " << secs(alone_took) << " s, after the hung-up ones "
                                          << secs(next_took) << " s";

    // None of the hung-up ones was let in later.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stalled_.load(), reached) << "chapters whose clients had gone fetched the page later";
    const std::string line = "fetch slot for user " + std::to_string(user_) + " (host fake.test) after a wait";
    EXPECT_EQ(server_.process().out().find(line), std::string::npos) << server_.process().out();
}

}  // namespace
}  // namespace pagelark::test
