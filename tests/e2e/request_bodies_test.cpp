// Request bodies on the real binary: what an answer needs of the body is
// read and no more, a caller without a sign-in is refused before its body is
// read (after a faulty one where the handler checks the sign-in late), JSON
// routes take bodies of their own size, a body must keep coming, and the
// bodies held in memory share one budget.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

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
        root_ = fs::temp_directory_path() / db.unique_name("plk-bodies");
        fs::create_directories(root_ / "data");
        user_ = db.insert_user({.username = db.unique_name("bodies")});
        token_ = test_token("k", user_);
        // Windows of 2 s at 100 bytes a second, and 1 MiB for every body at once.
        server_ = std::make_unique<ServerProcess>(
            PAGELARK_SERVER_BINARY, root_.string(),
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                               {"REPO_ROOT", root_.string()},
                                               {"NO_COLOR", "1"},
                                               {"DATABASE_URL", db.url()},
                                               {"SECRET_KEY", "k"},
                                               {"HOST", "127.0.0.1"},
                                               {"PORT", "0"},
                                               {"PLK_DATA_DIR", (root_ / "data").string()},
                                               {"HTTP_BODY_RATE_WINDOW_SECS", "2"},
                                               {"HTTP_BODY_MIN_RATE", "100"},
                                               {"HTTP_BODY_MEMORY_MB", "1"}});
        auto port = server_->wait_for_port(30s);
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait(30s);
        }
        fs::remove_all(root_);
    }

    std::string auth() const { return "authorization: Bearer " + token_; }

    // A note whose body is `size` bytes of JSON (most of them in a member
    // that notes do not read).
    static std::string note_json(std::size_t size) {
        std::string head = R"({"title":"t","content":"c","pad":")";
        std::string tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'n') + tail;
    }

    fs::path root_;
    std::int64_t user_ = 0;
    std::string token_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> server_;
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
        RawClient client(port_);
        std::string headers = "content-length: 10000000";
        if (!c.headers.empty()) headers += "\r\n" + c.headers;
        client.send(raw_request(c.method, c.path, headers));
        auto res = client.read_response(false, 3s);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("connection").value_or(""), "close");
        EXPECT_TRUE(client.wait_closed(5s));
    }

    // A small body that was not needed is dropped and the connection goes on.
    RawClient client(port_);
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
    RawClient client(port_);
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
        RawClient client(port_);
        client.send(raw_request("POST", c.path, "content-length: " + std::to_string(c.length) + "\r\n" + c.headers));
        auto res = client.read_response(false, 3s);
        EXPECT_EQ(res.status, 413);
        EXPECT_EQ(res.body, kLimitText);
        EXPECT_EQ(res.header("connection").value_or(""), "close");
    }

    // A sign-in body at its limit is read and answered.
    RawClient client(port_);
    std::string login = R"({"username":"nobody-here","password":")";
    login += std::string((64u << 10) - login.size() - 2, 'p') + R"("})";
    client.send(raw_request("POST", "/api/auth/login", "content-type: application/json", login));
    EXPECT_EQ(client.read_response(false, 10s).status, 401);
}

TEST_F(RequestBodies, TricklingBodyIsCutWith408) {
    RawClient client(port_);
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
        res = client.read_response(false, 8s);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer: " << e.what();
    }
    stop = true;
    trickle.join();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 408);
    EXPECT_EQ(res->body, "Failed to buffer the request body: request body timed out");
    EXPECT_EQ(res->header("connection").value_or(""), "close");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
}

TEST_F(RequestBodies, BodiesInMemoryShareOneBudget) {
    // The holder takes 500,000 bytes of the 1 MiB and keeps its body coming
    // slowly. (A buffer that grows holds its old bytes too until they are
    // copied: the next body needs up to one and a half times its size.)
    const std::string held = note_json(500000);
    RawClient holder(port_);
    holder.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json\r\ncontent-length: " +
                                                      std::to_string(held.size())));
    holder.send(held.substr(0, 450000));
    std::size_t sent = 450000;
    std::atomic<bool> finish{false};
    std::thread keep([&] {
        while (sent < held.size() - 100 && !finish) {
            std::this_thread::sleep_for(200ms);
            holder.send(held.substr(sent, 100));
            sent += 100;
        }
    });
    std::this_thread::sleep_for(300ms);

    // Another body finds no room within one window: 503.
    const std::string other = note_json(400000);
    RawClient refused(port_);
    const auto began = std::chrono::steady_clock::now();
    refused.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json", other));
    auto busy = refused.read_response(false, 10s);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"detail":"服务器繁忙，请稍后重试"})");
    EXPECT_EQ(busy.header("retry-after").value_or(""), "5");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);

    // One that waits while the holder finishes gets in.
    int waited_status = 0;
    std::thread waiting([&] {
        RawClient c(port_);
        c.send(raw_request("POST", "/api/notes", auth() + "\r\ncontent-type: application/json", other));
        waited_status = c.read_response(false, 10s).status;
    });
    std::this_thread::sleep_for(500ms);
    finish = true;
    keep.join();
    holder.send(held.substr(sent));
    EXPECT_EQ(holder.read_response(false, 10s).status, 201);
    waiting.join();
    EXPECT_EQ(waited_status, 201);
}

}  // namespace
}  // namespace pagelark::test
