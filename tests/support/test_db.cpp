#include "support/test_db.hpp"

#include <mysql.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pagelark::test {

namespace {

std::string admin_url() {
    const char* v = std::getenv("PAGELARK_TEST_MYSQL_URL");
    return v ? std::string(v) : std::string();
}

// One text per schema file, in name order.
std::vector<std::string> load_schema_files() {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(PAGELARK_SOURCE_DIR) / "schema";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().extension() == ".sql") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        texts.push_back(ss.str());
    }
    return texts;
}

// Creating and dropping InnoDB tables is bound by file-system latency, not
// CPU: spreading the tables over several connections cuts the set-up of a
// test process from over a second to a fraction.
constexpr unsigned kSchemaConnections = 8;

bool safe_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

MYSQL* admin_connect(const db::ConnectOptions& o, const char* database) {
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(),
                            o.password ? o.password->c_str() : nullptr, database, o.port, nullptr,
                            0)) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

struct Connection {
    MYSQL* m;
    Connection(const db::ConnectOptions& o, const char* database) : m(admin_connect(o, database)) {
        if (!m) throw std::runtime_error("cannot connect to the test MariaDB server");
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { mysql_close(m); }
};

void run_sql(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0)
        throw std::runtime_error(sql.substr(0, 160) + ": " + mysql_error(m));
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

// The first column of a query's rows (NULL as "").
std::vector<std::string> column_of(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0)
        throw std::runtime_error(sql.substr(0, 160) + ": " + mysql_error(m));
    std::vector<std::string> out;
    if (MYSQL_RES* r = mysql_store_result(m)) {
        while (MYSQL_ROW row = mysql_fetch_row(r)) out.emplace_back(row[0] ? row[0] : "");
        mysql_free_result(r);
    }
    return out;
}

std::string scalar_of(MYSQL* m, const std::string& sql) {
    auto rows = column_of(m, sql);
    return rows.empty() ? std::string() : rows.front();
}

// Runs fn(connection, item) for every item over a few connections at once:
// table DDL waits on the file system more than on the CPU.
template <class Fn>
void on_connections(const db::ConnectOptions& o, const std::string& database,
                    const std::vector<std::string>& items, Fn fn) {
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::string failure;
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < kSchemaConnections && k < items.size(); ++k) {
        workers.emplace_back([&] {
            try {
                Connection c(o, database.c_str());
                for (std::size_t i; (i = next++) < items.size();) fn(c.m, items[i]);
            } catch (const std::exception& e) {
                std::lock_guard lock(m);
                if (failure.empty()) failure = e.what();
            }
        });
    }
    for (auto& w : workers) w.join();
    if (!failure.empty()) throw std::runtime_error(failure);
}

// What tests can change of a database's tables: their columns and indexes.
std::string schema_fingerprint(MYSQL* m, const std::string& database) {
    run_sql(m, "SET SESSION group_concat_max_len = 67108864");
    return scalar_of(
        m,
        "SELECT CONCAT_WS('/', (SELECT MD5(GROUP_CONCAT(CONCAT_WS(',', TABLE_NAME, ORDINAL_POSITION, COLUMN_NAME, "
        "COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), EXTRA, IFNULL(COLLATION_NAME, '-')) "
        "ORDER BY TABLE_NAME, ORDINAL_POSITION SEPARATOR ';')) FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = '" + database + "'), "
        "(SELECT MD5(GROUP_CONCAT(CONCAT_WS(',', TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE, "
        "IFNULL(SUB_PART, '-')) ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX SEPARATOR ';')) "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '" + database + "'))");
}

