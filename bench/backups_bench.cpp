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
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "bench_support.hpp"
#include "config.hpp"
#include "routers/snapshots.hpp"
#include "routers/version_backups.hpp"
#include "secret_settings.hpp"
#include "services/snapshots/snapshot_text.hpp"
#include "services/accounts/access_token.hpp"
#include "state.hpp"

using namespace pagelark;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabase = "plk_bench_backups";
// Used both for the app's config and for the tokens, in the parent and in the child process, so
// each router accepts the tokens made beside it.
constexpr const char* kSecret = "bench-backups-secret";
constexpr int kBackups = 200;
constexpr std::size_t kBackupBytes = 1'000'000;
constexpr int kSnapshots = 50;
// Characters, not bytes: the text is mostly 字, which takes 3 bytes in UTF-8.
constexpr std::size_t kSnapshotChars = 300'000;

http::Request get(const std::string& target, const std::string& token) {
    return bench::make_request("GET", target, token);
}

// Shared by both modes, so the rate run and the memory run work on the same configuration.
std::shared_ptr<AppState> make_state(http::IoRuntime& rt, db::Pool pool) {
    Config config;
    config.secret->secret_key = kSecret;
    return build_app_state(rt, std::move(pool), std::move(config), nullptr, pagelark::ServerJobKey::at_start_up());
}

std::string token_for(std::int64_t uid) { return bench::access_token(kSecret, uid); }

using bench::peak_rss_kb;
using bench::thread_rate;

