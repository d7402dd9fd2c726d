// Open connections on the real binary: thousands of held sign-in bodies
// from many addresses leave room for everyone else (past the bound the
// server keeps accepting, and closes for each newcomer what has least to
// lose of the address that holds most), one address cannot hold more than
// its own bound, and a server out of descriptors below its bound sheds in
// the same way instead of retrying accept for as long as the crowd holds
// on. At an address's bound idle connections go first and a handler reading
// its body is never closed; behind the local proxy each client has a bound
// of its own, and is the entry the proxy appended, whatever the client wrote
// before it (for its sign-ins, connections and sockets); one account's crowd
// of co-editing sockets is held to its own bound, a socket past it is told
// so with its close code, and a socket whose close its client never answers
// goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "fixtures/peers.hpp"
#include "services/accounts/crypto.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"
#include "support/ws_peer.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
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

// Closed or reset by the server, or a request of it answered: something to read.
bool readable(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A request whose body goes out at a steady 80 KiB a second (far above the
// minimum rate) on a connection of its own, until it is told to finish: then
// the rest goes at once and the answer is read.
class PacedBody {
public:
    PacedBody(std::uint16_t port, const std::string& from, const std::string& head, std::string body)
        : client_(port, "127.0.0.1", from, 3s), body_(std::move(body)) {
        client_.send(head);
        thread_ = std::thread([this] { run(); });
    }
    ~PacedBody() {
        finish_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Still going: the server has not closed it.
    bool going() const { return !failed_; }
    // The answer's status, or what cut it.
    std::string finish() {
        finish_ = true;
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    static constexpr std::size_t kPiece = 4 * 1024;
    void run() {
        std::size_t sent = 0;
        try {
            while (!finish_ && sent + kPiece < body_.size()) {
                client_.send(std::string_view(body_).substr(sent, kPiece));
                sent += kPiece;
                std::this_thread::sleep_for(50ms);
            }
            client_.send(std::string_view(body_).substr(sent));
            sent = body_.size();
            auto res = client_.read_response(false, 30s);
            outcome_ = std::to_string(res.status);
        } catch (const std::exception& e) {
            failed_ = true;
            outcome_ = std::string(e.what()) + " after " + std::to_string(sent) + " bytes of the body";
        }
    }
    RawClient client_;
    std::string body_;
    std::atomic<bool> finish_{false};
    std::atomic<bool> failed_{false};
    std::string outcome_;
    std::thread thread_;
};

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
        username_ = db.unique_name("conns");
        static const std::string hash = services::hash_password_blocking(kPassword);
        user_ = db.insert_user({.username = username_, .password_hash = hash});
    }
    // The server, allowed `open_files` descriptors, with the settings given;
    // unless they say otherwise it faces its clients directly (no proxy in
    // front), so that each local address is a client of its own.
    void start(std::uint64_t open_files, const std::map<std::string, std::string>& settings) {
        // Held bodies stay held for the whole test.
        std::map<std::string, std::string> all{{"TRUST_PROXY_HEADERS", "0"}, {"HTTP_BODY_RATE_WINDOW_SECS", "300"}};
        for (const auto& [name, value] : settings) all[name] = value;
        ASSERT_TRUE(server_.start({.settings = all, .open_files = open_files, .stop_within = 40s}));
    }
    void start_bounded() {
        start(kServerFiles, {{"HTTP_ADDRESS_MAX_CONNECTIONS", std::to_string(kAddressBound)}});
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
            RawClient client(server_.port(), "127.0.0.1", from, timeout);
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
    std::string auth(std::int64_t user) const { return "authorization: Bearer " + test_token("k", user); }
    // A keep-alive connection from `from` that has had its answer and waits for the next request.
    std::unique_ptr<RawClient> idle_connection(const std::string& from) {
        auto c = std::make_unique<RawClient>(server_.port(), "127.0.0.1", from, 3s);
        c->send(raw_request("GET", "/api/health"));
        EXPECT_EQ(c->read_response(false, 10s).status, 200);
        return c;
    }
    // An upload of `user` (4 MiB in one piece) whose body arrives at its pace
    // from `from`: its handler reads it as it comes. The session is opened
    // from an address of its own.
    std::unique_ptr<PacedBody> paced_upload(std::int64_t user, const std::string& from) {
        RawClient init(server_.port(), "127.0.0.1", "127.0.9.9", 3s);
        init.send(raw_request("POST", "/api/uploads/init", auth(user) + "\r\ncontent-type: application/json",
                              R"({"kind":"file","filename":"f.bin","size":4194304,"chunk_size":4194304,)"
                              R"("total_chunks":1})"));
        auto r = init.read_response(false, 10s);
        EXPECT_EQ(r.status, 201) << r.body;
        if (r.status != 201) return nullptr;
        const std::string id(boost::json::parse(r.body).at("upload_id").as_string());
        const std::string body(4 << 20, 'u');
        return std::make_unique<PacedBody>(server_.port(), from,
                                           "PUT /api/uploads/" + id + "/chunk/0 HTTP/1.1\r\nhost: t\r\n" + auth(user) +
                                               "\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                                               std::to_string(body.size()) + "\r\n\r\n",
                                           body);
    }
    // A save whose body (3 MiB, mostly blanks) the server reads before its
    // handler runs, arriving at its pace.
    std::unique_ptr<PacedBody> paced_save(std::int64_t user, std::int64_t note, const std::string& from) {
        const std::string body = R"({"content":"paced")" + std::string(3 << 20, ' ') + "}";
        return std::make_unique<PacedBody>(
            server_.port(), from,
            "PUT /api/notes/" + std::to_string(note) + " HTTP/1.1\r\nhost: t\r\n" + auth(user) +
                "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n",
            body);
    }
    std::string sign_in() const {
        return raw_request("POST", "/api/auth/login", "content-type: application/json",
                           R"({"username":")" + username_ + R"(","password":")" + kPassword + R"("})");
    }
    int log_lines(const std::string& pattern) const {
        const std::regex line(".*" + pattern + ".*");
        std::istringstream in(server_.process().out());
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

    std::string username_;
    std::int64_t user_ = 0;
    TestServer server_{"conns"};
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
    ASSERT_EQ(sign_in_alone.status, 200) << sign_in_alone.body << server_.process().out() << server_.process().err();

    // 3,000 held sign-ins from 60 addresses: twice the bound, more than the
    // server has descriptors.
    Crowd crowd(server_.port());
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
    EXPECT_EQ(log_lines("accept failed"), 0) << server_.process().out().substr(0, 4000);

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
        << server_.process().out().substr(0, 4000);
    // ... a line a minute for each address.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Steady::now() - began).count();
    EXPECT_LE(log_lines("closing connection of address"), static_cast<int>(crowd_addresses.size()) * (1 + minutes));
}

TEST_F(ConnectionBounds, OneAddressIsHeldToItsOwnBound) {
    start_bounded();
    Crowd greedy(server_.port()), other(server_.port());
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
        << server_.process().out().substr(0, 4000);
    // A newcomer of the greedy address still gets an answer.
    const Answer answer = request("127.0.2.1", sign_in(), 30s);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The other address at its own bound has its own line in the same
    // minute: the greedy one's does not hide it.
    other.open({"127.0.2.2"}, 50, Steady::now() + 20s);
    EXPECT_TRUE(eventually([&] { return other.open_count() == kAddressBound; }, 5s)) << other.open_count();
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"( WARN pagelark_backend::http: closing connection of address 127\.0\.2\.2 \(64 open, )"
                             R"((request body arriving|waiting for a request)\): 64 connections of one address, its bound$)") == 1;
        },
        5s))
        << server_.process().out().substr(0, 4000);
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

    Crowd crowd(server_.port());
    crowd.open(addresses(3, 1, 8), 50, Steady::now() + 20s);
    EXPECT_EQ(crowd.size(), 400u) << "the server did not take every connection";
    std::this_thread::sleep_for(500ms);
    const Answer beside = request("127.0.1.4", sign_in(), within(alone));
    EXPECT_EQ(beside.status, 200) << beside.body << "\n"
                                  << server_.process().out().substr(0, 4000) << server_.process().err().substr(0, 8000);
    EXPECT_TRUE(at_most_thrice_alone(beside.took, alone.took));

    // A line a minute for each address.
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"( WARN pagelark_backend::http: closing connection of address 127\.0\.3\.\d \(\d+ open, )"
                             R"((request body arriving|waiting for a request)\): no file descriptor left with \d+ )"
                             R"(connections open$)") >= 1;
        },
        5s))
        << server_.process().out().substr(0, 4000);
    for (int i = 1; i <= 8; ++i)
        EXPECT_LE(log_lines(R"(closing connection of address 127\.0\.3\.)" + std::to_string(i) + " "), 1);
    // The bound set above the file limit is held to it, and says so.
    EXPECT_EQ(log_lines(" WARN pagelark_backend: HTTP_MAX_CONNECTIONS 1000 is above the file limit of 256; using 256$"),
              1)
        << server_.process().out().substr(0, 4000);
    // Once, however often it failed.
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: accept failed: Too many open files$)"), 1)
        << server_.process().out().substr(0, 4000);
}


