// Request bodies on the real binary: what an answer needs of the body is
// read and no more, a caller without a sign-in is refused before its body is
// read (after a faulty one where the handler checks the sign-in late), JSON
// routes take bodies of their own size, a body must keep coming, the
// bodies held in memory share one budget, in shares: per user, and for
// callers without a sign-in a budget of their own and a share per address;
// and spool files have bounds of their own, which a body takes its whole
// room of when it starts, and which slow bodies give up to a newcomer.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_throttle.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kLimitText = "Failed to buffer the request body: length limit exceeded";

class RequestBodies : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        user_ = db.insert_user({.username = db.unique_name("bodies")});
        token_ = test_token("k", user_);
        ASSERT_TRUE(server_.start({.settings = settings()}));
    }

    // Windows of 2 s at 100 bytes a second, and 1 MiB for every body at once.
    virtual std::map<std::string, std::string> settings() const {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "2"}, {"HTTP_BODY_MIN_RATE", "100"}, {"HTTP_BODY_MEMORY_MB", "1"}};
    }

    std::string auth() const { return "authorization: Bearer " + token_; }

    // A note whose body is `size` bytes of JSON (most of them in a member
    // that notes do not read).
    static std::string note_json(std::size_t size) {
        std::string head = R"({"title":"t","content":"c","pad":")";
        std::string tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'n') + tail;
    }

    std::int64_t user_ = 0;
    std::string token_;
    TestServer server_{"bodies"};
};

TEST_F(RequestBodies, AnswersThatNeedNoBodyComeWithoutIt) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"a GET route", "GET", "/api/health", "", 200, R"({"status":"ok"})"},
        {"a GET-only route", "POST", "/api/health", "", 405, ""},
        {"no token", "POST", "/api/notes", "content-type: application/json", 401, R"({"detail":"未登录，请先登录"})"},
        {"a bad token", "PUT", "/api/notes/1", "authorization: Bearer nope\r\ncontent-type: application/json", 401,
         R"({"detail":"登录已失效，请重新登录"})"},
        {"no token where the JSON is read first", "POST", "/api/admin/activities", "content-type: application/json",
         401, R"({"detail":"未登录，请先登录"})"},
        {"no token where the form is read first", "POST", "/api/words/import-csv",
         "content-type: multipart/form-data; boundary=B", 401, R"({"detail":"未登录，请先登录"})"},
        {"no token, waiting for 100 Continue", "POST", "/api/notes",
         "expect: 100-continue\r\ncontent-type: application/json", 401, R"({"detail":"未登录，请先登录"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 10 MB announced (within every limit), not a byte of it sent.
        RawClient client(server_.port());
        std::string headers = "content-length: 10000000";
        if (!c.headers.empty()) headers += "\r\n" + c.headers;
        client.send(raw_request(c.method, c.path, headers));
        auto res = client.read_response(false, 10s);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("connection").value_or(""), "close");
        EXPECT_TRUE(client.wait_closed(5s));
    }

    // A small body that was not needed is dropped and the connection goes on.
    RawClient client(server_.port());
    client.send(raw_request("POST", "/api/health", "content-type: application/json", std::string("{}")));
    auto refused = client.read_response(false, 3s);
    EXPECT_EQ(refused.status, 405);
    EXPECT_FALSE(refused.header("connection"));
    client.send(raw_request("POST", "/api/notes", "content-type: application/json", note_json(200)));
    EXPECT_EQ(client.read_response(false, 3s).status, 401);
    client.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json", note_json(200)));
    auto created = client.read_response(false, 5s);
    EXPECT_EQ(created.status, 201) << created.body;
}

// Routes whose handler checks the sign-in after the body refuse a caller
// without one for the body first when the body is at fault.
TEST_F(RequestBodies, BodyFaultsComeBeforeTheSignInWhereTheHandlerChecksItLate) {
    struct Case {
        const char* method;
        const char* path;
        const char* content_type;
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"POST", "/api/words/import-csv", "multipart/form-data", "x", 400,
         R"({"detail":"Missing boundary in multipart."})"},
        {"POST", "/api/admin/reports/1/handle", "application/json", "{", 422,
         R"({"detail":[{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{},)"
         R"("ctx":{"error":"Expecting property name enclosed in double quotes"}}]})"},
        // A well-formed body leaves the sign-in refusal.
        {"POST", "/api/admin/reports/1/handle", "application/json", "{}", 401, R"({"detail":"未登录，请先登录"})"},
    };
    RawClient client(server_.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        client.send(raw_request(c.method, c.path, std::string("content-type: ") + c.content_type, c.body));
        auto res = client.read_response(false, 5s);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.answer);
    }
}

TEST_F(RequestBodies, JsonRoutesRefuseBodiesPastTheirOwnLimit) {
    struct Case {
        const char* path;
        std::string headers;
        std::uint64_t length;
    };
    const Case cases[] = {
        // Past the limit of bodies held in memory (16 MiB), far below the server-wide one.
        {"/api/notes", auth() + "\r\ncontent-type: application/json", (16u << 20) + 1},
        // Sign-in takes a name and a password.
        {"/api/auth/login", "content-type: application/json", (64u << 10) + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client(server_.port());
        client.send(raw_request("POST", c.path, "content-length: " + std::to_string(c.length) + "\r\n" + c.headers));
        auto res = client.read_response(false, 3s);
        EXPECT_EQ(res.status, 413);
        EXPECT_EQ(res.body, kLimitText);
        EXPECT_EQ(res.header("connection").value_or(""), "close");
    }

    // A sign-in body at its limit is read and answered.
    RawClient client(server_.port());
    std::string login = R"({"username":"nobody-here","password":")";
    login += std::string((64u << 10) - login.size() - 2, 'p') + R"("})";
    client.send(raw_request("POST", "/api/auth/login", "content-type: application/json", login));
    EXPECT_EQ(client.read_response(false, 10s).status, 401);
}

// Cut within two windows of 2 s, not let trickle for the 20 s it would go
// on: bounded by the same request with its body at once.
TEST_F(RequestBodies, TricklingBodyIsCutWith408) {
    const auto alone = time_of([&] {
        RawClient whole(server_.port());
        whole.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json", note_json(5000)));
        EXPECT_EQ(whole.read_response(false, 30s).status, 201);
    });
    RawClient client(server_.port());
    client.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json\r\ncontent-length: 5000") +
                std::string(300, ' '));
    // Then one byte every half second: each is progress, none is enough.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(500ms);
            try {
                client.send(" ");
            } catch (const std::exception&) {
                return;
            }
        }
    });
    const auto began = std::chrono::steady_clock::now();
    std::optional<RawResponse> res;
    try {
        res = client.read_response(false, std::chrono::duration_cast<std::chrono::milliseconds>(alone) + 30s);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer: " << e.what();
    }
    stop = true;
    trickle.join();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 408);
    EXPECT_EQ(res->body, "Failed to buffer the request body: request body timed out");
    EXPECT_EQ(res->header("connection").value_or(""), "close");
    EXPECT_TRUE(at_most_alone_plus(std::chrono::steady_clock::now() - began, alone + 2 * 2s, 2s));
}

// The holder takes 500,000 bytes of the 1 MiB and keeps its body coming
// slowly; it is charged for what has arrived (and the piece being read).
// Another body of that user (whose share is the whole 1 MiB) finds no room
// in memory: it goes on in a spool file, and read back it waits for
// memory, which the holder makes by moving to a spool file itself; both
// are saved.
TEST_F(RequestBodies, BodiesInMemoryShareOneBudget) {
    const std::string other = note_json(600000);
    const auto alone = time_of([&] {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json", other));
        EXPECT_EQ(c.read_response(false, 10s).status, 201);
    });
    const std::string held = note_json(500000);
    RawClient holder(server_.port());
    holder.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json\r\ncontent-length: " +
                                                      std::to_string(held.size())));
    holder.send(held.substr(0, 480000));
    std::size_t sent = 480000;
    std::atomic<bool> finish{false};
    std::thread keep([&] {
        while (sent < held.size() - 100 && !finish) {
            std::this_thread::sleep_for(200ms);
            holder.send(held.substr(sent, 100));
            sent += 100;
        }
    });
    std::this_thread::sleep_for(300ms);

    const auto beside = time_of([&] {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json", other));
        EXPECT_EQ(c.read_response(false, 10s).status, 201);
    });
    EXPECT_TRUE(at_most_alone_plus(beside, alone, 1s)) << "no wait for the holder's window";
    finish = true;
    keep.join();
    holder.send(held.substr(sent));
    EXPECT_EQ(holder.read_response(false, 10s).status, 201);
    EXPECT_NE(server_.process().out().find(
                  "request body moved to a spool file on POST /api/notes (user " + std::to_string(user_) +
                  "): other bodies waited for room in its user's share of the memory for bodies "
                  "(1048576 bytes)"),
              std::string::npos)
        << server_.process().out();
}

}  // namespace
}  // namespace pagelark::test

