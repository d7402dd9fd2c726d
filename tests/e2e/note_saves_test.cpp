// Two clients saving one note at full speed on the real server, each checking
// its save against the stamp of the last answer it got: no save that was
// answered 200 may be overwritten by a save checked against an older state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

// The wall clock as the stored stamps read it (+08:00, whole seconds).
std::string stamp_clock_now() {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 8h);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    return out;
}

struct Acknowledged {
    std::string expected;  // the stamp the save was checked against
    std::string sent;
    std::string answered;  // the content the answer carried
    std::string stamp;     // the answer's updated_at
    std::string clock;     // our clock when the answer came
};

TEST(NoteSaves, CheckedSavesAtFullSpeedNeverOverwriteAnAcknowledgedSave) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    auto user = db.insert_user({.username = db.unique_name("saver")});
    auto note = db.insert_note({.user_id = user, .title = "shared", .content = std::string("start")});
    const std::string auth = "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json";
    const std::string path = "/api/notes/" + std::to_string(note);
    TestServer server("note-saves");
    ASSERT_TRUE(server.start());
    const int port = server.port();

    std::string initial;
    {
        RawClient c(static_cast<std::uint16_t>(port));
        c.send(raw_request("GET", path, auth));
        auto res = c.read_response();
        ASSERT_EQ(res.status, 200) << res.body;
        initial = json_member(res.body, "updated_at");
    }

    std::mutex m;
    std::vector<Acknowledged> acks;
    std::vector<std::string> faults;
    const auto until = std::chrono::steady_clock::now() + 4s;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            RawClient c(static_cast<std::uint16_t>(port));
            std::string held = initial;
            for (int k = 0; std::chrono::steady_clock::now() < until && k < 5000; ++k) {
                std::string sent = "writer " + std::to_string(w) + " save " + std::to_string(k);
                c.send(raw_request("PUT", path, auth,
                                   R"({"content":")" + sent + R"(","expected_updated_at":")" + held + "\"}"));
                auto res = c.read_response(false, 30s);
                std::lock_guard lock(m);
                if (res.status == 200) {
                    acks.push_back({held, sent, json_member(res.body, "content"), json_member(res.body, "updated_at"),
                                    stamp_clock_now()});
                    held = acks.back().stamp;
                } else if (res.status == 409) {
                    // The other writer saved first: load the note again, as a client would.
                    c.send(raw_request("GET", path, auth));
                    auto got = c.read_response(false, 30s);
                    if (got.status != 200) {
                        faults.push_back("GET " + std::to_string(got.status) + " " + got.body);
                        return;
                    }
                    held = json_member(got.body, "updated_at");
                } else {
                    faults.push_back("PUT " + std::to_string(res.status) + " " + res.body);
                    return;
                }
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    ASSERT_GE(acks.size(), 2u);

    // Every answer is the note as that save wrote it, stamped no later than
    // the second the answer came in.
    int foreign = 0, ahead = 0;
    for (const auto& a : acks) {
        if (a.answered != a.sent && ++foreign <= 3)
            ADD_FAILURE() << "the answer to \"" << a.sent << "\" carries \"" << a.answered << "\"";
        if (a.stamp > a.clock && ++ahead <= 3)
            ADD_FAILURE() << "stamp " << a.stamp << " is ahead of the clock, " << a.clock;
    }
    EXPECT_EQ(foreign, 0) << "answers carrying another save, of " << acks.size();
    EXPECT_EQ(ahead, 0) << "stamps ahead of the clock, of " << acks.size();
    // The acknowledged saves form one chain: each was checked against the
    // state the one before it left, so none passed over another.
    std::sort(acks.begin(), acks.end(), [](const auto& a, const auto& b) { return a.stamp < b.stamp; });
    std::string before = initial;
    int broken = 0;
    for (std::size_t i = 0; i < acks.size(); ++i) {
        if (acks[i].expected != before) {
            if (++broken <= 5)
                ADD_FAILURE() << "save \"" << acks[i].sent << "\" (stamp " << acks[i].stamp
                              << ") was checked against " << acks[i].expected << ", but the state before it is "
                              << before << (i ? " from \"" + acks[i - 1].sent + "\"" : std::string(" (initial)"));
        }
        before = acks[i].stamp;
    }
    EXPECT_EQ(broken, 0) << "of " << acks.size() << " acknowledged saves";
    auto stored = db.run(db.pool().fetch_one<std::optional<std::string>>("SELECT content FROM notes WHERE id = ?", note));
    EXPECT_EQ(stored.value_or(""), acks.back().sent);
}

}  // namespace
}  // namespace pagelark::test
