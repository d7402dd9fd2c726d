// Version-backup list and snapshot version list benchmark:
//   backups_bench <admin-mysql-url> [seconds] [schema-dir]   (run from the repository root: schema/)
// Creates the database plk_bench_backups from schema/, one user with 200
// backups of 1 MB under one ref and a note with 50 snapshot versions of
// 300,000 characters, then
//   1. runs GET /api/versions/backup?ref=doc through the router in-process
//      beside the same SELECT without the content column in a bare pool loop
//      (same callers, same run) and prints both rates and their ratio
//      (target: at least 0.8);
//   2. in a fresh process, lists the 50 snapshot versions and prints how much
//      the peak resident size grew, in texts (target: below 2).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "http/io_runtime.hpp"
#include "routers/snapshot.hpp"
#include "routers/versions_backup.hpp"
#include "services/accounts/access_token.hpp"
#include "state.hpp"

using namespace pagelark;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabase = "plk_bench_backups";
constexpr const char* kSecret = "bench-backups-secret";
constexpr int kBackups = 200;
constexpr std::size_t kBackupBytes = 1'000'000;
constexpr int kSnapshots = 50;
constexpr std::size_t kSnapshotChars = 300'000;

std::string url_with_db(std::string admin, const std::string& db) {
    auto scheme = admin.find("://");
    auto slash = admin.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return admin + "/" + db;
    return admin.substr(0, slash + 1) + db;
}

db::PoolOptions pool_options(const std::string& url, unsigned max) {
    db::PoolOptions o;
    o.database_url = url;
    o.max_connections = max;
    o.min_connections = 1;
    o.connect_wait_secs = 10;
    return o;
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

http::Request get(const std::string& target, const std::string& token) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.headers.add("authorization", "Bearer " + token);
    return req;
}

std::shared_ptr<AppState> make_state(http::IoRuntime& rt, db::Pool pool) {
    Config config;
    config.secret_key = kSecret;
    return build_app_state(rt, std::move(pool), std::move(config), nullptr);
}

std::string token_for(std::int64_t uid) {
    return services::issue_access_token(kSecret, uid, std::nullopt, "access", std::nullopt, 30, 0,
                                        services::unix_now_seconds());
}