namespace pagelark::test {
namespace {

// A connection that sends a request head and the first part of its body at
// once, then two bytes every half second (or, once quiet, nothing) until it
// is answered. Sending may block while the server reads nothing of it, so it
// runs on a thread of its own. Given the body's `length`, finish() sends the
// rest at once: spaces, then the `"}` that closes a note's JSON.
class Trickler {
public:
    Trickler(std::uint16_t port, std::string head, std::string first, std::size_t length = 0)
        : length_(length),
          thread_([this, port, head = std::move(head), first = std::move(first)] { run(port, head, first); }) {}
    ~Trickler() {
        stop_ = true;
        thread_.join();
    }
    void quiet() { quiet_ = true; }
    void finish() { finish_ = true; }
    // The status it was answered with; 0 while none, -1 when closed without one.
    int status() const { return status_; }
    // What came of the answer by the time its status line was read (its head,
    // mostly); set before status().
    const std::string& answer() const { return answer_; }

private:
    void run(std::uint16_t port, const std::string& head, const std::string& first) {
        try {
            RawClient c(port);
            c.send(head);
            c.send(first);
            std::size_t sent = first.size();
            std::string got;
            while (!stop_) {
                if (finish_ && sent < length_) {
                    c.send(std::string(length_ - sent - 2, ' ') + "\"}");
                    sent = length_;
                } else if (!quiet_ && (length_ == 0 || sent + 4 <= length_)) {
                    c.send("  ");
                    sent += 2;
                }
                got += c.read_some(500ms);
                if (auto eol = got.find("\r\n"); eol != std::string::npos && got.size() >= 12) {
                    answer_ = got;
                    status_ = std::stoi(got.substr(9, 3));
                    return;
                }
            }
        } catch (const std::exception&) {
            status_ = -1;
        }
    }

    const std::size_t length_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> quiet_{false};
    std::atomic<bool> finish_{false};
    std::atomic<int> status_{0};
    std::string answer_;
    std::thread thread_;
};

// Small shares: 4 MiB for every body at once, of it 2 MiB per user, 1 MiB
// for callers without a sign-in and 256 KiB per address, and 1 MiB of spool
// files per user; windows of 2 s at one byte a second, and a body holding
// more than 1 MiB turns it over within 2 s.
class BodyShares : public RequestBodies {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "2"},  {"HTTP_BODY_MIN_RATE", "1"},
                {"HTTP_BODY_MEMORY_MB", "4"},         {"HTTP_BODY_USER_MEMORY_MB", "2"},
                {"HTTP_BODY_ANON_MEMORY_MB", "1"},    {"HTTP_BODY_ADDRESS_MEMORY_KB", "256"},
                {"HTTP_BODY_HOLD_SECS", "2"},         {"HTTP_BODY_USER_SPOOL_MB", "1"}};
    }

    std::string note_path(std::int64_t user) {
        return "/api/notes/" + std::to_string(test_db().insert_note({.user_id = user}));
    }

    // How long a signed-in save of 300 KB takes, answered 200. A case times
    // one before its crowd comes: the bound of one beside the crowd.
    Elapsed timed_save(const std::string& headers, const std::string& path) {
        RawClient saver(server_.port());
        return time_of([&] {
            saver.send(raw_request("PUT", path, headers + "\r\ncontent-type: application/json", note_json(300000)));
            auto res = saver.read_response(false, 30s);
            EXPECT_EQ(res.status, 200) << res.body;
        });
    }

    static int count(const std::vector<std::unique_ptr<Trickler>>& conns, int status) {
        int n = 0;
        for (const auto& t : conns) n += t->status() == status;
        return n;
    }
    static bool all_answered(const std::vector<std::unique_ptr<Trickler>>& conns) {
        for (const auto& t : conns) {
            if (t->status() == 0) return false;
        }
        return true;
    }
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return done();
    }
    std::size_t spool_entries() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(server_.root() / "data" / ".spool", ec), end; !ec && it != end; it.increment(ec))
            ++n;
        return n;
    }
    // Sign-ins behind the local proxy that announce 1,000 bytes, send 10 and
    // then nothing: held bodies, cut with 408.
    std::vector<std::unique_ptr<Trickler>> held_sign_ins(int n, const std::function<std::string(int)>& address) {
        std::vector<std::unique_ptr<Trickler>> held;
        for (int i = 0; i < n; ++i) {
            held.push_back(std::make_unique<Trickler>(
                server_.port(),
                raw_request("POST", "/api/auth/login",
                            "content-type: application/json\r\ncontent-length: 1000\r\nx-forwarded-for: " + address(i)),
                std::string(10, ' ')));
            held.back()->quiet();
        }
        return held;
    }
    // Lines of the server's log (info or warn) that match `pattern` in whole.
    int log_lines(const std::string& pattern) const {
        const std::regex line(".* (INFO|WARN) pagelark_backend::http: " + pattern);
        std::istringstream in(server_.process().out());
        int n = 0;
        for (std::string l; std::getline(in, l);) n += std::regex_match(l, line);
        return n;
    }
};

TEST_F(BodyShares, CallersWithoutSignInLeaveSignedInSavesAlone) {
    // 96 sign-in bodies from 12 addresses (behind the local proxy) announce
    // 64 KiB, send 40 KiB of it and then trickle: they could take 6 MiB,
    // more than all bodies may hold.
    const auto alone = timed_save(auth(), note_path(user_));
    std::vector<std::unique_ptr<Trickler>> crowd;
    for (int i = 0; i < 96; ++i) {
        crowd.push_back(std::make_unique<Trickler>(
            server_.port(),
            raw_request("POST", "/api/auth/login",
                        "content-type: application/json\r\ncontent-length: 65536\r\nx-forwarded-for: 10.0.0." +
                            std::to_string(1 + i % 12)),
            std::string(40 * 1024, ' ')));
    }
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(at_most_alone_plus(timed_save(auth(), note_path(user_)), alone, 2s)) << "a save beside the crowd";

    // Once the crowd stops sending, each body that held memory is cut (408)
    // and each that found none was refused (503): a line for each refusal,
    // and for the cuts one for each address (a line a minute, a few a
    // minute in all).
    for (auto& t : crowd) t->quiet();
    ASSERT_TRUE(eventually([&] { return all_answered(crowd); }, 15s));
    const int refused = count(crowd, 503), cut = count(crowd, 408);
    EXPECT_GT(refused, 0);
    EXPECT_GT(cut, 0);
    EXPECT_EQ(refused + cut, 96);
    std::set<std::size_t> cut_addresses;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        if (crowd[i]->status() == 408) cut_addresses.insert(i % 12);
    }
    const std::string route = R"(on POST /api/auth/login \(address 10\.0\.0\.\d+\): )";
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines("request body refused with 503 " + route +
                             R"((its address's share of the memory for bodies \(262144 bytes\)|)"
                             R"(the memory for bodies of callers without a sign-in \(1048576 bytes\)))"
                             R"( had no room for it in time; it holds \d+ bytes and needs \d+)") == refused &&
                   log_lines("request body cut with 408 " + route +
                             R"(it came at less than 1 bytes a second over 2 s; \d+ of 65536 bytes arrived)") ==
                       static_cast<int>(std::min(cut_addresses.size(), LogThrottle::kCauseLines));
        },
        5s))
        << server_.process().out();
}

// Held bodies cut with 408 come in floods (a client that opens sign-ins
// and sends nothing more): a line a minute for each address, not one each.
TEST_F(BodyShares, HeldBodiesCutWith408WriteALineAMinutePerAddress) {
    auto held = held_sign_ins(24, [](int i) { return "10.0.5." + std::to_string(1 + i % 3); });
    ASSERT_TRUE(eventually([&] { return all_answered(held); }, 15s));
    EXPECT_EQ(count(held, 408), 24);
    for (int a = 1; a <= 3; ++a) {
        EXPECT_EQ(
            log_lines(R"(request body cut with 408 on POST /api/auth/login \(address 10\.0\.5\.)" + std::to_string(a) +
                      R"(\): it came at less than 1 bytes a second over 2 s; \d+ of 1000 bytes arrived)"),
            1)
            << server_.process().out();
    }
}

// Held sign-ins naming a new address each: the line a minute per address
// is capped for the cause over all addresses too.
TEST_F(BodyShares, HeldBodiesOfManyAddressesWriteAFewLinesAMinuteInAll) {
    auto held = held_sign_ins(40, [](int i) { return "10.0.6." + std::to_string(1 + i); });
    ASSERT_TRUE(eventually([&] { return all_answered(held); }, 15s));
    EXPECT_EQ(count(held, 408), 40);
    EXPECT_EQ(log_lines(R"(request body cut with 408 on POST /api/auth/login \(address 10\.0\.6\.\d+\): .*)"),
              static_cast<int>(LogThrottle::kCauseLines))
        << server_.process().out();
}

