// Shared bounds on the real binary, once a few owners have filled them with
// work that lasts: a newcomer (a user, a client address) is served about as
// soon as it would be alone, not behind everything the crowd has queued.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Pages that send their head and a first piece, then nothing more until
// the test lets them go on.
class Stall {
public:
    FakeReply page(const std::string& type, const std::string& first, const std::string& rest) {
        FakeReply r{{"HTTP/1.1 200 OK\r\ncontent-type: " + type + "\r\ncontent-length: " +
                         std::to_string(first.size() + rest.size()) + "\r\nconnection: close\r\n\r\n" + first,
                     rest}};
        r.before_part = [this](std::size_t part) {
            if (part == 1) hold();
        };
        return r;
    }
    bool wait_stalled(int n, std::chrono::milliseconds within = 15s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, within, [&] { return stalled_ >= n; });
    }
    int stalled() {
        std::lock_guard lock(mu_);
        return stalled_;
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mu_);
        ++stalled_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        --stalled_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    int stalled_ = 0;
    bool released_ = false;
};

struct Answer {
    int status = 0;  // 0: none within the time
    std::string body;
    Clock::duration took{};
};

// One request on a connection from `source` (127.0.0.x: the server takes the
// peer's address as the client's), read until the server closes.
Answer ask_from(const std::string& source, std::uint16_t port, const std::string& request,
                std::chrono::milliseconds timeout) {
    Answer a;
    const auto began = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return a;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    std::string got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto until = began + timeout;
        char buf[16384];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                got.clear();  // no whole answer in time
                break;
            }
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    a.took = Clock::now() - began;
    if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) {
        a.status = std::stoi(got.substr(9, 3));
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) a.body = got.substr(head_end + 4);
    }
    return a;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class FairShares : public ::testing::Test {
protected:
    void start(const std::map<std::string, std::string>& settings) {
        ASSERT_TRUE(server_.start({.settings = settings}));
    }
    void TearDown() override {
        stall_.release();
        for (auto& t : crowd_) t.join();
        server_.stop();
    }
    // `n` requests at once, each on a thread of its own; their answers are
    // not looked at (the crowd ends once the stall is released).
    void crowd(int n, const std::string& source, const std::string& request) {
        for (int i = 0; i < n; ++i)
            crowd_.emplace_back([this, source, request] { ask_from(source, server_.port(), request, 40s); });
    }
    std::string test_hosts(const std::vector<std::string>& names) const {
        std::string out;
        for (const auto& name : names) out += (out.empty() ? "" : ",") + name + "=127.0.0.1:" + std::to_string(fake_.port());
        return out;
    }

    Stall stall_;
    FakeHttpServer fake_{[this](const FakeRequest& req) -> FakeReply {
        const std::string host(req.headers.get("host").value_or(""));
        if (host.starts_with("endless.test"))
            return stall_.page("text/html", "<html><head><title>endless", std::string(4096, ' '));
        if (host.starts_with("slow.test")) {
            if (req.target != "/favicon.ico") return FakeHttpServer::reply(404, "no", "text/html");
            return stall_.page("image/png", "\x89PNG\r\n\x1A\n", "rest");
        }
        if (req.target == "/favicon.ico") return FakeHttpServer::reply(200, "\x89PNG\r\n\x1A\nquick", "image/png");
        return FakeHttpServer::reply(200, "<html><head><title>quick</title></head></html>", "text/html");
    }};
    std::vector<std::thread> crowd_;
    TestServer server_{"fair-shares"};
};

