#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "core/event.hpp"
#include "core/failure.hpp"
#include "core/work_owner.hpp"
#include "db/pool.hpp"
#include "support/log_capture.hpp"
#include "support/mysql_relay.hpp"
#include "support/ports.hpp"
#include "support/spawn.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark::db {
namespace {

using test::test_db;
using test::test_runtime;

// Runs the tasks at once on the runtime and waits for all of them.
template <class T>
std::vector<T> run_parallel(std::vector<Task<T>> tasks) {
    std::mutex m;
    std::condition_variable cv;
    std::size_t left = tasks.size();
    std::vector<std::optional<T>> results(tasks.size());
    std::exception_ptr first_error;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto* t = new Task<T>(std::move(tasks[i]));
        test_runtime().post([&, t, i] {
            Task<T> task = std::move(*t);
            delete t;
            start_detached(std::move(task), [&, i](std::exception_ptr e, std::optional<T> v) {
                std::lock_guard lock(m);
                if (e && !first_error) first_error = e;
                results[i] = std::move(v);
                if (--left == 0) cv.notify_one();
            });
        });
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return left == 0; });
    if (first_error) std::rethrow_exception(first_error);
    std::vector<T> out;
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

Pool open_pool(PoolOptions o) {
    if (o.database_url.empty()) o.database_url = test_db().url();
    o.lazy = true;
    return test::open_test_pool(o);
}

class DbPool : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        db_ = &test_db();
    }
    Pool& pool() { return db_->pool(); }
    template <class T>
    T run(Task<T> t) {
        return sync_wait(std::move(t));
    }
    test::TestDb* db_ = nullptr;
};

// ---- typed decoding ----

class DbDecode : public DbPool {
protected:
    void SetUp() override {
        DbPool::SetUp();
        if (IsSkipped()) return;
        run(pool().execute(
            "CREATE TABLE IF NOT EXISTS t_decode (id BIGINT PRIMARY KEY, i INT NULL, "
            "u BIGINT UNSIGNED NULL, b TINYINT NULL, f FLOAT NULL, d DOUBLE NULL, "
            "amount DECIMAL(10,2) NULL, s VARCHAR(50) NULL, t LONGTEXT NULL, bin VARBINARY(8) NULL, "
            "dt DATETIME NULL, dt6 DATETIME(6) NULL, day DATE NULL) CHARSET=utf8mb4"));
        run(pool().execute("DELETE FROM t_decode"));
        run(pool().execute(
            "INSERT INTO t_decode VALUES (1, -7, 18446744073709551615, 2, 0.5, 1.25, 12.50, "
            "'héllo', '长文本', X'00FF', '2024-05-01 18:30:05', '2024-05-01 18:30:05.250000', "
            "'2024-02-29')"));
        run(pool().execute("INSERT INTO t_decode (id) VALUES (2)"));
    }
    Row row(int id) {
        return run(pool().fetch_one("SELECT * FROM t_decode WHERE id = ?", id));
    }
};