TEST_F(BodyShares, OneUsersSavesLeaveOtherUsersAlone) {
    auto& db = test_db();
    const auto hog = db.insert_user({.username = db.unique_name("hog")});
    const std::string hog_auth = "authorization: Bearer " + test_token("k", hog);
    const std::string hog_note = note_path(hog);
    auto hog_save = [&](std::size_t first) {
        return std::make_unique<Trickler>(
            server_.port(),
            raw_request("PUT", hog_note, hog_auth + "\r\ncontent-type: application/json\r\ncontent-length: 2000000"),
            std::string(first, ' '));
    };
    // Seven saves of one user send 500 KB each and trickle: 512 KiB held
    // each, 3.5 MiB in all, were they not held to the user's shares (of
    // memory, and of spool files for those that find it full).
    const auto alone = timed_save(auth(), note_path(user_));
    std::vector<std::unique_ptr<Trickler>> saves;
    for (int i = 0; i < 7; ++i) {
        saves.push_back(hog_save(500000));
        std::this_thread::sleep_for(100ms);
    }
    // Another user's save is answered as it is alone.
    EXPECT_TRUE(at_most_alone_plus(timed_save(auth(), note_path(user_)), alone, 2s)) << "a save beside the hog's";

    // Those that found both shares full got 503, each logged once (one whose
    // whole length could never be held in the user's spool files, at once);
    // the others still hold their part of them.
    std::this_thread::sleep_for(2500ms);
    const int refused = count(saves, 503);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(refused + count(saves, 0), 7);
    const std::string route = R"(on PUT /api/notes/\{note_id\} \(user )" + std::to_string(hog) + R"(\): )";
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines("request body refused with 503 " + route +
                             R"((its user's share of spool files \(1048576 bytes\) had no room for it in time; )"
                             R"(it holds \d+ bytes and needs \d+|it needs 2000000 bytes, more than its user's share )"
                             R"(of spool files \(1048576 bytes\)))") == refused;
        },
        5s))
        << server_.process().out();
    saves.clear();

    // A signed-in body holding more than 1 MiB that keeps the minimum rate
    // is not cut for what it holds: it completes within its user's share.
    {
        RawClient saver(server_.port());
        const std::string body = note_json(2000000);
        saver.send(raw_request("PUT", hog_note, hog_auth + "\r\ncontent-type: application/json\r\ncontent-length: " +
                                                    std::to_string(body.size())));
        saver.send(body.substr(0, 1500000));
        // 100 KB a second: far above the minimum rate, far below what the
        // turnover of 1.5 MB in 2 s would ask.
        for (std::size_t at = 1500000; at < body.size(); at += 10000) {
            std::this_thread::sleep_for(100ms);
            saver.send(body.substr(at, 10000));
        }
        auto res = saver.read_response(false, 10s);
        EXPECT_EQ(res.status, 200) << res.body;
    }
    EXPECT_EQ(log_lines("request body cut with 408 .*"), 0) << server_.process().out();
    // Nothing of the other user's, and no token.
    const std::string log = server_.process().out();
    EXPECT_EQ(log.find("(user " + std::to_string(user_) + ")"), std::string::npos);
    EXPECT_EQ(log.find(token_), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test

namespace pagelark::test {
namespace {

// As BodyShares, with 2 MiB for the bodies of callers without a sign-in.
class AnonymousBodies : public BodyShares {
protected:
    std::map<std::string, std::string> settings() const override {
        auto s = BodyShares::settings();
        s["HTTP_BODY_ANON_MEMORY_MB"] = "2";
        return s;
    }
    static std::string login(const std::string& address, std::size_t pad = 0) {
        return raw_request("POST", "/api/auth/login", "content-type: application/json\r\nx-forwarded-for: " + address,
                           R"({"username":"nobody-here","password":"x)" + std::string(pad, 'p') + R"("})");
    }
    // `per_address` bodies of 64 KiB from each of `addresses` addresses
    // 10.0.<net>.1…, sent all but their last bytes and then trickled.
    std::vector<std::unique_ptr<Trickler>> crowd_of(int net, int addresses, int per_address, std::size_t sent) {
        std::vector<std::unique_ptr<Trickler>> crowd;
        for (int i = 0; i < addresses * per_address; ++i) {
            crowd.push_back(std::make_unique<Trickler>(
                server_.port(),
                raw_request("POST", "/api/auth/login",
                            "content-type: application/json\r\ncontent-length: 65536\r\nx-forwarded-for: 10.0." +
                                std::to_string(net) + "." + std::to_string(1 + i % addresses)),
                std::string(sent, ' ')));
        }
        return crowd;
    }
    // How long a sign-in from `address` takes to be answered (not 503). Its
    // body comes in a packet of its own, as most clients send it, not with
    // the head. A case times one before its crowd comes: the bound.
    Elapsed timed_sign_in(const std::string& address) {
        SCOPED_TRACE(address);
        RawClient c(server_.port());
        const std::string request = login(address);
        const auto body_at = request.find("\r\n\r\n") + 4;
        return time_of([&] {
            c.send(request.substr(0, body_at));
            std::this_thread::sleep_for(100ms);
            c.send(request.substr(body_at));
            auto res = c.read_response(false, 30s);
            EXPECT_NE(res.status, 503);
        });
    }
};

// A sign-in is a few hundred bytes: it is read without a charge, so larger
// bodies of other callers (or of its own address) never keep it out.
TEST_F(AnonymousBodies, SignInsAreNotKeptOutByHeldBodies) {
    // Sixteen addresses send six bodies of 64 KiB each: every address's
    // share and the memory for callers without a sign-in are full, and
    // bodies wait for room.
    const auto alone = timed_sign_in("10.0.9.1");
    auto crowd = crowd_of(0, 16, 6, 60 * 1024);
    std::this_thread::sleep_for(700ms);
    for (const char* address : {"10.0.1.1", "10.0.0.1"})
        EXPECT_TRUE(at_most_alone_plus(timed_sign_in(address), alone, 2s)) << address << " beside the crowd";
    // A body past the uncharged size does need room, and finds none.
    RawClient larger(server_.port());
    larger.send(login("10.0.1.2", 20000));
    EXPECT_EQ(larger.read_response(false, 5s).status, 503);
}

// The same at the default shares, with crowds as large as they must be to
// fill them: 17 addresses of 16 bodies of 64 KiB fill the memory for callers
// without a sign-in (16 MiB), and each of those addresses its own 1 MiB.
class DefaultBodies : public AnonymousBodies {
protected:
    std::map<std::string, std::string> settings() const override { return {}; }
};

TEST_F(DefaultBodies, SignInsAreNotKeptOutByFullShares) {
    const auto alone = timed_sign_in("10.0.9.1");
    auto crowd = crowd_of(2, 17, 16, 65536 - 64);
    std::this_thread::sleep_for(1500ms);
    for (const char* address : {"10.0.3.1", "10.0.2.1"})
        EXPECT_TRUE(at_most_alone_plus(timed_sign_in(address), alone, 2s)) << address << " beside the crowd";
}

}  // namespace
}  // namespace pagelark::test

namespace pagelark::test {
namespace {

// Slow bodies of several users that together would hold more than all
// bodies may: 4 MiB in all, 1 MiB per user; windows of 5 s at one byte a
// second.
class SlowBodies : public BodyShares {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "5"},
                {"HTTP_BODY_MIN_RATE", "1"},
                {"HTTP_BODY_MEMORY_MB", "4"},
                {"HTTP_BODY_USER_MEMORY_MB", "1"}};
    }

    struct Timed {
        int status = 0;
        std::string body;
        std::chrono::steady_clock::duration took{};
    };
    Timed save(const std::string& headers, const std::string& path, std::size_t size) {
        RawClient c(server_.port());
        const auto began = std::chrono::steady_clock::now();
        c.send(raw_request("PUT", path, headers + "\r\ncontent-type: application/json", note_json(size)));
        auto res = c.read_response(false, 30s);
        return {res.status, res.body, std::chrono::steady_clock::now() - began};
    }
};

