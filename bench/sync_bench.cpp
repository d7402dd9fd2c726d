// Sync benchmark helper, driven by bench/sync.sh (the user and its 20,000
// notes come from `notes_bench setup`):
//   sync_bench setup <admin-url> <database> <notes> <schema-dir> <secret>
//       creates the database with one user of that many notes of about
//       10 KB, written as on the web (no client reference yet), half of them
//       in a category, three to a stamp; prints USER_ID and TOKEN.
//   sync_bench reset-refs <database-url> <user-id>
//       takes the user's client references away again.
//   sync_bench pull <database-url> <user-id> <rounds>
//       full and incremental POST /api/sync/pull through the router, beside
//       the same SELECTs with the rows written by a bare loop; best of rounds.
//   sync_bench memory <database-url> <user-id>
//       one full pull in a fresh process, read and dropped as it comes: peak
//       RSS growth against the answer.
//   sync_bench push <database-url> <user-id> <rounds>
//       POST /api/sync/push of 500 notes (half new) beside the same
//       statements run in one transaction.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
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
#include "secret_settings.hpp"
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
        config.secret->secret_key = kSecret;
        auto pool = bench::open_pool(rt, url, 8);
        state = build_app_state(rt, pool, std::move(config), nullptr, pagelark::ServerJobKey::at_start_up());
        router = routers::sync_router(state);
        token = bench::access_token(kSecret, uid);
    }

    http::Response call(const std::string& path, std::string body) {
        auto res = sync_wait(router.handle(bench::make_request("POST", path, token, std::move(body), "application/json")));
        if (res.status != 200) throw std::runtime_error(fmt::format("{} answered {}", path, res.status));
        return res;
    }
    // The answer's text.
    std::string post(const std::string& path, std::string body) {
        auto res = call(path, std::move(body));
        if (auto* text = std::get_if<std::string>(&res.body)) return std::move(*text);
        std::string out;
        auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
        while (auto piece = sync_wait(stream->next())) out += *piece;
        return out;
    }
    // The answer's size, a streamed one read and dropped piece by piece.
    std::size_t post_dropped(const std::string& path, std::string body) {
        auto res = call(path, std::move(body));
        if (auto* text = std::get_if<std::string>(&res.body)) return text->size();
        std::size_t size = 0;
        auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
        while (auto piece = sync_wait(stream->next())) size += piece->size();
        return size;
    }
};

// Blocks of note text (Chinese and ASCII, quotes, backslashes, line breaks)
// that the notes are cut from.
std::vector<std::string> text_blocks() {
    const char* words[] = {"周报", "读书笔记", "项目", "会议纪要", "灵感", "week", "plan", "draft", "\"quoted\"",
                           "C:\\path", "MySQL", "- [ ] 待办", "`code`", "<b>html</b>", "\t", "emoji 😀"};
    std::mt19937_64 rng(20261229);
    std::vector<std::string> out;
    for (int b = 0; b < 64; ++b) {
        std::string block;
        while (block.size() < 1000) {
            block += words[rng() % std::size(words)];
            block += rng() % 9 == 0 ? "\n\n" : " ";
        }
        out.push_back(std::move(block));
    }
    return out;
}

int setup_library(http::IoRuntime& rt, const std::string& admin, const std::string& database, int notes,
                  const std::string& schema, const std::string& secret) {
    auto bench_db = bench::create_database(rt, admin, database, schema, 8);
    auto& pool = bench_db.pool;
    auto uid = bench::add_user(pool, "bench_sync");
    for (const char* c : {"工作", "学习", "生活"})
        sync_wait(pool.execute("INSERT INTO categories (user_id, name, color, created_at) VALUES (?, ?, '#007AFF', NOW())",
                               uid, c));
    const auto blocks = text_blocks();
    std::mt19937_64 rng(60000);
    constexpr int kBatch = 200;
    for (int done = 0; done < notes; done += kBatch) {
        std::string sql = "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) VALUES ";
        db::Params params;
        for (int i = 0; i < kBatch && done + i < notes; ++i) {
            const int n = done + i;
            std::string content = fmt::format("# 笔记 {}\n\n", n);
            for (int b = 0; b < 10; ++b) content += blocks[rng() % blocks.size()];
            sql += i ? ", " : "";
            sql += "(?, ?, ?, '工作', 'a,b', NOW(), DATE_SUB('2024-06-01 00:00:00', INTERVAL ? MINUTE))";
            params.emplace_back(uid);
            params.emplace_back(fmt::format("笔记 {} \"{}\"", n, n % 97));
            params.emplace_back(std::move(content));
            params.emplace_back(n / 3);
        }
        sync_wait(pool.query(sql, std::move(params)));
    }
    sync_wait(pool.execute("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN "
                           "categories c ON c.user_id = n.user_id AND c.name = '学习' WHERE n.user_id = ? AND n.id % 2 = 0",
                           uid));
    // The statistics a library grown over time has, the links' too: with those of
    // the empty table the optimizer reads every link of a category to find a
    // batch of notes' links (17 ms against 2.5 ms for a thousand notes).
    sync_wait(pool.execute("ANALYZE TABLE notes, note_categories, categories"));
    bench::print_user(uid, bench::access_token(secret, uid));
    return 0;
}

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
        std::fprintf(stderr,
                     "usage: sync_bench pull|memory|push <database-url> <user-id> [rounds] | setup <admin-url> "
                     "<database> <notes> <schema-dir> <secret> | reset-refs <database-url> <user-id>\n");
        return 2;
    }
    db::library_init();
    unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    std::string cmd = argv[1];
    try {
        if (cmd == "setup" && argc == 7)
            return setup_library(rt, argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6]);
        if (cmd == "reset-refs") {
            auto pool = bench::open_pool(rt, argv[2], 2);
            sync_wait(pool.execute("UPDATE notes SET client_ref = NULL WHERE user_id = ?", std::atoll(argv[3])));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        return 1;
    }
    std::string url = argv[2];
    std::int64_t uid = std::atoll(argv[3]);
    int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    try {
        Bench bench(rt, url, uid);
        if (cmd == "memory") {
            long before = bench::peak_rss_kb();
            const std::size_t answer = bench.post_dropped("/api/sync/pull", "{}");
            long after = bench::peak_rss_kb();
            double growth = static_cast<double>(after - before) * 1024.0;
            std::printf("answer %.1f MB, peak RSS growth %.1f MB, ratio %.2f (aim <= 3)\n", answer / 1e6, growth / 1e6,
                        growth / static_cast<double>(answer));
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
                double route = best_seconds(rounds, [&] { size = bench.post_dropped("/api/sync/pull", c.body); });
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
