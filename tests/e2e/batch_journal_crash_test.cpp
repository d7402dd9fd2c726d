// A batch that commits a few notes at a time, killed half-way on the real
// server: the journal names exactly the notes whose change committed, the
// entry stays "running" once the server is back, its undo waits for the
// resume, and the resume carries out exactly the rest, each note once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

constexpr std::size_t kNotes = 400;

// One server on the test database, started in `root`.
std::unique_ptr<ServerProcess> start_server(const fs::path& root, std::uint16_t& port) {
    auto process = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root.string(),
                                                   server_env(root, test_db().url(), "k"));
    port = process->wait_for_port().value_or(0);
    return process;
}

std::string auth_of(std::int64_t user) {
    return "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json";
}

std::string ids_text(const Ids& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

Ids fetch_ids(const std::string& sql, std::int64_t param) {
    auto& db = test_db();
    return db.run(db.pool().fetch_all<std::int64_t>(sql, param));
}

std::int64_t fetch_count(const std::string& sql, std::int64_t param) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::int64_t>(sql, param));
}

Ids sorted_note_ids(const boost::json::array& items) {
    Ids out;
    for (const auto& item : items) out.push_back(item.at("note_id").as_int64());
    std::sort(out.begin(), out.end());
    return out;
}

struct Case {
    const char* op_type;
    std::string path;
    std::function<std::string(const Ids&)> body;
    // The notes whose change committed.
    std::string changed;
    // Checks the undo's answer and the notes after it, given the notes changed.
    std::function<void(const boost::json::object& answer, std::int64_t user, const Ids& changed)> after_undo;
};