// Six users send four saves each that announce 256 KiB, send 136 KiB at
// once and then trickle (hours more at that pace, well above the minimum
// rate): more than all bodies may hold in memory. Beside them another
// user's save of 100 KiB answers about as soon as it does alone; each slow
// save still completes once the rest of it comes; a save of a user whose
// slow saves fill its share is not kept out by them.
TEST_F(SlowBodies, OtherUsersSlowSavesDoNotKeepASaveOut) {
    auto& db = test_db();
    const std::string path = note_path(user_);
    const auto alone = save(auth(), path, 100 * 1024);
    ASSERT_EQ(alone.status, 200) << alone.body;

    constexpr std::size_t kLength = 256 * 1024;
    std::vector<std::int64_t> users;
    std::vector<std::string> auths;
    std::vector<std::unique_ptr<Trickler>> crowd;
    for (int u = 0; u < 6; ++u) {
        users.push_back(db.insert_user({.username = db.unique_name("slow")}));
        auths.push_back("authorization: Bearer " + test_token("k", users.back()));
        for (int i = 0; i < 4; ++i) {
            crowd.push_back(std::make_unique<Trickler>(
                server_.port(),
                raw_request(
                    "PUT", note_path(users.back()),
                    auths.back() + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kLength)),
                note_json(kLength).substr(0, 139265), kLength));
        }
    }
    std::this_thread::sleep_for(1500ms);

    // The last user's four saves hold most of its share of memory: one more
    // of 300 KB goes on in a spool file, and read back it has those still
    // arriving move out of its way, well within the window it may wait.
    const std::string last_path = note_path(users.back());
    auto over = std::async(std::launch::async, [&] { return save(auths.back(), last_path, 300000); });

    const auto beside = save(auth(), path, 100 * 1024);
    EXPECT_EQ(beside.status, 200) << beside.body;
    EXPECT_TRUE(at_most_alone_plus(beside.took, alone.took, 2s)) << "a save beside the slow saves";
    const auto over_share = over.get();
    EXPECT_EQ(over_share.status, 200) << over_share.body;
    EXPECT_TRUE(at_most_alone_plus(over_share.took, alone.took, 2s)) << "a save beside its user's slow saves";
    EXPECT_EQ(log_lines("request body refused with 503 .*"), 0) << server_.process().out();

    // None was cut; once the rest of each comes, each is saved.
    EXPECT_EQ(count(crowd, 0), 24);
    for (auto& t : crowd) t->finish();
    ASSERT_TRUE(eventually([&] { return all_answered(crowd); }, 30s));
    EXPECT_EQ(count(crowd, 200), 24);
    EXPECT_EQ(log_lines("request body cut with 408 .*"), 0) << server_.process().out();
    EXPECT_GE(log_lines(R"(request body moved to a spool file on PUT /api/notes/\{note_id\} \(user \d+\): .*)"), 1)
        << server_.process().out();
    crowd.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

}  // namespace
}  // namespace pagelark::test

namespace pagelark::test {
namespace {

// Bodies larger than a user's share of memory (40 MiB, the default), which
// go to spool files and are read back whole; windows of 10 s.
class LargeBodies : public BodyShares {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "10"}};
    }

    // A sync push of one new note, `size` bytes in all: most of them in a
    // member that a push does not read, before the note, whose content is
    // its ref (so the note stored shows the body read back whole).
    static std::string push_json(const std::string& ref, std::size_t size) {
        const std::string head = R"({"pad":")";
        const std::string tail = R"(","notes":[{"ref":")" + ref + R"(","title":"large","content":")" + ref +
                                 R"(","updated_at":"2024-05-01T10:00:00"}]})";
        return head + std::string(size - head.size() - tail.size(), 'n') + tail;
    }
};

// Two pushes of one user, each larger than its share, sent at once: the one
// read back first holds the whole share, and the other waits for its answer.
TEST_F(LargeBodies, TwoOfOneUserAreAppliedInTurn) {
    constexpr std::size_t kSize = 48u << 20;
    std::vector<std::future<RawResponse>> pushes;
    for (const char* ref : {"large-a", "large-b"}) {
        pushes.push_back(std::async(std::launch::async, [&, ref] {
            RawClient c(server_.port());
            c.send(raw_request("POST", "/api/sync/push", auth() + "\r\ncontent-type: application/json",
                               push_json(ref, kSize)));
            return c.read_response(false, 60s);
        }));
    }
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        const auto res = pushes[i].get();
        const std::string ref = i == 0 ? "large-a" : "large-b";
        EXPECT_EQ(res.status, 200) << ref << ": " << res.body.substr(0, 300);
        EXPECT_NE(res.body.find(R"({"ref":")" + ref + R"(","status":"applied"})"), std::string::npos)
            << res.body.substr(0, 300);
    }
    auto& db = test_db();
    EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref IN ('large-a', 'large-b') AND "
                  "content = client_ref",
                  user_)),
              2);
    EXPECT_EQ(log_lines("request body refused with 503 .*"), 0) << server_.process().out();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}


// Room for one large body read back at a time (64 MiB of memory for all
// bodies): a small save of another user is not kept out by the read-backs
// that wait for one another.
class ReadBacks : public LargeBodies {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "30"}, {"HTTP_BODY_MEMORY_MB", "64"}};
    }
};

TEST_F(ReadBacks, ASmallSaveIsNotKeptOutByOtherUsersLargeReadBacks) {
    auto& db = test_db();
    const std::string path = note_path(user_);
    auto save = [&] {
        RawClient saver(server_.port());
        return time_of([&] {
            saver.send(raw_request("PUT", path, auth() + "\r\ncontent-type: application/json", note_json(20000)));
            auto res = saver.read_response(false, 60s);
            EXPECT_EQ(res.status, 200) << res.body;
        });
    };
    // The first save warms the server up.
    save();
    const auto alone = save();

    constexpr int kUsers = 6;
    constexpr std::size_t kSize = 48u << 20;
    std::atomic<int> sent{0};
    std::vector<std::future<RawResponse>> pushes;
    for (int u = 0; u < kUsers; ++u) {
        const auto user = db.insert_user({.username = db.unique_name("pusher")});
        pushes.push_back(std::async(std::launch::async, [&, user] {
            RawClient c(server_.port());
            c.send(raw_request("POST", "/api/sync/push",
                               "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json",
                               push_json("large", kSize)));
            ++sent;
            return c.read_response(false, 120s);
        }));
    }
    ASSERT_TRUE(eventually([&] { return sent == kUsers; }, 60s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(at_most_alone_plus(save(), alone, 1s)) << "a save beside the read-backs";
    for (auto& p : pushes) EXPECT_EQ(p.get().status, 200);
    EXPECT_EQ(log_lines("request body refused with 503 .*"), 0) << server_.process().out();
}


// 20 MiB of memory for all bodies: a push past 16 MiB is read back whole
// beside many users' small saves in a loop, each within the total / (owners
// + 1), which together leave room for it only now and then. Once it has
// waited 2 s it goes first, and the saves that come after it wait for it.
class SmallSavesInALoop : public LargeBodies {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "30"}, {"HTTP_BODY_MEMORY_MB", "20"}};
    }
};

TEST_F(SmallSavesInALoop, ALargeReadBackIsAppliedBesideThem) {
    auto& db = test_db();
    constexpr std::size_t kSize = 18u << 20;
    auto push = [&](const std::string& ref) {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/sync/push", auth() + "\r\ncontent-type: application/json",
                           push_json(ref, kSize)));
        return c.read_response(false, 90s);
    };
    ASSERT_EQ(push("warm").status, 200);
    RawResponse res;
    const auto alone = time_of([&] { res = push("alone"); });
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);

    constexpr int kSavers = 26;
    std::atomic<bool> stop{false};
    std::atomic<int> saved{0};
    std::vector<std::thread> savers;
    for (int u = 0; u < kSavers; ++u) {
        const auto user = db.insert_user({.username = db.unique_name("saver")});
        savers.emplace_back([&, user, path = note_path(user)] {
            const auto until = std::chrono::steady_clock::now() + 60s;
            const auto save = raw_request("PUT", path,
                                          "authorization: Bearer " + test_token("k", user) +
                                              "\r\ncontent-type: application/json",
                                          note_json(700000));
            std::unique_ptr<RawClient> c;
            while (!stop && std::chrono::steady_clock::now() < until) {
                try {
                    if (!c) c = std::make_unique<RawClient>(server_.port());
                    c->send(save);
                    if (c->read_response(false, 30s).status == 200) ++saved;
                } catch (const std::exception&) {
                    c.reset();
                }
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return saved >= kSavers; }, 30s));
    const auto took = time_of([&] { res = push("beside"); });
    stop = true;
    for (auto& t : savers) t.join();
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_NE(res.body.find(R"({"ref":"beside","status":"applied"})"), std::string::npos) << res.body.substr(0, 300);
    EXPECT_TRUE(at_most_thrice_alone(took, alone, 2s)) << "a push beside " << kSavers << " users' saves";
}

// Spool files bounded over all users: 40 MiB of them in all, 24 MiB of one
// user; windows of 3 s at one byte a second.
class SpoolBounds : public LargeBodies {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "3"},
                {"HTTP_BODY_MIN_RATE", "1"},
                {"HTTP_BODY_SPOOL_MB", "40"},
                {"HTTP_BODY_USER_SPOOL_MB", "24"}};
    }

    // The bytes of the spool files there are now.
    std::uint64_t spool_bytes() const {
        std::uint64_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(server_.root() / "data" / ".spool", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code size_ec;
            const auto size = fs::file_size(it->path(), size_ec);
            if (!size_ec) n += size;
        }
        return n;
    }
};

