#include "support/test_db.hpp"

#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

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

std::string g_drop_name;
std::string g_drop_admin_url;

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

void run_sql(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) == 0) {
        if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    }
}

// Runs at exit, after the runtime may have stopped: plain blocking client
// calls, the tables dropped in parallel first.
void drop_test_database() {
    if (g_drop_name.empty()) return;
    try {
        auto o = db::build_mysql_connect_options(g_drop_admin_url, "disabled");
        MYSQL* m = admin_connect(o, g_drop_name.c_str());
        if (!m) return;
        std::vector<std::string> tables;
        if (mysql_query(m, "SHOW TABLES") == 0) {
            if (MYSQL_RES* r = mysql_store_result(m)) {
                while (MYSQL_ROW row = mysql_fetch_row(r)) tables.emplace_back(row[0]);
                mysql_free_result(r);
            }
        }
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned k = 0; k < kSchemaConnections && k < tables.size(); ++k) {
            workers.emplace_back([&] {
                MYSQL* c = admin_connect(o, g_drop_name.c_str());
                if (!c) return;
                for (std::size_t i; (i = next++) < tables.size();)
                    run_sql(c, "DROP TABLE IF EXISTS `" + tables[i] + "`");
                mysql_close(c);
            });
        }
        for (auto& w : workers) w.join();
        run_sql(m, "DROP DATABASE IF EXISTS `" + g_drop_name + "`");
        mysql_close(m);
    } catch (...) {
    }
}

// Databases left behind by test processes that crashed.
Task<void> drop_stale_databases(db::Pool& admin) {
    auto names = co_await admin.fetch_all<std::string>(
        "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'plk\\_t\\_%'");
    for (const auto& n : names) {
        if (!safe_identifier(n)) continue;
        auto rest = std::string_view(n).substr(6);
        auto us = rest.find('_');
        if (us == std::string_view::npos) continue;
        long pid = std::strtol(std::string(rest.substr(0, us)).c_str(), nullptr, 10);
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        co_await admin.execute("DROP DATABASE IF EXISTS `" + n + "`");
    }
}

Task<db::Pool> create_database(const std::string& admin, const std::string& name,
                               const std::string& url) {
    auto& rt = test_runtime();
    db::PoolOptions ao;
    ao.database_url = admin;
    ao.lazy = true;
    ao.max_connections = 1;
    auto admin_pool = co_await db::open_mysql_pool(rt, ao);
    co_await drop_stale_databases(admin_pool);
    co_await admin_pool.execute("CREATE DATABASE `" + name +
                                "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    g_drop_admin_url = admin;
    g_drop_name = name;
    std::atexit(drop_test_database);
    co_await admin_pool.close();

    db::PoolOptions o;
    o.database_url = url;
    o.lazy = true;
    o.max_connections = 10;
    co_return co_await db::open_mysql_pool(rt, o);
}

// Loads the schema files over several connections at once; called from the
// test thread, each worker waiting on its own scripts.
void load_schema(db::Pool& pool) {
    auto files = load_schema_files();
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

}  // namespace

http::IoRuntime& test_runtime() {
    // Ends like the server's main: the threads stop at exit and coroutines end
    // where they stand. Destroying the io_context instead would drop the queued
    // resumptions of tasks still in flight (a WebSocket session closing after
    // its test) and strand their frames.
    static http::IoRuntime* rt = [] {
        auto* r = new http::IoRuntime(4, 16);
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
        std::random_device rd;
        auto name = fmt::format("plk_t_{}_{:06x}", ::getpid(), rd() & 0xFFFFFF);
        auto* t = new TestDb();
        try {
            t->name_ = name;
            t->url_ = url_with_database(admin, name);
            t->pool_ = sync_wait(create_database(admin, name, t->url_));
            load_schema(t->pool_);
            instance = t;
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
