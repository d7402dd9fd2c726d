// Open connections on the real binary: thousands of held sign-in bodies
// from many addresses leave room for everyone else (past the bound the
// server keeps accepting, and closes for each newcomer what has done least
// of the address that holds most), one address cannot hold more than its
// own bound, and a server out of descriptors below its bound sheds in the
// same way instead of retrying accept for as long as the crowd holds on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/accounts/crypto.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The server may open 2,048 descriptors: its bound is then 1,536 open
// connections (the rest is its reserve), 64 of one address by the setting.
constexpr std::uint64_t kServerFiles = 2048;
constexpr std::size_t kBound = 1536;
constexpr std::size_t kAddressBound = 64;
constexpr const char* kPassword = "held-heads-pw";

// A sign-in that announces 64 KiB and sends the 8 KiB a sign-in body may
// hold without a charge; the rest never comes.
std::string held_sign_in() {
    return raw_request("POST", "/api/auth/login", "content-type: application/json\r\ncontent-length: 65536") +
           "{\"username\":\"" + std::string(8 * 1024 - 13, 'u');
}

// Held connections, each from one of a few local addresses.
class Crowd {
public:
    explicit Crowd(std::uint16_t port) : port_(port) {}
    ~Crowd() {
        for (auto& h : held_)
            if (h.fd >= 0) ::close(h.fd);
    }
    // Opens `per_address` held sign-ins from each address, on four threads;
    // a connection not made within 3 s is left out, and the whole stops at
    // `deadline`.
    void open(const std::vector<std::string>& addresses, int per_address, Steady::time_point deadline) {
        std::vector<std::thread> threads;
        std::atomic<std::size_t> next{0};
        const std::size_t n = addresses.size() * static_cast<std::size_t>(per_address);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (std::size_t i; (i = next++) < n && Steady::now() < deadline;) {
                    const std::string& from = addresses[i % addresses.size()];
                    // A reset before the send is the server's making room.
                    const int fd = connect_from(from, port_, 3s);
                    if (fd < 0) continue;
                    send_all(fd, held_sign_in());
                    std::lock_guard lock(m_);
                    held_.push_back({fd, from});
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    // Opens a new held sign-in for each one the server closed, from the same
    // address: a crowd that keeps coming back.
    std::size_t reopen_closed() {
        std::size_t reopened = 0;
        std::lock_guard lock(m_);
        for (auto& h : held_) {
            if (!closed(h.fd)) continue;
            ::close(h.fd);
            h.fd = connect_from(h.from, port_, 3s);
            if (h.fd >= 0) {
                send_all(h.fd, held_sign_in());
                ++reopened;
            }
        }
        return reopened;
    }
    // Still open, by address.
    std::map<std::string, std::size_t> open_by_address() {
        std::map<std::string, std::size_t> out;
        std::lock_guard lock(m_);
        for (auto& h : held_) out[h.from] += h.fd >= 0 && !closed(h.fd);
        return out;
    }
    std::size_t open_count() {
        std::size_t n = 0;
        for (const auto& [from, k] : open_by_address()) n += k;
        return n;
    }
    std::size_t size() {
        std::lock_guard lock(m_);
        return held_.size();
    }

private:
    struct Held {
        int fd;
        std::string from;
    };
    static bool send_all(int fd, const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Closed or reset by the server (a held sign-in gets no answer while it is held).
    static bool closed(int fd) {
        if (fd < 0) return true;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    std::uint16_t port_;
    std::mutex m_;
    std::vector<Held> held_;
};

std::vector<std::string> addresses(int third, int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("127.0." + std::to_string(third) + "." + std::to_string(first + i));
    return out;
}

class ConnectionBounds : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // This process holds thousands of sockets itself.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < 4500) GTEST_SKIP() << "needs 4,500 open files, the hard limit is " << lim.rlim_max;

        auto& db = test_db();
        root_ = fs::temp_directory_path() / db.unique_name("plk-conns");
        fs::create_directories(root_ / "data");
        username_ = db.unique_name("conns");
        static const std::string hash = services::hash_password_blocking(kPassword);
        user_ = db.insert_user({.username = username_, .password_hash = hash});
    }
    // The server, allowed `open_files` descriptors, with the settings given.
    void start(std::uint64_t open_files, const std::map<std::string, std::string>& settings) {
        auto env = server_env(root_, test_db().url(), "k");
        for (const auto& [name, value] : settings) env[name] = value;
        // Held bodies stay held for the whole test.
        env["HTTP_BODY_RATE_WINDOW_SECS"] = "300";
        server_ = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root_.string(), env, open_files);
        auto port = server_->wait_for_port(30s);
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    void start_bounded() {
        start(kServerFiles, {{"HTTP_ADDRESS_MAX_CONNECTIONS", std::to_string(kAddressBound)}});
    }
    void TearDown() override {
        if (server_) {
            server_->stop(40s);
        }
        fs::remove_all(root_);
    }

    struct Answer {
        int status = 0;
        std::string body;
        Steady::duration took{};
    };
    // Time enough for a request beside a crowd to show it is slowed down.
    static std::chrono::milliseconds within(const Answer& alone) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(alone.took) + 10s;
    }
    Answer request(const std::string& from, const std::string& bytes, std::chrono::milliseconds timeout) {
        Answer out;
        const auto began = Steady::now();
        try {
            RawClient client(port_, "127.0.0.1", from, timeout);
            client.send(bytes);
            auto res = client.read_response(false, timeout);
            out.status = res.status;
            out.body = res.body;
        } catch (const std::exception& e) {
            out.body = e.what();
        }
        out.took = Steady::now() - began;
        return out;
    }
    std::string save(std::int64_t note) const {
        return raw_request("PUT", "/api/notes/" + std::to_string(note),
                           "authorization: Bearer " + test_token("k", user_) + "\r\ncontent-type: application/json",
                           std::string(R"({"content":")") + std::string(20 * 1024, 's') + "\"}");
    }
    std::string sign_in() const {
        return raw_request("POST", "/api/auth/login", "content-type: application/json",
                           R"({"username":")" + username_ + R"(","password":")" + kPassword + R"("})");
    }
    int log_lines(const std::string& pattern) const {
        const std::regex line(".*" + pattern + ".*");
        std::istringstream in(server_->out());
        int n = 0;
        for (std::string l; std::getline(in, l);) n += std::regex_match(l, line);
        return n;
    }
    static bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds within) {
        const auto until = Steady::now() + within;
        while (!ok()) {
            if (Steady::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    fs::path root_;
    std::string username_;
    std::int64_t user_ = 0;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ConnectionBounds, HeldSignInsFromManyAddressesLeaveRoomForOthers) {
    start_bounded();
    auto& db = test_db();
    const auto first_note = db.insert_note({.user_id = user_, .content = std::string("a")});
    const auto second_note = db.insert_note({.user_id = user_, .content = std::string("b")});
    const auto began = Steady::now();

    // Alone, each from an address of its own.
    const Answer save_alone = request("127.0.1.1", save(first_note), 30s);
    const Answer sign_in_alone = request("127.0.1.2", sign_in(), 30s);
    ASSERT_EQ(save_alone.status, 200) << save_alone.body;
    ASSERT_EQ(sign_in_alone.status, 200) << sign_in_alone.body << server_->out() << server_->err();

    // 3,000 held sign-ins from 60 addresses: twice the bound, more than the
    // server has descriptors.
    Crowd crowd(port_);
    const auto crowd_addresses = addresses(0, 10, 60);
    crowd.open(crowd_addresses, 50, Steady::now() + 20s);
    const auto opened = crowd.size();
    // ... which comes back for every connection closed.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reopened{0};
    std::thread churn([&] {
        while (!stop) {
            reopened += crowd.reopen_closed();
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(1s);

    const Answer save_beside = request("127.0.1.3", save(second_note), within(save_alone));
    const Answer sign_in_beside = request("127.0.1.4", sign_in(), within(sign_in_alone));
    stop = true;
    churn.join();

    // The margin allows for this test's own churn of the crowd on a loaded
    // machine; without the bounds they waited 18 s.
    EXPECT_EQ(save_beside.status, 200) << save_beside.body;
    EXPECT_TRUE(at_most_alone_plus(save_beside.took, save_alone.took, 5s)) << "the save beside the crowd";
    EXPECT_EQ(sign_in_beside.status, 200) << sign_in_beside.body;
    EXPECT_TRUE(at_most_alone_plus(sign_in_beside.took, sign_in_alone.took, 5s)) << "the sign-in beside the crowd";
    EXPECT_EQ(log_lines("accept failed"), 0) << server_->out().substr(0, 4000);

    // The server holds the bound, and every address of the crowd keeps a fair part of it.
    EXPECT_EQ(opened, 3000u) << "the server did not take every connection";
    EXPECT_GT(reopened.load(), 0u);
    EXPECT_TRUE(eventually([&] { return crowd.open_count() <= kBound; }, 5s)) << crowd.open_count();
    for (const auto& [from, n] : crowd.open_by_address()) EXPECT_GE(n, 15u) << from;
    // A line a minute, with what it stands for.
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"( WARN pagelark_backend::http: closing connection of address 127\.0\.0\.\d+ \(\d+ open, )"
                             R"((request body arriving|waiting for a request)\): 1536 connections open, the bound$)") >= 1;
        },
        5s))
        << server_->out().substr(0, 4000);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Steady::now() - began).count();
    EXPECT_LE(log_lines("closing connection of address"), 1 + minutes);
}

TEST_F(ConnectionBounds, OneAddressIsHeldToItsOwnBound) {
    start_bounded();
    Crowd greedy(port_), other(port_);
    other.open({"127.0.2.2"}, 20, Steady::now() + 20s);
    greedy.open({"127.0.2.1"}, 150, Steady::now() + 20s);
    ASSERT_EQ(other.size(), 20u);
    ASSERT_EQ(greedy.size(), 150u);
    // The greedy address's own oldest went for its newest; the other address
    // was left alone, far from the total.
    EXPECT_TRUE(eventually([&] { return greedy.open_count() == kAddressBound; }, 5s)) << greedy.open_count();
    EXPECT_EQ(other.open_count(), 20u);
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"( WARN pagelark_backend::http: closing connection of address 127\.0\.2\.1 \(64 open, )"
                             R"((request body arriving|waiting for a request)\): 64 connections of one address, its bound$)") == 1;
        },
        5s))
        << server_->out().substr(0, 4000);
    // A newcomer of the greedy address still gets an answer.
    const Answer answer = request("127.0.2.1", sign_in(), 30s);
    EXPECT_EQ(answer.status, 200) << answer.body;
}

