// Whole note lists on the real binary: one user's lists wait on that user's
// share of the large-answer budget, a client that takes its list far slower
// than the budget allows loses its hold within the rate window, and every
// refusal and cut leaves one log line with its cause.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rate windows of 2 s at 64 KiB a second; 24 MiB of unsent lists in all,
// 4 MiB (and two lists written at once) per user; a list waits 1 s for room.
constexpr auto kWindow = 2s;
const std::map<std::string, std::string> kSettings = {
    {"LARGE_ANSWER_MEMORY_MB", "24"},        {"LARGE_ANSWER_USER_MEMORY_MB", "4"},
    {"LARGE_ANSWER_WAIT_SECS", "1"},         {"LARGE_ANSWER_MIN_RATE", "65536"},
    {"LARGE_ANSWER_RATE_WINDOW_SECS", "2"},
};

std::size_t count_lines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    std::size_t at = 0;
    while ((at = text.find(part, at)) != std::string::npos) {
        ++n;
        at += part.size();
    }
    return n;
}

// Reads what is left until the server closes or `timeout` passes: the bytes
// read, and whether the connection was closed.
std::pair<std::size_t, bool> drain(RawClient& c, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::size_t n = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) break;
        auto piece = c.read_some(left);
        if (piece.empty()) break;
        n += piece.size();
    }
    return {n, c.wait_closed(0ms)};
}

class LargeAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        // About 20 MB of notes: more than the kernel's socket buffers take
        // from a client that reads nothing.
        heavy_ = db.insert_user({.username = db.unique_name("heavy")});
        const std::string text(100 * 1024, 'x');
        for (int i = 0; i < 200; ++i) db.insert_note({.user_id = heavy_, .title = "n" + std::to_string(i), .content = text});
        other_ = db.insert_user({.username = db.unique_name("other")});
        for (int i = 0; i < 5; ++i) db.insert_note({.user_id = other_, .title = "o" + std::to_string(i)});
        heavy_token_ = test_token("k", heavy_);
        other_token_ = test_token("k", other_);

        ASSERT_TRUE(server_.start({.settings = kSettings}));
    }

    std::string list_request(const std::string& token) const {
        return raw_request("GET", "/api/notes", "authorization: Bearer " + token);
    }
    RawResponse whole_list(const std::string& token, std::chrono::milliseconds timeout = 30s) const {
        RawClient c(server_.port());
        c.send(list_request(token));
        return c.read_response(false, timeout);
    }

    std::int64_t heavy_ = 0;
    std::int64_t other_ = 0;
    std::string heavy_token_;
    std::string other_token_;
    TestServer server_{"large-answers"};
};

TEST_F(LargeAnswers, OneUsersStalledListsLeaveOthersTheirShare) {
    // Each list alone: the bounds of the waits below.
    RawResponse heavy_list, other_list;
    const auto heavy_alone = time_of([&] { heavy_list = whole_list(heavy_token_); });
    ASSERT_EQ(heavy_list.status, 200);
    ASSERT_GT(heavy_list.body.size(), 20'000'000u);
    const auto other_alone = time_of([&] { other_list = whole_list(other_token_); });
    ASSERT_EQ(other_list.status, 200);
    // Time-outs that only end the case; the bounds are checked apart.
    const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(heavy_alone) + 30s;

    // The heavy user's very slow reader (about 20 KiB a second) and a client
    // of the same user that reads nothing take its two builder slots; then
    // seven more clients of that user that read nothing.
    const auto began = Clock::now();
    std::atomic<bool> slow_closed{false};
    std::atomic<std::size_t> slow_bytes{0};
    Clock::duration slow_cut_after{};
    RawClient slow(server_.port());
    slow.set_receive_buffer(16 * 1024);
    std::vector<std::unique_ptr<RawClient>> idle;
    idle.push_back(std::make_unique<RawClient>(server_.port()));
    idle[0]->set_receive_buffer(16 * 1024);
    slow.send(list_request(heavy_token_));
    idle[0]->send(list_request(heavy_token_));
    std::jthread slow_reader([&](std::stop_token stop) {
        char buf[2048];
        const auto until = Clock::now() + 30s;
        while (!stop.stop_requested() && Clock::now() < until) {
            ssize_t n = ::recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                slow_cut_after = Clock::now() - began;
                slow_closed = true;
                return;
            }
            if (n > 0) slow_bytes += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_EQ(idle[0]->read_head(10s).status, 200);
    for (int i = 1; i < 8; ++i) {
        idle.push_back(std::make_unique<RawClient>(server_.port()));
        idle.back()->set_receive_buffer(16 * 1024);  // the kernel takes little of a list it is sent
        idle.back()->send(list_request(heavy_token_));
    }

    // Another user's whole list answers at once, byte for byte as before.
    std::this_thread::sleep_for(200ms);
    const auto asked = Clock::now();
    try {
        const auto answered = whole_list(other_token_, patience);
        EXPECT_TRUE(at_most_alone_plus(Clock::now() - asked, other_alone, 2s)) << "the other user's list";
        EXPECT_EQ(answered.status, 200);
        EXPECT_TRUE(answered.body == other_list.body);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the other user's list: " << e.what();
    }

    // The other seven idle clients wait on their user's share and are
    // refused when their wait has passed.
    for (std::size_t i = 1; i < idle.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            auto refused = idle[i]->read_response(false, patience);
            EXPECT_EQ(refused.status, 503);
            EXPECT_TRUE(refused.body == R"({"detail":"服务器繁忙，请稍后重试"})") << refused.body.size() << " bytes";
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    // Within a window or two of their last progress both holders are cut
    // (not read on for the 30 s the slow reader would go on; bounded by the
    // heavy list alone and two windows): the heavy user's own list gets in
    // again, and each holder got less than its list before the server
    // closed it.
    const auto bound = heavy_alone + 2 * kWindow + 2s;
    while (!slow_closed && Clock::now() - began < bound) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(slow_closed) << "the slow reader was not cut within " << seconds_text(bound);
    auto [idle_bytes, idle_closed] = drain(*idle[0], patience);
    EXPECT_TRUE(idle_closed);
    EXPECT_LT(idle_bytes, heavy_list.body.size());
    try {
        const auto again = whole_list(heavy_token_, patience);
        EXPECT_EQ(again.status, 200);
        EXPECT_TRUE(again.body == heavy_list.body);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the heavy user's list again: " << e.what();
    }
    slow_reader.join();
    EXPECT_LT(slow_bytes.load(), heavy_list.body.size());
    if (slow_closed) EXPECT_LT(slow_cut_after, bound);

    // One line for each refusal and each cut, with the user and the cause.
    const std::string out = server_.process().out();
    const std::string heavy = "user " + std::to_string(heavy_);
    // Each refused after its wait of 1 s (or longer, on a busy machine).
    const std::string refusal = "large answer refused (503) to " + heavy + " after ";
    EXPECT_EQ(count_lines(out, refusal), 7u) << out;
    for (auto at = out.find(refusal); at != std::string::npos; at = out.find(refusal, at + 1))
        EXPECT_GE(std::stod(out.substr(at + refusal.size(), 8)), 1.0) << out.substr(at, 120);
    EXPECT_EQ(count_lines(out, "refused (503) to user " + std::to_string(other_) + " "), 0u);
    EXPECT_EQ(count_lines(out, "answer to " + heavy + " cut after "), 2u) << out;
    EXPECT_EQ(count_lines(out, ": below 65536 bytes a second over 2 s; connection reset"), 2u) << out;
    EXPECT_EQ(out.find(heavy_token_), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
