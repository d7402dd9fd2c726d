// Sync benchmark helper, driven by bench/sync.sh (the user and its 20,000
// notes come from `notes_bench setup`):
//   sync_bench pull <database-url> <user-id> <rounds>
//       full and incremental POST /api/sync/pull through the router, beside
//       the same SELECTs with the rows written by a bare loop; best of rounds.
//   sync_bench memory <database-url> <user-id>
//       one full pull in a fresh process: peak RSS growth against the answer.
//   sync_bench push <database-url> <user-id> <rounds>
//       POST /api/sync/push of 500 notes (half new) beside the same
//       statements run in one transaction.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "http/io_runtime.hpp"
#include "routers/sync.hpp"
#include "state.hpp"

using namespace pagelark;
using bench::best_seconds;

namespace {

constexpr const char* kSecret = "bench-sync-secret";

struct Bench {
    http::IoRuntime& rt;
    std::shared_ptr<AppState> state;
    http::Router router;
    std::string token;
    std::int64_t user_id;

    Bench(http::IoRuntime& r, const std::string& url, std::int64_t uid) : rt(r), user_id(uid) {
        Config config;
        config.secret_key = kSecret;
        auto pool = bench::open_pool(rt, url, 8);
        state = build_app_state(rt, pool, std::move(config), nullptr);
        router = routers::sync_router(state);
        token = bench::access_token(kSecret, uid);
    }

