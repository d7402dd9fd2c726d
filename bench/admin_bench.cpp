// Console benchmark:
//   admin_bench <admin-mysql-url> [seconds] [schema-dir]   (run from the repository root: schema/)
// Creates the database plk_bench_admin from schema/ with 2,000 users, 400,000
// notes, 200,000 point-log rows and 200,000 visits, then
//   1. runs GET /api/admin/users and GET /api/admin/visits through the whole
//      router in-process beside the same statements in a bare pool loop (same
//      callers, same run) and prints the rates and ratios (aim: at least 0.8);
//      GET /api/admin/dashboard is timed too, for reference;
//   2. fills the sample buffer to 20,000 samples and runs a sampled cheap route
//      (an unknown /api/ path, 404 stand-alone) from 64 callers, once alone and
//      once while one more caller asks /api/admin/performance in a loop, and
//      prints the ratio of the two rates (aim: at least 0.9).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "bench_support.hpp"
#include "config.hpp"
#include "http/router.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/perf_metrics.hpp"
#include "state.hpp"

using namespace pagelark;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabase = "plk_bench_admin";
// Signs the access token in run() and is also the secret in the app's config; the two must match
// or the admin routes refuse the token.
constexpr const char* kSecret = "bench-admin-secret";

http::Request get(const std::string& target, const std::string& token) {
    return bench::make_request("GET", target, token);
}

using bench::thread_rate;

// Fills the tables on the server alone: seq_1_to_N are the number tables of MariaDB's Sequence
// engine, so the server must offer that engine. Users go in first because the later rows compute
// user_id as 1 + seq % 2000, which fits only if a fresh table hands out the ids 1 to 2000.
void seed(db::Pool& pool) {
    sync_wait(pool.execute(
        "INSERT INTO users (username, password_hash, email, points, created_at, updated_at) "
        "SELECT CONCAT('user', seq), 'x', CONCAT('u', seq, '@example.org'), seq % 500, "
        "NOW() - INTERVAL seq MINUTE, NOW() FROM seq_1_to_2000"));
    // Eight runs over 50,000 numbers give 400,000 notes, 200 per user. Whether a note is in the
    // trash depends on seq % 50, and 50 divides 2000, so it goes by user: user 1 gets seq 2000,
    // 4000 and so on, all deleted, while user 2 gets seq 1, 2001 and so on, none deleted.
    for (int chunk = 0; chunk < 8; ++chunk)
        sync_wait(pool.execute(
            "INSERT INTO notes (user_id, title, content, tags, created_at, updated_at, deleted_at) "
            "SELECT 1 + seq % 2000, CONCAT('note ', seq), 'body', IF(seq % 7 = 0, '学习,读书', ''), "
            "NOW() - INTERVAL (seq % 40) DAY, NOW() - INTERVAL (seq % 20) DAY, IF(seq % 50 = 0, NOW(), NULL) "
            "FROM seq_1_to_50000"));
    // ELT counts from 1, hence the 1 + before seq % 4. For seq 12 the row gets amount -2 and
    // reason 'signup'.
    sync_wait(pool.execute(
        "INSERT INTO point_logs (user_id, amount, reason, created_at) SELECT 1 + seq % 2000, "
        "IF(seq % 3 = 0, -2, 5), ELT(1 + seq % 4, 'signup', 'activity:1', 'like_m10', 'plugin_subscribe'), "
        "NOW() - INTERVAL (seq % 30) DAY FROM seq_1_to_200000"));
    // The pair (seq % 200, seq % 250) repeats after 1,000 numbers, so there are 1,000 addresses
    // with 200 visits each. As 5 divides both moduli, 200 of them carry a referer on every visit
    // and 800 on none, which makes the referer lookup also meet addresses where it finds nothing.
    sync_wait(pool.execute(
        "INSERT INTO website_visits (ip, user_agent, path, referer, created_at) SELECT "
        "CONCAT('10.0.', seq % 200, '.', seq % 250), 'Mozilla/5.0', '/home/', IF(seq % 5 = 0, 'https://r.example/', "
        "NULL), NOW() - INTERVAL (seq % 43200) MINUTE FROM seq_1_to_200000"));
}