// Loads the schema files over several connections at once; called from the
// test thread, each worker waiting on its own scripts.
void load_schema(db::Pool& pool, const std::vector<std::string>& files) {
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::string failure;
    std::vector<std::thread> workers;
    for (unsigned k = 0; k < kSchemaConnections && k < files.size(); ++k) {
        workers.emplace_back([&] {
            try {
                sync_wait([&]() -> Task<void> {
                    auto conn = co_await pool.acquire();
                    for (std::size_t i; (i = next++) < files.size();)
                        co_await conn.execute_script(files[i]);
                }());
            } catch (const std::exception& e) {
                std::lock_guard lock(m);
                if (failure.empty()) failure = e.what();
            }
        });
    }
    for (auto& w : workers) w.join();
    if (!failure.empty()) throw std::runtime_error("loading schema/: " + failure);
}

struct Template {
    std::string name;
    std::string fingerprint;
    std::vector<std::string> tables;
};

// The template's name follows the schema's text, so an edited schema gets a
// template of its own.
std::string template_name(const std::vector<std::string>& texts) {
    std::uint64_t h = 1469598103934665603ull;
    for (const auto& t : texts) {
        for (unsigned char c : t) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;
    }
    return fmt::format("plk_tpl_{:016x}", h);
}

// Loads schema/ into the template database unless it is there: one process
// of a parallel run loads it while the others wait on the server's named
// lock. A template is marked ready (its comment) once every table is in it.
Template ensure_template(const std::string& admin, const db::ConnectOptions& o) {
    auto texts = load_schema_files();
    Template t{template_name(texts), {}, {}};
    Connection c(o, nullptr);
    run_sql(c.m, "SELECT GET_LOCK('plk_schema_template', 600)");
    auto ready = scalar_of(c.m, "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                    t.name + "'");
    if (ready != "ready") {
        for (const auto& old : column_of(c.m, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE "
                                              "SCHEMA_NAME LIKE 'plk\\_tpl\\_%'"))
            if (safe_identifier(old)) run_sql(c.m, "DROP DATABASE `" + old + "`");
        run_sql(c.m, "CREATE DATABASE `" + t.name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        db::PoolOptions po;
        po.database_url = url_with_database(admin, t.name);
        po.lazy = true;
        po.max_connections = kSchemaConnections;
        auto pool = NoteWriteFixtures::exempt(
            sync_wait(db::open_mysql_pool(test_runtime(), po, ServerJobKey::at_start_up())));
        load_schema(pool, texts);
        sync_wait(pool.close());
        run_sql(c.m, "ALTER DATABASE `" + t.name + "` COMMENT 'ready'");
    }
    run_sql(c.m, "SELECT RELEASE_LOCK('plk_schema_template')");
    t.fingerprint = schema_fingerprint(c.m, t.name);
    t.tables = column_of(c.m, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + t.name +
                                  "' AND TABLE_TYPE = 'BASE TABLE'");
    return t;
}

// Makes `name` hold the template's tables, empty, with fresh counters: a
// database of the same schema keeps its tables and has the used ones
// truncated; any other is made anew from the template.
void prepare_database(const db::ConnectOptions& o, const Template& t, const std::string& name) {
    Connection c(o, nullptr);
    bool exists = !column_of(c.m, "SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'")
                       .empty();
    if (exists && schema_fingerprint(c.m, name) == t.fingerprint) {
        std::string probe;
        for (const auto& table : t.tables) {
            if (!probe.empty()) probe += " UNION ALL ";
            probe += "(SELECT '" + table + "' FROM `" + name + "`.`" + table + "` LIMIT 1)";
        }
        auto used = column_of(c.m, probe);
        for (const auto& table : column_of(c.m, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                                "TABLE_SCHEMA = '" + name + "' AND AUTO_INCREMENT > 1"))
            if (std::find(used.begin(), used.end(), table) == used.end()) used.push_back(table);
        on_connections(o, name, used, [](MYSQL* m, const std::string& table) {
            run_sql(m, "TRUNCATE TABLE `" + table + "`");
        });
        // A process that failed between creating a trigger and dropping it
        // left it behind; the next holder must not inherit it.
        for (const auto& trigger : column_of(c.m, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                                                  "TRIGGER_SCHEMA = '" + name + "'"))
            run_sql(c.m, "DROP TRIGGER `" + name + "`.`" + trigger + "`");
        return;
    }
    run_sql(c.m, "DROP DATABASE IF EXISTS `" + name + "`");
    run_sql(c.m, "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    on_connections(o, name, t.tables, [&](MYSQL* m, const std::string& table) {
        run_sql(m, "CREATE TABLE `" + table + "` LIKE `" + t.name + "`.`" + table + "`");
    });
}

// Takes the first database of the server's set that no live test process
// holds. The hold is a named lock on a connection kept open for the life of
// the process, so a process that dies gives its database back.
std::string claim_database(const db::ConnectOptions& o, const Template& t) {
    static MYSQL* holder = admin_connect(o, nullptr);
    if (!holder) throw std::runtime_error("cannot connect to the test MariaDB server");
    for (unsigned n = 0;; ++n) {
        auto name = fmt::format("plk_db_{}", n);
        if (scalar_of(holder, "SELECT GET_LOCK('" + name + "', 0)") != "1") continue;
        prepare_database(o, t, name);
        return name;
    }
}

// Stops the runtime once the last test has run, before exit() runs the exit
// handlers and destroys the statics: work a test left running (an import job,
// a WebSocket session closing) uses function-local statics made after the
// runtime, which exit() would destroy before a handler registered with the
// runtime ran.
struct StopRuntimeAtProgramEnd : ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override { test_runtime().shutdown(); }
};