// Requests per second of `fn` run by `callers` threads for `seconds`.
template <class F>
double rate(unsigned callers, double seconds, F fn) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < callers; ++i)
        threads.emplace_back([&] {
            while (!stop.load()) {
                fn();
                done.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(done.load()) / elapsed;
}

int setup_and_rate(const std::string& admin, double seconds, const fs::path& schema_dir, const char* self) {
    http::IoRuntime rt(std::max(1u, std::thread::hardware_concurrency()), 64);
    auto admin_pool = sync_wait(db::open_mysql_pool(rt, pool_options(admin, 2)));
    sync_wait(admin_pool.execute(std::string("DROP DATABASE IF EXISTS `") + kDatabase + "`"));
    sync_wait(admin_pool.execute(std::string("CREATE DATABASE `") + kDatabase +
                                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"));
    auto url = url_with_db(admin, kDatabase);
    auto pool = sync_wait(db::open_mysql_pool(rt, pool_options(url, 8)));
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(schema_dir))
            if (e.path().extension() == ".sql") files.push_back(e.path());
        auto conn = sync_wait(pool.acquire());
        for (const auto& f : files) {
            std::ifstream in(f);
            std::stringstream ss;
            ss << in.rdbuf();
            sync_wait(conn.execute_script(ss.str()));
        }
    }
    auto uid = static_cast<std::int64_t>(sync_wait(pool.execute(
        "INSERT INTO users (username, password_hash, created_at, updated_at) VALUES ('bench', 'x', NOW(), NOW())"))
                                             .last_insert_id);
    std::string text(kBackupBytes, 'a');
    for (int i = 0; i < kBackups; ++i)
        sync_wait(pool.execute("INSERT INTO version_backups (user_id, ref, title, content, snap_at, uploaded_at) VALUES "
                               "(?, 'doc', 't', ?, DATE_SUB(NOW(), INTERVAL ? SECOND), NOW())",
                               uid, text, i));
    auto note = static_cast<std::int64_t>(sync_wait(pool.execute(
        "INSERT INTO notes (user_id, title, content, created_at, updated_at) VALUES (?, 'n', '', NOW(), NOW())", uid))
                                              .last_insert_id);
    std::string cjk;
    for (std::size_t i = 0; i < kSnapshotChars; ++i) cjk += i % 50 == 49 ? "\n" : "字";
    for (int v = 1; v <= kSnapshots; ++v)
        sync_wait(pool.execute("INSERT INTO note_source_snapshots (user_id, note_id, url, content, content_hash, version, "
                               "is_current, created_at) VALUES (?, ?, 'https://e.x/', ?, 'h', ?, ?, NOW())",
                               uid, note, cjk, v, v == kSnapshots ? 1 : 0));

    auto state = make_state(rt, pool);
    auto router = routers::versions_backup_router(state);
    auto token = token_for(uid);
    const unsigned callers = 4;
    auto check = sync_wait(router.handle(get("/api/versions/backup?ref=doc", token)));
    if (check.status != 200) {
        std::fprintf(stderr, "list answered %d\n", check.status);
        return 1;
    }
    // Alternating rounds, best of each: the machine is shared and noisy.
    double api = 0, bare = 0;
    for (int round = 0; round < 5; ++round) {
        api = std::max(api, rate(callers, seconds / 5, [&] {
                           sync_wait(router.handle(get("/api/versions/backup?ref=doc", token)));
                       }));
        bare = std::max(bare, rate(callers, seconds / 5, [&] {
                            sync_wait(pool.fetch_all<std::tuple<std::int64_t, std::string, std::string, db::DateTime>>(
                                "SELECT id, ref, title, snap_at FROM version_backups WHERE user_id = ? AND ref = ? ORDER BY "
                                "snap_at DESC, id DESC LIMIT 200",
                                uid, std::string("doc")));
                        }));
    }
    std::printf("backup list: api %.1f req/s, bare select without content %.1f req/s, ratio %.2f (target >= 0.8)\n", api,
                bare, api / bare);
    std::fflush(stdout);
    std::string cmd = std::string("'") + self + "' memory '" + url + "' " + std::to_string(uid) + " " + std::to_string(note);
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

int memory(const std::string& url, std::int64_t uid, std::int64_t note) {
    http::IoRuntime rt(2, 8);
    auto pool = sync_wait(db::open_mysql_pool(rt, pool_options(url, 2)));
    auto state = make_state(rt, pool);
    auto router = routers::snapshot_router(state);
    auto token = token_for(uid);
    // Warm the code paths and connections on a note without versions.
    auto other = static_cast<std::int64_t>(sync_wait(pool.execute(
        "INSERT INTO notes (user_id, title, content, created_at, updated_at) VALUES (?, 'w', '', NOW(), NOW())", uid))
                                               .last_insert_id);
    sync_wait(router.handle(get("/api/notes/" + std::to_string(other) + "/snapshot/versions", token)));
    long before = peak_rss_kb();
    auto r = sync_wait(router.handle(get("/api/notes/" + std::to_string(note) + "/snapshot/versions", token)));
    long after = peak_rss_kb();
    if (r.status != 200) {
        std::fprintf(stderr, "versions answered %d\n", r.status);
        return 1;
    }
    double text_kb = static_cast<double>(kSnapshotChars * 3) / 1024.0;
    std::printf("snapshot versions: %d texts of %zu characters (%.0f KB each), peak grew %ld KB = %.2f texts (target < 2)\n",
                kSnapshots, kSnapshotChars, text_kb, after - before, static_cast<double>(after - before) / text_kb);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    db::library_init();
    try {
        if (argc >= 2 && std::string(argv[1]) == "memory" && argc == 5)
            return memory(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
        if (argc >= 2 && std::string(argv[1]) != "memory")
            return setup_and_rate(argv[1], argc >= 3 ? std::atof(argv[2]) : 5.0, argc >= 4 ? argv[3] : "schema", argv[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backups_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: backups_bench <admin-mysql-url> [seconds] [schema-dir]\n");
    return 2;
}
