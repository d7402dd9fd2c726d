// Sync pulls on the real binary. A pull of a library many times the socket
// buffers is sent as its notes are read: pulls held by slow clients keep a
// page or two each, not the library, and a client that takes one slower than the
// pace of held answers is cut within a window or two, with one log line.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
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

// Rate windows of 2 s at 64 KiB a second.
constexpr auto kWindow = 2s;
const std::map<std::string, std::string> kSettings = {
    {"LARGE_ANSWER_MIN_RATE", "65536"},
    {"LARGE_ANSWER_RATE_WINDOW_SECS", "2"},
};
// About 60 MB of notes.
constexpr int kNotes = 6000;
constexpr std::size_t kLibraryBytes = kNotes * 10'000u;

std::size_t count_lines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

class SyncPulls : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        user_ = db.insert_user({.username = db.unique_name("puller")});
        db.run(db.pool().execute(
            "INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at) SELECT ?, "
            "CONCAT('n', seq), REPEAT('x', 10000), CONCAT('r', seq), '2024-01-01 08:00:00', "
            "'2024-05-01 00:00:00' + INTERVAL seq SECOND FROM seq_1_to_" + std::to_string(kNotes),
            user_));
        token_ = test_token("k", user_);
        auto settings = kSettings;
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer holds freed blocks back (256 MB by default), which
        // would count every page a pull has sent as still resident.
        settings["ASAN_OPTIONS"] = "quarantine_size_mb=4";
#endif
        ASSERT_TRUE(server_.start({.settings = settings}));
    }

    std::string pull_request() const {
        return raw_request("POST", "/api/sync/pull", "authorization: Bearer " + token_ + "\r\ncontent-type: application/json",
                           "{}");
    }

    std::int64_t user_ = 0;
    std::string token_;
    TestServer server_{"sync-pulls"};
};

TEST_F(SyncPulls, SlowReadersHoldAPageAndAreCut) {
    const long before = peak_rss_kib(server_.process().pid());

    // Three clients that take about 8 KiB a second, far below the pace.
    constexpr int kSlow = 3;
    const auto began = Clock::now();
    const auto bound = 2 * kWindow + 3s;
    std::vector<std::unique_ptr<RawClient>> slow;
    std::vector<std::size_t> bytes(kSlow, 0);
    std::vector<std::optional<Clock::duration>> cut_after(kSlow);
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawClient>(server_.port()));
        slow.back()->set_receive_buffer(16 * 1024);
        slow.back()->send(pull_request());
    }
    std::vector<std::jthread> readers;
    for (int i = 0; i < kSlow; ++i)
        readers.emplace_back([&, i] {
            char buf[4096];
            while (Clock::now() - began < bound + 2s) {
                ssize_t n = ::recv(slow[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) bytes[i] += static_cast<std::size_t>(n);
                // What the client holds still reads after a reset: the
                // connection's state tells when the server cut it.
                tcp_info info{};
                socklen_t len = sizeof info;
                if (::getsockopt(slow[i]->fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
                    info.tcpi_state != TCP_ESTABLISHED) {
                    cut_after[i] = Clock::now() - began;
                    return;
                }
                std::this_thread::sleep_for(500ms);
            }
        });
    readers.clear();  // joined
    const long held = peak_rss_kib(server_.process().pid());

    for (int i = 0; i < kSlow; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(cut_after[i]) << "the slow reader was not cut within " << (bound + 2s).count() << " s";
        EXPECT_LT(*cut_after[i], bound);
        EXPECT_LT(bytes[i], kLibraryBytes);
    }
    // The three held pulls kept a page or two each (the one held for its
    // client and the next, read meanwhile), not the library: together less
    // than one library, where holding it would take three. (A sanitizer build
    // spends some 9 MB on each pull's pages and buffers, a Debug build 5 MB.)
    EXPECT_LT((held - before) * 1024, static_cast<long>(kLibraryBytes))
        << "peak RSS grew from " << before << " KiB to " << held << " KiB";

    // A client that reads at once gets the whole library.
    RawClient fast(server_.port());
    fast.send(pull_request());
    auto whole = fast.read_response(false, 60s);
    ASSERT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.chunked);
    EXPECT_EQ(whole.header("content-type").value_or(""), "application/json");
    auto doc = boost::json::parse(whole.body);
    const auto& notes = doc.at("notes").as_array();
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(kNotes));
    EXPECT_EQ(notes.front().at("title").as_string(), "n1");
    EXPECT_EQ(notes.back().at("title").as_string(), "n" + std::to_string(kNotes));

    const std::string out = server_.process().out();
    const std::string who = "answer to user " + std::to_string(user_) + " cut after ";
    EXPECT_EQ(count_lines(out, who), 3u) << out;
    EXPECT_EQ(count_lines(out, " bytes a second over 2 s; connection reset"), 3u) << out;
    EXPECT_EQ(out.find(token_), std::string::npos);
}