// Three users send two pushes each that announce 20 MiB, send 18 MiB at once
// and then trickle: every one goes to a spool file (past 16 MiB), 108 MiB
// were they not bounded. The files stay within the 40 MiB; the bodies that
// find no room wait their window, get 503 with Retry-After and leave no
// file; those with room complete once the rest of them comes.
TEST_F(SpoolBounds, SpoolFilesOfAllUsersStayWithinTheirTotal) {
    auto& db = test_db();
    constexpr std::size_t kLength = 20u << 20;
    constexpr std::size_t kSent = 18u << 20;
    std::vector<std::unique_ptr<Trickler>> pushes;
    for (int u = 0; u < 3; ++u) {
        const auto user = db.insert_user({.username = db.unique_name("spool")});
        const std::string user_auth = "authorization: Bearer " + test_token("k", user);
        for (int i = 0; i < 2; ++i) {
            const std::string ref = "spool-" + std::to_string(u) + "-" + std::to_string(i);
            const std::string head = R"({"notes":[{"ref":")" + ref + R"(","title":"t","content":"c",)"
                                     R"("updated_at":"2024-05-01T10:00:00"}],"pad":")";
            pushes.push_back(std::make_unique<Trickler>(
                server_.port(),
                raw_request(
                    "POST", "/api/sync/push",
                    user_auth + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kLength)),
                head + std::string(kSent - head.size(), 'n'), kLength));
        }
    }
    // Until every body has found room or been refused (and a window more).
    std::uint64_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, spool_bytes());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(most, 40u << 20);
    EXPECT_GT(most, 16u << 20);
    const int refused = count(pushes, 503);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(refused + count(pushes, 0), 6);
    for (const auto& t : pushes) {
        if (t->status() == 503) EXPECT_TRUE(std::regex_search(t->answer(), std::regex("\r\nretry-after: \\d+\r\n")));
    }
    // Refused after their wait, or (a slow one) giving way to one that waited.
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): )"
                             R"(((its user's share of spool files \(25165824 bytes\)|the spool files of all bodies )"
                             R"(\(41943040 bytes\)) had no room for it in time; it holds \d+ bytes and needs \d+|)"
                             R"(it gave way to a body that found no room in the spool files; .*))") == refused;
        },
        5s))
        << server_.process().out();
    // Nothing is left of those refused.
    EXPECT_EQ(spool_entries(), static_cast<std::size_t>(count(pushes, 0)));

    for (auto& t : pushes) t->finish();
    ASSERT_TRUE(eventually([&] { return all_answered(pushes); }, 30s));
    EXPECT_EQ(count(pushes, 200) + refused, 6);
    pushes.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

// A body announced larger than its user's share of spool files could never
// be held: refused at once, before it is asked for (no 100 Continue).
TEST_F(SpoolBounds, ABodyThatCouldNeverBeSpooledIsRefusedBeforeItIsSent) {
    RawClient c(server_.port());
    c.send(raw_request("POST", "/api/sync/push",
                       auth() + "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\ncontent-length: " +
                           std::to_string(30u << 20)));
    const auto res = c.read_response(false, 5s);
    EXPECT_EQ(res.status, 503);
    const int retry = std::stoi(std::string(res.header("retry-after").value_or("0")));
    EXPECT_GE(retry, 5);
    EXPECT_LE(retry, 10);
    EXPECT_EQ(res.header("connection").value_or(""), "close");
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it needs 31457280 )"
                             R"(bytes, more than its user's share of spool files \(25165824 bytes\))") == 1;
        },
        5s))
        << server_.process().out();
    EXPECT_EQ(spool_entries(), 0u);
}

// A floor of free space on the data directory above what it has: no room is
// left for spool files, so a body for one is refused at once, before it is
// asked for, leaving nothing.
class FullDisk : public LargeBodies {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "3"}, {"HTTP_BODY_SPOOL_FREE_MB", "1000000000"}};
    }
};

TEST_F(FullDisk, ABodyForASpoolFileIsRefusedAtTheFloor) {
    RawClient c(server_.port());
    const auto took = time_of([&] {
        c.send(raw_request("POST", "/api/sync/push",
                           auth() + "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\ncontent-length: " +
                               std::to_string(20u << 20)));
        const auto res = c.read_response(false, 30s);
        EXPECT_EQ(res.status, 503) << res.body.substr(0, 300);
        EXPECT_EQ(res.body, R"({"detail":"服务器繁忙，请稍后重试"})");
        EXPECT_TRUE(res.header("retry-after"));
    });
    EXPECT_LT(took, 3s) << "refused after a wait";
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it needs 20971520 )"
                             R"(bytes, more than the room of spool files that the free space kept on the data )"
                             R"(directory leaves \(0 bytes\))") == 1;
        },
        5s))
        << server_.process().out();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
    // A body that fits in memory still goes in.
    RawClient small(server_.port());
    small.send(raw_request("POST", "/api/sync/push", auth() + "\r\ncontent-type: application/json",
                           push_json("small", 100000)));
    EXPECT_EQ(small.read_response(false, 10s).status, 200);
}

// One user's three bodies without a length, sent at once, well within its
// share of spool files (80 MiB) together: each takes room as it grows, so
// none is kept out by the room the first could take for its route.
class ChunkedShares : public SpoolBounds {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "30"}, {"HTTP_BODY_MIN_RATE", "1"}, {"HTTP_BODY_USER_SPOOL_MB", "80"}};
    }
};

// Pushes that together pass a bound of spool files, sent at once: each
// announces 20 MiB and sends 18 MiB of it at once, the rest when the test
// says. Each takes its whole room when it starts, so the two that fit hold
// their files whole and finish; the others wait their turn (no file, no 100
// Continue) and follow: none is refused. Windows of 30 s.
struct SpoolRush {
    const char* name;
    std::map<std::string, std::string> settings;
    int users;
    int per_user;
};

void PrintTo(const SpoolRush& rush, std::ostream* out) { *out << rush.name; }

class SpoolRushes : public SpoolBounds, public ::testing::WithParamInterface<SpoolRush> {
protected:
    std::map<std::string, std::string> settings() const override {
        auto s = GetParam().settings;
        s["HTTP_BODY_RATE_WINDOW_SECS"] = "30";
        s["HTTP_BODY_MIN_RATE"] = "1";
        return s;
    }
};

TEST_P(SpoolRushes, ThoseThatFitFinishAndTheRestFollow) {
    auto& db = test_db();
    constexpr std::size_t kLength = 20u << 20;
    constexpr std::size_t kSent = 18u << 20;
    std::vector<std::int64_t> users;
    std::vector<std::unique_ptr<Trickler>> pushes;
    for (int u = 0; u < GetParam().users; ++u) {
        users.push_back(db.insert_user({.username = db.unique_name("rush")}));
        const std::string user_auth = "authorization: Bearer " + test_token("k", users.back());
        for (int i = 0; i < GetParam().per_user; ++i) {
            const std::string ref = "rush-" + std::to_string(u) + "-" + std::to_string(i);
            const std::string head = R"({"notes":[{"ref":")" + ref + R"(","title":"t","content":"c",)"
                                     R"("updated_at":"2024-05-01T10:00:00"}],"pad":")";
            pushes.push_back(std::make_unique<Trickler>(
                server_.port(),
                raw_request(
                    "POST", "/api/sync/push",
                    user_auth + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kLength)),
                head + std::string(kSent - head.size(), 'n'), kLength));
        }
    }
    // The two that fit hold their whole 18 MiB; the others have no file.
    ASSERT_TRUE(eventually([&] { return spool_bytes() >= 2 * kSent; }, 20s)) << spool_bytes();
    EXPECT_EQ(spool_entries(), 2u);
    EXPECT_EQ(count(pushes, 0), static_cast<int>(pushes.size()));

    for (auto& t : pushes) t->finish();
    ASSERT_TRUE(eventually([&] { return all_answered(pushes); }, 60s)) << server_.process().out();
    EXPECT_EQ(count(pushes, 200), static_cast<int>(pushes.size())) << server_.process().out();
    EXPECT_EQ(log_lines("request body refused with 503 .*"), 0) << server_.process().out();
    for (std::size_t u = 0; u < users.size(); ++u) {
        EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                      "SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref LIKE 'rush-%'", users[u])),
                  GetParam().per_user);
    }
    pushes.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