// Users behind one address at its bound: a newcomer closes the connection
// with least to lose, idle ones first (the one idle longest), then a
// sign-in's body far behind its pace; a signed-in request is never closed
// from its dispatch on, a save whose body the router reads as much as an
// upload its handler reads, so with only those left the newcomer is
// refused.
TEST_F(ConnectionBounds, AtAnAddressAtItsBoundIdleConnectionsGoFirstAndHandlersAreNeverShed) {
    start(kServerFiles, {{"HTTP_ADDRESS_MAX_CONNECTIONS", "5"}});
    const std::string at = "127.0.7.1";
    const auto note = test_db().insert_note({.user_id = user_, .content = std::string("n")});

    auto upload = paced_upload(user_, at);
    ASSERT_TRUE(upload);
    auto save = paced_save(user_, note, at);
    RawClient held(server_.port(), "127.0.0.1", at, 3s);
    held.send(raw_request("POST", "/api/auth/login", "content-type: application/json\r\ncontent-length: 65536") +
              "{\"username");
    auto idle_long = idle_connection(at);
    std::this_thread::sleep_for(300ms);
    auto idle_short = idle_connection(at);
    // The held sign-in falls behind its pace; the others keep theirs.
    std::this_thread::sleep_for(1s);

    struct Step {
        const char* closes;
        std::function<bool()> closed;
    };
    const Step steps[] = {
        {"the connection idle longest", [&] { return readable(idle_long->fd()); }},
        {"the other idle connection", [&] { return readable(idle_short->fd()); }},
        {"the sign-in's body far behind its pace", [&] { return readable(held.fd()); }},
    };
    // Each newcomer is an upload of its own, served from then on.
    std::vector<std::unique_ptr<PacedBody>> newcomers;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].closes);
        newcomers.push_back(paced_upload(user_, at));
        ASSERT_TRUE(newcomers.back());
        EXPECT_TRUE(eventually(steps[i].closed, 5s));
        for (std::size_t later = i + 1; later < std::size(steps); ++later)
            EXPECT_FALSE(steps[later].closed()) << steps[later].closes << " went before its turn";
        EXPECT_TRUE(upload->going()) << upload->finish();
        EXPECT_TRUE(save->going()) << save->finish();
    }
    // Only signed-in requests are left, each served from its dispatch on (a
    // save whose body the router reads, uploads their handlers read): the
    // next one is refused. The last newcomer's head must have arrived first
    // (a head still arriving would make room), a matter of its first pieces.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(newcomers.back()->going()) << newcomers.back()->finish();
    const Answer refused = request(at, sign_in(), 10s);
    EXPECT_EQ(refused.status, 0) << refused.body;
    EXPECT_EQ(save->finish(), "200");
    EXPECT_EQ(upload->finish(), "200");
    for (auto& n : newcomers) EXPECT_EQ(n->finish(), "200");
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: closing connection of address 127\.0\.7\.1 \(5 open, idle )"
                        R"(between requests\): 5 connections of one address, its bound$)"),
              1)
        << server_.process().out().substr(0, 4000);
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: refusing connection of address 127\.0\.7\.1: 5 connections )"
                        R"(of one address, its bound, every one being served$)"),
              1)
        << server_.process().out().substr(0, 4000);
}