TEST_F(DbDecode, ValuesByNameAndPosition) {
    Row r = row(1);
    EXPECT_EQ(r.get<std::int64_t>("id"), 1);
    EXPECT_EQ(r.get<std::int64_t>(std::size_t{0}), 1);
    EXPECT_EQ(r.get<int>("i"), -7);
    EXPECT_EQ(r.get<std::uint64_t>("u"), 18446744073709551615ull);
    EXPECT_TRUE(r.get<bool>("b"));  // 2 is true
    EXPECT_FLOAT_EQ(r.get<float>("f"), 0.5f);
    EXPECT_DOUBLE_EQ(r.get<double>("d"), 1.25);
    EXPECT_EQ(r.get<std::string>("amount"), "12.50");
    EXPECT_DOUBLE_EQ(r.get<double>("amount"), 12.5);
    EXPECT_EQ(r.get<std::string>("s"), "héllo");
    EXPECT_EQ(r.get<std::string>("t"), "长文本");
    EXPECT_EQ(r.get<std::vector<std::uint8_t>>("bin"), (std::vector<std::uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(r.get<DateTime>("dt"), (DateTime{2024, 5, 1, 18, 30, 5, 0}));
    EXPECT_EQ(r.get<DateTime>("dt6").micro, 250000);
    EXPECT_EQ(r.get<std::string>("dt6"), "2024-05-01T18:30:05");
    EXPECT_EQ(r.get<Date>("day"), (Date{2024, 2, 29}));
    EXPECT_EQ(r.get<std::string>("day"), "2024-02-29");
    auto wall = r.get<std::chrono::local_time<std::chrono::microseconds>>("dt6");
    EXPECT_EQ(DateTime::from_local(wall), (DateTime{2024, 5, 1, 18, 30, 5, 250000}));
}

TEST_F(DbDecode, NullsReadAsEmptyOptionalsAndEmptyText) {
    Row r = row(2);
    EXPECT_EQ(r.get<std::optional<int>>("i"), std::nullopt);
    EXPECT_EQ(r.get<std::optional<std::string>>("s"), std::nullopt);
    EXPECT_EQ(r.get<std::optional<DateTime>>("dt"), std::nullopt);
    EXPECT_EQ(r.get<std::optional<bool>>("b"), std::nullopt);
    // A NULL read as plain text is the empty text, not a failed query.
    EXPECT_EQ(r.get<std::string>("s"), "");
    EXPECT_EQ(r.get<std::string>("t"), "");
    EXPECT_TRUE(r.is_null(r.index_of("i").value()));
    EXPECT_EQ(r.get_or<int>("nope", 5), 5);
}

TEST_F(DbDecode, FailuresNameTheColumn) {
    Row full = row(1);
    Row empty = row(2);
    struct Case {
        const char* what;
        std::function<void()> read;
        const char* message_part;
    };
    std::vector<Case> cases = {
        {"missing column", [&] { full.get<int>("missing"); }, "no column named \"missing\""},
        {"index out of range", [&] { full.get<int>(std::size_t{99}); }, "out of range"},
        {"NULL into int", [&] { empty.get<int>("i"); }, "unexpected NULL"},
        {"NULL into date-time", [&] { empty.get<DateTime>("dt"); }, "unexpected NULL"},
        {"text into int", [&] { full.get<std::int64_t>("s"); }, "\"s\""},
        {"int into text", [&] { full.get<std::string>("i"); }, "cannot be read as text"},
        {"unsigned max into int64", [&] { full.get<std::int64_t>("u"); }, "out of range"},
        {"negative into unsigned", [&] { full.get<std::uint32_t>("i"); }, "out of range"},
        {"fraction into int", [&] { full.get<std::int64_t>("amount"); }, "\"amount\""},
        {"date into date-time", [&] { full.get<DateTime>("day"); }, "a date-time"},
        {"invalid UTF-8 into text", [&] { full.get<std::string>("bin"); }, "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const DbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST_F(DbDecode, BooleanRangeAndIntegralDecimals) {
    auto r = run(pool().fetch_one(
        "SELECT 0 AS f, -128 AS lo, 300 AS big, SUM(x) AS total, CAST(7 AS DECIMAL(5,0)) AS seven "
        "FROM (SELECT 2 AS x UNION ALL SELECT 3) q"));
    EXPECT_FALSE(r.get<bool>("f"));
    EXPECT_TRUE(r.get<bool>("lo"));
    EXPECT_THROW(r.get<bool>("big"), DbError);
    EXPECT_EQ(r.get<std::int64_t>("total"), 5);  // SUM gives DECIMAL
    EXPECT_EQ(r.get<int>("seven"), 7);
}

struct Pair {
    std::int64_t id;
    std::optional<std::string> s;
    static Pair from_row(const Row& r) {
        return {r.get<std::int64_t>("id"), r.get<std::optional<std::string>>("s")};
    }
};

TEST_F(DbDecode, RecordsTuplesAndScalars) {
    auto pairs = run(pool().fetch_all<Pair>("SELECT s, id FROM t_decode ORDER BY id"));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].id, 1);
    EXPECT_EQ(pairs[0].s, "héllo");
    EXPECT_EQ(pairs[1].s, std::nullopt);

    auto tuples = run(pool().fetch_all<std::tuple<std::int64_t, std::optional<int>>>(
        "SELECT id, i FROM t_decode ORDER BY id"));
    EXPECT_EQ(std::get<1>(tuples[0]), -7);
    EXPECT_EQ(std::get<1>(tuples[1]), std::nullopt);

    EXPECT_EQ(run(pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM t_decode")), 2);
    EXPECT_EQ(run(pool().fetch_optional<std::int64_t>("SELECT id FROM t_decode WHERE id = ?", 99)),
              std::nullopt);
    EXPECT_THROW(run(pool().fetch_one("SELECT id FROM t_decode WHERE id = ?", 99)), DbError);
}

struct DecodedTexts {
    std::int64_t id = 0;
    std::string s;
    std::optional<std::string> t;
    std::string dt6;
    std::optional<std::string> amount;
};
PAGELARK_RECORD(DecodedTexts, id, s, t, dt6, amount)

struct BadText {
    std::int64_t id = 0;
    std::string bin;
};
PAGELARK_RECORD(BadText, id, bin)

// Fetched records take their texts out of the rows; they must read as the
// same record decoded from a row kept, NULLs and checks included.
TEST_F(DbDecode, FetchedRecordsMatchRowsReadInPlace) {
    const char* sql = "SELECT amount, id, s, t, dt6 FROM t_decode ORDER BY id";
    auto fetched = run(pool().fetch_all<DecodedTexts>(sql));
    auto rows = run(pool().fetch_all(sql));
    ASSERT_EQ(fetched.size(), 2u);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& kept = rows[i];
        auto read = decode_record<DecodedTexts>(kept);
        EXPECT_EQ(fetched[i].id, read.id);
        EXPECT_EQ(fetched[i].s, read.s);
        EXPECT_EQ(fetched[i].t, read.t);
        EXPECT_EQ(fetched[i].dt6, read.dt6);
        EXPECT_EQ(fetched[i].amount, read.amount);
    }
    EXPECT_EQ(fetched[0].t, "长文本");
    EXPECT_EQ(fetched[0].amount, "12.50");
    EXPECT_EQ(fetched[0].dt6, "2024-05-01T18:30:05");
    EXPECT_EQ(fetched[1].s, "");
    EXPECT_EQ(fetched[1].t, std::nullopt);
    EXPECT_EQ(run(pool().fetch_one<DecodedTexts>("SELECT id, s, t, dt6, amount FROM t_decode WHERE id = 1")).t,
              "长文本");
    EXPECT_THROW(run(pool().fetch_all<BadText>("SELECT id, bin FROM t_decode WHERE id = 1")), DbError);
}

// ---- parameters ----

TEST_F(DbPool, ParametersAreBoundNeverSpliced) {
    const std::string hostile = "x'); DROP TABLE users; -- \\ \"";
    std::optional<std::string> none;
    std::optional<std::int64_t> some = 42;
    auto r = run(pool().fetch_one(
        "SELECT ? AS s, ? AS n, ? AS o, ? AS t, ? AS f, ? AS big, ? AS d, ? AS dt, ? AS day",
        hostile, none, some, true, false, std::uint64_t{18446744073709551615ull}, 2.5,
        DateTime{2023, 12, 31, 23, 59, 58, 0}, Date{2020, 1, 2}));
    EXPECT_EQ(r.get<std::string>("s"), hostile);
    EXPECT_EQ(r.get<std::optional<std::string>>("n"), std::nullopt);
    EXPECT_EQ(r.get<std::int64_t>("o"), 42);
    EXPECT_TRUE(r.get<bool>("t"));
    EXPECT_FALSE(r.get<bool>("f"));
    EXPECT_EQ(r.get<std::uint64_t>("big"), 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(r.get<double>("d"), 2.5);
    EXPECT_EQ(r.get<std::string>("dt"), "2023-12-31T23:59:58");
    EXPECT_EQ(r.get<std::string>("day"), "2020-01-02");
    EXPECT_EQ(run(pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE 1 = 0")), 0);
}

TEST_F(DbPool, ParameterListsSpliceIntoFixedOnes) {
    Params ids{Param(1), Param(2), Param(3)};
    auto n = run(pool().fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM (SELECT 1 AS v UNION ALL SELECT 2 UNION ALL SELECT 3) q "
        "WHERE v > ? AND v IN (?, ?, ?)",
        0, ids));
    EXPECT_EQ(n, 3);
    EXPECT_THROW(run(pool().fetch_one<std::int64_t>("SELECT ? + ?", 1)), DbError);
}

// ---- long texts ----

TEST_F(DbPool, LongTextsRoundTripWhole) {
    run(pool().execute(
        "CREATE TABLE IF NOT EXISTS t_long (id INT PRIMARY KEY, body LONGTEXT) CHARSET=utf8mb4"));
    run(pool().execute("DELETE FROM t_long"));
    std::string big;
    for (int i = 0; i < 300000; ++i) big += (i % 7 == 0) ? "\n" : "字";
    std::vector<std::string> bodies = {"short", big, std::string(1000, 'a'), "", big + "尾"};
    for (std::size_t i = 0; i < bodies.size(); ++i)
        run(pool().execute("INSERT INTO t_long VALUES (?, ?)", static_cast<int>(i), bodies[i]));
    auto got = run(pool().fetch_all<std::string>("SELECT body FROM t_long ORDER BY id"));
    ASSERT_EQ(got.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(got[i].size(), bodies[i].size()) << "row " << i;
        EXPECT_TRUE(got[i] == bodies[i]) << "row " << i;
    }
    // Two long columns in one row, around a number, row after row.
    auto pairs = run(pool().fetch_all<std::tuple<std::string, int, std::string>>(
        "SELECT body, id, CONCAT(body, '|') FROM t_long ORDER BY id"));
    ASSERT_EQ(pairs.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(std::get<0>(pairs[i]) == bodies[i]) << "row " << i;
        EXPECT_EQ(std::get<1>(pairs[i]), static_cast<int>(i));
        EXPECT_TRUE(std::get<2>(pairs[i]) == bodies[i] + "|") << "row " << i;
    }
}

TEST_F(DbPool, ColumnPiecesComeFromTheFirstRowInOrder) {
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_pieces (id INT PRIMARY KEY, n INT, body LONGTEXT NULL, "
                       "at DATETIME) CHARSET=utf8mb4"));
    run(pool().execute("DELETE FROM t_pieces"));
    std::string big;
    for (int i = 0; i < 300000; ++i) big += (i % 7 == 0) ? "\n" : "字";
    run(pool().execute("INSERT INTO t_pieces VALUES (1, 7, ?, NOW()), (2, 8, NULL, NOW()), (3, 9, '', NOW()), "
                       "(4, 10, 'second', NOW())",
                       big));
    // One connection, so every case runs on the statement state the one before left.
    PoolOptions o;
    o.max_connections = 1;
    Pool one = open_pool(o);
    const std::string by_id = "SELECT n, body, at FROM t_pieces WHERE id = ?";
    struct Case {
        std::string sql;
        Params params;
        unsigned column;
        std::size_t piece;
        bool found, is_null;
        std::string text;
    };
    const std::vector<Case> cases = {
        {by_id, {1}, 1, 1000, true, false, big},
        {by_id, {1}, 1, 1 << 21, true, false, big},
        {by_id, {2}, 1, 1000, true, true, ""},
        {by_id, {3}, 1, 1000, true, false, ""},
        {by_id, {99}, 1, 1000, false, false, ""},
        {by_id, {4}, 0, 1, true, false, "10"},
        {"SELECT body FROM t_pieces WHERE id IN (1, 4) ORDER BY id", {}, 0, 4096, true, false, big},
    };
    for (const auto& c : cases) {
        std::string got;
        std::vector<std::size_t> sizes;
        auto r = run(one.read_column_pieces(c.sql, c.params, c.column, c.piece, [&](std::string_view piece) {
            got += piece;
            sizes.push_back(piece.size());
        }));
        SCOPED_TRACE(c.sql + " / " + std::to_string(c.piece));
        EXPECT_EQ(r.found, c.found);
        EXPECT_EQ(r.is_null, c.is_null);
        EXPECT_EQ(r.bytes, c.text.size());
        EXPECT_TRUE(got == c.text);
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.piece);
        EXPECT_EQ(run(one.fetch_one<int>("SELECT n FROM t_pieces WHERE id = 4")), 10);
    }
    // Refusals leave the connection usable.
    auto pieces_of = [&](std::string sql, unsigned column) {
        return run(one.read_column_pieces(std::move(sql), {}, column, 10, [](std::string_view) {}));
    };
    EXPECT_THROW(pieces_of("SELECT n FROM t_pieces", 1), DbError);
    EXPECT_THROW(pieces_of("UPDATE t_pieces SET n = n WHERE id = 99", 0), DbError);
    EXPECT_THROW(pieces_of("SELECT nope FROM t_pieces", 0), DbError);
    EXPECT_THROW(run(one.read_column_pieces("SELECT body FROM t_pieces WHERE id = 1", {}, 0, 1000,
                                            [](std::string_view) { throw std::runtime_error("reader stopped"); })),
                 std::runtime_error);
    EXPECT_EQ(run(one.fetch_one<int>("SELECT n FROM t_pieces WHERE id = 4")), 10);
}

// ---- session time zone ----

TEST_F(DbPool, EveryConnectionRunsInPlusEight) {
    PoolOptions o;
    o.max_lifetime = std::chrono::seconds(0);  // each use opens a new connection
    o.max_connections = 2;
    Pool p = open_pool(o);
    std::set<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto r = run(p.fetch_one(
            "SELECT CONNECTION_ID() AS id, @@session.time_zone AS tz, "
            "TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW()) AS diff, UNIX_TIMESTAMP(NOW()) AS unix_now"));
        ids.insert(r.get<std::int64_t>("id"));
        EXPECT_EQ(r.get<std::string>("tz"), "+08:00");
        EXPECT_EQ(r.get<std::int64_t>("diff"), 8 * 3600);
        EXPECT_NEAR(static_cast<double>(r.get<std::int64_t>("unix_now")),
                    static_cast<double>(std::time(nullptr)), 5.0);
    }
    EXPECT_EQ(ids.size(), 3u);

    // TIMESTAMP columns shift with the session zone, DATETIME columns do not.
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_tz (id INT PRIMARY KEY, ts TIMESTAMP NULL, dt DATETIME NULL)"));
    run(pool().execute("DELETE FROM t_tz"));
    run(pool().execute("INSERT INTO t_tz VALUES (1, NOW(), NOW())"));
    auto r = run(pool().fetch_one(
        "SELECT ts, dt, UNIX_TIMESTAMP(ts) AS unix_ts FROM t_tz WHERE id = 1"));
    EXPECT_EQ(r.get<DateTime>("ts"), r.get<DateTime>("dt"));
    EXPECT_NEAR(static_cast<double>(r.get<std::int64_t>("unix_ts")),
                static_cast<double>(std::time(nullptr)), 5.0);
    auto utc = run(pool().fetch_one<DateTime>(
        "SELECT CONVERT_TZ(ts, '+08:00', '+00:00') FROM t_tz WHERE id = 1"));
    auto local = r.get<DateTime>("ts");
    EXPECT_EQ((local.hour - utc.hour + 24) % 24, 8);
}

// ---- transactions ----

class DbTx : public DbPool {
protected:
    void SetUp() override {
        DbPool::SetUp();
        if (IsSkipped()) return;
        run(pool().execute("CREATE TABLE IF NOT EXISTS t_tx (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB"));
        run(pool().execute("DELETE FROM t_tx"));
    }
    std::int64_t count(Executor& e) {
        return run(e.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t_tx"));
    }
};

TEST_F(DbTx, CommitKeepsRollbackDiscards) {
    run([&]() -> Task<void> {
        auto tx = co_await pool().begin();
        co_await tx.execute("INSERT INTO t_tx VALUES (1, 'kept')");
        co_await tx.commit();
        EXPECT_FALSE(tx.active());

        auto tx2 = co_await pool().begin();
        co_await tx2.execute("INSERT INTO t_tx VALUES (2, 'dropped')");
        EXPECT_EQ(co_await tx2.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t_tx"), 2);
        co_await tx2.rollback();
        EXPECT_THROW(co_await tx2.execute("SELECT 1"), DbError);
    }());
    EXPECT_EQ(count(pool()), 1);
}

TEST_F(DbTx, DroppedTransactionIsRolledBackBeforeReuse) {
    PoolOptions o;
    o.max_connections = 1;  // the next caller gets the same connection
    Pool p = open_pool(o);
    auto conn_id = run([&]() -> Task<std::int64_t> {
        auto tx = co_await p.begin();
        co_await tx.execute("INSERT INTO t_tx VALUES (3, 'abandoned')");
        co_return co_await tx.fetch_one<std::int64_t>("SELECT CONNECTION_ID()");
    }());
    auto r = run(p.fetch_one("SELECT CONNECTION_ID() AS id, @@in_transaction AS tx"));
    EXPECT_EQ(r.get<std::int64_t>("id"), conn_id);
    EXPECT_EQ(r.get<int>("tx"), 0);
    EXPECT_EQ(count(p), 0);

    // An exception inside the transaction rolls it back too.
    EXPECT_THROW(run([&]() -> Task<void> {
                     auto tx = co_await p.begin();
                     co_await tx.execute("INSERT INTO t_tx VALUES (4, 'x')");
                     co_await tx.execute("INSERT INTO t_tx VALUES (4, 'duplicate')");
                     co_await tx.commit();
                 }()),
                 DbError);
    EXPECT_EQ(count(p), 0);
}

// ---- errors ----

TEST_F(DbPool, ServerErrorsBecomeDbErrorAndThePoolStaysUsable) {
    PoolOptions o;
    o.max_connections = 1;
    Pool p = open_pool(o);
    try {
        run(p.execute("SELEC 1"));
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 1064u);
        EXPECT_NE(std::string(e.what()).find("SQL syntax"), std::string::npos) << e.what();
    }
    EXPECT_THROW(run(p.execute("SELECT * FROM no_such_table")), DbError);
    run(p.execute("CREATE TABLE IF NOT EXISTS t_dup (id INT PRIMARY KEY)"));
    run(p.execute("DELETE FROM t_dup"));
    run(p.execute("INSERT INTO t_dup VALUES (1)"));
    try {
        run(p.execute("INSERT INTO t_dup VALUES (1)"));
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_duplicate_key()) << e.what();
    }
    auto ignored = run(p.execute("INSERT IGNORE INTO t_dup VALUES (1)"));
    EXPECT_EQ(ignored.rows_affected, 0u);
    EXPECT_EQ(run(p.fetch_one<int>("SELECT 1")), 1);
    EXPECT_EQ(p.stats().open, 1u);
}

// A locking read whose rows come after its start finds a deadlock (or a lock
// wait time-out) while they are read: the failure still carries the server's
// number and text, so callers that retry a deadlock see one.
TEST_F(DbPool, ErrorsWhileRowsAreReadCarryTheServersError) {
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_locks (id INT PRIMARY KEY, v INT)"));
    run(pool().execute("DELETE FROM t_locks"));
    run(pool().execute("INSERT INTO t_locks VALUES (1, 0), (2, 0)"));
    PoolOptions o;
    o.max_connections = 2;
    Pool p = open_pool(o);
    auto a = run(p.begin());
    auto b = run(p.begin());
    run(a.execute("UPDATE t_locks SET v = 1 WHERE id = 1"));
    run(b.execute("UPDATE t_locks SET v = 1 WHERE id = 2"));
    // Each reads the other's row: the server breaks the cycle with one of them.
    auto cross = [](Transaction& tx, int id) -> Task<std::string> {
        try {
            auto n = co_await tx.fetch_one<std::int64_t>(
                "SELECT COUNT(*) FROM t_locks WHERE id IN (?, 0) FOR UPDATE", id);
            co_return "read " + std::to_string(n);
        } catch (const DbError& e) {
            co_return std::to_string(e.code()) + " " + e.what();
        }
    };
    std::vector<Task<std::string>> reads;
    reads.push_back(cross(a, 2));
    reads.push_back(cross(b, 1));
    auto outcomes = run_parallel(std::move(reads));
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes[0], "1213 Deadlock found when trying to get lock; try restarting transaction");
    EXPECT_EQ(outcomes[1], "read 1");
    run(a.rollback());
    run(b.rollback());
    EXPECT_EQ(run(p.fetch_one<std::int64_t>("SELECT COUNT(*) FROM t_locks WHERE v = 0")), 2);
}

TEST_F(DbPool, ExecuteReportsMatchedRowsAndInsertIds) {
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_exec (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INT)"));
    auto a = run(pool().execute("INSERT INTO t_exec (v) VALUES (?)", 5));
    auto b = run(pool().execute("INSERT INTO t_exec (v) VALUES (?)", 5));
    EXPECT_GT(a.last_insert_id, 0u);
    EXPECT_EQ(b.last_insert_id, a.last_insert_id + 1);
    // An UPDATE that changes nothing still reports the row it matched.
    auto same = run(pool().execute("UPDATE t_exec SET v = 5 WHERE id = ?", a.last_insert_id));
    EXPECT_EQ(same.rows_affected, 1u);
    auto none = run(pool().execute("UPDATE t_exec SET v = 6 WHERE id = ?", 0));
    EXPECT_EQ(none.rows_affected, 0u);
}

// ---- the pool's bound ----

TEST_F(DbPool, NeverOpensMoreThanItsMaximum) {
    PoolOptions o;
    o.max_connections = 3;
    Pool p = open_pool(o);
    std::vector<Task<std::int64_t>> tasks;
    for (int i = 0; i < 12; ++i)
        tasks.push_back(p.fetch_one<std::int64_t>("SELECT CONNECTION_ID() FROM (SELECT SLEEP(0.05)) s"));
    auto ids = run_parallel(std::move(tasks));
    std::set<std::int64_t> distinct(ids.begin(), ids.end());
    EXPECT_LE(distinct.size(), 3u);
    EXPECT_GE(distinct.size(), 2u);
    EXPECT_LE(p.stats().open, 3u);
    EXPECT_EQ(p.stats().waiting, 0u);
}

// Callers that all find the pool empty are each given a connection of its
// own opened together, not one connect after another; past the pool's size
// they wait for one to come back.
TEST_F(DbPool, CallersThatWaitTogetherAreOpenedTheirConnectionsTogether) {
    test::MysqlRelay relay(test_db().url());
    relay.hold_greetings(std::chrono::milliseconds(500));
    PoolOptions o;
    o.database_url = relay.url();
    o.max_connections = 6;
    Pool p = open_pool(o);
    std::vector<Task<std::int64_t>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.push_back(p.fetch_one<std::int64_t>("SELECT CONNECTION_ID() FROM (SELECT SLEEP(0.05)) s"));
    auto ids = run_parallel(std::move(tasks));
    EXPECT_EQ(relay.most_connects_at_once(), 6u);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 6u);
    EXPECT_EQ(p.stats().open, 6u);
    EXPECT_EQ(p.stats().waiting, 0u);
}

