// The server's database connections ended by the database: ones killed
// while idle (as a restart or wait_timeout ends them) cost no request a
// failure, and one ended right after a write's commit leaves that write's
// answer what was committed. The server reaches the database through a
// relay that knows its connections and can end them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/mysql_relay.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kNotes = 300;

class DbConnections : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        root_ = fs::temp_directory_path() / db.unique_name("plk-db-connections");
        fs::create_directories(root_ / "data");
        user_ = db.insert_user({.username = db.unique_name("dbconn")});
        db.run(db.pool().execute("INSERT INTO notes (user_id, title, content, is_pinned, created_at, updated_at) "
                                 "SELECT ?, CONCAT('n', seq), 'text', 0, '2024-01-01 08:00:00', '2024-05-01 00:00:00' "
                                 "FROM seq_1_to_" + std::to_string(kNotes),
                                 user_));
        notes_ = db.run(db.pool().fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ? ORDER BY id", user_));
        token_ = test_token("k", user_);
        relay_ = std::make_unique<MysqlRelay>(db.url());
        server_ = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root_.string(),
                                                  server_env(root_, relay_->url(), "k"));
        auto port = server_->wait_for_port(30s);
        ASSERT_TRUE(port) << server_->err();
        port_ = *port;
    }
    void TearDown() override {
        if (server_) server_->stop(30s);
        relay_.reset();
        fs::remove_all(root_);
    }

    RawResponse send(const std::string& method, const std::string& path, const std::string& body = {}) {
        RawClient c(port_);
        c.send(raw_request(method, path, "authorization: Bearer " + token_ + "\r\ncontent-type: application/json",
                           body));
        return c.read_response(false, 60s);
    }
    std::string pin_all_body() const {
        std::string ids;
        for (auto id : notes_) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        return "[" + ids + "]";
    }
    std::int64_t pinned() {
        auto& db = test_db();
        return db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM notes WHERE user_id = ? AND is_pinned = 1", user_));
    }
    // Kills every connection the server holds from a connection of the test's
    // own, and waits until the relay has passed each end on to the server.
    void kill_servers_connections() {
        auto& db = test_db();
        auto ids = relay_->connection_ids();
        ASSERT_FALSE(ids.empty());
        for (auto id : ids) db.run(db.pool().execute("KILL " + std::to_string(id)));
        for (int i = 0; i < 500; ++i) {
            auto open = relay_->connection_ids();
            if (std::none_of(ids.begin(), ids.end(),
                             [&](auto id) { return std::find(open.begin(), open.end(), id) != open.end(); }))
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the killed connections stayed open";
    }

    fs::path root_;
    std::int64_t user_ = 0;
    std::vector<std::int64_t> notes_;
    std::string token_;
    std::unique_ptr<MysqlRelay> relay_;
    std::unique_ptr<ServerProcess> server_;
    std::uint16_t port_ = 0;
};

TEST_F(DbConnections, IdleConnectionsKilledCostNoRequestAFailure) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    struct Case {
        const char* what;
        std::string method, path, body;
    } cases[] = {
        {"a read", "GET", note, ""},
        {"a save", "PUT", note, R"({"content":"saved"})"},
        {"a batch pin", "POST", "/api/notes/batch/pin", pin_all_body()},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            // Every connection idle between the requests.
            send("GET", note);
            kill_servers_connections();
            auto res = send(c.method, c.path, c.body);
            EXPECT_EQ(res.status, 200) << res.body;
        }
    // Three pins of every note, each applied once.
    EXPECT_EQ(pinned(), kNotes);
}

// A write whose connection the database ends right after its commit still
// answers what it committed, so a client never retries a write that took.
TEST_F(DbConnections, AWriteEndedJustAfterItsCommitAnswersWhatItCommitted) {
    relay_->cut_after_commit(true);
    auto res = send("POST", "/api/notes/batch/pin", pin_all_body());
    relay_->cut_after_commit(false);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_GE(relay_->cuts(), 1u);
    auto doc = boost::json::parse(res.body);
    const auto& items = doc.at("items").as_array();
    EXPECT_EQ(items.size(), static_cast<std::size_t>(kNotes));
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](const auto& n) { return n.at("is_pinned").as_bool(); }));
    EXPECT_EQ(pinned(), kNotes);

    relay_->cut_after_commit(true);
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    res = send("PUT", note, R"({"content":"after the commit"})");
    relay_->cut_after_commit(false);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_member(res.body, "content"), "after the commit");
}

// A write whose connection the database ends before its commit was rolled
// back there: it starts over on a new connection and is applied once.
TEST_F(DbConnections, AWriteEndedBeforeItsCommitStartsOverOnANewConnection) {
    const std::string note = "/api/notes/" + std::to_string(notes_.front());
    // The locking read inside the save's write.
    relay_->cut_before_statement("FOR UPDATE");
    auto res = send("PUT", note, R"({"content":"saved once"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(relay_->cuts(), 1u);
    EXPECT_EQ(json_member(res.body, "content"), "saved once");
    auto& db = test_db();
    EXPECT_EQ(db.run(db.pool().fetch_one<std::string>("SELECT content FROM notes WHERE id = ?", notes_.front())),
              "saved once");
    EXPECT_NE(server_->out().find("lost its database connection before its commit; starting it over"),
              std::string::npos)
        << server_->out().substr(0, 4000);
}

}  // namespace
}  // namespace pagelark::test