// Behind the local proxy (the default: its forwarding header is believed),
// every connection comes from the proxy's address; each counts for the
// client its head names, so one client's crowd closes its own connections
// and no other's.
TEST_F(ConnectionBounds, BehindTheProxyEachClientIsHeldToItsOwnBound) {
    start(kServerFiles, {{"TRUST_PROXY_HEADERS", "1"}, {"HTTP_ADDRESS_MAX_CONNECTIONS", "10"}});
    auto health_for = [](const std::string& client) {
        return raw_request("GET", "/api/health", "x-forwarded-for: " + client);
    };
    auto open_for = [&](const std::string& client, int n) {
        std::vector<std::unique_ptr<RawClient>> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(std::make_unique<RawClient>(server_.port()));
            out.back()->send(health_for(client));
            EXPECT_EQ(out.back()->read_response(false, 10s).status, 200) << client;
        }
        return out;
    };
    // Three clients with 8 keep-alive connections each (30 from the proxy in
    // all, three times an address's bound), then one client's crowd of 40.
    std::map<std::string, std::vector<std::unique_ptr<RawClient>>> others;
    for (const char* client : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) others[client] = open_for(client, 8);
    auto crowd = open_for("198.51.100.7", 40);
    auto crowd_open = [&] {
        std::size_t n = 0;
        for (auto& c : crowd) n += !readable(c->fd());
        return n;
    };
    EXPECT_TRUE(eventually([&] { return crowd_open() == 10; }, 5s)) << crowd_open();
    for (auto& [client, conns] : others) {
        for (auto& c : conns) {
            SCOPED_TRACE(client);
            ASSERT_FALSE(readable(c->fd())) << "closed for another client's crowd";
            c->send(health_for(client));
            EXPECT_EQ(c->read_response(false, 10s).status, 200);
        }
    }
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: closing connection of address 198\.51\.100\.7 \(11 open, )"
                        R"(idle between requests\): 10 connections of one address, its bound$)"),
              1)
        << server_.process().out().substr(0, 4000);
}