// The bound set above what the server may open: its descriptors run out
// first.
TEST_F(ConnectionBounds, OutOfDescriptorsTheServerShedsAndKeepsAccepting) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens a pipe for each type check its cache cannot
    // answer; with no descriptor left it reports a fault that is not there
    // ("invalid vptr") and stops the server.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    start(256, {{"HTTP_MAX_CONNECTIONS", "1000"}});
    const Answer alone = request("127.0.1.2", sign_in(), 30s);
    ASSERT_EQ(alone.status, 200) << alone.body;

    Crowd crowd(port_);
    crowd.open(addresses(3, 1, 8), 50, Steady::now() + 20s);
    EXPECT_EQ(crowd.size(), 400u) << "the server did not take every connection";
    std::this_thread::sleep_for(500ms);
    const Answer beside = request("127.0.1.4", sign_in(), within(alone));
    EXPECT_EQ(beside.status, 200) << beside.body << "\n" << server_->out().substr(0, 4000) << server_->err().substr(0, 8000);
    EXPECT_LE(beside.took, alone.took + 2s);

    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"( WARN pagelark_backend::http: closing connection of address 127\.0\.3\.\d \(\d+ open, )"
                             R"((request body arriving|waiting for a request)\): no file descriptor left with \d+ )"
                             R"(connections open$)") == 1;
        },
        5s))
        << server_->out().substr(0, 4000);
    // Once, however often it failed.
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: accept failed: Too many open files$)"), 1)
        << server_->out().substr(0, 4000);
}

}  // namespace
}  // namespace pagelark::test
