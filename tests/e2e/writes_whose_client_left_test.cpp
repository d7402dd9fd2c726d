// Writes whose request arrived whole, then whose client went (a closed tab, an
// aborted fetch, a proxy that closes its upstream): each is applied once; only
// its answer goes unread. The notes table is held while the client leaves, so
// that each write is still under way in its handler when its client goes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/tables_held.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

enum class Leave { close, reset, half_close };

const char* name_of(Leave how) {
    switch (how) {
        case Leave::close: return "close";
        case Leave::reset: return "reset";
        case Leave::half_close: return "half-close";
    }
    return "?";
}

// The client goes as `how` says, a moment after its whole request was sent
// (by then the server has read it and waits on the held table).
void leave(std::unique_ptr<RawClient>& client, Leave how) {
    std::this_thread::sleep_for(300ms);
    switch (how) {
        case Leave::close: client.reset(); break;
        case Leave::reset: {
            const linger hard{1, 0};
            ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            client.reset();
            break;
        }
        case Leave::half_close: ::shutdown(client->fd(), SHUT_WR); break;
    }
}

// Polls until `done` holds or 15 s have passed.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class WritesWhoseClientLeft : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        ASSERT_TRUE(server_.start());
    }

    std::int64_t new_user() { return db().insert_user({.username = db().unique_name("leaver")}); }
    static std::string auth(std::int64_t user) {
        return "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json";
    }
    static TestDb& db() { return test_db(); }
    std::int64_t count(const std::string& sql, std::int64_t user, const std::string& text) {
        return db().run(db().pool().fetch_one<std::int64_t>(sql, user, text));
    }

    // Sends the request while the notes table is held, lets its client go as
    // `how` says, then lets the table go. A half-closed client is handed back
    // (it may still read).
    std::unique_ptr<RawClient> send_and_leave(const std::string& request, Leave how) {
        std::unique_ptr<RawClient> client;
        {
            TablesHeld held("notes WRITE");
            client = std::make_unique<RawClient>(server_.port());
            client->send(request);
            leave(client, how);
            std::this_thread::sleep_for(300ms);
        }
        return client;
    }

    TestServer server_{"writes-left"};  // the last member: it goes first
};

constexpr Leave kLeaves[] = {Leave::close, Leave::reset, Leave::half_close};

TEST_F(WritesWhoseClientLeft, ASaveACreateByReferenceAndAPushAreEachAppliedOnce) {
    for (auto how : kLeaves) {
        SCOPED_TRACE(name_of(how));
        const auto user = new_user();
        const auto note = db().insert_note({.user_id = user, .title = "kept", .content = std::string("before")});
        const std::string mark = std::string("after ") + name_of(how);

        auto saver = send_and_leave(
            raw_request("PUT", "/api/notes/" + std::to_string(note), auth(user), R"({"content":")" + mark + R"("})"),
            how);
        EXPECT_TRUE(eventually([&] {
            return count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND content = ?", user, mark) == 1;
        })) << "a save whose client left was not applied";

        const std::string ref = std::string("left-") + name_of(how);
        auto creator = send_and_leave(
            raw_request("POST", "/api/notes", auth(user), R"({"title":"made","client_ref":")" + ref + R"("})"), how);
        EXPECT_TRUE(eventually([&] {
            return count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref = ?", user, ref) == 1;
        })) << "a create whose client left was not applied";

        std::string notes;
        for (int i = 0; i < 20; ++i)
            notes += (i ? "," : "") + std::string(R"({"ref":"push-)") + name_of(how) + "-" + std::to_string(i) +
                     R"(","title":"pushed","content":")" + mark + R"("})";
        auto pusher = send_and_leave(raw_request("POST", "/api/sync/push", auth(user), R"({"notes":[)" + notes + "]}"),
                                     how);
        EXPECT_TRUE(eventually([&] {
            return count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND title = 'pushed' AND content = ?", user,
                         mark) == 20;
        })) << "a push whose client left was not applied whole";

        // A client that only half-closed still reads each answer.
        if (how == Leave::half_close)
            for (auto* client : {saver.get(), creator.get(), pusher.get()}) {
                const auto answer = client->read_response(false, 15s);
                EXPECT_TRUE(answer.status == 200 || answer.status == 201) << answer.status << " " << answer.body;
            }
        // Once: nothing made twice, whatever came after.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND client_ref = ?", user, ref), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND content = ?", user, mark), 21);
    }
}

// A batch whose client left before its first group is carried out whole, and
// its entry says so: not one left "running" with nothing changed.
TEST_F(WritesWhoseClientLeft, ABatchReplaceIsCarriedOutAndItsEntrySaysWhatItDid) {
    const auto user = new_user();
    std::string ids;
    for (int i = 0; i < 10; ++i)
        ids += (i ? "," : "") +
               std::to_string(db().insert_note({.user_id = user, .title = "t", .content = std::string("old word")}));
    auto client = send_and_leave(raw_request("POST", "/api/notes/batch/replace", auth(user),
                                             R"({"note_ids":[)" + ids + R"(],"find":"old","replace_with":"new"})"),
                                 Leave::close);
    EXPECT_TRUE(eventually([&] {
        return count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND content = ?", user, "new word") == 10;
    })) << "a batch whose client left was not carried out";
    // The entry is settled once the last group has committed.
    std::string status;
    eventually([&] {
        status = db().run(db().pool().fetch_one<std::string>(
            "SELECT CONCAT(status, ' ', success_count, ' ', failed_count) FROM batch_operations WHERE user_id = ?",
            user));
        return status == "completed 10 0";
    });
    EXPECT_EQ(status, "completed 10 0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_operation_items i JOIN batch_operations b ON b.id = i.batch_id "
                    "WHERE b.user_id = ? AND i.status <> ?",
                    user, "success"),
              0);
}

}  // namespace
}  // namespace pagelark::test