// Behind the proxy the client is the entry the proxy appended to
// x-forwarded-for; the entries left of it are whatever the client sent.
// These clients each write a new address of their own, or a victim's,
// before the one the proxy appends.
std::string forwarded(const std::string& own, const std::string& appended) {
    return "x-forwarded-for: " + own + ", " + appended;
}

// A password spray from one client naming a new address each time is one
// address's sign-ins: its limit (20 a minute) holds, and another client of
// the same proxy still signs in.
TEST_F(ConnectionBounds, BehindTheProxyASprayNamingNewAddressesIsRefusedAsOneAddresss) {
    start(kServerFiles, {{"TRUST_PROXY_HEADERS", "1"}});
    std::map<int, int> statuses;
    for (int i = 0; i < 60; ++i) {
        const std::string body = R"({"username":"sprayed-)" + std::to_string(i) + R"(","password":"guess-1"})";
        const Answer a = request("127.0.0.1",
                                 raw_request("POST", "/api/auth/login",
                                             "content-type: application/json\r\n" +
                                                 forwarded("10.77.0." + std::to_string(i), "198.51.100.23"),
                                             body),
                                 10s);
        ++statuses[a.status];
    }
    EXPECT_EQ(statuses[401], 20);
    EXPECT_EQ(statuses[429], 40);
    const Answer other = request(
        "127.0.0.1",
        raw_request("POST", "/api/auth/login", "content-type: application/json\r\nx-forwarded-for: 203.0.113.80",
                    R"({"username":")" + username_ + R"(","password":")" + kPassword + R"("})"),
        10s);
    EXPECT_EQ(other.status, 200) << other.body;
}