// Past each bound in turn.
const SpoolRush kRushes[] = {
    // Three of one user whose share (45 MiB) holds two.
    SpoolRush{"OneUserPastItsShare", {{"HTTP_BODY_USER_SPOOL_MB", "45"}}, 1, 3},
    // Four users past the total (45 MiB) of spool files.
    SpoolRush{"UsersPastTheTotal", {{"HTTP_BODY_SPOOL_MB", "45"}}, 4, 1},
    // Four users past the room the floor of free space leaves (a volume
    // taken to hold 145 MiB, 100 of them kept free).
    SpoolRush{"UsersPastTheRoomTheFloorLeaves",
              {{"DATA_DIR_TEST_VOLUME_MB", "145"}, {"HTTP_BODY_SPOOL_FREE_MB", "100"}},
              4,
              1}};

INSTANTIATE_TEST_SUITE_P(Bounds, SpoolRushes, ::testing::ValuesIn(kRushes),
                         [](const auto& info) { return std::string(info.param.name); });

// Four accounts' slow bodies hold every spool file there is (80 MiB): each
// announces 20 MiB, sends 17 MiB at once and then two bytes every half
// second, above the minimum rate but days from its end. Another user's push
// of 20 MiB comes about as soon as it does alone: the slow body that would
// take longest gives way (503), and the other three complete once the rest
// of them comes. Windows of 4 s, so a body's pace is what it brought over
// the last second.
class SlowSpoolHolders : public SpoolBounds {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "4"}, {"HTTP_BODY_MIN_RATE", "1"}, {"HTTP_BODY_SPOOL_MB", "80"}};
    }

    RawResponse push(std::int64_t user, const std::string& ref) {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/sync/push",
                           "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json",
                           push_json(ref, 20u << 20)));
        return c.read_response(false, 60s);
    }
};

TEST_F(SlowSpoolHolders, AnotherUsersBodyIsAppliedBesideThem) {
    auto& db = test_db();
    const auto newcomer = db.insert_user({.username = db.unique_name("newcomer")});
    const auto alone = time_of([&] { EXPECT_EQ(push(newcomer, "alone").status, 200); });

    constexpr std::size_t kLength = 20u << 20;
    constexpr std::size_t kSent = 17u << 20;
    std::vector<std::int64_t> holders;
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int u = 0; u < 4; ++u) {
        holders.push_back(db.insert_user({.username = db.unique_name("slow")}));
        const std::string head = R"({"notes":[{"ref":"slow","title":"t","content":"c",)"
                                 R"("updated_at":"2024-05-01T10:00:00"}],"pad":")";
        slow.push_back(std::make_unique<Trickler>(
            server_.port(),
            raw_request("POST", "/api/sync/push",
                        "authorization: Bearer " + test_token("k", holders.back()) +
                            "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kLength)),
            head + std::string(kSent - head.size(), 'n'), kLength));
    }
    ASSERT_TRUE(eventually([&] { return spool_bytes() >= 4 * kSent; }, 20s)) << spool_bytes();
    // Long enough for their pace to be the trickle's.
    std::this_thread::sleep_for(1500ms);

    RawResponse applied;
    const auto took = time_of([&] { applied = push(newcomer, "beside"); });
    EXPECT_EQ(applied.status, 200) << applied.body.substr(0, 300);
    EXPECT_NE(applied.body.find(R"({"ref":"beside","status":"applied"})"), std::string::npos)
        << applied.body.substr(0, 300);
    EXPECT_TRUE(at_most_thrice_alone(took, alone)) << "a push beside the slow holders";
    EXPECT_TRUE(eventually([&] { return count(slow, 503) == 1; }, 30s));
    EXPECT_EQ(count(slow, 0), 3);
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it gave way to a )"
                             R"(body that found no room in the spool files; it holds 20971520 bytes there, \d+ of )"
                             R"(20971520 bytes arrived)") == 1;
        },
        5s))
        << server_.process().out();

    for (auto& t : slow) t->finish();
    ASSERT_TRUE(eventually([&] { return all_answered(slow); }, 30s));
    EXPECT_EQ(count(slow, 200), 3);
    std::int64_t applied_slow = 0;
    for (const auto user : holders) {
        applied_slow += db.run(
            db.pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref = 'slow'",
                                              user));
    }
    EXPECT_EQ(applied_slow, 3);
    slow.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

// A push sent at `rate` bytes a second (0: as fast as it goes) in pieces of
// 256 KiB, with its length or chunked, on a thread of its own; given
// `pause_at`, it stops there until resume(). Like a client that reads while
// it sends, it stops at an answer that comes early; one whose send fails
// still reads what was answered before.
class PacedPush {
public:
    PacedPush(std::uint16_t port, std::string head_lines, std::string body, std::uint64_t rate, bool chunked,
              std::size_t pause_at = 0)
        : pause_at_(pause_at),
          thread_([this, port, head_lines = std::move(head_lines), body = std::move(body), rate, chunked] {
              run(port, head_lines, body, rate, chunked);
          }) {}
    ~PacedPush() {
        if (thread_.joinable()) thread_.join();
    }
    // The answer once the thread has ended; status -1: closed without one.
    RawResponse answer() {
        if (thread_.joinable()) thread_.join();
        return answer_;
    }
    bool send_failed() const { return send_failed_; }
    std::size_t sent() const { return sent_; }
    void resume() { resumed_ = true; }

private:
    void run(std::uint16_t port, const std::string& head_lines, const std::string& body, std::uint64_t rate,
             bool chunked) {
        constexpr std::size_t kPiece = 256u << 10;
        answer_.status = -1;
        try {
            RawClient c(port);
            c.send(raw_request("POST", "/api/sync/push",
                               head_lines + (chunked ? "\r\ntransfer-encoding: chunked"
                                                     : "\r\ncontent-length: " + std::to_string(body.size()))));
            const auto began = std::chrono::steady_clock::now();
            try {
                for (std::size_t sent = 0; sent < body.size();) {
                    pollfd pf{c.fd(), POLLIN, 0};
                    if (::poll(&pf, 1, 0) > 0) break;  // answered early
                    if (pause_at_ > 0 && sent >= pause_at_ && !resumed_) {
                        std::this_thread::sleep_for(20ms);
                        continue;
                    }
                    const std::size_t n = std::min(kPiece, body.size() - sent);
                    const std::string_view piece(body.data() + sent, n);
                    if (chunked) {
                        std::ostringstream size;
                        size << std::hex << n << "\r\n";
                        c.send(size.str() + std::string(piece) + "\r\n");
                    } else {
                        c.send(piece);
                    }
                    sent += n;
                    sent_ = sent;
                    if (rate > 0) std::this_thread::sleep_until(began + std::chrono::microseconds(sent * 1000000 / rate));
                }
                if (chunked) c.send("0\r\n\r\n");
            } catch (const std::exception&) {
                send_failed_ = true;
            }
            answer_ = c.read_response(false, 60s);
        } catch (const std::exception&) {
        }
    }

    const std::size_t pause_at_;
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> resumed_{false};
    RawResponse answer_;
    std::atomic<bool> send_failed_{false};
    std::thread thread_;
};

// A push sent with its length at `rate` bytes a second in pieces of 16 KiB
// on a thread of its own, until it is answered or stopped: its status then
// (0: none yet or stopped, -1: closed without one).
class SteadyPush {
public:
    SteadyPush(std::uint16_t port, std::string head, std::string body, std::uint64_t rate)
        : thread_([this, port, head = std::move(head), body = std::move(body), rate] { run(port, head, body, rate); }) {}
    ~SteadyPush() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int status() const { return status_; }

private:
    void run(std::uint16_t port, const std::string& head, const std::string& body, std::uint64_t rate) {
        constexpr std::size_t kPiece = 16u << 10;
        try {
            RawClient c(port);
            c.send(head);
            const auto began = std::chrono::steady_clock::now();
            for (std::size_t sent = 0; sent < body.size() && !stop_;) {
                pollfd pf{c.fd(), POLLIN, 0};
                if (::poll(&pf, 1, 0) > 0) break;  // answered early
                const std::size_t n = std::min(kPiece, body.size() - sent);
                c.send(std::string_view(body.data() + sent, n));
                sent += n;
                std::this_thread::sleep_until(began + std::chrono::microseconds(sent * 1000000 / rate));
            }
            if (stop_) return;
            status_ = c.read_response(false, 60s).status;
        } catch (const std::exception&) {
            status_ = -1;
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> status_{0};
    std::thread thread_;
};

// Four accounts with two pushes each at 96 and 192 KiB/s hold 144 of the
// 160 MiB of spool files, 36 MiB each against a share of 160 / 6: another
// user's push of 18 MiB fits its share, and though its client shows no more
// than a socket's buffer while it waits (less than their pace over windows
// of 30 s), the slower body of an account past its share gives way to it.
class SpoolSharesAtPace : public SpoolBounds {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "30"}, {"HTTP_BODY_MIN_RATE", "1"}, {"HTTP_BODY_SPOOL_MB", "160"}};
    }
};

