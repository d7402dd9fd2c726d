// A category change killed on the real server between its groups of notes,
// while one note of a later group is held by another connection: the notes
// not marked yet are owed their marks in the journal, and the server, once
// back, marks every one of them and removes the entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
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

constexpr int kNotes = 1200;

std::int64_t count_of(const std::string& sql, std::int64_t param) {
    auto& db = test_db();
    return db.run(db.pool().fetch_one<std::int64_t>(sql, param));
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds within) {
    const auto give_up = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(CategorySyncMarks, ARestartBetweenGroupsStillEndsWithEveryNoteMarked) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    const auto user = db.insert_user({.username = db.unique_name("owed_marks")});
    db.run(db.pool().execute("INSERT INTO categories (user_id, name, color, created_at) VALUES (?, 'Old', NULL, NOW())",
                             user));
    const auto category = count_of("SELECT id FROM categories WHERE user_id = ?", user);
    db.run(db.pool().execute(
        "INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at) SELECT ?, CONCAT('m', seq), "
        "'x', CONCAT('marks', seq), '2024-01-01 00:00:00', '2024-06-01 00:00:00' FROM seq_1_to_" +
            std::to_string(kNotes),
        user));
    db.run(db.pool().execute("INSERT INTO note_categories (note_id, category_id) SELECT id, ? FROM notes WHERE "
                             "user_id = ?",
                             category, user));
    const std::string marked = "SELECT COUNT(*) FROM notes WHERE user_id = ? AND sync_pushed_at IS NOT NULL";
    const std::string owed =
        "SELECT COUNT(*) FROM batch_operation_items i JOIN batch_operations o ON o.id = i.batch_id WHERE "
        "o.user_id = ? AND o.op_type = 'category_sync'";
    // Of the third group of 500, by id.
    const auto held = count_of("SELECT id FROM notes WHERE user_id = ? ORDER BY id LIMIT 1 OFFSET 1100", user);
    auto holder = db.run(db.pool().begin());
    db.run(holder.fetch_all<std::int64_t>("SELECT id FROM notes WHERE id = ? FOR UPDATE", held));

    const fs::path root = fs::temp_directory_path() / ("plk-owed-marks-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    auto env = server_env(root, db.url(), "k");
    // The held group's write waits well past the kill.
    env["NOTE_WRITE_WAIT_SECS"] = "120";
    auto server = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root.string(), env);
    auto port = server->wait_for_port().value_or(0);
    ASSERT_NE(port, 0) << server->err();

    RawClient client(port);
    client.send(raw_request("PUT", "/api/categories/" + std::to_string(category),
                            "authorization: Bearer " + test_token("k", user) + "\r\ncontent-type: application/json",
                            R"({"name":"New"})"));
    // The change and its first two groups have committed; the third waits for the held row.
    ASSERT_TRUE(wait_until([&] { return count_of(marked, user) >= 1000; }, 60s)) << server->err();
    std::this_thread::sleep_for(200ms);
    server->signal(SIGKILL);
    ASSERT_EQ(server->wait(10s), 128 + SIGKILL);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM categories WHERE user_id = ? AND name = 'New'", user), 1);
    EXPECT_EQ(count_of(marked, user), 1000);
    EXPECT_EQ(count_of(owed, user), kNotes - 1000) << "the notes not marked are owed their marks";
    db.run(holder.rollback());

    server = std::make_unique<ServerProcess>(PAGELARK_SERVER_BINARY, root.string(), server_env(root, db.url(), "k"));
    port = server->wait_for_port().value_or(0);
    ASSERT_NE(port, 0) << server->err();
    // The entry goes once its last items have: waited for with them.
    const std::string entries = "SELECT COUNT(*) FROM batch_operations WHERE user_id = ?";
    EXPECT_TRUE(wait_until(
        [&] { return count_of(marked, user) == kNotes && count_of(owed, user) == 0 && count_of(entries, user) == 0; },
        60s))
        << count_of(marked, user) << " of " << kNotes << " notes marked, " << count_of(entries, user) << " entries";
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM notes WHERE user_id = ? AND updated_at = '2024-06-01 00:00:00'", user),
              kNotes);
    server->stop(30s);
    fs::remove_all(root);
}

}  // namespace
}  // namespace pagelark::test