// Idle keep-alives naming a new address each are held to their client's
// bound of 256, the oldest closed first.
TEST_F(ConnectionBounds, BehindTheProxyNewAddressesOfOneClientAreHeldToItsBound) {
    start(kServerFiles, {{"TRUST_PROXY_HEADERS", "1"}});
    std::vector<std::unique_ptr<RawClient>> conns;
    for (int i = 0; i < 300; ++i) {
        conns.push_back(std::make_unique<RawClient>(server_.port()));
        conns.back()->send(raw_request(
            "GET", "/api/health",
            forwarded("10.66." + std::to_string(i / 200) + "." + std::to_string(i % 200), "198.51.100.31")));
        ASSERT_EQ(conns.back()->read_response(false, 10s).status, 200) << i;
    }
    auto open = [&] {
        std::size_t n = 0;
        for (auto& c : conns) n += !readable(c->fd());
        return n;
    };
    EXPECT_TRUE(eventually([&] { return open() == 256; }, 5s)) << open();
    // A connection is idle from when its server side has finished the
    // answer, which on a busy machine may come after its client has gone on
    // to the next one: neighbours at the edge may trade places.
    std::size_t oldest_closed = 0, near_edge = 0;
    for (std::size_t i = 0; i < 40; ++i) oldest_closed += readable(conns[i]->fd());
    for (std::size_t i = 40; i < 48; ++i) near_edge += readable(conns[i]->fd());
    EXPECT_EQ(oldest_closed, 40u);
    EXPECT_EQ(near_edge, 4u);
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: closing connection of address 198\.51\.100\.31 \(257 open, )"
                        R"(idle between requests\): 256 connections of one address, its bound)"),
              1)
        << server_.process().out().substr(0, 4000);
}

// 256 connections naming a victim's address leave the victim's idle
// keep-alives alone: they are the namer's own, within its own bound.
TEST_F(ConnectionBounds, BehindTheProxyNamingAVictimsAddressLeavesItsConnections) {
    start(kServerFiles, {{"TRUST_PROXY_HEADERS", "1"}});
    const std::string victim_head = "x-forwarded-for: 203.0.113.50";
    std::vector<std::unique_ptr<RawClient>> victim;
    for (int i = 0; i < 4; ++i) {
        victim.push_back(std::make_unique<RawClient>(server_.port()));
        victim.back()->send(raw_request("GET", "/api/health", victim_head));
        ASSERT_EQ(victim.back()->read_response(false, 10s).status, 200);
    }
    std::vector<std::unique_ptr<RawClient>> namers;
    for (int i = 0; i < 256; ++i) {
        namers.push_back(std::make_unique<RawClient>(server_.port()));
        namers.back()->send(raw_request("GET", "/api/health", forwarded("203.0.113.50", "198.51.100.41")));
        ASSERT_EQ(namers.back()->read_response(false, 10s).status, 200) << i;
    }
    std::this_thread::sleep_for(200ms);
    for (auto& c : victim) {
        ASSERT_FALSE(readable(c->fd())) << "the victim's keep-alive was closed";
        c->send(raw_request("GET", "/api/health", victim_head));
        EXPECT_EQ(c->read_response(false, 10s).status, 200);
    }
    for (auto& c : namers) EXPECT_FALSE(readable(c->fd()));
    EXPECT_EQ(log_lines("closing connection of address"), 0) << server_.process().out().substr(0, 4000);
}

// Sockets without a sign-in (the sibling tool's relay) are bounded by
// client address: a client's sockets naming another address take their
// own client's share, not that address's.
TEST_F(ConnectionBounds, BehindTheProxySocketsNamingAnotherAddressTakeTheirOwnShare) {
    Peer tool("ws_echo.py");
    start(kServerFiles, {{"TRUST_PROXY_HEADERS", "1"}, {"HTTP_USER_MAX_WEBSOCKETS", "4"}, {"BRINDLE_UP", tool.url()}});
    auto relayed = [&](const std::string& head) {
        return std::make_unique<RawWsPeer>(server_.port(), "/brindle/ws", "127.0.0.1", head + "\r\n");
    };
    std::vector<std::unique_ptr<RawWsPeer>> namers;
    for (int i = 0; i < 4; ++i) {
        namers.push_back(relayed(forwarded("203.0.113.60", "198.51.100.51")));
        auto first = namers.back()->next(5s);
        ASSERT_TRUE(first && first->kind == WsPeerFrame::Text) << i;
    }
    // The victim's own socket is served beside them...
    auto own = relayed("x-forwarded-for: 203.0.113.60");
    auto first = own->next(5s);
    ASSERT_TRUE(first && first->kind == WsPeerFrame::Text) << (first ? first->close_code : -1);
    EXPECT_EQ(first->payload, "path:/ws");
    // ...and the namer's fifth is past its own share.
    EXPECT_EQ(relayed(forwarded("203.0.113.61", "198.51.100.51"))->closed(5s), 1013);
    EXPECT_EQ(log_lines(R"( WARN pagelark_backend::http: refusing WebSocket of address 198\.51\.100\.51 on )"
                        R"(GET /brindle/ws: 4 of its WebSockets open, the bound$)"),
              1)
        << server_.process().out().substr(0, 4000);
}