TEST(BatchJournalCrash, AKilledBatchLeavesAJournalOfExactlyWhatItApplied) {
    PAGELARK_REQUIRE_TEST_DB();
    const Case cases[] = {
        {"replace", "/api/notes/batch/replace",
         [](const Ids& ids) {
             return R"({"note_ids":)" + ids_text(ids) + R"(,"find":"old-word","replace_with":"new-word"})";
         },
         "SELECT id FROM notes WHERE user_id = ? AND content LIKE '%new-word%' ORDER BY id",
         [](const boost::json::object& answer, std::int64_t user, const Ids& changed) {
             // A replace's text comes back through each note's history: the
             // undo names exactly the changed notes, and each has the text
             // from before in one version of its own.
             EXPECT_EQ(answer.at("undone").as_int64(), 0);
             EXPECT_EQ(sorted_note_ids(answer.at("skipped_items").as_array()), changed);
             for (const auto& skipped : answer.at("skipped_items").as_array())
                 EXPECT_EQ(skipped.at("reason").as_string(), "正文替换请用「历史版本」逐篇恢复");
             EXPECT_EQ(fetch_ids("SELECT v.note_id FROM note_versions v JOIN notes n ON n.id = v.note_id WHERE "
                                 "n.user_id = ? AND v.content = 'keep old-word keep' ORDER BY v.note_id",
                                 user),
                       changed);
         },
        },
        {"tag", "/api/notes/batch/tag",
         [](const Ids& ids) { return R"({"note_ids":)" + ids_text(ids) + R"(,"add":["crash"]})"; },
         "SELECT id FROM notes WHERE user_id = ? AND tags = 'crash' ORDER BY id",
         [](const boost::json::object& answer, std::int64_t user, const Ids& changed) {
             EXPECT_EQ(answer.at("undone").as_int64(), static_cast<std::int64_t>(changed.size()));
             EXPECT_EQ(answer.at("skipped").as_int64(), 0);
             EXPECT_EQ(fetch_count("SELECT COUNT(*) FROM notes WHERE user_id = ? AND tags = ''", user),
                       static_cast<std::int64_t>(kNotes));
         },
        },
    };
    // A case that fails stops there; the next one still runs.
    auto run = [](const Case& c, const fs::path& root) {
        auto& db = test_db();
        auto user = db.insert_user({.username = db.unique_name(std::string("crash_") + c.op_type)});
        Ids notes;
        for (std::size_t i = 0; i < kNotes; ++i)
            notes.push_back(db.insert_note({.user_id = user, .title = "n" + std::to_string(i),
                                            .content = std::string("keep old-word keep")}));
        // Stamped in the past, so that no write waits for the next second.
        db.run(db.pool().execute("UPDATE notes SET updated_at = '2024-01-01' WHERE user_id = ?", user));

        std::uint16_t port = 0;
        auto server = start_server(root, port);
        ASSERT_NE(port, 0) << server->err();

        RawClient client(port);
        client.send(raw_request("POST", c.path, auth_of(user), c.body(notes)));
        // Killed once some notes hold the change, while the rest are still to come.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (fetch_ids(c.changed, user).size() < 10 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(2ms);
        server->signal(SIGKILL);
        ASSERT_EQ(server->wait(10s), 128 + SIGKILL);

        const Ids changed = fetch_ids(c.changed, user);
        ASSERT_GE(changed.size(), 10u);
        ASSERT_LT(changed.size(), kNotes) << "the batch ended before the kill";
        const Ids ops = fetch_ids("SELECT id FROM batch_operations WHERE user_id = ? AND op_type = '" +
                                      std::string(c.op_type) + "'",
                                  user);
        ASSERT_EQ(ops.size(), 1u) << changed.size() << " notes changed without a journal entry";
        const std::int64_t op = ops[0];
        EXPECT_EQ(fetch_ids("SELECT note_id FROM batch_operation_items WHERE batch_id = ? AND status = 'success' "
                            "ORDER BY note_id",
                            op),
                  changed);
        EXPECT_EQ(fetch_count("SELECT COUNT(*) FROM batch_operation_items WHERE batch_id = ? AND status = 'pending'",
                              op),
                  static_cast<std::int64_t>(kNotes - changed.size()));

        // Back up: the entry is still "running", with the counts of what committed.
        server = start_server(root, port);
        ASSERT_NE(port, 0) << server->err();
        RawClient reader(port);
        reader.send(raw_request("GET", "/api/batch-operations", auth_of(user)));
        auto listed = reader.read_response();
        ASSERT_EQ(listed.status, 200) << listed.body;
        auto entry = boost::json::parse(listed.body).at("items").at(0).as_object();
        EXPECT_EQ(entry.at("id").as_int64(), op);
        EXPECT_EQ(entry.at("status").as_string(), "running");
        EXPECT_EQ(entry.at("success_count").as_int64(), static_cast<std::int64_t>(changed.size()));
        EXPECT_EQ(entry.at("pending_count").as_int64(), static_cast<std::int64_t>(kNotes - changed.size()));

        const std::string op_path = "/api/batch-operations/" + std::to_string(op);
        reader.send(raw_request("POST", op_path + "/undo", auth_of(user)));
        auto refused = reader.read_response();
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_EQ(refused.body, R"({"detail":"该操作尚有条目未处理完，请先「继续」执行再撤回"})");

        reader.send(raw_request("POST", op_path + "/resume", auth_of(user)));
        auto resumed = reader.read_response();
        ASSERT_EQ(resumed.status, 200) << resumed.body;
        EXPECT_EQ(boost::json::parse(resumed.body).at("resumed").as_int64(),
                  static_cast<std::int64_t>(kNotes - changed.size()));
        const Ids all = fetch_ids(c.changed, user);
        EXPECT_EQ(all, notes);

        reader.send(raw_request("POST", op_path + "/undo", auth_of(user)));
        auto undone = reader.read_response();
        ASSERT_EQ(undone.status, 200) << undone.body;
        c.after_undo(boost::json::parse(undone.body).as_object(), user, all);

        server->stop(30s);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op_type);
        const fs::path root = fs::temp_directory_path() / ("plk-crash-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "data");
        run(c, root);
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace pagelark::test