TEST_F(SpoolSharesAtPace, APushWithinItsShareIsAppliedBesideAccountsPastTheirs) {
    auto& db = test_db();
    constexpr std::size_t kSize = 18u << 20;
    auto push = [&](const std::string& ref) {
        RawClient c(server_.port());
        c.send(raw_request("POST", "/api/sync/push", auth() + "\r\ncontent-type: application/json",
                           push_json(ref, kSize)));
        return c.read_response(false, 90s);
    };
    ASSERT_EQ(push("warm").status, 200);
    RawResponse res;
    const auto alone = time_of([&] { res = push("alone"); });
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    ASSERT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s));

    std::vector<std::unique_ptr<SteadyPush>> holders;
    for (int u = 0; u < 4; ++u) {
        const auto holder = db.insert_user({.username = db.unique_name("holder")});
        for (const std::uint64_t rate : {96u << 10, 192u << 10}) {
            holders.push_back(std::make_unique<SteadyPush>(
                server_.port(),
                raw_request("POST", "/api/sync/push",
                            "authorization: Bearer " + test_token("k", holder) +
                                "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kSize)),
                push_json("held", kSize), rate));
        }
    }
    ASSERT_TRUE(eventually([&] { return spool_entries() == 8; }, 20s)) << spool_entries();
    // Long enough for their pace to be judged.
    std::this_thread::sleep_for(2500ms);

    const auto took = time_of([&] { res = push("beside"); });
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_NE(res.body.find(R"({"ref":"beside","status":"applied"})"), std::string::npos) << res.body.substr(0, 300);
    EXPECT_TRUE(at_most_thrice_alone(took, alone)) << "a push beside the accounts past their share";
    int gave_way = 0;
    for (const auto& h : holders) gave_way += h->status() == 503 ? 1 : 0;
    EXPECT_EQ(gave_way, 1);
    EXPECT_EQ(log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it gave way to a )"
                        R"(body that found no room in the spool files.*)"),
              1)
        << server_.process().out();
    holders.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

// Bodies arriving into spool files at their pace keep their room against a
// newcomer that has shown less of its own: a bare head (a length and
// "Expect: 100-continue", then nothing) waits its turn, and the body applied
// beside it keeps coming. Windows of 4 s, so a body's pace is what it
// brought over the last second; at a small total, and at the default one
// beside accounts whose slow bodies hold most of it.
struct BareHead {
    const char* name;
    std::map<std::string, std::string> settings;
    int slow_accounts;
    std::size_t slow_mb;
    std::size_t applied_mb;
    std::uint64_t applied_rate;
    std::size_t head_mb;
};

void PrintTo(const BareHead& c, std::ostream* out) { *out << c.name; }

class BareHeads : public SlowSpoolHolders, public ::testing::WithParamInterface<BareHead> {
protected:
    std::map<std::string, std::string> settings() const override {
        auto s = GetParam().settings;
        s["HTTP_BODY_RATE_WINDOW_SECS"] = "4";
        s["HTTP_BODY_MIN_RATE"] = "1";
        return s;
    }
};

TEST_P(BareHeads, ABodyKeepingItsPaceIsAppliedBesideOne) {
    auto& db = test_db();
    const auto& param = GetParam();
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int u = 0; u < param.slow_accounts; ++u) {
        const auto holder = db.insert_user({.username = db.unique_name("slow")});
        slow.push_back(std::make_unique<Trickler>(
            server_.port(),
            raw_request(
                "POST", "/api/sync/push",
                "authorization: Bearer " + test_token("k", holder) +
                    "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(param.slow_mb << 20)),
            R"({"pad":")"));
    }
    if (!slow.empty()) std::this_thread::sleep_for(1500ms);

    const auto user = db.insert_user({.username = db.unique_name("paced")});
    PacedPush paced(server_.port(),
                    "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json",
                    push_json("paced", param.applied_mb << 20), param.applied_rate, false);
    // Its pace judged, a bare head of another user comes.
    std::this_thread::sleep_for(1500ms);
    const auto other = db.insert_user({.username = db.unique_name("bare")});
    RawClient bare(server_.port());
    bare.send(raw_request("POST", "/api/sync/push",
                          "authorization: Bearer " + test_token("k", other) +
                              "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\ncontent-length: " +
                              std::to_string(param.head_mb << 20)));

    const auto res = paced.answer();
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 300) << server_.process().out();
    EXPECT_NE(res.body.find(R"({"ref":"paced","status":"applied"})"), std::string::npos) << res.body.substr(0, 300);
    EXPECT_EQ(log_lines("request body refused with 503 .*: it gave way .*"), 0) << server_.process().out();
    EXPECT_EQ(count(slow, 503), 0);
    slow.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Totals, BareHeads,
    ::testing::Values(BareHead{"SmallTotal", {{"HTTP_BODY_SPOOL_MB", "40"}}, 0, 0, 24, 3u << 20, 20},
                      BareHead{"DefaultTotal", {}, 9, 99, 120, 12u << 20, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// Slow bodies that would finish hours later give way to a body that comes at
// full speed and needs their room, though each holds less than it needs: one
// when it makes the room, two together when one does not; the one left
// completes. Each slow body announces 20 MiB, sends 1 MiB at once and then
// two bytes every half second. A body whose client waits for `100 Continue`
// before it sends (as curl does) is asked for it while it waits, and so
// shows its pace too.
struct Trickles {
    const char* name;
    const char* spool_mb;
    int slow_accounts;
    std::size_t applied_mb;
    int give_way;
    bool asks_to_continue = false;
};

void PrintTo(const Trickles& c, std::ostream* out) { *out << c.name; }

class TrickleHolders : public SlowSpoolHolders, public ::testing::WithParamInterface<Trickles> {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "4"},
                {"HTTP_BODY_MIN_RATE", "1"},
                {"HTTP_BODY_SPOOL_MB", GetParam().spool_mb}};
    }
};

TEST_P(TrickleHolders, AFullSpeedBodyIsAppliedBesideThem) {
    auto& db = test_db();
    const auto& param = GetParam();
    const auto newcomer = db.insert_user({.username = db.unique_name("newcomer")});
    const auto push_of = [&](const std::string& ref) {
        RawClient c(server_.port());
        const std::string body = push_json(ref, param.applied_mb << 20);
        const std::string head_lines =
            "authorization: Bearer " + test_token("k", newcomer) + "\r\ncontent-type: application/json";
        if (!param.asks_to_continue) {
            c.send(raw_request("POST", "/api/sync/push", head_lines, body));
            return c.read_response(false, 60s);
        }
        c.send(raw_request("POST", "/api/sync/push",
                           head_lines + "\r\nexpect: 100-continue\r\ncontent-length: " + std::to_string(body.size())));
        // read_head() skips interim answers: the first bytes tell.
        const std::string first = c.read_some(60s);
        if (first.rfind("HTTP/1.1 100 ", 0) != 0) {
            RawResponse refused;
            refused.status = first.size() > 12 ? std::stoi(first.substr(9, 3)) : -1;
            refused.body = first;
            return refused;
        }
        c.send(body);
        return c.read_response(false, 60s);
    };
    const auto alone = time_of([&] { EXPECT_EQ(push_of("alone").status, 200); });

    constexpr std::size_t kLength = 20u << 20;
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int u = 0; u < param.slow_accounts; ++u) {
        const auto holder = db.insert_user({.username = db.unique_name("trickle")});
        const std::string head = R"({"notes":[{"ref":"slow","title":"t","content":"c",)"
                                 R"("updated_at":"2024-05-01T10:00:00"}],"pad":")";
        slow.push_back(std::make_unique<Trickler>(
            server_.port(),
            raw_request("POST", "/api/sync/push",
                        "authorization: Bearer " + test_token("k", holder) +
                            "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kLength)),
            head + std::string((1u << 20) - head.size(), 'n'), kLength));
    }
    ASSERT_TRUE(eventually([&] { return spool_bytes() >= param.slow_accounts * (1u << 20); }, 20s)) << spool_bytes();
    std::this_thread::sleep_for(1500ms);

    RawResponse applied;
    const auto took = time_of([&] { applied = push_of("beside"); });
    EXPECT_EQ(applied.status, 200) << applied.body.substr(0, 300) << server_.process().out();
    EXPECT_NE(applied.body.find(R"({"ref":"beside","status":"applied"})"), std::string::npos)
        << applied.body.substr(0, 300);
    EXPECT_TRUE(at_most_thrice_alone(took, alone)) << "a push beside the trickles";
    // Those that gave way read their answer.
    EXPECT_TRUE(eventually([&] { return count(slow, 503) == param.give_way; }, 30s)) << count(slow, 503);
    EXPECT_EQ(count(slow, 0), param.slow_accounts - param.give_way);
    for (const auto& t : slow) {
        if (t->status() == 503) EXPECT_TRUE(std::regex_search(t->answer(), std::regex("\r\nretry-after: \\d+\r\n")));
    }
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it gave way to a )"
                             R"(body that found no room in the spool files; .*)") == param.give_way;
        },
        5s))
        << server_.process().out();

    for (auto& t : slow) t->finish();
    ASSERT_TRUE(eventually([&] { return all_answered(slow); }, 30s));
    EXPECT_EQ(count(slow, 200), param.slow_accounts - param.give_way);
    slow.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