TEST_F(DbPool, WaitersGiveUpAfterTheAcquireTimeout) {
    PoolOptions o;
    o.max_connections = 1;
    o.acquire_timeout = std::chrono::milliseconds(200);
    Pool p = open_pool(o);
    run([&]() -> Task<void> {
        auto held = co_await p.acquire();
        auto t0 = std::chrono::steady_clock::now();
        // Told to come back, as nothing failed.
        bool timed_out = false;
        try {
            co_await p.fetch_one<int>("SELECT 1");
        } catch (const OwnShareFailure& e) {
            timed_out = std::string(e.what()).find("timed out") != std::string::npos && e.retry_after() > 0;
        }
        EXPECT_TRUE(timed_out);
        EXPECT_TRUE(test::at_least(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190)));
        EXPECT_EQ(co_await held.fetch_one<int>("SELECT 2"), 2);
    }());
    EXPECT_EQ(run(p.fetch_one<int>("SELECT 3")), 3);
}

// A caller that waits for a connection resumes on its own I/O thread when
// one comes back, and a close ends the waits at once instead of at their
// time-out: about as soon as the wait for the connection that came back.
TEST_F(DbPool, AWaitForAConnectionResumesOnItsThreadAndEndsWithTheClose) {
    PoolOptions o;
    o.max_connections = 1;
    o.acquire_timeout = std::chrono::seconds(20);
    Pool p = open_pool(o);
    run([&]() -> Task<void> {
        co_await test_runtime().sleep(std::chrono::milliseconds(0));  // onto an I/O thread
        auto held = std::make_shared<std::optional<Connection>>(co_await p.acquire());
        test_runtime().post_after(std::chrono::milliseconds(100), [held] { held->reset(); });
        const auto before = std::this_thread::get_id();
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await p.fetch_one<int>("SELECT 1"), 1);
        const auto alone = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(std::this_thread::get_id(), before);

        auto again = co_await p.acquire();
        struct Outcome {
            std::mutex m;
            std::optional<std::string> text;
            void set(std::string t) {
                std::lock_guard lock(m);
                text = std::move(t);
            }
            std::optional<std::string> get() {
                std::lock_guard lock(m);
                return text;
            }
        };
        auto failure = std::make_shared<Outcome>();
        test::spawn(test_runtime(), [](Pool q, std::shared_ptr<Outcome> out) -> Task<void> {
            std::string text;
            try {
                co_await q.fetch_one<int>("SELECT 2");
            } catch (const DbError& e) {
                text = e.what();
            }
            out->set(std::move(text));
        }(p, failure));
        for (int i = 0; i < 500 && p.stats().waiting == 0; ++i)
            co_await test_runtime().sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(p.stats().waiting, 1u);
        const auto t0 = std::chrono::steady_clock::now();
        co_await p.close();
        for (int i = 0; i < 3000 && !failure->get(); ++i) co_await test_runtime().sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(failure->get().value_or("(still waiting)"), "attempted to acquire a connection on a closed pool");
        EXPECT_TRUE(test::at_most_alone_plus(std::chrono::steady_clock::now() - t0, alone, std::chrono::seconds(2)));
        EXPECT_EQ(p.stats().waiting, 0u);
    }());
}