// Seeds the database, measures the list, then starts this program again for the memory part.
// Returns 1 when the list does not answer 200 or the child fails.
int setup_and_rate(const std::string& admin, double seconds, const fs::path& schema_dir, const char* self) {
    http::IoRuntime rt(bench::cores(), 64);
    auto bench_db = bench::create_database(rt, admin, kDatabase, schema_dir, 8);
    auto& pool = bench_db.pool;
    const auto& url = bench_db.url;
    auto uid = bench::add_user(pool, "bench");
    std::string text(kBackupBytes, 'a');
    // Each backup is dated i seconds before its insert, so the list has real times to sort by, and
    // the 200 rows just fill the statement's LIMIT.
    for (int i = 0; i < kBackups; ++i)
        sync_wait(pool.execute("INSERT INTO version_backups (user_id, ref, title, content, snap_at, uploaded_at) VALUES "
                               "(?, 'doc', 't', ?, DATE_SUB(NOW(), INTERVAL ? SECOND), NOW())",
                               uid, text, i));
    auto note = static_cast<std::int64_t>(sync_wait(pool.execute(
        "INSERT INTO notes (user_id, title, content, created_at, updated_at) VALUES (?, 'n', '', NOW(), NOW())", uid))
                                              .last_insert_id);
    // Every 50th character is a newline: 294,000 characters of 3 bytes and 6,000 of 1 byte make
    // 888,000 bytes per version.
    std::string cjk;
    for (std::size_t i = 0; i < kSnapshotChars; ++i) cjk += i % 50 == 49 ? "\n" : "字";
    // Only the highest version is marked current; the other 49 are history.
    for (int v = 1; v <= kSnapshots; ++v)
        sync_wait(pool.execute("INSERT INTO note_source_snapshots (user_id, note_id, url, content, content_hash, version, "
                               "is_current, created_at) VALUES (?, ?, 'https://e.x/', ?, 'h', ?, ?, NOW())",
                               uid, note, cjk, v, v == kSnapshots ? 1 : 0));

    auto state = make_state(rt, pool);
    auto router = routers::version_backups_router(state);
    auto token = token_for(uid);
    const unsigned callers = 4;
    // Checked once before timing, because an error reply would be quick and make the API rate look
    // good.
    auto check = sync_wait(router.handle(get("/api/versions/backup?ref=doc", token)));
    if (check.status != 200) {
        std::fprintf(stderr, "list answered %d\n", check.status);
        return 1;
    }
    // Alternating rounds, best of each: the machine is shared and noisy.
    double api = 0, bare = 0;
    for (int round = 0; round < 5; ++round) {
        api = std::max(api, thread_rate(callers, seconds / 5, [&] {
                           sync_wait(router.handle(get("/api/versions/backup?ref=doc", token)));
                       }));
        bare = std::max(bare, thread_rate(callers, seconds / 5, [&] {
                            // The tuple's types follow the selected columns in order. The content
                            // column is left out, so a route that read the 1 MB texts as well
                            // would fall far behind this loop.
                            sync_wait(pool.fetch_all<std::tuple<std::int64_t, std::string, std::string, db::DateTime>>(
                                "SELECT id, ref, title, snap_at FROM version_backups WHERE user_id = ? AND ref = ? ORDER BY "
                                "snap_at DESC, id DESC LIMIT 200",
                                uid, std::string("doc")));
                        }));
    }
    std::printf("backup list: api %.1f req/s, bare select without content %.1f req/s, ratio %.2f (target >= 0.8)\n", api,
                bare, api / bare);
    // The child writes to the same stdout. Flushing first keeps this line ahead of the child's
    // when the output goes to a pipe or file and is buffered.
    std::fflush(stdout);
    // The peak resident size of a process never falls by itself, and this one has already held the
    // seeded texts, so growth could stay hidden here. The quotes keep the shell from acting on
    // characters such as & in the URL.
    std::string cmd = std::string("'") + self + "' memory '" + url + "' " + std::to_string(uid) + " " + std::to_string(note);
    // system() waits for the child, which reads the rows seeded above, so the database has to
    // exist until it returns.
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

// Runs in the child process. It must not load any of the large texts before the first measured
// listing, as that would raise the peak it compares against.
int memory(const std::string& url, std::int64_t uid, std::int64_t note) {
    http::IoRuntime rt(2, 8);
    auto pool = bench::open_pool(rt, url, 2);
    auto state = make_state(rt, pool);
    auto router = routers::snapshots_router(state);
    auto token = token_for(uid);
    // Warm the code paths and connections on a note without versions.
    auto other = static_cast<std::int64_t>(sync_wait(pool.execute(
        "INSERT INTO notes (user_id, title, content, created_at, updated_at) VALUES (?, 'w', '', NOW(), NOW())", uid))
                                               .last_insert_id);
    sync_wait(router.handle(get("/api/notes/" + std::to_string(other) + "/snapshot/versions", token)));
    // Read after the warm-up request, so memory taken once for connections and first use is not
    // counted as growth of the listing.
    long before = peak_rss_kb();
    auto t0 = bench::Steady::now();
    auto r = sync_wait(router.handle(get("/api/notes/" + std::to_string(note) + "/snapshot/versions", token)));
    double list_s = bench::seconds_since(t0);
    // Read before the comparison further down, which loads whole texts and would raise the peak.
    long after = peak_rss_kb();
    if (r.status != 200) {
        std::fprintf(stderr, "versions answered %d\n", r.status);
        return 1;
    }
    // Counts every character as 3 bytes, about 879 KB. A growth of 1,000 KB is then 1.14 texts,
    // well under the target, while holding all 50 would be near 50.
    double text_kb = static_cast<double>(kSnapshotChars * 3) / 1024.0;
    std::printf("snapshot versions: %d texts of %zu characters (%.0f KB each), peak grew %ld KB = %.2f texts (target < 2), "
                "listed in %.0f ms\n",
                kSnapshots, kSnapshotChars, text_kb, after - before, static_cast<double>(after - before) / text_kb,
                list_s * 1e3);
    // The time beside reading every text whole and counting it (the
    // list's former way, two copies of a text at its peak).
    double list_best = 1e30, whole_best = 1e30;
    // The best of three rounds for each side, taken in turns as in the rate run.
    for (int round = 0; round < 3; ++round) {
        auto t1 = bench::Steady::now();
        sync_wait(router.handle(get("/api/notes/" + std::to_string(note) + "/snapshot/versions", token)));
        list_best = std::min(list_best, bench::seconds_since(t1));
        t1 = bench::Steady::now();
        // Fetches the ids alone first, then one text per query, so the comparison never holds all
        // 50 texts at once.
        auto ids = sync_wait(pool.fetch_all<std::int64_t>(
            "SELECT id FROM note_source_snapshots WHERE note_id = ? ORDER BY version DESC", note));
        std::int64_t words = 0;
        for (auto id : ids) {
            auto found = sync_wait(pool.query("SELECT content FROM note_source_snapshots WHERE id = ?", {id}));
            // get_if skips a NULL content instead of throwing.
            if (const auto* text = std::get_if<std::string>(&found.rows.front().value(0)))
                words += services::snapshot_word_count(*text);
        }
        whole_best = std::min(whole_best, bench::seconds_since(t1));
    }
    // Here the ratio is whole reading over listing, so a value above 1 means the list is the
    // faster of the two.
    std::printf("snapshot versions: list %.0f ms, whole texts read and counted %.0f ms, ratio %.2f\n", list_best * 1e3,
                whole_best * 1e3, whole_best / list_best);
    return 0;
}

}  // namespace

// "memory" as the first argument selects the mode the program starts for itself, with the URL,
// user id and note id after it. With any other number of arguments that word leads to the usage
// text instead of being taken for a URL.
int main(int argc, char** argv) {
    db::library_init();
    try {
        if (argc >= 2 && std::string(argv[1]) == "memory" && argc == 5)
            return memory(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
        // argv[0] is handed on because setup_and_rate needs it to start the second process. The
        // default of 5 seconds gives each of the five rounds one second per side.
        if (argc >= 2 && std::string(argv[1]) != "memory")
            return setup_and_rate(argv[1], argc >= 3 ? std::atof(argv[2]) : 5.0, argc >= 4 ? argv[3] : "schema", argv[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backups_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: backups_bench <admin-mysql-url> [seconds] [schema-dir]\n");
    return 2;
}