// Two users' libraries of one size on a small pool: one user's crowd of full
// pulls costs that user, and the other's full pull keeps about its time
// alone, every page of each pull waiting in its own owner's share.
class PullsBesideACrowd : public ::testing::Test {
protected:
    // Some 10 MB each: pages of whole 2 MB after the first.
    static constexpr int kLibrary = 2000;
    static constexpr int kCrowd = 40;

    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        for (auto* user : {&crowd_, &other_}) {
            *user = db.insert_user({.username = db.unique_name("pulls")});
            db.run(db.pool().execute(
                "INSERT INTO notes (user_id, title, content, created_at, updated_at) SELECT ?, CONCAT('n', seq), "
                "REPEAT('x', 5000), '2024-01-01 08:00:00', '2024-05-01 00:00:00' + INTERVAL seq SECOND "
                "FROM seq_1_to_" + std::to_string(kLibrary),
                *user));
        }
        ASSERT_TRUE(server_.start({.settings = {{"DB_MAX_CONNECTIONS", "5"}}}));
    }

    std::unique_ptr<RawClient> ask_pull(std::int64_t user) {
        auto c = std::make_unique<RawClient>(server_.port());
        c->send(raw_request("POST", "/api/sync/pull",
                            "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json",
                            "{}"));
        return c;
    }
    // A full pull read at once; the notes it carried, or nullopt.
    std::optional<std::size_t> pull(std::int64_t user) {
        auto res = ask_pull(user)->read_response(false, 120s);
        if (res.status != 200) return std::nullopt;
        return boost::json::parse(res.body).at("notes").as_array().size();
    }
    // A full pull read at once and let go as it comes, so that the test's
    // own work does not pace the crowd; whether it came whole.
    bool pull_through(std::int64_t user) {
        auto c = ask_pull(user);
        if (c->read_head(120s).status != 200) return false;
        std::string tail;
        while (auto chunk = c->read_chunk(120s)) tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0) + *chunk;
        return tail.find("server_time") != std::string::npos;
    }

    std::int64_t crowd_ = 0;
    std::int64_t other_ = 0;
    TestServer server_{"pulls-beside"};
};

TEST_F(PullsBesideACrowd, AnotherUsersFullPullKeepsItsTimeBesideOneUsersFortyPulls) {
    // A few pulls in a row, to meet the crowd's pulls at their starts and in their pages.
    constexpr int kPulls = 3;
    auto pulls = [&] {
        for (int i = 0; i < kPulls; ++i) EXPECT_EQ(pull(other_), static_cast<std::size_t>(kLibrary));
    };
    ASSERT_EQ(pull(other_), static_cast<std::size_t>(kLibrary));  // warm
    const auto alone = time_of(pulls);

    std::atomic<bool> stop{false};
    std::atomic<int> crowd_pulls{0}, crowd_failed{0};
    std::vector<std::jthread> crowd;
    for (int i = 0; i < kCrowd; ++i)
        crowd.emplace_back([&] {
            while (!stop) {
                try {
                    if (pull_through(crowd_))
                        ++crowd_pulls;
                    else
                        ++crowd_failed;
                } catch (const std::exception&) {
                    ++crowd_failed;
                }
            }
        });
    // Every crowd pull under way, each holding or waiting for its pages.
    std::this_thread::sleep_for(2s);
    const auto took = time_of(pulls);
    stop = true;
    crowd.clear();  // joined

    EXPECT_TRUE(at_most_alone_plus(took, alone, 2s))
        << kPulls << " pulls beside " << kCrowd << " of another user (" << crowd_pulls << " done, " << crowd_failed
        << " refused or cut)";
    EXPECT_GT(crowd_pulls.load(), 0);
}

}  // namespace
}  // namespace pagelark::test