// One account opens far more co-editing sockets than it may hold, from five
// addresses, and never answers a close: it keeps its own bound of sockets,
// and another user's idle keep-alive, its upload in progress, a save, a
// sign-in and a health check from fresh addresses are all served beside it.
TEST_F(ConnectionBounds, OneAccountsCoEditingSocketsLeaveOthersServed) {
    start(kServerFiles, {{"HTTP_MAX_CONNECTIONS", "150"},
                         {"HTTP_ADDRESS_MAX_CONNECTIONS", "60"},
                         {"HTTP_USER_MAX_WEBSOCKETS", "10"}});
    auto& db = test_db();
    const auto other = db.insert_user({.username = db.unique_name("conns-other")});
    const auto other_note = db.insert_note({.user_id = other, .content = std::string("o")});
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 20; ++i) notes.push_back(db.insert_note({.user_id = user_, .content = std::string("c")}));
    const std::string other_save = raw_request(
        "PUT", "/api/notes/" + std::to_string(other_note), auth(other) + "\r\ncontent-type: application/json",
        std::string(R"({"content":")") + std::string(20 * 1024, 's') + "\"}");

    const Answer save_alone = request("127.0.6.2", other_save, 30s);
    const Answer sign_in_alone = request("127.0.6.3", sign_in(), 30s);
    const Answer health_alone = request("127.0.6.4", raw_request("GET", "/api/health"), 30s);
    ASSERT_EQ(save_alone.status, 200) << save_alone.body;
    ASSERT_EQ(sign_in_alone.status, 200) << sign_in_alone.body;
    ASSERT_EQ(health_alone.status, 200) << health_alone.body;
    auto other_idle = idle_connection("127.0.6.1");
    auto other_upload = paced_upload(other, "127.0.6.1");
    ASSERT_TRUE(other_upload);

    // 300 sockets, 15 to a note (a room holds 16), 60 from each address.
    std::mutex m;
    std::vector<std::unique_ptr<RawWsPeer>> sockets;
    std::atomic<int> not_upgraded{0};
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> openers;
    const std::string token = test_token("k", user_);
    for (int t = 0; t < 4; ++t) {
        openers.emplace_back([&] {
            for (std::size_t i; (i = next++) < 300;) {
                const std::string target =
                    "/api/ws/notes/" + std::to_string(notes[i % notes.size()]) + "/collab?token=" + token;
                try {
                    auto peer =
                        std::make_unique<RawWsPeer>(server_.port(), target, "127.0.5." + std::to_string(1 + i % 5));
                    std::lock_guard lock(m);
                    sockets.push_back(std::move(peer));
                } catch (const std::exception&) {
                    ++not_upgraded;
                }
            }
        });
    }
    for (auto& t : openers) t.join();
    std::this_thread::sleep_for(500ms);

    // The other user's connections are still there and served.
    ASSERT_FALSE(readable(other_idle->fd())) << "the idle keep-alive was closed";
    other_idle->send(raw_request("GET", "/api/health"));
    EXPECT_EQ(other_idle->read_response(false, 10s).status, 200);
    EXPECT_TRUE(other_upload->going()) << other_upload->finish();
    const Answer save_beside = request("127.0.6.5", other_save, within(save_alone));
    const Answer sign_in_beside = request("127.0.6.6", sign_in(), within(sign_in_alone));
    const Answer health_beside = request("127.0.6.7", raw_request("GET", "/api/health"), within(health_alone));
    EXPECT_EQ(save_beside.status, 200) << save_beside.body;
    EXPECT_TRUE(at_most_alone_plus(save_beside.took, save_alone.took, 5s)) << "the save beside the crowd";
    EXPECT_EQ(sign_in_beside.status, 200) << sign_in_beside.body;
    EXPECT_TRUE(at_most_alone_plus(sign_in_beside.took, sign_in_alone.took, 5s)) << "the sign-in beside the crowd";
    EXPECT_EQ(health_beside.status, 200) << health_beside.body;
    EXPECT_TRUE(at_most_alone_plus(health_beside.took, health_alone.took, 5s)) << "the health check beside the crowd";
    EXPECT_EQ(other_upload->finish(), "200");

    // The account holds its own bound of live sockets; the rest were
    // refused as a full room is, and closed.
    int live = 0, refused = 0, gone = 0;
    for (auto& peer : sockets) {
        auto f = peer->next(2s);
        if (f && f->kind == WsPeerFrame::Text) {
            ++live;
        } else if (f && f->kind == WsPeerFrame::Close) {
            EXPECT_EQ(f->close_code, 4429);
            ++refused;
        } else {
            ++gone;
        }
    }
    EXPECT_EQ(live, 10) << refused << " refused, " << gone << " gone, " << not_upgraded << " not upgraded";
    EXPECT_EQ(log_lines(" WARN pagelark_backend::http: refusing WebSocket of user " + std::to_string(user_) +
                        R"( on GET /api/ws/notes/\{note_id\}/collab: 10 of its WebSockets open, the bound$)"),
              1)
        << server_.process().out().substr(0, 4000);
}