// The pools tests open of their own (open_test_pool): each one's refusals
// are read when its test ends, and the handle dropped then with the test's.
struct OwnPools {
    std::mutex mu;
    std::vector<db::Pool> open;
    std::uint64_t refused = 0;   // read off the pools of tests that ended
    std::uint64_t expected = 0;  // provoked and counted by their tests
    std::uint64_t read() {
        std::lock_guard lock(mu);
        for (const auto& p : open) refused += p.note_writes_refused();
        open.clear();
        return refused > expected ? refused - expected : 0;
    }
};

OwnPools& own_pools() {
    static auto* pools = new OwnPools;  // read by the exit hook: never destroyed
    return *pools;
}

struct OwnPoolsAtTestEnd : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { own_pools().read(); }
};

}  // namespace

db::Pool open_test_pool(db::PoolOptions o) {
    if (o.database_url.empty()) o.database_url = test_db().url();
    auto pool = sync_wait(db::open_mysql_pool(test_runtime(), std::move(o), ServerJobKey::at_start_up()));
    static std::once_flag once;
    std::call_once(once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new OwnPoolsAtTestEnd); });
    std::lock_guard lock(own_pools().mu);
    own_pools().open.push_back(pool);
    return pool;
}

void note_write_refusals_expected(std::uint64_t n) {
    std::lock_guard lock(own_pools().mu);
    own_pools().expected += n;
}

http::IoRuntime& test_runtime() {
    // Ends like the server's main: the threads stop and coroutines end where
    // they stand. Destroying the io_context instead would drop the queued
    // resumptions of tasks still in flight and strand their frames.
    static http::IoRuntime* rt = [] {
        auto* r = new http::IoRuntime(4, 16);
        ::testing::UnitTest::GetInstance()->listeners().Append(new StopRuntimeAtProgramEnd);
        // For a process that exits in the middle of a test.
        std::atexit([] { test_runtime().shutdown(); });
        return r;
    }();
    return *rt;
}

std::optional<std::string> test_db_unavailable() {
    if (admin_url().empty())
        return std::string(
            "PAGELARK_TEST_MYSQL_URL is not set (e.g. mysql://root@127.0.0.1:33306/) "
            "and this test needs MariaDB");
    return std::nullopt;
}

bool test_db_required() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    std::string v(ci);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v == "true" || v == "1";
}