INSTANTIATE_TEST_SUITE_P(
    Slow, TrickleHolders,
    ::testing::Values(
        // 20 of 50 MiB held, 36 needed: the one gives way.
        Trickles{"One", "50", 1, 36, 1},
        // 60 of 70 MiB held, 40 needed: two give way together.
        Trickles{"Several", "70", 3, 40, 2},
        Trickles{"OneAskingToContinue", "50", 1, 36, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies without a length that together pass a bound of spool files, each
// sent at once: each takes room as it grows once it goes to a spool file,
// before any other takes its first, so those let in finish and the others
// wait their turn and follow; none waits its wait out. One of a user whose first 16 MiB are
// still in memory when the user's body let in before it is read back gives
// way to that read-back (503 with Retry-After); each user's first is
// applied. Windows of 30 s.
class ChunkedRushes : public SpoolRushes {};

TEST_P(ChunkedRushes, ThoseLetInFinishAndTheRestFollow) {
    auto& db = test_db();
    std::vector<std::int64_t> users;
    std::vector<std::unique_ptr<PacedPush>> pushes;
    for (int u = 0; u < GetParam().users; ++u) {
        users.push_back(db.insert_user({.username = db.unique_name("chunked")}));
        for (int i = 0; i < GetParam().per_user; ++i) {
            const std::string ref = "chunked-" + std::to_string(u) + "-" + std::to_string(i);
            pushes.push_back(std::make_unique<PacedPush>(
                server_.port(),
                "authorization: Bearer " + test_token("k", users.back()) + "\r\ncontent-type: application/json",
                push_json(ref, 20u << 20), 0, true));
        }
    }
    int refused = 0;
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        const auto res = pushes[i]->answer();
        if (res.status == 503) {
            ++refused;
            EXPECT_TRUE(res.header("retry-after")) << i;
        } else {
            EXPECT_EQ(res.status, 200) << i << ": " << res.body.substr(0, 300);
        }
    }
    EXPECT_EQ(log_lines("request body refused with 503 .*"), refused) << server_.process().out();
    EXPECT_EQ(log_lines("request body refused with 503 on POST /api/sync/push \\(user \\d+\\): it gave way to bodies "
                        "that waited for room in its user's share of the memory for bodies \\(41943040 bytes\\) while "
                        "it waited for room in the spool files; .*"),
              refused)
        << server_.process().out();
    std::int64_t applied = 0;
    for (const auto user : users) {
        const auto of_user = db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref LIKE 'chunked-%'", user));
        EXPECT_GE(of_user, 1);
        applied += of_user;
    }
    EXPECT_EQ(applied + refused, static_cast<std::int64_t>(pushes.size()));
    pushes.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

INSTANTIATE_TEST_SUITE_P(Bounds, ChunkedRushes, ::testing::ValuesIn(kRushes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkedShares, OneUsersBodiesShareItsSpoolFilesAsTheyGrow) {
    const std::string headers = auth() + "\r\ncontent-type: application/json";
    Elapsed alone{};
    {
        PacedPush push(server_.port(), headers, push_json("chunked-alone", 20u << 20), 0, true);
        alone = time_of([&] { EXPECT_EQ(push.answer().status, 200); });
    }
    std::vector<std::unique_ptr<PacedPush>> pushes;
    const auto took = time_of([&] {
        for (int i = 0; i < 3; ++i)
            pushes.push_back(std::make_unique<PacedPush>(server_.port(), headers,
                                                         push_json("chunked-" + std::to_string(i), 20u << 20), 0, true));
        for (auto& p : pushes) {
            const auto res = p->answer();
            EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
        }
    });
    EXPECT_TRUE(at_most_alone_plus(took, 3 * alone, 2s)) << "three pushes of one user";
    EXPECT_EQ(log_lines("request body refused with 503 .*"), 0) << server_.process().out();
    auto& db = test_db();
    EXPECT_EQ(db.run(db.pool().fetch_one<std::int64_t>(
                  "SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref LIKE 'chunked-%'", user_)),
              4);
    pushes.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

// One user's bodies without a length, past its share of spool files (45
// MiB): the first (23 MiB) takes its first 16 MiB and 8 more; the next two
// wait for as much with their first 16 MiB in memory (32 of the user's 40
// MiB there), which the first leaves them neither while it arrives nor once
// whole. The first is read back: one of them gives way to it rather than
// keep it out for their wait, and the other follows once the first is
// answered.
class ChunkedReadBacks : public SpoolBounds {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "30"}, {"HTTP_BODY_MIN_RATE", "1"}, {"HTTP_BODY_USER_SPOOL_MB", "45"}};
    }
};

TEST_F(ChunkedReadBacks, AWaiterHoldingMemoryGivesWayToOneReadBack) {
    const std::string headers = auth() + "\r\ncontent-type: application/json";
    PacedPush first(server_.port(), headers, push_json("first", 23u << 20), 0, true, 21u << 20);
    ASSERT_TRUE(eventually([&] { return spool_bytes() >= (16u << 20); }, 20s)) << spool_bytes();
    std::vector<std::unique_ptr<PacedPush>> next;
    for (const char* ref : {"next-a", "next-b"}) {
        next.push_back(
            std::make_unique<PacedPush>(server_.port(), headers, push_json(ref, 20u << 20), 0, true, 18u << 20));
    }
    ASSERT_TRUE(eventually([&] { return next[0]->sent() >= (18u << 20) && next[1]->sent() >= (18u << 20); }, 20s));
    std::this_thread::sleep_for(500ms);
    first.resume();
    const auto res = first.answer();
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_TRUE(eventually([&] { return log_lines("request body refused with 503 .*") == 1; }, 10s))
        << server_.process().out();
    EXPECT_EQ(log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it gave way to bodies )"
                        R"(that waited for room in its user's share of the memory for bodies \(41943040 bytes\) while )"
                        R"(it waited for room in the spool files; it holds \d+ bytes in memory, \d+ bytes arrived, no )"
                        R"(length announced)"),
              1)
        << server_.process().out();
    for (auto& push : next) push->resume();
    int applied = 0;
    for (auto& push : next) {
        const auto answer = push->answer();
        if (answer.status == 503) {
            EXPECT_TRUE(answer.header("retry-after"));
        } else {
            EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
            ++applied;
        }
    }
    EXPECT_EQ(applied, 1);
    next.clear();
    EXPECT_TRUE(eventually([&] { return spool_entries() == 0; }, 30s)) << spool_entries() << " files left";
}

// A body announced larger than the room the floor of free space leaves is
// refused before it is sent (no 100 Continue), though its user's share
// (264 MiB) is larger: a share is never more than the room there is. A
// volume taken to hold 145 MiB, 100 of them kept free.
class FloorRoom : public SpoolBounds {
protected:
    std::map<std::string, std::string> settings() const override {
        return {{"HTTP_BODY_RATE_WINDOW_SECS", "10"},
                {"DATA_DIR_TEST_VOLUME_MB", "145"},
                {"HTTP_BODY_SPOOL_FREE_MB", "100"}};
    }
};

TEST_F(FloorRoom, ABodyLargerThanTheRoomThereIsIsRefusedBeforeItIsSent) {
    RawClient c(server_.port());
    c.send(raw_request("POST", "/api/sync/push",
                       auth() + "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\ncontent-length: " +
                           std::to_string(50u << 20)));
    const auto res = c.read_response(false, 5s);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.header("connection").value_or(""), "close");
    EXPECT_TRUE(eventually(
        [&] {
            return log_lines(R"(request body refused with 503 on POST /api/sync/push \(user \d+\): it needs 52428800 )"
                             R"(bytes, more than the room of spool files that the free space kept on the data )"
                             R"(directory leaves \(\d+ bytes\))") == 1;
        },
        5s))
        << server_.process().out();
    EXPECT_EQ(spool_entries(), 0u);
    // One that fits the room goes in.
    RawClient fits(server_.port());
    fits.send(raw_request("POST", "/api/sync/push", auth() + "\r\ncontent-type: application/json",
                          push_json("fits", 20u << 20)));
    EXPECT_EQ(fits.read_response(false, 30s).status, 200);
}
}  // namespace
}  // namespace pagelark::test