// A room holds 16 sockets and refuses the next with 4429; a refused socket
// whose client never answers the close is dropped within a few seconds, as
// soon nearly as one whose client answers.
TEST_F(ConnectionBounds, ARefusedSocketWhoseClientNeverAnswersIsGoneWithinSeconds) {
    start(kServerFiles, {});
    const auto note = test_db().insert_note({.user_id = user_, .content = std::string("r")});
    const std::string target = "/api/ws/notes/" + std::to_string(note) + "/collab?token=" + test_token("k", user_);
    std::vector<std::unique_ptr<RawWsPeer>> in_room;
    for (int i = 0; i < 16; ++i) in_room.push_back(std::make_unique<RawWsPeer>(server_.port(), target, "127.0.8.1"));
    for (auto& peer : in_room) ASSERT_EQ(peer->next(5s)->kind, WsPeerFrame::Text);

    // Alone: one that answers the close is gone at once.
    RawWsPeer answering(server_.port(), target, "127.0.8.2");
    ASSERT_EQ(answering.closed(5s), 4429);
    const auto answered_at = Steady::now();
    answering.send_close(4429);
    ASSERT_EQ(answering.closed(30s), 0);
    const auto alone = Steady::now() - answered_at;

    std::vector<std::unique_ptr<RawWsPeer>> refused;
    for (int i = 0; i < 8; ++i) refused.push_back(std::make_unique<RawWsPeer>(server_.port(), target, "127.0.8.3"));
    for (auto& peer : refused) {
        ASSERT_EQ(peer->closed(5s), 4429);
        const auto closed_at = Steady::now();
        // Never answered: the server drops the connection itself.
        auto end = peer->closed(20s);
        ASSERT_TRUE(end) << "still connected 20 s after its close";
        EXPECT_EQ(*end, 0);
        EXPECT_TRUE(at_most_alone_plus(Steady::now() - closed_at, alone, 8s));
    }
    // The room's own sockets stay, whatever the room told them meanwhile.
    for (auto& peer : in_room) {
        std::optional<WsPeerFrame> f;
        while ((f = peer->next(100ms)) && f->kind == WsPeerFrame::Text) {
        }
        EXPECT_FALSE(f) << "a socket in the room was closed";
    }
}