    std::string post(const std::string& path, std::string body) {
        auto res = sync_wait(router.handle(bench::make_request("POST", path, token, std::move(body), "application/json")));
        if (res.status != 200) throw std::runtime_error(fmt::format("{} answered {}", path, res.status));
        return std::move(*const_cast<std::string*>(res.body_text()));
    }
};

// The pull's statements, the rows written as JSON texts by a plain loop.
std::size_t bare_pull(db::Pool& pool, std::int64_t uid, const std::optional<std::string>& since) {
    auto task = [&]() -> Task<std::size_t> {
        co_await pool.fetch_all<std::int64_t>("SELECT id FROM notes WHERE user_id = ? AND client_ref IS NULL", uid);
        std::string sql = "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ?";
        db::Params params{db::Param(uid)};
        if (since) {
            sql += " AND (updated_at > ? OR sync_pushed_at > ?)";
            params.emplace_back(*since);
            params.emplace_back(*since);
        }
        sql += " ORDER BY updated_at ASC";
        auto notes = co_await pool.fetch_all<db::NoteRow>(sql, std::move(params));
        for (std::size_t i = 0; i < notes.size(); i += 1000) {
            std::string in = "SELECT nc.note_id, c.id AS category_id, c.name, c.color FROM note_categories nc JOIN "
                             "categories c ON c.id = nc.category_id WHERE nc.note_id IN (";
            db::Params ids;
            for (std::size_t k = i; k < std::min(notes.size(), i + 1000); ++k) {
                in += k == i ? "?" : ", ?";
                ids.emplace_back(notes[k].id);
            }
            co_await pool.fetch_all(in + ")", std::move(ids));
        }
        co_await pool.fetch_all("SELECT id, user_id, name, color, parent_id, is_pinned, sort_order, icon, cover_url, "
                                "description, kind, config, created_at FROM categories WHERE user_id = ?",
                                uid);
        std::string out = "[";
        for (const auto& n : notes) {
            out += "{\"title\":";
            json::write_string(n.title, out);
            out += ",\"content\":";
            json::write_string(n.content.value_or(""), out);
            out += ",\"tags\":";
            json::write_string(n.tags.value_or(""), out);
            out += ",\"ref\":";
            json::write_string(n.client_ref.value_or(""), out);
            if (n.updated_at) out += ",\"updated_at\":\"" + format_datetime(*n.updated_at) + "\"";
            out += "},";
        }
        out += "]";
        co_return out.size();
    };
    return sync_wait(task());
}

std::string push_body(int round, const std::vector<std::string>& old_refs) {
    std::string notes;
    std::string text(6000, 'x');
    for (int i = 0; i < 500; ++i) {
        std::string ref = i % 2 ? fmt::format("bench-{}-{}", round, i) : old_refs[static_cast<std::size_t>(i / 2)];
        // No time: every record is applied (a dated one could tie with the last round).
        notes += fmt::format(R"({}{{"ref":"{}","title":"t{}","content":"{}","categories":["工作"],"tags":"a,b"}})",
                             i ? "," : "", ref, i, text);
    }
    return R"({"notes":[)" + notes + "]}";
}

// What a push of that body writes, statement by statement, in one transaction.
void bare_push(db::Pool& pool, std::int64_t uid, int round, const std::vector<std::string>& old_refs) {
    auto task = [&]() -> Task<void> {
        auto tx = co_await pool.begin();
        co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", uid);
        std::string text(6000, 'x');
        auto cat = co_await tx.fetch_one<std::int64_t>("SELECT id FROM categories WHERE user_id = ? AND name = '工作'", uid);
        for (int i = 0; i < 500; ++i) {
            std::int64_t id = 0;
            auto when = fmt::format("2031-01-01 00:{:02}:{:02}", round / 60, round % 60);
            if (i % 2) {
                auto r = co_await tx.execute(
                    "INSERT INTO notes (user_id, client_ref, title, content, category, tags, is_pinned, importance, "
                    "icon, properties, read_status, origin, process_status, source_status, is_locked, created_at, "
                    "updated_at, deleted_at) VALUES (?, ?, ?, ?, '默认分类', 'a,b', 0, 0, NULL, NULL, '', '', '', '', "
                    "0, ?, ?, NULL)",
                    uid, fmt::format("bare-{}-{}", round, i), "t", text, when, when);
                id = static_cast<std::int64_t>(r.last_insert_id);
            } else {
                id = co_await tx.fetch_one<std::int64_t>(
                    "SELECT id FROM notes WHERE user_id = ? AND client_ref = ? FOR UPDATE", uid,
                    old_refs[static_cast<std::size_t>(i / 2)]);
                co_await tx.execute(
                    "UPDATE notes SET title = ?, content = ?, category = '默认分类', tags = 'a,b', is_pinned = 0, "
                    "importance = 0, icon = NULL, properties = NULL, updated_at = ?, deleted_at = NULL WHERE id = ?",
                    "t", text, when, id);
            }
            co_await tx.execute("DELETE FROM note_categories WHERE note_id = ?", id);
            co_await tx.execute("INSERT IGNORE INTO note_categories (note_id, category_id) VALUES (?, ?)", id, cat);
        }
        co_await tx.commit();
    };
    sync_wait(task());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sync_bench pull|memory|push <database-url> <user-id> [rounds]\n");
        return 2;
    }
    db::library_init();
    unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    std::string cmd = argv[1];
    std::string url = argv[2];
    std::int64_t uid = std::atoll(argv[3]);
    int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    try {
        Bench bench(rt, url, uid);
        if (cmd == "memory") {
            long before = bench::peak_rss_kb();
            auto answer = bench.post("/api/sync/pull", "{}");
            long after = bench::peak_rss_kb();
            double growth = static_cast<double>(after - before) * 1024.0;
            std::printf("answer %.1f MB, peak RSS growth %.1f MB, ratio %.2f (aim <= 3)\n", answer.size() / 1e6,
                        growth / 1e6, growth / static_cast<double>(answer.size()));
            return 0;
        }
        if (cmd == "pull") {
            bench.post("/api/sync/pull", "{}");  // gives every note its reference once
            auto mid = sync_wait(bench.state->pool.fetch_one<std::string>(
                "SELECT DATE_FORMAT(updated_at, '%Y-%m-%dT%H:%i:%s') FROM notes WHERE user_id = ? ORDER BY updated_at "
                "DESC LIMIT 1 OFFSET 2000",
                uid));
            struct Case {
                const char* name;
                std::string body;
                std::optional<std::string> since;
            } cases[] = {{"full", "{}", std::nullopt}, {"incremental", R"({"since":")" + mid + "\"}", mid}};
            std::printf("%-12s %12s %12s %12s %8s\n", "pull", "answer MB", "route MB/s", "bare MB/s", "ratio");
            for (const auto& c : cases) {
                std::size_t size = 0, bare_size = 0;
                double route = best_seconds(rounds, [&] { size = bench.post("/api/sync/pull", c.body).size(); });
                double bare = best_seconds(rounds, [&] { bare_size = bare_pull(bench.state->pool, uid, c.since); });
                double route_rate = size / route / 1e6, bare_rate = bare_size / bare / 1e6;
                std::printf("%-12s %12.1f %12.1f %12.1f %8.2f (aim >= 0.5, per answer: %.3f s vs %.3f s)\n", c.name,
                            size / 1e6, route_rate, bare_rate, bare / route, route, bare);
            }
            return 0;
        }
        if (cmd == "push") {
            auto old_refs = sync_wait(bench.state->pool.fetch_all<std::string>(
                "SELECT client_ref FROM notes WHERE user_id = ? AND client_ref IS NOT NULL ORDER BY id LIMIT 250", uid));
            if (old_refs.size() < 250) bench.post("/api/sync/pull", R"({"since":"2100-01-01T00:00:00"})");
            old_refs = sync_wait(bench.state->pool.fetch_all<std::string>(
                "SELECT client_ref FROM notes WHERE user_id = ? AND client_ref IS NOT NULL ORDER BY id LIMIT 250", uid));
            // Each round updates the notes the round before wrote, and a note
            // written again within its second waits for the next one (the
            // stamps stay in order). Each round starts in a second of its own,
            // outside the timing, so the time is the push's work, not that wait.
            auto next_second = [] {
                const auto now = std::chrono::system_clock::now();
                std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                              std::chrono::milliseconds(20));
            };
            int round = 0;
            double route = best_seconds(rounds, [&] {
                ++round;
                auto body = push_body(round, old_refs);
                bench.post("/api/sync/push", std::move(body));
            }, next_second);
            double bare = best_seconds(rounds, [&] { bare_push(bench.state->pool, uid, ++round, old_refs); },
                                       next_second);
            std::printf("push of 500 notes (half new): route %.3f s, bare %.3f s, ratio %.2f (aim >= 0.6)\n", route,
                        bare, bare / route);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
}
