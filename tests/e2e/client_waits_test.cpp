// A client that hangs up while its write waits for a gate, over real
// sockets: the write whose body had arrived runs all the same.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string book_form(const std::string& title, const std::string& bytes) {
    return "--b0undary\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + title +
           "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + title +
           ".txt\"\r\n\r\n" + bytes + "\r\n--b0undary--\r\n";
}

std::string upload_head(const std::string& auth, std::size_t body_size) {
    return "POST /api/ebooks HTTP/1.1\r\nHost: t\r\n" + auth +
           "\r\ncontent-type: multipart/form-data; boundary=b0undary\r\ncontent-length: " + std::to_string(body_size) +
           "\r\n\r\n";
}

// The server takes two e-book uploads at a time: two slow uploads hold both
// slots, a third queues behind them with its whole body sent, and hangs up.
// Its request arrived whole, so once the slow ones finish its book is stored
// all the same (only its answer goes unread), and its slot is given back.
TEST(ClientWaits, AnUploadWhoseClientHungUpAfterItsBodyIsStored) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("leaver")});
    const std::string auth = "authorization: Bearer " + test_token("k", user);
    TestServer server("client-waits");
    ASSERT_TRUE(server.start());
    const std::uint16_t port = server.port();

    // Two uploads that send half their body and hold their slots.
    const std::string slow_a = book_form("slow-a", std::string(64 * 1024, 'a'));
    const std::string slow_b = book_form("slow-b", std::string(64 * 1024, 'b'));
    RawClient a(port), b(port);
    a.send(upload_head(auth, slow_a.size()) + slow_a.substr(0, slow_a.size() / 2));
    b.send(upload_head(auth, slow_b.size()) + slow_b.substr(0, slow_b.size() / 2));
    std::this_thread::sleep_for(500ms);

    // The third sends everything, then leaves while it is still in line.
    {
        const std::string gone = book_form("gone", "the book of a client that left");
        RawClient c(port);
        c.send(upload_head(auth, gone.size()) + gone);
        EXPECT_EQ(c.read_some(500ms), "") << "the third upload was answered while both slots were held";
        ::shutdown(c.fd(), SHUT_RDWR);
    }
    std::this_thread::sleep_for(500ms);

    a.send(slow_a.substr(slow_a.size() / 2));
    b.send(slow_b.substr(slow_b.size() / 2));
    EXPECT_EQ(a.read_response(false, 30s).status, 201);
    EXPECT_EQ(b.read_response(false, 30s).status, 201);

    std::vector<std::string> titles;
    for (int i = 0; i < 100 && titles.size() < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        titles = db.run(db.pool().fetch_all<std::string>(
            "SELECT title FROM notes WHERE user_id = ? AND deleted_at IS NULL ORDER BY title", user));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"gone", "slow-a", "slow-b"}));
    std::size_t stored = 0;
    std::error_code ec;
    for (fs::directory_iterator it(server.root() / "data" / "ebooks" / std::to_string(user), ec), end; !ec && it != end;
         it.increment(ec))
        ++stored;
    EXPECT_EQ(stored, 3u);

    // Its slot is free: a new upload is served at once.
    RawClient d(port);
    const std::string next = book_form("next", "a later book");
    d.send(upload_head(auth, next.size()) + next);
    EXPECT_EQ(d.read_response(false, 5s).status, 201);
}

}  // namespace
}  // namespace pagelark::test