// Past its owner's bound (32) a socket is upgraded and closed at once: its
// client reads the close code every time, whether it waits, talks first or
// closes first, and whichever refuses it (its owner's bound, a full room,
// the bound of a client address without a sign-in), many at once included.
TEST_F(ConnectionBounds, EverySocketPastItsOwnersBoundGetsItsCloseCode) {
    Peer tool("ws_echo.py");
    start(kServerFiles, {{"BRINDLE_UP", tool.url()}});
    const std::string token = test_token("k", user_);
    auto co_editing = [&](std::int64_t note) {
        return "/api/ws/notes/" + std::to_string(note) + "/collab?token=" + token;
    };
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 3; ++i) notes.push_back(test_db().insert_note({.user_id = user_, .content = std::string("b")}));
    std::vector<std::unique_ptr<RawWsPeer>> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<RawWsPeer>(server_.port(), co_editing(notes[i % 2]), "127.0.8.1"));
        held.push_back(std::make_unique<RawWsPeer>(server_.port(), "/brindle/ws", "127.0.8.2"));
    }
    for (auto& h : held) {
        auto first = h->next(5s);
        ASSERT_TRUE(first && first->kind == WsPeerFrame::Text);
    }

    struct Refusal {
        const char* what;
        std::string target;
        int code;
    };
    const Refusal refusals[] = {
        {"the user's 33rd socket", co_editing(notes[2]), 4429},
        {"a socket in a full room", co_editing(notes[0]), 4429},
        {"the address's 33rd relayed socket", "/brindle/ws", 1013},
    };
    // The client waits, sends a message first, or closes first.
    auto refused_code = [&](const Refusal& r, int how) -> std::optional<int> {
        RawWsPeer peer(server_.port(), r.target, "127.0.8.2");
        if (how == 1) peer.send_text(R"({"type":"cursor","x":0.5,"y":0.5})");
        if (how == 2) peer.send_close(1000);
        return peer.closed(3s);
    };
    for (const auto& r : refusals) {
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            EXPECT_EQ(refused_code(r, round % 3), r.code);
        }
    }
    std::atomic<int> told{0};
    std::vector<std::thread> crowd;
    for (int t = 0; t < 8; ++t) {
        crowd.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const Refusal& r = refusals[static_cast<std::size_t>(t + round) % std::size(refusals)];
                told += refused_code(r, round % 3) == r.code;
            }
        });
    }
    for (auto& t : crowd) t.join();
    EXPECT_EQ(told.load(), 48);
}

// Out of descriptors with every connection served (co-editing sockets),
// the newcomer is taken on the spare descriptor and reset, and its address
// is named; once sockets close, newcomers are served again.
TEST_F(ConnectionBounds, OutOfDescriptorsWithEveryConnectionServedTheNewcomerIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    start(256, {{"HTTP_MAX_CONNECTIONS", "256"}, {"HTTP_USER_MAX_WEBSOCKETS", "1000"}});
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 20; ++i)
        notes.push_back(test_db().insert_note({.user_id = user_, .content = std::string("d")}));
    const std::string token = test_token("k", user_);
    auto named = [&] {
        return log_lines(R"( WARN pagelark_backend::http: refusing connection of address 127\.0\.4\.\d: no file )"
                         R"(descriptor left with \d+ connections open, every one being served$)") >= 1;
    };
    // Sockets until one is refused for want of a descriptor.
    std::vector<std::unique_ptr<RawWsPeer>> sockets;
    int refused = 0;
    for (std::size_t i = 0; i < 300 && !named(); ++i) {
        try {
            sockets.push_back(std::make_unique<RawWsPeer>(
                server_.port(), "/api/ws/notes/" + std::to_string(notes[i % notes.size()]) + "/collab?token=" + token,
                "127.0.4." + std::to_string(1 + i % 4)));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    EXPECT_TRUE(eventually(named, 5s)) << sockets.size() << " sockets open, " << refused << " refused\n"
                                       << server_.process().out().substr(0, 4000);
    ASSERT_GT(sockets.size(), 100u);
    // Once the server has seen some of them go.
    sockets.resize(sockets.size() - 20);
    EXPECT_TRUE(eventually([&] { return request("127.0.4.9", sign_in(), 10s).status == 200; }, 10s));
}

}  // namespace
}  // namespace pagelark::test