// Two users fill the fetch slots with previews of a page that never ends;
// newcomer users' previews of a quick page answer as they do alone.
TEST_F(FairShares, NewcomerUsersPreviewWhileTwoUsersHoldTheFetchSlots) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    std::vector<std::string> auth;
    for (int i = 0; i < 6; ++i)
        auth.push_back("authorization: Bearer " + test_token("k", db.insert_user({.username = db.unique_name("fair")})) +
                       "\r\ncontent-type: application/json\r\nconnection: close");
    // Six slots, three for one user: the two users of the crowd fill them.
    start({{"FETCH_SLOTS", "6"}, {"FETCH_USER_SLOTS", "3"}, {"FETCH_GUARD_TEST_HOSTS", test_hosts({"endless.test", "quick.test"})}});
    auto preview = [&](int user, const std::string& url) {
        return raw_request("POST", "/api/tools/link-preview", auth[static_cast<std::size_t>(user)],
                           R"({"url":")" + url + R"("})");
    };

    // The newcomers' work alone: the same previews (of pages of their own),
    // one after another, as the last of them may wait for the others.
    Clock::duration alone{};
    for (int n = 0; n < 3; ++n) {
        const auto a =
            ask_from("127.0.0.1", server_.port(), preview(2 + n, "http://quick.test/alone" + std::to_string(n)), 60s);
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_NE(a.body.find("quick"), std::string::npos);
        alone += a.took;
    }

    for (int user = 0; user < 2; ++user)
        for (int i = 0; i < 8; ++i) crowd(1, "127.0.0.1", preview(user, "http://endless.test/" + std::to_string(user * 8 + i)));
    ASSERT_TRUE(stall_.wait_stalled(5));
    std::this_thread::sleep_for(300ms);  // the rest of the crowd queues

    // Three newcomers at once: one runs at once, the others right after it.
    // Their time-out only ends the case; the bound is the one below.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(alone) + 30s;
    std::vector<Answer> answers(3);
    std::vector<std::thread> newcomers;
    for (int n = 0; n < 3; ++n)
        newcomers.emplace_back([&, n] {
            answers[static_cast<std::size_t>(n)] = ask_from(
                "127.0.0.1", server_.port(), preview(2 + n, "http://quick.test/new" + std::to_string(n)), timeout);
        });
    for (auto& t : newcomers) t.join();
    for (std::size_t n = 0; n < answers.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(answers[n].status, 200) << "after " << secs(answers[n].took) << " s";
        EXPECT_TRUE(at_most_thrice_alone(answers[n].took, alone)) << "a newcomer beside the crowd";
    }
    // The crowd's pages still hold what their users may take.
    EXPECT_GE(stall_.stalled(), 5);
}

// Two client addresses fill the icon searches with a host that stalls;
// other addresses' icons of quick hosts answer as they do alone.
TEST_F(FairShares, OtherAddressesIconsWhileTwoAddressesHoldTheSearches) {
    PAGELARK_REQUIRE_TEST_DB();
    std::vector<std::string> hosts = {"slow.test"};
    for (int i = 0; i < 11; ++i) hosts.push_back("quick" + std::to_string(i) + ".test");
    start({{"FETCH_GUARD_TEST_HOSTS", test_hosts(hosts)}});
    auto icon = [](const std::string& host) {
        return raw_request("GET", "/api/tools/favicon?domain=" + host, "connection: close");
    };

    // The other addresses' work alone: the same searches (of hosts of their
    // own), one after another, as the last of them may wait for the others.
    Clock::duration alone{};
    for (int n = 0; n < 5; ++n) {
        const auto a = ask_from("127.0.0." + std::to_string(10 + n), server_.port(),
                                icon("quick" + std::to_string(6 + n) + ".test"), 60s);
        ASSERT_EQ(a.status, 200) << a.body;
        alone += a.took;
    }

    crowd(40, "127.0.0.2", icon("slow.test"));
    crowd(40, "127.0.0.3", icon("slow.test"));
    ASSERT_TRUE(stall_.wait_stalled(7));
    std::this_thread::sleep_for(300ms);

    // Five other addresses at once; their time-out only ends the case.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(alone) + 30s;
    std::vector<Answer> answers(5);
    std::vector<std::thread> others;
    for (int n = 0; n < 5; ++n)
        others.emplace_back([&, n] {
            answers[static_cast<std::size_t>(n)] = ask_from("127.0.0." + std::to_string(5 + n), server_.port(),
                                                            icon("quick" + std::to_string(1 + n) + ".test"), timeout);
        });
    for (auto& t : others) t.join();
    for (std::size_t n = 0; n < answers.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(answers[n].status, 200) << "after " << secs(answers[n].took) << " s: " << answers[n].body;
        EXPECT_TRUE(at_most_thrice_alone(answers[n].took, alone)) << "another address beside the crowd";
    }
    EXPECT_GE(stall_.stalled(), 7);
}

}  // namespace
}  // namespace pagelark::test