int run(const std::string& admin, double seconds, const fs::path& schema_dir) {
    http::IoRuntime rt(bench::cores(), 64);
    auto bench_db = bench::create_database(rt, admin, kDatabase, schema_dir, 16);
    auto& pool = bench_db.pool;
    seed(pool);
    // Refreshes the optimizer's statistics after the bulk load, so that neither side is timed with
    // plans chosen for nearly empty tables.
    sync_wait(pool.execute("ANALYZE TABLE users, notes, point_logs, website_visits"));

    Config config;
    config.secret->secret_key = kSecret;
    // Names the first seeded user; the token below is made for id 1, the id that row gets in a
    // fresh table. Both must point at the same account.
    config.accounts->admin_username = "user1";
    fs::path root = fs::temp_directory_path() / "plk-admin-bench";
    fs::create_directories(root / "uploads");
    config.paths->repo_root = root;
    config.paths->data_dir = root;
    config.paths->upload_dir = root / "uploads";
    // The app state is built on the pool the bare loops use, so both sides of a ratio meet the
    // same server and data.
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
    auto router = build_router(state);
    auto token = bench::access_token(kSecret, 1);

    // Each measured route must answer 200 once before timing, since a quick error reply would
    // otherwise show up as a very good rate.
    for (const char* path : {"/api/admin/users", "/api/admin/visits", "/api/admin/dashboard"}) {
        auto r = sync_wait(router->handle(get(path, token)));
        if (r.status != 200) {
            std::fprintf(stderr, "%s answered %d\n", path, r.status);
            return 1;
        }
    }

    const unsigned callers = 4;
    // One route and the statements it is measured against. The lambdas capture run()'s locals by
    // reference, so a Pair must not outlive them.
    struct Pair {
        const char* name;
        std::string target;
        std::function<void()> bare;
    };
    std::vector<Pair> pairs;
    // The ratio means something only while this text matches what the route executes. SUM over
    // integers yields a DECIMAL, and the CAST turns storage_bytes back into an integer column.
    pairs.push_back({"users", "/api/admin/users", [&] {
                         sync_wait(pool.fetch_all<db::Row>(
                             "SELECT u.id, u.username, u.nickname, u.email, u.email_verified, u.created_at, "
                             "(SELECT COUNT(*) FROM notes n WHERE n.user_id = u.id AND n.deleted_at IS NULL) AS "
                             "note_count, (SELECT COUNT(*) FROM notes n WHERE n.user_id = u.id AND n.deleted_at IS "
                             "NOT NULL) AS trash_count, (SELECT CAST(COALESCE(SUM(i.size), 0) AS SIGNED) FROM "
                             "uploaded_images i WHERE i.user_id = u.id) AS storage_bytes, (SELECT MAX(n.updated_at) "
                             "FROM notes n WHERE n.user_id = u.id) AS last_active FROM users u ORDER BY u.created_at "
                             "ASC, u.id ASC"));
                     }});
    pairs.push_back({"visits", "/api/admin/visits", [&] {
                         sync_wait(pool.fetch_one<std::int64_t>("SELECT COUNT(DISTINCT ip) FROM website_visits"));
                         // Takes the first page of 20 addresses. The last visit and the last
                         // referer are looked up separately, because the newest visit may have no
                         // referer; id breaks ties between equal times.
                         sync_wait(pool.fetch_all<db::Row>(
                             "SELECT t.ip AS ip, t.views AS views, t.first_at AS first_at, t.last_at AS last_at, "
                             "l.path AS last_path, l.user_agent AS last_ua, r.referer AS last_referer FROM (SELECT "
                             "ip, COUNT(*) AS views, MIN(created_at) AS first_at, MAX(created_at) AS last_at FROM "
                             "website_visits GROUP BY ip) t LEFT JOIN website_visits l ON l.id = (SELECT id FROM "
                             "website_visits WHERE ip = t.ip ORDER BY created_at DESC, id DESC LIMIT 1) LEFT JOIN "
                             "website_visits r ON r.id = (SELECT id FROM website_visits WHERE ip = t.ip AND referer "
                             "IS NOT NULL ORDER BY created_at DESC, id DESC LIMIT 1) ORDER BY t.last_at DESC LIMIT ? "
                             "OFFSET ?",
                             std::int64_t{20}, std::int64_t{0}));
                     }});
    for (auto& p : pairs) {
        double api = 0, bare = 0;
        for (int round = 0; round < 3; ++round) {
            // API and bare rounds take turns and the best of three counts, so a short disturbance
            // on the machine does not decide the ratio. With the default 9 seconds each round gets
            // 3.
            api = std::max(api, thread_rate(callers, seconds / 3, [&] { sync_wait(router->handle(get(p.target, token))); }));
            bare = std::max(bare, thread_rate(callers, seconds / 3, p.bare));
        }
        std::printf("%s: api %.1f req/s, bare statements %.1f req/s, ratio %.2f (aim >= 0.8)\n", p.name, api, bare,
                    api / bare);
    }
    double dash = thread_rate(callers, seconds / 3,
                       [&] { sync_wait(router->handle(get("/api/admin/dashboard", token))); });
    std::printf("dashboard: api %.1f req/s (21 statements each)\n", dash);

    // Samples go straight into the buffer instead of through 20,000 requests. They spread over 300
    // paths with values from 1.0 to 97.0.
    for (int i = 0; i < 20000; ++i)
        services::push_perf_sample(state->admin->perf_samples, "GET", "/api/route/{id}/" + std::to_string(i % 300), 200,
                                   1.0 + i % 97);
    auto cheap = [&] { sync_wait(router->handle(get("/api/no-such-thing", ""))); };
    double alone = 0, beside = 0;
    for (int round = 0; round < 3; ++round) {
        alone = std::max(alone, thread_rate(64, seconds / 3, cheap));
        // A fresh flag for each round. It is declared before the thread that reads it and outlives
        // it, because join() comes before the end of the scope.
        std::atomic<bool> stop{false};
        std::thread reporter([&] {
            while (!stop.load()) sync_wait(router->handle(get("/api/admin/performance", token)));
        });
        beside = std::max(beside, thread_rate(64, seconds / 3, cheap, &stop));
        // Returns only once stop is true. Nothing in this function sets the flag; it is handed to
        // thread_rate by pointer for that purpose.
        reporter.join();
    }
    // Here the disturbed rate is divided by the undisturbed one: 900 beside 1000 gives 0.90, just
    // on the aim. A missed aim is only printed and does not change the exit code.
    std::printf("cheap route at 64 callers: alone %.1f req/s, beside a performance loop %.1f req/s, ratio %.2f "
                "(aim >= 0.9)\n",
                alone, beside, beside / alone);
    return 0;
}

}  // namespace

// Exits with 0 after a full run, 1 when a route check fails or an exception arrives, and 2 when
// the URL is missing.
int main(int argc, char** argv) {
    db::library_init();
    try {
        if (argc >= 2) return run(argv[1], argc >= 3 ? std::atof(argv[2]) : 9.0, argc >= 4 ? argv[3] : "schema");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "admin_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: admin_bench <admin-mysql-url> [seconds] [schema-dir]\n");
    return 2;
}