std::string url_with_database(const std::string& admin, const std::string& database) {
    auto parsed = boost::urls::parse_uri(admin);
    if (!parsed) throw std::runtime_error("PAGELARK_TEST_MYSQL_URL is not a URL: " + admin);
    boost::urls::url u(*parsed);
    u.remove_query();
    u.set_path("/" + database);
    return std::string(u.buffer());
}

void load_schema_into(db::Pool& pool) { load_schema(pool, load_schema_files()); }

TestDb& test_db() {
    static std::once_flag once;
    static TestDb* instance = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        db::library_init();
        test_runtime();  // constructed before the exit hook is registered
        auto admin = admin_url();
        if (admin.empty()) {
            failure = *test_db_unavailable();
            return;
        }
        auto* t = new TestDb();
        try {
            auto o = db::build_mysql_connect_options(admin, "disabled");
            auto tpl = ensure_template(admin, o);
            t->name_ = claim_database(o, tpl);
            t->url_ = url_with_database(admin, t->name_);
            db::PoolOptions po;
            po.database_url = t->url_;
            po.lazy = true;
            po.max_connections = 10;
            // The fixtures set up note rows as they like; the state's handle
            // (build_test_app) is the server's.
            t->pool_ = NoteWriteFixtures::exempt(
                sync_wait(db::open_mysql_pool(test_runtime(), po, ServerJobKey::at_start_up())));
            instance = t;
            // A statement that writes note rows outside a write of notes fails
            // the test process, even when the code that ran it swallowed the
            // refusal (db/note_write_check.hpp).
            std::atexit([] {
                if (auto refused = instance->pool_.note_writes_refused() + own_pools().read()) {
                    std::fprintf(stderr, "%llu statements that write note rows were refused outside a write of notes "
                                 "(the log names them)\n", static_cast<unsigned long long>(refused));
                    std::_Exit(1);
                }
            });
        } catch (const std::exception& e) {
            failure = std::string("creating the test database failed: ") + e.what();
            delete t;
        }
    });
    if (!instance) throw std::runtime_error(failure);
    return *instance;
}

std::string TestDb::unique_name(std::string_view prefix) {
    return fmt::format("{}_{}_{}", prefix, ::getpid(), ++counter_);
}

std::int64_t TestDb::insert_user(const NewUser& u) {
    auto r = run(pool_.execute(
        "INSERT INTO users (username, nickname, password_hash, avatar_url, email, email_verified, "
        "points, invite_code, invited_by, bio, totp_secret, totp_enabled, token_version, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), NOW())",
        u.username.empty() ? unique_name("user") : u.username, u.nickname, u.password_hash,
        u.avatar_url, u.email, u.email_verified, u.points, u.invite_code, u.invited_by, u.bio,
        u.totp_secret, u.totp_enabled, u.token_version));
    return static_cast<std::int64_t>(r.last_insert_id);
}

std::int64_t TestDb::insert_note(const NewNote& n) {
    auto r = run(pool_.execute(
        "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, icon, "
        "is_locked, properties, deleted_at, read_status, origin, process_status, source_status, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), NOW())",
        n.user_id, n.title, n.content, n.category, n.tags, n.is_pinned, n.importance, n.icon,
        n.is_locked, n.properties, n.deleted_at, n.read_status, n.origin, n.process_status,
        n.source_status));
    return static_cast<std::int64_t>(r.last_insert_id);
}

std::int64_t TestDb::insert_session(const NewSession& s) {
    auto r = run(pool_.execute(
        "INSERT INTO login_sessions (user_id, sid_hash, device, ip, created_at, last_active_at, "
        "revoked_at) VALUES (?, ?, ?, ?, NOW(), NOW(), IF(?, NOW(), NULL))",
        s.user_id, s.sid_hash.empty() ? unique_name("sid") : s.sid_hash, s.device, s.ip,
        s.revoked));
    return static_cast<std::int64_t>(r.last_insert_id);
}

}  // namespace pagelark::test
