#pragma once
// A MariaDB database of its own for each test process, with the tables of
// schema/*.sql and no rows.
//
//   TEST(Notes, Something) {
//       PAGELARK_REQUIRE_TEST_DB();
//       auto& db = pagelark::test::test_db();
//       auto uid = db.insert_user({.username = db.unique_name("alice")});
//       auto n = db.run(db.pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes"));
//   }
//
// The admin URL comes from PAGELARK_TEST_MYSQL_URL (for example
// mysql://root@127.0.0.1:33306/); without it the tests that need a database
// are skipped. The first process of a run loads schema/ into a template
// database; each process then takes one of the server's test databases
// (plk_db_N) that no live process holds, empties the tables the last holder
// used, and copies the template again only where a test changed the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "http/io_runtime.hpp"

namespace pagelark::test {

// The fixtures' pass (db::NoteWritePass): they set up note rows as they
// like, beside the turns.
struct NoteWriteFixtures {
    static db::NoteWritePass pass() { return db::NoteWritePass(); }
    static db::Pool exempt(const db::Pool& pool) { return pool.exempt_from_note_turns(pass()); }
};

// The one runtime of the test process.
http::IoRuntime& test_runtime();

// Why the database cannot be used, or none when it can.
std::optional<std::string> test_db_unavailable();
// Under CI (CI=true) a missing database fails the test instead of skipping it.
bool test_db_required();

#define PAGELARK_REQUIRE_TEST_DB()                                          \
    do {                                                                    \
        if (auto why__ = ::pagelark::test::test_db_unavailable()) {         \
            if (::pagelark::test::test_db_required()) GTEST_FAIL() << *why__; \
            GTEST_SKIP() << *why__;                                         \
        }                                                                   \
    } while (0)

struct NewUser {
    std::string username{};
    std::optional<std::string> nickname{};
    std::string password_hash = "$2b$12$abcdefghijklmnopqrstuuJ0J9Z8y1vXy6YkKq8c2m9D6xq3o5mWm";
    std::optional<std::string> avatar_url{};
    std::optional<std::string> email{};
    bool email_verified = false;
    int points = 0;
    std::optional<std::string> invite_code{};
    std::optional<std::int64_t> invited_by{};
    std::optional<std::string> bio{};
    std::optional<std::string> totp_secret{};
    bool totp_enabled = false;
    int token_version = 0;
};

struct NewNote {
    std::optional<std::int64_t> user_id{};
    std::string title = "测试笔记";
    std::optional<std::string> content = std::string("正文");
    std::optional<std::string> category = std::string("默认分类");
    std::optional<std::string> tags = std::string("");
    std::optional<bool> is_pinned = false;
    int importance = 0;
    std::optional<std::string> icon{};
    bool is_locked = false;
    std::optional<std::string> properties{};
    std::optional<std::string> deleted_at{};  // a DATETIME literal, e.g. "2024-05-01 10:00:00"
    std::string read_status{};
    std::string origin{};
    std::string process_status{};
    std::string source_status{};
};

struct NewSession {
    std::int64_t user_id = 0;
    std::string sid_hash{};  // sha256 hex of the token's sid
    std::optional<std::string> device = std::string("test-device");
    std::optional<std::string> ip = std::string("127.0.0.1");
    bool revoked = false;
};

class TestDb {
public:
    // The database name and a URL that points at it.
    const std::string& name() const { return name_; }
    const std::string& url() const { return url_; }
    // A pool on the test database (at most 10 connections).
    db::Pool& pool() { return pool_; }

    // Waits for a task from the test body (never from a runtime thread).
    template <class T>
    T run(Task<T> task) {
        return sync_wait(std::move(task));
    }

    // A name no other call in this process returns: prefix + "_" + counter.
    std::string unique_name(std::string_view prefix);

    std::int64_t insert_user(const NewUser& u);
    std::int64_t insert_note(const NewNote& n);
    std::int64_t insert_session(const NewSession& s);

private:
    friend TestDb& test_db();
    TestDb() = default;
    std::string name_;
    std::string url_;
    db::Pool pool_;
    unsigned counter_ = 0;
};

// The process's test database, created on first use. Call
// PAGELARK_REQUIRE_TEST_DB() first; fails the test when creation fails.
TestDb& test_db();

// A pool of a test's own, on the test database unless o names another. Its
// refusals fail the process at exit as the fixtures' pool's do, read when
// the test ends: the pool lives within its test.
db::Pool open_test_pool(db::PoolOptions o);
// Refusals a test provoked on purpose and counted on a pool of its own:
// taken off what the exit reads.
void note_write_refusals_expected(std::uint64_t n);

// Admin URL with its path replaced by `database`.
std::string url_with_database(const std::string& admin_url, const std::string& database);

// Loads schema/ into the database of `pool` (a database of a test's own).
void load_schema_into(db::Pool& pool);

}  // namespace pagelark::test