// A statement of a request through the request's handle: its wait for a
// connection ends once the client has gone (long before the time-out),
// one asked for afterwards waits for nothing, and the pool's other callers
// are served as before.
TEST_F(DbPool, AWaitThroughARequestsHandleEndsWhenItsClientGoes) {
    PoolOptions o;
    o.max_connections = 1;
    o.acquire_timeout = std::chrono::seconds(20);
    Pool p = open_pool(o);
    run([&]() -> Task<void> {
        auto gone = std::make_shared<Event>();
        auto held = co_await p.acquire();
        struct Outcome {
            std::mutex m;
            std::optional<std::string> text;
        };
        auto outcome = std::make_shared<Outcome>();
        test::spawn(test_runtime(), [](Pool q, std::shared_ptr<Event> ev, std::shared_ptr<Outcome> out) -> Task<void> {
            std::string text = "no failure";
            try {
                co_await q.watching(ev.get()).fetch_one<int>("SELECT 2");
            } catch (const ClientGoneFailure&) {
                text = "client gone";
            } catch (const std::exception& e) {
                text = e.what();
            }
            std::lock_guard lock(out->m);
            out->text = std::move(text);
        }(p, gone, outcome));
        for (int i = 0; i < 500 && p.stats().waiting == 0; ++i)
            co_await test_runtime().sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(p.stats().waiting, 1u);
        const auto t0 = std::chrono::steady_clock::now();
        gone->set();
        auto text = [&] {
            std::lock_guard lock(outcome->m);
            return outcome->text;
        };
        for (int i = 0; i < 500 && !text(); ++i) co_await test_runtime().sleep(std::chrono::milliseconds(10));
        EXPECT_EQ(text().value_or("(still waiting)"), "client gone");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(p.stats().waiting, 0u);

        // Gone already: refused at once, even with the connection free.
        held = Connection();
        bool refused = false;
        try {
            co_await p.watching(gone.get()).fetch_one<int>("SELECT 3");
        } catch (const ClientGoneFailure&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(co_await p.fetch_one<int>("SELECT 4"), 4);
        Event present;
        EXPECT_EQ(co_await p.watching(&present).fetch_one<int>("SELECT 5"), 5);
    }());
}

TEST_F(DbPool, CallsRunOffTheIoThreadAndResumeOnTheOneTheyLeft) {
    run([&]() -> Task<void> {
        co_await test_runtime().sleep(std::chrono::milliseconds(0));  // onto an I/O thread
        EXPECT_NE(test_runtime().home(), Runtime::kNoHome);
        for (int i = 0; i < 8; ++i) {
            auto before = std::this_thread::get_id();
            auto tid = co_await pool().fetch_one<std::int64_t>("SELECT CONNECTION_ID()");
            EXPECT_GT(tid, 0);
            EXPECT_EQ(std::this_thread::get_id(), before);
        }
    }());
    EXPECT_GE(pool().threads(), 1u);
    EXPECT_LE(pool().threads(), pool().stats().max);
}

TEST_F(DbPool, OneConnectionIsNeverUsedTwiceAtOnce) {
    run([&]() -> Task<void> {
        auto conn = co_await pool().acquire();
        auto first = conn.fetch_one<int>("SELECT SLEEP(0.2)");
        auto second = conn.fetch_one<int>("SELECT 1");
        // Start the first on the runtime, then try the second meanwhile.
        std::atomic<bool> done{false};
        test::spawn(test_runtime(), [](Task<int> t, std::atomic<bool>& d) -> Task<void> {
            co_await std::move(t);
            d = true;
        }(std::move(first), done));
        co_await test_runtime().sleep(std::chrono::milliseconds(50));
        EXPECT_THROW(co_await std::move(second), DbError);
        while (!done) co_await test_runtime().sleep(std::chrono::milliseconds(10));
    }());
}

// ---- connections the server closed ----

// Kills the connection from the test database's own pool and waits until the
// server has let it go (a restart or its wait_timeout would do the same).
void kill_connection(std::int64_t id) {
    auto& admin = test_db().pool();
    sync_wait(admin.execute("KILL " + std::to_string(id)));
    for (int i = 0; i < 500; ++i) {
        if (sync_wait(admin.fetch_one<std::int64_t>("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                                                    id)) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "connection " << id << " outlived its KILL";
}

// The connections a pool has open, each asked for its id while all are held.
std::vector<std::int64_t> connection_ids(Pool& p, unsigned n) {
    return sync_wait([&]() -> Task<std::vector<std::int64_t>> {
        std::vector<Connection> held;
        std::vector<std::int64_t> ids;
        for (unsigned k = 0; k < n; ++k) {
            held.push_back(co_await p.acquire());
            ids.push_back(co_await held.back().fetch_one<std::int64_t>("SELECT CONNECTION_ID()"));
        }
        co_return ids;
    }());
}

// Every way of using the pool, after all its idle connections were killed:
// each is served on a connection opened in their place.
TEST_F(DbPool, ConnectionsClosedWhileIdleAreNeverHandedOut) {
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_closed (id INT PRIMARY KEY, v LONGTEXT)"));
    run(pool().execute("REPLACE INTO t_closed VALUES (1, REPEAT('v', 1000))"));
    PoolOptions o;
    o.max_connections = 2;
    Pool p = open_pool(o);
    struct Case {
        const char* use;
        std::function<Task<std::int64_t>()> run;  // the id of the connection it ran on
    } cases[] = {
        {"a read", [&]() -> Task<std::int64_t> { co_return co_await p.fetch_one<std::int64_t>("SELECT CONNECTION_ID()"); }},
        {"a write",
         [&]() -> Task<std::int64_t> {
             co_await p.execute("UPDATE t_closed SET v = REPEAT('w', 1000) WHERE id = 1");
             co_return co_await p.fetch_one<std::int64_t>("SELECT CONNECTION_ID()");
         }},
        {"a transaction",
         [&]() -> Task<std::int64_t> {
             auto tx = co_await p.begin();
             auto id = co_await tx.fetch_one<std::int64_t>("SELECT CONNECTION_ID()");
             co_await tx.execute("UPDATE t_closed SET v = REPEAT('x', 1000) WHERE id = 1");
             co_await tx.commit();
             co_return id;
         }},
        {"a checked-out connection",
         [&]() -> Task<std::int64_t> {
             auto c = co_await p.acquire();
             co_return co_await c.fetch_one<std::int64_t>("SELECT CONNECTION_ID()");
         }},
        {"a read in pieces",
         [&]() -> Task<std::int64_t> {
             std::size_t bytes = 0;
             auto got = co_await p.read_column_pieces("SELECT v, CONNECTION_ID() FROM t_closed WHERE id = 1", {}, 0,
                                                      100, [&](std::string_view piece) { bytes += piece.size(); });
             EXPECT_EQ(bytes, got.bytes);
             co_return co_await p.fetch_one<std::int64_t>("SELECT CONNECTION_ID()");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use);
        auto before = connection_ids(p, 2);
        for (auto id : before) kill_connection(id);
        std::int64_t used = 0;
        EXPECT_NO_THROW(used = run(c.run()));
        EXPECT_EQ(std::count(before.begin(), before.end(), used), 0);
        EXPECT_LE(p.stats().open, 2u);
    }
    EXPECT_EQ(run(pool().fetch_one<std::string>("SELECT LEFT(v, 1) FROM t_closed WHERE id = 1")), "x");
}

// A bounded transaction's lock waits end by its deadline, each statement
// carrying its bound with it: a locking read through locking() at the
// deadline itself (or at a time of its own), any other statement that may
// wait in whole seconds; nothing is left on the connection.
TEST_F(DbPool, BoundedTransactionsEndTheirLockWaitsByTheirDeadline) {
    using namespace std::chrono_literals;
    using Clock = Transaction::Clock;
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_bound (id INT PRIMARY KEY, v INT)"));
    run(pool().execute("REPLACE INTO t_bound VALUES (1, 0)"));
    PoolOptions o;
    o.max_connections = 1;
    Pool p = open_pool(o);
    auto holder = run(pool().acquire());
    run(holder.execute("START TRANSACTION"));
    run(holder.execute("SELECT v FROM t_bound WHERE id = 1 FOR UPDATE"));
    struct Case {
        const char* what;
        std::chrono::milliseconds deadline;  // from the start
        std::chrono::milliseconds ends;      // when the wait ends
        std::function<Task<void>(Transaction&)> statement;
    } cases[] = {
        {"a locking read", 700ms, 700ms,
         [](Transaction& tx) -> Task<void> {
             co_await tx.locking().fetch_all("SELECT v FROM t_bound WHERE id = 1 FOR UPDATE");
         }},
        {"a locking read with a wait of its own", 20s, 300ms,
         [](Transaction& tx) -> Task<void> {
             co_await tx.locking(Clock::now() + 300ms).fetch_all("SELECT v FROM t_bound WHERE id = 1 FOR UPDATE");
         }},
        {"a locking read that may not wait", 20s, 0ms,
         [](Transaction& tx) -> Task<void> {
             co_await tx.locking(Clock::now()).fetch_all("SELECT v FROM t_bound WHERE id = 1 LOCK IN SHARE MODE");
         }},
        {"an update, in whole seconds", 700ms, 1000ms,
         [](Transaction& tx) -> Task<void> { co_await tx.execute("UPDATE t_bound SET v = 1 WHERE id = 1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        auto tx = run(p.begin_bounded(start + c.deadline));
        unsigned code = 0;
        try {
            run(c.statement(tx));
        } catch (const DbError& e) {
            code = e.code();
        }
        const auto took = Clock::now() - start;
        run(tx.rollback());
        EXPECT_EQ(code, 1205u);
        EXPECT_TRUE(test::at_least(took, c.ends - 50ms));
        EXPECT_TRUE(test::at_most_alone_plus(took, c.ends, 700ms));
    }
    // A read that skips held rows passes over it, past its deadline too.
    for (auto by : {Clock::now() + 5s, Clock::now() - 1s}) {
        run(pool().execute("REPLACE INTO t_bound VALUES (2, 0)"));
        auto tx = run(p.begin_bounded(by));
        std::vector<std::int64_t> got;
        EXPECT_NO_THROW(got = run(tx.locking().fetch_all<std::int64_t>(
                            "SELECT id FROM t_bound WHERE id IN (1, 2) ORDER BY id FOR UPDATE SKIP LOCKED")));
        EXPECT_EQ(got, std::vector<std::int64_t>{2});
        EXPECT_NO_THROW(run(tx.commit()));
    }
    run(holder.execute("ROLLBACK"));
    EXPECT_EQ(run(p.fetch_one<std::int64_t>("SELECT @@SESSION.innodb_lock_wait_timeout")),
              run(p.fetch_one<std::int64_t>("SELECT @@GLOBAL.innodb_lock_wait_timeout")));
    // Once the row is free, a bounded write goes through.
    auto tx = run(p.begin_bounded(Clock::now() + 1s));
    EXPECT_EQ(run(tx.locking().fetch_one<std::int64_t>("SELECT v FROM t_bound WHERE id = 1 FOR UPDATE")), 0);
    EXPECT_EQ(run(tx.execute("UPDATE t_bound SET v = 2 WHERE id = 1")).rows_affected, 1u);
    run(tx.commit());
}

// A connection killed while its statement runs: a read runs again on a new
// connection, a write (which may have been done) fails with the loss.
TEST_F(DbPool, AReadWhoseConnectionDiesRunsAgainAWriteDoesNot) {
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_lost (id INT PRIMARY KEY, v INT)"));
    run(pool().execute("REPLACE INTO t_lost VALUES (1, 0)"));
    PoolOptions o;
    o.max_connections = 1;
    Pool p = open_pool(o);
    struct Case {
        const char* sql;
        bool runs_again;
    } cases[] = {
        {"SELECT CONNECTION_ID() FROM (SELECT SLEEP(1)) s", true},
        {"UPDATE t_lost SET v = v + 1 + SLEEP(1) WHERE id = 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto before = connection_ids(p, 1).front();
        std::atomic<bool> done{false};
        std::string outcome;
        test::spawn(test_runtime(), [](Pool q, std::string sql, std::string& out, std::atomic<bool>& d) -> Task<void> {
            try {
                auto r = co_await q.query(sql, {});
                out = r.rows.empty() ? "done" : std::to_string(r.rows.front().get<std::int64_t>(std::size_t{0}));
            } catch (const DbError& e) {
                out = "failed " + std::to_string(e.code());
            }
            d = true;
        }(p, c.sql, outcome, done));
        // Killed while it runs.
        auto& admin = test_db().pool();
        for (int i = 0; i < 500; ++i) {
            if (run(admin.fetch_one<std::int64_t>(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO IS NOT NULL", before)) > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill_connection(before);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.runs_again) {
            EXPECT_NE(outcome.rfind("failed", 0), 0u) << outcome;
            EXPECT_NE(outcome, std::to_string(before));
        } else {
            EXPECT_EQ(outcome.rfind("failed", 0), 0u) << outcome;
        }
        // The pool serves the next caller on a live connection.
        EXPECT_NE(run(p.fetch_one<std::int64_t>("SELECT CONNECTION_ID()")), before);
    }
    EXPECT_LE(run(pool().fetch_one<std::int64_t>("SELECT v FROM t_lost WHERE id = 1")), 1);
}

// ---- owners' shares ----

// A statement's owner as a request names it for the tasks it awaits.
struct NamedOwner final : WorkOwner {
    explicit NamedOwner(OwnerKey k) : key(std::move(k)) {}
    OwnerKey owner_key() const override { return key; }
    OwnerKey key;
};

template <class T>
Task<T> owned_by(const WorkOwner& owner, Task<T> task) {
    task.set_owner(&owner);
    co_return co_await std::move(task);
}

// One owner's slow statements beyond the pool cost that owner: another
// owner's statement waits for the first connection that comes free, not
// behind every statement queued before it, and with a share below the
// whole pool not at all.
TEST_F(DbPool, AnotherOwnersStatementGoesBeforeOneOwnersQueue) {
    using namespace std::chrono_literals;
    const NamedOwner crowd(OwnerKey::of_user(1));
    const NamedOwner other(OwnerKey::of_address("203.0.113.9"));
    struct Case {
        unsigned share;
        std::chrono::milliseconds wait;  // what the other owner's statement waits for at most
    } cases[] = {
        {0, 1000ms},  // the whole pool: one of the crowd's statements of a second
        {2, 0ms},     // half of it: one is left for an owner that holds none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        PoolOptions o;
        o.max_connections = 4;
        o.owner_connections = c.share;
        Pool p = open_pool(o);
        auto quick = [&] { EXPECT_EQ(run(owned_by(other, p.fetch_one<int>("SELECT 1"))), 1); };
        quick();
        const auto alone = test::time_of(quick);
        // Three rounds of the whole pool.
        std::thread slow([&] {
            std::vector<Task<int>> tasks;
            for (int i = 0; i < 12; ++i) tasks.push_back(owned_by(crowd, p.fetch_one<int>("SELECT SLEEP(1)")));
            run_parallel(std::move(tasks));
        });
        while (p.stats().waiting < 8) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(test::at_most_alone_plus(test::time_of(quick), alone + c.wait, 1s));
        slow.join();
        run(p.close());
    }
}

// A request's statements share one wait for connections: at a pool whose
// connections another owner's statements take back as soon as they come
// free, six statements in a row that each wait out part of another's hold
// end within one wait (an answer, or told to come back), not six.
TEST_F(DbPool, ARequestsStatementsTogetherWaitAtMostOneWait) {
    using namespace std::chrono_literals;
    struct RequestLike final : WorkOwner {
        OwnerKey owner_key() const override { return OwnerKey::of_user(9); }
        DbAnswers* db_answers() const override { return &answers; }
        mutable DbAnswers answers;
    };
    PoolOptions o;
    o.max_connections = 2;
    o.acquire_timeout = 2s;
    Pool p = open_pool(o);
    const NamedOwner crowd(OwnerKey::of_user(1));
    auto six = [&]() -> Task<int> {
        int sum = 0;
        for (int i = 0; i < 6; ++i) sum += co_await p.fetch_one<int>("SELECT 1");
        co_return sum;
    };
    {
        RequestLike warm;
        EXPECT_EQ(run(owned_by(warm, six())), 6);
    }
    RequestLike alone_request;
    const auto alone = test::time_of([&] { EXPECT_EQ(run(owned_by(alone_request, six())), 6); });
    // Its later ones wait past their own bound: refused, as they may be.
    auto held = [&]() -> Task<int> {
        try {
            co_return co_await p.fetch_one<int>("SELECT SLEEP(1.5)");
        } catch (const OwnShareFailure&) {
            co_return -1;
        }
    };
    // Four callers of the crowd one after another: two holding, two waiting.
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 4; ++i)
        slow.emplace_back([&] {
            for (int k = 0; k < 20 && !stop.load(); ++k) run(owned_by(crowd, held()));
        });
    while (p.stats().waiting < 2) std::this_thread::sleep_for(5ms);
    RequestLike request;
    bool refused = false;
    const auto took = test::time_of([&] {
        try {
            EXPECT_EQ(run(owned_by(request, six())), 6);
        } catch (const OwnShareFailure&) {
            refused = true;
        }
    });
    EXPECT_TRUE(test::at_most_alone_plus(took, alone, o.acquire_timeout + 1s)) << (refused ? "refused" : "answered");
    stop = true;
    for (auto& t : slow) t.join();
    // Its waits over, the same request's statements start at once again.
    EXPECT_EQ(run(owned_by(request, six())), 6);
    run(p.close());
}

// A few owners whose statements wait on a row that another connection
// holds cannot take the pool between them, nor can any number of callers
// without a sign-in: the shares shrink with the owners holding or waiting
// and leave one for an owner that comes, so another user's read and write,
// and a sign-in's read, take their time alone. The crowd's statements that waited past their
// owner's share are refused as such (503 for a request), not as a pool
// that timed out.
TEST_F(DbPool, AFewOwnersOrManyAddressesLeaveAnotherUserItsTimeAlone) {
    using namespace std::chrono_literals;
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_share (id INT PRIMARY KEY, v INT)"));
    run(pool().execute("REPLACE INTO t_share VALUES (1, 0), (2, 0)"));
    struct Case {
        const char* what;
        unsigned pool;
        int users;      // signed-in owners of the crowd, each sending `each`
        int addresses;  // owners without a sign-in, one statement each
        int each;
    } cases[] = {
        {"3 users at the default pool", 70, 3, 0, 70},
        {"10 users at the default pool", 70, 10, 0, 70},
        {"3 users at a pool of 10", 10, 3, 0, 70},
        {"1,000 addresses at the default pool", 70, 0, 1000, 1},
        {"1,000 addresses at a pool of 10", 10, 0, 1000, 1},
    };
    const NamedOwner other(OwnerKey::of_user(999));
    // A sign-in has a part of its own, apart from the addresses'.
    const NamedOwner signing_in(OwnerKey::signing_in("203.0.113.7"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PoolOptions o;
        o.max_connections = c.pool;
        o.owner_connections = c.pool / 2;  // the server's default
        o.acquire_timeout = 6s;
        Pool p = open_pool(o);
        auto read = [&] { EXPECT_EQ(run(owned_by(other, p.fetch_one<int>("SELECT v FROM t_share WHERE id = 2"))), 0); };
        auto write = [&] {
            run(owned_by(other, p.execute("UPDATE t_share SET v = v WHERE id = 2")));
        };
        auto sign_in_read = [&] {
            EXPECT_EQ(run(owned_by(signing_in, p.fetch_one<int>("SELECT v FROM t_share WHERE id = 2"))), 0);
        };
        read();
        write();
        sign_in_read();
        const auto read_alone = test::time_of(read);
        const auto write_alone = test::time_of(write);
        const auto sign_in_alone = test::time_of(sign_in_read);

        std::optional<Transaction> holder(run(pool().begin()));
        run(holder->fetch_one<int>("SELECT v FROM t_share WHERE id = 1 FOR UPDATE"));
        std::vector<std::unique_ptr<NamedOwner>> owners;
        for (int u = 0; u < c.users; ++u) owners.push_back(std::make_unique<NamedOwner>(OwnerKey::of_user(100 + u)));
        for (int a = 0; a < c.addresses; ++a)
            owners.push_back(std::make_unique<NamedOwner>(
                OwnerKey::of_address("198.51." + std::to_string(a / 250) + "." + std::to_string(a % 250))));
        std::mutex m;
        std::condition_variable cv;
        std::size_t left = 0;
        int done = 0, past_share = 0, timed_out = 0, other_failures = 0;
        for (const auto& owner : owners) {
            for (int i = 0; i < c.each; ++i) {
                ++left;
                const NamedOwner* who = owner.get();
                test_runtime().post([&, who] {
                    start_detached(owned_by(*who, p.fetch_one<int>("SELECT v FROM t_share WHERE id = 1 FOR UPDATE")),
                                   [&](std::exception_ptr e, std::optional<int>) {
                                       std::lock_guard lock(m);
                                       if (!e) {
                                           ++done;
                                       } else {
                                           try {
                                               std::rethrow_exception(e);
                                           } catch (const OwnShareFailure&) {
                                               ++past_share;
                                           } catch (const DbError& err) {
                                               ++(std::string(err.what()).find("timed out") != std::string::npos
                                                      ? timed_out
                                                      : other_failures);
                                           } catch (...) {
                                               ++other_failures;
                                           }
                                       }
                                       if (--left == 0) cv.notify_one();
                                   });
                });
            }
        }
        // The crowd holds what it may: the pool's count stops growing.
        unsigned seen = 0;
        for (int still = 0, i = 0; still < 10 && i < 400; ++i) {
            std::this_thread::sleep_for(50ms);
            const unsigned now = p.stats().open;
            still = now == seen && p.stats().waiting > 0 ? still + 1 : 0;
            seen = now;
        }
        EXPECT_TRUE(test::at_most_alone_plus(test::time_of(read), read_alone, 2s));
        EXPECT_TRUE(test::at_most_alone_plus(test::time_of(write), write_alone, 2s));
        EXPECT_TRUE(test::at_most_alone_plus(test::time_of(sign_in_read), sign_in_alone, 2s)) << "a sign-in";
        // Past the wait, the crowd's queued statements are refused at their owners' shares.
        std::this_thread::sleep_for(o.acquire_timeout);
        run(holder->rollback());
        holder.reset();
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return left == 0; });
        }
        EXPECT_GT(done, 0);
        EXPECT_GT(past_share, 0);
        EXPECT_EQ(timed_out, 0);
        EXPECT_EQ(other_failures, 0);
        run(p.close());
    }
}

// ---- clusters ----

// A node of a cluster that is still joining refuses every command; a
// statement that meets it, on its connection or on a new one, waits it
// out as it waits out a database that restarts, and what it wrote is
// written once.
TEST_F(DbPool, ANodeNotReadyIsWaitedOutLikeARestart) {
    using namespace std::chrono_literals;
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_ready (id INT PRIMARY KEY, v INT)"));
    run(pool().execute("REPLACE INTO t_ready VALUES (1, 0)"));
    EXPECT_TRUE(connection_gone(DbError("WSREP has not yet prepared node for application use", 1047)));
    EXPECT_FALSE(connection_gone(DbError("Unknown command", 1047)));
    test::MysqlRelay relay(test_db().url());
    PoolOptions o;
    o.database_url = relay.url();
    o.max_connections = 2;
    Pool p = open_pool(o);
    struct Case {
        const char* what;
        bool pooled;  // a connection of the pool's meets it, else a new one does
        // The node lets a connect's own statements through (its time zone,
        // "SELECT 1"): the connect succeeds and only what follows is refused.
        bool joining;
        std::string sql;
    } cases[] = {
        {"a read on its connection", true, false, "SELECT v FROM t_ready WHERE id = 1"},
        {"a write on its connection", true, false, "UPDATE t_ready SET v = v + 1 WHERE id = 1"},
        {"a read on a new connection", false, false, "SELECT v FROM t_ready WHERE id = 1"},
        {"a read on its connection, the connect let through", true, true, "SELECT v FROM t_ready WHERE id = 1"},
        {"a write on its connection, the connect let through", true, true,
         "UPDATE t_ready SET v = v + 1 WHERE id = 1"},
        {"a read on a new connection, the connect let through", false, true, "SELECT v FROM t_ready WHERE id = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pooled) run(p.fetch_one<int>("SELECT 1"));
        else run(p.close()), p = open_pool(o);
        const auto answers = relay.not_ready_answers();
        auto refuse = [&](bool on) { c.joining ? relay.answer_joining(on) : relay.answer_not_ready(on); };
        refuse(true);
        std::thread ready([&] {
            std::this_thread::sleep_for(800ms);
            refuse(false);
        });
        EXPECT_NO_THROW(run(p.query(c.sql, {})));
        ready.join();
        EXPECT_GT(relay.not_ready_answers(), answers);
    }
    EXPECT_EQ(run(pool().fetch_one<int>("SELECT v FROM t_ready WHERE id = 1")), 2);
    // Past the wait it fails with the node's answer.
    o.reconnect_wait = 300ms;
    Pool brief = open_pool(o);
    relay.answer_not_ready(true);
    try {
        run(brief.fetch_one<int>("SELECT 1"));
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.code(), 1047u) << e.what();
    }
    relay.answer_not_ready(false);
}

// At a failover every pooled connection is lost and may look open for a
// while: once one turned out gone, those opened before it are dropped with
// it, so the retry of a write that lost its own runs, through the handle
// that opens a fresh one and through the plain handle alike.
TEST_F(DbPool, ARetryAfterAFailoverSkipsThePooledConnectionsItLost) {
    using namespace std::chrono_literals;
    run(pool().execute("CREATE TABLE IF NOT EXISTS t_failover (id INT PRIMARY KEY, v INT)"));
    run(pool().execute("REPLACE INTO t_failover VALUES (1, 0)"));
    test::MysqlRelay relay(test_db().url());
    PoolOptions o;
    o.database_url = relay.url();
    o.max_connections = 4;
    struct Case {
        bool fresh;
        bool retry_runs;
    } cases[] = {{false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fresh);
        Pool p = open_pool(o);
        // Three pooled connections, idle.
        std::vector<Task<int>> warm;
        for (int i = 0; i < 3; ++i) warm.push_back(p.fetch_one<int>("SELECT SLEEP(0.2)"));
        run_parallel(std::move(warm));
        ASSERT_EQ(p.stats().idle, 3u);
        relay.cut_open_links_before("FOR UPDATE");
        auto write = [&](Pool handle) {
            return run([](Pool h) -> Task<bool> {
                try {
                    auto tx = co_await h.begin();
                    co_await tx.execute("SELECT v FROM t_failover WHERE id = 1 FOR UPDATE");
                    co_await tx.execute("UPDATE t_failover SET v = v + 1 WHERE id = 1");
                    co_await tx.commit();
                    co_return true;
                } catch (const DbError& e) {
                    if (!connection_gone(e)) throw;
                    co_return false;
                }
            }(handle));
        };
        EXPECT_FALSE(write(p)) << "the first try";
        EXPECT_EQ(write(c.fresh ? p.opening_fresh() : p), c.retry_runs) << "the retry";
        run(p.close());
    }
    EXPECT_EQ(run(pool().fetch_one<int>("SELECT v FROM t_failover WHERE id = 1")), 2);
}

// A request's statements share one read time-out once the database stops
// answering them: after one that met it, the next fails without being run;
// another owner's statement has the whole time-out, and so has the same
// owner's once a second time-out has passed (a session that lives on is not
// refused for good), its answer clearing the account.
TEST_F(DbPool, AnOwnersStatementsShareOneReadTimeoutOnceUnanswered) {
    using namespace std::chrono_literals;
    struct RequestLike final : WorkOwner {
        OwnerKey owner_key() const override { return OwnerKey::of_user(7); }
        DbAnswers* db_answers() const override { return &answers; }
        mutable DbAnswers answers;
    };
    PoolOptions o;
    o.max_connections = 4;
    o.read_timeout = 1s;
    Pool p = open_pool(o);
    RequestLike request;
    const NamedOwner other(OwnerKey::of_user(8));
    auto answered = [&](const WorkOwner& owner, const char* sql) {
        try {
            run(owned_by(owner, p.fetch_one<int>(sql)));
            return true;
        } catch (const DbError&) {
            return false;
        }
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(answered(request, "SELECT SLEEP(3)")) << "past the read time-out";
    ASSERT_TRUE(request.answers.unanswered_since());
    EXPECT_FALSE(answered(request, "SELECT SLEEP(0.3)")) << "the same request's next statement";
    EXPECT_TRUE(answered(other, "SELECT SLEEP(0.3)")) << "another owner's";
    std::this_thread::sleep_until(began + 2200ms);
    EXPECT_TRUE(answered(request, "SELECT SLEEP(0.3)")) << "the same request's, a time-out later";
    EXPECT_FALSE(request.answers.unanswered_since());
    // A connection that served a shortened statement keeps the whole time-out.
    EXPECT_TRUE(answered(other, "SELECT SLEEP(0.7)"));
    run(p.close());
}

// The line of a refused connect says so, not the errno of the connect in flight.
TEST_F(DbPool, TheRefusalLineSaysRefused) {
    test::ReservedPort nobody;
    test::LogCapture log("pagelark_backend::db");
    PoolOptions o;
    o.database_url = "mysql://root@127.0.0.1:" + std::to_string(nobody.port()) + "/none";
    o.reconnect_wait = std::chrono::milliseconds(300);
    Pool p = open_pool(o);
    // The failure a statement ends with, which the 500's line shows, says so too.
    std::string failure;
    try {
        run(p.fetch_one<int>("SELECT 1"));
    } catch (const DbError& e) {
        failure = e.what();
    }
    EXPECT_NE(failure.find(": refused"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("(115)"), std::string::npos) << failure;
    const auto lines = log.lines();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("refuses new connections") != std::string::npos; });
    ASSERT_NE(line, lines.end());
    EXPECT_NE(line->find(": refused)"), std::string::npos) << *line;
    EXPECT_EQ(line->find("(115)"), std::string::npos) << *line;
}

// ---- start-up variants ----

TEST_F(DbPool, LazyPoolOpensNothingUntilTheFirstQuery) {
    PoolOptions o;
    o.database_url = "mysql://root@127.0.0.1:1/none";
    o.lazy = true;
    o.acquire_timeout = std::chrono::milliseconds(1000);
    Pool p = test::open_test_pool(o);
    EXPECT_EQ(p.stats().open, 0u);
    EXPECT_THROW(run(p.fetch_one<int>("SELECT 1")), DbError);
    EXPECT_EQ(p.stats().open, 0u);

    PoolOptions good;
    good.database_url = test_db().url();
    good.lazy = true;
    Pool q = test::open_test_pool(good);
    EXPECT_EQ(q.stats().open, 0u);
    EXPECT_EQ(run(q.fetch_one<int>("SELECT 1")), 1);
    EXPECT_EQ(q.stats().open, 1u);
}

TEST_F(DbPool, EagerStartWaitsThenReportsTheLastError) {
    PoolOptions o;
    o.database_url = "mysql://root@127.0.0.1:1/none";
    o.connect_wait_secs = 0;  // counts as one second
    o.retry_delay = std::chrono::milliseconds(200);
    auto t0 = std::chrono::steady_clock::now();
    try {
        test::open_test_pool(o);
        FAIL() << "no error";
    } catch (const PoolOpenError& e) {
        std::string m = e.what();
        EXPECT_EQ(m.rfind("MySQL 连接超时（等待 0s 后失败）: ", 0), 0u) << m;
        EXPECT_NE(m.find("127.0.0.1"), std::string::npos) << m;
    }
    EXPECT_TRUE(test::at_least(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)));

    PoolOptions good;
    good.database_url = test_db().url();
    good.connect_wait_secs = 5;
    Pool p = test::open_test_pool(good);
    EXPECT_EQ(p.stats().open, 2u);
    EXPECT_EQ(p.stats().idle, 2u);
}

TEST_F(DbPool, RequiredTlsRefusesAPlaintextServer) {
    auto have = run(pool().fetch_optional<std::tuple<std::string, std::string>>(
        "SHOW VARIABLES LIKE 'have_ssl'"));
    if (have && std::get<1>(*have) == "YES") GTEST_SKIP() << "the test server offers TLS";
    for (const char* mode : {"required", "verify_ca", "verify-ca", "verify_identity"}) {
        PoolOptions o;
        o.database_url = test_db().url();
        o.ssl_mode = mode;
        o.lazy = true;
        Pool p = test::open_test_pool(o);
        EXPECT_THROW(run(p.fetch_one<int>("SELECT 1")), DbError) << mode;
    }
    PoolOptions preferred;
    preferred.database_url = test_db().url();
    preferred.ssl_mode = "preferred";
    preferred.lazy = true;
    Pool p = test::open_test_pool(preferred);
    EXPECT_EQ(run(p.fetch_one<int>("SELECT 1")), 1);
}

// ---- connect options ----

TEST(DbConnectOptions, UrlAndTlsMode) {
    auto o = build_mysql_connect_options(
        "mysql://app%40x:p%3Ass@db.example:3307/notebook?charset=latin1&ssl-mode=REQUIRED",
        "disabled");
    EXPECT_EQ(o.user, "app@x");
    EXPECT_EQ(o.password, "p:ss");
    EXPECT_EQ(o.host, "db.example");
    EXPECT_EQ(o.port, 3307u);
    EXPECT_EQ(o.database, "notebook");
    EXPECT_EQ(o.tls, ConnectOptions::Tls::Disabled);

    auto d = build_mysql_connect_options("mysql://h", "disabled");
    EXPECT_EQ(d.port, 3306u);
    EXPECT_EQ(d.user, "root");
    EXPECT_EQ(d.password, std::nullopt);
    EXPECT_EQ(d.database, "");

    using Tls = ConnectOptions::Tls;
    std::vector<std::pair<const char*, Tls>> modes = {
        {"disabled", Tls::Disabled},       {"preferred", Tls::Preferred},
        {"required", Tls::Required},       {"verify_ca", Tls::VerifyCa},
        {"verify-ca", Tls::VerifyCa},      {"verify_identity", Tls::VerifyIdentity},
        {"verify-identity", Tls::VerifyIdentity},
    };
    for (auto [text, want] : modes)
        EXPECT_EQ(build_mysql_connect_options("mysql://h/x", text).tls, want) << text;

    for (const char* bad : {"true", "require", "verify"}) {
        try {
            build_mysql_connect_options("mysql://h/x", bad);
            ADD_FAILURE() << bad;
        } catch (const PoolOpenError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("无效的 DB_SSL_MODE: ") + bad, 0), 0u)
                << e.what();
        }
    }
    try {
        build_mysql_connect_options("mysql://h:99999/x", "disabled");
        ADD_FAILURE();
    } catch (const PoolOpenError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("构造 MySQL 连接选项失败: ", 0), 0u) << e.what();
    }
    try {
        build_mysql_connect_options("mysql://h x/", "disabled");
        ADD_FAILURE();
    } catch (const PoolOpenError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("解析 DATABASE_URL 失败: ", 0), 0u) << e.what();
    }
}

TEST(DbConnectOptions, PasswordsNeverAppearInMessages) {
    try {
        build_mysql_connect_options("mysql://u:s3cret@h:70000/x", "disabled");
        ADD_FAILURE();
    } catch (const PoolOpenError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
}

}  // namespace
}  // namespace pagelark::db
