// Note-list benchmark helper, driven by bench/notes.sh:
//   notes_bench setup <admin-url> <database> <secret> <schema-dir>
//       creates the database from schema/, one user with 20,000 notes
//       (titles, tags, 2-20 KB bodies), and prints shell assignments:
//       USER_ID, TOKEN and DEEP_CURSOR (a cursor 15,000 notes deep).
//   notes_bench bare <database-url> <user-id> <connections> <seconds> <query>
//       runs the statements GET /api/notes?<query> runs (list, categories,
//       collaborators) in a loop over the pool with that many concurrent
//       callers and prints "rate p50_ms p99_ms".
//   notes_bench deep <admin-url> <database> [seconds] [schema-dir]
//       creates the database with one user of 100,000 notes (1-4 KB) beside
//       another of 20,000, prints the plan of the list statement (ANALYZE
//       FORMAT=JSON: access, key, key length, rows read; the index entries
//       the cursor test ran on) for the first page and for pages 15,000 and
//       50,000 deep, then GET /api/notes of each through the assembled router
//       at 16 callers, three rounds, best of each, and the deep pages' rates
//       against the first page's (aim: at least 0.8). Then once more with a
//       demonstration account of 20,000 notes, whose notes join every list.
//   notes_bench check <database-url> <user-id> <query>...
//       compares the list answer written straight from the notes with the
//       PyValue tree's text, for each query and for made-up notes holding
//       every byte, properties, categories and members, and note times
//       against the shared formatter; exits 1 on a difference.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app.hpp"
#include "bench_support.hpp"
#include "http/router.hpp"
#include "config.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "secret_settings.hpp"
#include "services/notes/note_listing.hpp"
#include "state.hpp"

using namespace pagelark;

namespace {

// Picked by rng() % size, so adding, removing or reordering entries changes the texts a seeded run
// generates.
const char* kWords[] = {"周报", "读书笔记", "项目", "会议纪要", "灵感", "旅行", "学习计划", "代码", "设计", "复盘",
                        "week", "plan", "draft", "ideas", "review", "Rust", "C++", "MySQL", "notes", "todo"};
// The first three entries must stay the names of the categories that setup inserts: it takes a
// note's category from kTags[rng() % 3] and its tags from the whole table.
const char* kTags[] = {"工作", "学习", "生活", "读书", "技术", "js", "python", "设计/草图", "旅行", "健康"};

// Three to eight sentences of six to fifteen words, with a space after about one word in three.
// Each draw advances the caller's generator, so a change here also shifts whatever setup draws
// afterwards.
std::string paragraph(std::mt19937_64& rng) {
    std::string p;
    int sentences = 3 + static_cast<int>(rng() % 6);
    for (int s = 0; s < sentences; ++s) {
        int words = 6 + static_cast<int>(rng() % 10);
        for (int w = 0; w < words; ++w) {
            p += kWords[rng() % std::size(kWords)];
            p += (rng() % 3 == 0) ? " " : "";
        }
        p += (rng() % 2) ? "。" : ". ";
    }
    return p;
}

// Made-up notes whose texts hold every byte value, with the optional parts set.
std::vector<db::NoteOut> tricky_notes() {
    // Holds NUL, quotes, control characters and bytes that are not valid UTF-8. It is built by
    // push_back, since a string made from a C literal would end at the first NUL.
    std::string every;
    for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
    std::vector<db::NoteOut> out;
    // In content, byte value k first stands at offset shift + k, so over the nine notes it falls
    // on every position modulo 8. A writer that scans several bytes at a time meets each value at
    // each alignment.
    for (std::size_t shift = 0; shift < 9; ++shift) {
        db::NoteOut n;
        // Runs from -4 to 4, so negative ids and zero are written too.
        n.id = static_cast<std::int64_t>(shift) - 4;
        n.title = every.substr(shift) + "周\"报\\" + every.substr(0, shift);
        n.content = std::string(shift, 'x') + every + every;
        n.category = "工作";
        n.tags = "a,\t,b";
        n.is_pinned = shift % 2;
        n.importance = -static_cast<std::int32_t>(shift);
        if (shift % 3) n.icon = "📌";
        n.created_at = "2024-05-06T07:08:09";
        n.categories = {{"工作", "#007AFF"}, {"a\"b", "\x01"}};
        n.is_public = shift % 3 == 0;
        n.is_locked = shift % 2 == 0;
        if (shift % 2) n.archived_at = "2024-01-01T00:00:00";
        // Keys are out of order at both levels (z before a, b before a), which makes the sorted
        // output do real work. The numbers include a negative zero, a large exponent and an
        // integer too big for 64 bits.
        n.properties = db::parse_note_properties(std::string(
            R"({"z": [1, 2.5, -0.0, 1e300, "x\u0001"], "a": {"b": null, "a": true}, "big": 123456789012345678901234})"));
        // Only bytes from 200 up: 56 of them at shift 0, 48 at shift 8. All are above ASCII and
        // never form valid UTF-8.
        n.source_url = every.substr(200 + shift);
        n.read_status = "unread";
        n.origin = "feed";
        n.process_status = "done";
        n.source_status = "ok";
        n.collect_folder = "收藏";
        n.collab_members = {{7, "小明", "edit"}, {9, every.substr(0, 40), "view"}};
        out.push_back(std::move(n));
    }
    out.emplace_back();  // every member at its default
    return out;
}

// One line per table of an ANALYZE FORMAT=JSON plan, and "filesort" when the
// plan sorts.
void print_analyzed(const boost::json::value& v, const std::string& indent) {
    // Array elements keep the caller's indent, as do nested objects below, so the output is a flat
    // list in plan order and doesn't show depth.
    if (v.is_array()) {
        for (const auto& x : v.as_array()) print_analyzed(x, indent);
        return;
    }
    if (!v.is_object()) return;
    const auto& o = v.as_object();
    for (const auto& [k, x] : o) {
        if (k == "filesort") std::printf("%sfilesort (r_output_rows %s)\n", indent.c_str(),
                                         x.is_object() && x.as_object().contains("r_output_rows")
                                             ? boost::json::serialize(x.as_object().at("r_output_rows")).c_str()
                                             : "-");
        if (k == "table" && x.is_object()) {
            const auto& t = x.as_object();
            // A missing field prints as "-", because not every access type reports a key or a key
            // length. Strings are taken out directly, since serialize would put quotes around
            // them; numbers go through serialize.
            auto field = [&](const char* name) {
                auto it = t.find(name);
                if (it == t.end()) return std::string("-");
                return it->value().is_string() ? std::string(it->value().as_string()) : boost::json::serialize(it->value());
            };
            std::printf("%s%s access %s key %s key_length %s est_rows %s r_rows %s r_loops %s\n", indent.c_str(),
                        field("table_name").c_str(), field("access_type").c_str(), field("key").c_str(),
                        field("key_length").c_str(), field("rows").c_str(), field("r_rows").c_str(),
                        field("r_loops").c_str());
        }
        // Goes into every value, including those just printed, because tables sit at varying
        // depths: a filesort object holds the table it sorts, so its line comes before that
        // table's.
        print_analyzed(x, indent);
    }
}

// The plan of GET /api/notes?<query>'s list statement as run, on a pool of one
// connection so that the session's handler counters are this statement's.
void print_list_plan(db::Pool& one, AppState& state, std::int64_t uid, const std::string& name, const std::string& query) {
    auto in = read_query<services::NoteListQuery>(query);
    auto st = sync_wait(services::build_note_list_statement(state, CallerId{uid}, in));
    // ANALYZE really runs the statement, which is where the r_ figures come from, and returns the
    // whole plan as a single JSON text.
    auto json = sync_wait(one.fetch_one<std::string>("ANALYZE FORMAT=JSON " + st.query.sql, st.query.params));
    // Zeroes the session's counters after the ANALYZE run, whose reads would otherwise be added
    // in. The plain run must come next and SHOW SESSION STATUS directly after it, all on the same
    // connection.
    sync_wait(one.execute("FLUSH STATUS"));
    sync_wait(one.fetch_all<db::Row>(st.query.sql, st.query.params));
    auto counters = sync_wait(one.fetch_all<db::Row>(
        "SHOW SESSION STATUS WHERE Variable_name IN ('Handler_icp_attempts', 'Handler_read_next', "
        "'Handler_read_key', 'Handler_read_prev', 'Handler_read_rnd_next')"));
    std::printf("plan %s:\n", name.c_str());
    print_analyzed(boost::json::parse(json), "  ");
    std::printf("  counters:");
    for (const auto& r : counters)
        std::printf(" %s=%s", r.get<std::string>("Variable_name").c_str(), r.get<std::string>("Value").c_str());
    std::printf("\n");
}

// List-order cursor of the note `depth` rows down the user's list.
std::string cursor_at(db::Pool& pool, std::int64_t uid, std::int64_t demo, int depth) {
    // OFFSET counts from zero, so depth 15000 reads the 15,001st row. The filters and order have
    // to match those of the list, or the cursor would mark another depth. Passing the same id for
    // uid and demo is fine: IN with a repeated value still matches each row once.
    auto row = sync_wait(pool.fetch_one<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) +
            " FROM notes WHERE user_id IN (?, ?) AND deleted_at IS NULL AND archived_at IS NULL ORDER BY is_pinned "
            "DESC, updated_at DESC, id DESC LIMIT 1 OFFSET ?",
        uid, demo, static_cast<std::int64_t>(depth)));
    return services::encode_note_cursor(row);
}

// Fills one database and measures it twice, first with the user's own notes, then with the
// demonstration account added. The other user's 20,000 notes are there so that the table holds
// rows the list must not read.
int run_deep(http::IoRuntime& rt, const std::string& admin, const std::string& database, double seconds,
             const std::string& schema_dir) {
    auto bench_db = bench::create_database(rt, admin, database, schema_dir, 32);
    auto& pool = bench_db.pool;
    auto uid = bench::add_user(pool, "deep_user");
    auto other = bench::add_user(pool, "other_user");
    std::printf("generating 100,000 notes of one user and 20,000 of another ...\n");
    // Rows come from MariaDB's sequence table, so a count above 100,000 would still insert only
    // 100,000. For seq 200 the note is pinned, its text repeats 40 + 200 % 160 = 80 times, and it
    // is dated 66 minutes before the base time. Seq 3, 4 and 5 share one update time, which leaves
    // id to order them.
    auto fill = [&](std::int64_t owner, int count) {
        sync_wait(pool.execute(
            "INSERT INTO notes (user_id, title, content, tags, is_pinned, importance, created_at, updated_at) "
            "SELECT ?, CONCAT('笔记 ', seq), CONCAT('# 标题 ', seq, '\n\n', REPEAT('周报 plan 读书笔记. ', 40 + "
            "seq % 160)), IF(seq % 7 = 0, 'js,工作', ''), seq % 200 = 0, 0, '2024-01-01', "
            "'2024-06-01 00:00:00' - INTERVAL (seq DIV 3) MINUTE FROM seq_1_to_100000 WHERE seq <= ?",
            owner, static_cast<std::int64_t>(count)));
    };
    fill(uid, 100000);
    fill(other, 20000);
    // Refreshes the index statistics after the bulk insert, so the optimizer chooses its plan from
    // the table's present size.
    sync_wait(pool.execute("ANALYZE TABLE notes"));

    Config config;
    // The token below is signed with this key and the state is built from this config. The two
    // must agree, or the requests through the router would not be accepted.
    config.secret->secret_key = "bench-notes-secret";
    auto token = bench::access_token(config.secret->secret_key, uid);
    auto one = bench::open_pool(rt, bench_db.url, 1);

    // State and router are built anew on each call, so nothing held in them from the first run
    // carries over to the second. `demo` serves only to place the cursors; the router isn't told
    // of it here.
    auto measure = [&](const char* title, std::int64_t demo) {
        auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
        auto router = build_router(state);
        struct Page {
            std::string name;
            std::string query;
            double best = 0;
        };
        std::vector<Page> pages = {{"first page", "limit=20"},
                                   {"15,000 deep", "limit=20&cursor=" + cursor_at(pool, uid, demo, 15000)},
                                   {"50,000 deep", "limit=20&cursor=" + cursor_at(pool, uid, demo, 50000)}};
        std::printf("== %s\n", title);
        for (const auto& p : pages) print_list_plan(one, *state, uid, p.name, p.query);
        for (auto& p : pages) {
            // One untimed request a page, which must answer 200. The timed loop ignores the
            // status, so without this a page of quick error answers would be reported as a high
            // rate.
            auto res = sync_wait(router->handle(bench::make_request("GET", "/api/notes?" + p.query, token)));
            if (res.status != 200) throw std::runtime_error(p.name + " answered " + std::to_string(res.status));
        }
        // Pages take turns within a round instead of each running its rounds in a row, so a slow
        // spell of the machine is less likely to fall on one page alone.
        for (int round = 0; round < 3; ++round) {
            for (auto& p : pages) {
                auto target = "/api/notes?" + p.query;
                auto r = bench::bare_loop(rt, 16, seconds, [&]() -> Task<void> {
                    co_await router->handle(bench::make_request("GET", target, token));
                });
                p.best = std::max(p.best, r.rate);
            }
        }
        std::printf("%-12s %10s %6s\n", "page", "req/s", "ratio");
        // The first page is the base and shows 1.00; 900 req/s on a deep page against 1000 on the
        // first shows 0.90.
        for (const auto& p : pages)
            std::printf("%-12s %10.1f %6.2f%s\n", p.name.c_str(), p.best, p.best / pages[0].best,
                        &p == &pages[0] ? "" : " (aim >= 0.8)");
    };
    // No demonstration account exists yet, so the user's own id stands in for it in the cursor
    // query.
    measure("one owner (16 callers, GET /api/notes through the router)", uid);
    // From here the depths count rows of both owners. The 500 pinned notes of the user and the 100
    // of this account come first, then the rest merge by update time.
    auto demo = bench::add_user(pool, "__demo__");
    fill(demo, 20000);
    sync_wait(pool.execute("ANALYZE TABLE notes"));
    measure("with a demonstration account of 20,000 notes", demo);
    bench_db.drop();
    return 0;
}

}  // namespace

// Each mode is chosen by its name and its argument count together; a known name with the wrong
// count falls through to the usage text. Exit codes are 0 for success, 1 for an exception or a
// difference found, 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: notes_bench setup|bare ...\n");
        return 2;
    }
    db::library_init();
    // The server's runtime shape (main.cpp), so both sides hand work between
    // threads alike; NOTES_BENCH_IO_THREADS overrides the I/O thread count.
    unsigned cores = bench::cores();
    unsigned io_threads = cores;
    // Text that is not a number gives 0 here, which the max below raises to one thread.
    if (const char* env = std::getenv("NOTES_BENCH_IO_THREADS")) io_threads = static_cast<unsigned>(std::atoi(env));
    // The second count has a floor of 64: 8 cores give 64, 32 cores give 128.
    http::IoRuntime rt(std::max(1u, io_threads), std::max(64u, cores * 4));
    std::string cmd = argv[1];
    try {
        if (cmd == "setup" && argc == 6) {
            std::string admin = argv[2], database = argv[3], secret = argv[4];
            auto bench_db = bench::create_database(rt, admin, database, argv[5], 8);
            auto& pool = bench_db.pool;
            auto uid = bench::add_user(pool, "bench_user");
            for (const char* c : {"工作", "学习", "生活"})
                sync_wait(pool.execute("INSERT INTO categories (user_id, name, color, created_at) VALUES (?, ?, '#007AFF', NOW())",
                                       uid, c));
            // The fixed seed makes the same build generate the same titles, bodies and tags on
            // each run, so results can be compared between databases.
            std::mt19937_64 rng(20240506);
            constexpr int kNotes = 20000;
            constexpr int kBatch = 200;
            // Makes 100 statements of 200 rows. kNotes must stay a multiple of kBatch, as a batch
            // is never cut short and the total would overshoot.
            for (int done = 0; done < kNotes; done += kBatch) {
                std::string sql =
                    "INSERT INTO notes (user_id, title, content, category, tags, is_pinned, importance, created_at, "
                    "updated_at) VALUES ";
                db::Params params;
                for (int i = 0; i < kBatch; ++i) {
                    std::string title = fmt::format("{} {} 第{}篇", kWords[rng() % std::size(kWords)],
                                                    kWords[rng() % std::size(kWords)], done + i);
                    // A size in bytes, from 2,048 to 20,479. Whole paragraphs are added until it
                    // is reached, so a body can end somewhat above it.
                    std::size_t target = 2048 + rng() % (18 * 1024);
                    std::string body = "# " + title + "\n\n";
                    while (body.size() < target) body += paragraph(rng) + "\n\n";
                    if (rng() % 10 == 0) body += "- [ ] 待办事项\n";
                    std::string tags;
                    int ntags = static_cast<int>(rng() % 4);
                    // Drawn with replacement, so a note has none to three tags and may carry the
                    // same one twice.
                    for (int t = 0; t < ntags; ++t) tags += std::string(t ? "," : "") + kTags[rng() % std::size(kTags)];
                    // Many notes share an update time, as bulk imports leave them.
                    int minutes = (done + i) / 3;
                    sql += i ? ", " : "";
                    // Seven placeholders a row, while importance and created_at are written into
                    // the text. The params pushed below must keep this column order.
                    sql += "(?, ?, ?, ?, ?, ?, 0, NOW(), DATE_SUB('2024-06-01 00:00:00', INTERVAL ? MINUTE))";
                    params.emplace_back(uid);
                    params.emplace_back(title);
                    params.emplace_back(body);
                    params.emplace_back(std::string(kTags[rng() % 3]));
                    params.emplace_back(tags);
                    params.emplace_back(rng() % 200 == 0);
                    params.emplace_back(minutes);
                }
                // A batch carries about 2 MB of bodies, so the params are moved, not copied.
                // Raising kBatch makes each statement larger in proportion.
                sync_wait(pool.query(sql, std::move(params)));
            }
            sync_wait(pool.execute("ANALYZE TABLE notes"));
            // Runs after the last insert, since any later note could shift what stands at this
            // offset. The inserts set neither deleted_at nor archived_at, so no filter on them is
            // needed.
            auto deep = sync_wait(pool.fetch_one<db::NoteRow>(
                "SELECT " + std::string(db::kNoteColumns) +
                    " FROM notes WHERE user_id = ? ORDER BY is_pinned DESC, updated_at DESC, id DESC LIMIT 1 OFFSET 15000",
                uid));
            // The token is signed with the secret from the command line; a server accepts it only
            // when run with that same secret.
            bench::print_user(uid, bench::access_token(secret, uid));
            std::printf("DEEP_CURSOR=%s\n", services::encode_note_cursor(deep).c_str());
            return 0;
        }
        if (cmd == "deep" && argc >= 4) {
            // Both optional arguments go by position, so a schema directory can be given only
            // after the seconds. Seconds that don't parse make stod throw, which ends in exit code
            // 1.
            return run_deep(rt, argv[2], argv[3], argc >= 5 ? std::stod(argv[4]) : 3.0,
                            argc >= 6 ? argv[5] : bench::source_schema_dir().string());
        }
        if (cmd == "check" && argc >= 4) {
            std::string url = argv[2];
            std::int64_t uid = std::stoll(argv[3]);
            auto pool = bench::open_pool(rt, url, 4);
            Config config;
            config.secret->secret_key = "bench";
            auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
            // Counts queries, made-up notes and times together. With no query given, the last two
            // are still checked.
            int differences = 0;
            for (int i = 4; i < argc; ++i) {
                auto in = read_query<services::NoteListQuery>(argv[i]);
                // The tree and the direct text each read the database for themselves, so a note
                // changed between the two calls shows up as a difference. Run it on a database
                // nobody is writing to.
                auto tree = py_json_text(sync_wait(services::list_notes_query(*state, CallerId{uid}, in)), PyJsonStyle::Compact);
                auto direct = http::TextBlocks(sync_wait(services::list_notes_blocks(*state, CallerId{uid}, in))).joined();
                bool same = tree == direct;
                differences += !same;
                std::printf("%s %zu bytes: %s\n", same ? "same" : "DIFFERENT", direct.size(), argv[i]);
            }
            auto made_up = tricky_notes();
            // "no" means the properties text of the first note was not parsed, so the comparison
            // below would not cover properties. It is only printed and doesn't count as a
            // difference.
            std::printf("%zu made-up notes, properties read: %s\n", made_up.size(),
                        made_up.front().properties ? "yes" : "no");
            for (const auto& n : made_up) {
                std::string direct;
                db::write_note_out_sorted(n, direct);
                bool same = direct == py_json_text(db::note_out_to_py_value(n), PyJsonStyle::Compact);
                differences += !same;
                if (!same) std::printf("DIFFERENT made-up note %lld\n", static_cast<long long>(n.id));
            }
            // Note times as the row builder writes them against the shared formatter.
            std::mt19937_64 rng(7);
            for (int i = 0; i < 20000; ++i) {
                using namespace std::chrono;
                // Spans roughly the years 5 to 12680, so about a fifth of the times lie past year
                // 9999, and many before 1970, where the count is negative.
                std::int64_t us = static_cast<std::int64_t>(rng() % 400'000'000'000'000'000ULL) - 62'000'000'000'000'000LL;
                // The first four are fixed edges: the epoch, one microsecond before it, the last
                // microsecond of year 9999 and the first moment of year 1.
                if (i < 4) us = std::array<std::int64_t, 4>{0, -1, 253'402'300'799'999'999LL, -62'135'596'800'000'000LL}[i];
                db::NoteRow row;
                row.created_at = WallTime{microseconds{us}};
                // Handed a copy, so that row.created_at is still intact for the comparison and the
                // message below.
                auto built = db::note_out_from_row(db::NoteRow(row), {}, false, {});
                if (built.created_at != db::format_opt_datetime(row.created_at)) {
                    ++differences;
                    std::printf("DIFFERENT time %s\n", db::format_opt_datetime(row.created_at)->c_str());
                }
            }
            std::printf("%d difference(s)\n", differences);
            return differences ? 1 : 0;
        }
        if (cmd == "bare" && argc == 7) {
            std::string url = argv[2];
            std::int64_t uid = std::stoll(argv[3]);
            int conns = std::stoi(argv[4]);
            double seconds = std::stod(argv[5]);
            std::string query = argv[6];
            // One connection a caller: each awaits its statements one after another, so none has
            // to wait for another's connection.
            auto pool = bench::open_pool(rt, url, static_cast<unsigned>(conns));
            Config config;
            config.secret->secret_key = "bench";
            auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
            auto in = read_query<services::NoteListQuery>(query);
            // Built once, outside the timed loop. The rates therefore cover the statements and
            // reading their rows, not parsing the query or writing the answer.
            auto st = sync_wait(services::build_note_list_statement(*state, CallerId{uid}, in));

            // One request's statements: the list, then categories and collaborators of the page.
            auto one = [&]() -> Task<void> {
                auto rows = co_await pool.fetch_all<db::NoteRow>(st.query.sql, st.query.params);
                // Rows beyond the page are dropped before the follow-up statements: with a page
                // size of 20 and 21 rows returned, only 20 ids are looked up.
                if (st.page_size && static_cast<std::int64_t>(rows.size()) > *st.page_size)
                    rows.resize(static_cast<std::size_t>(*st.page_size));
                // An empty page has no follow-up statements, and IN () would be a syntax error.
                if (rows.empty()) co_return;
                std::string marks;
                db::Params ids;
                // One mark and one id a row, in step: three rows give "?, ?, ?" and three ids.
                // Both statements below use the pair, so ids must not be moved into the first.
                for (const auto& r : rows) {
                    marks += marks.empty() ? "?" : ", ?";
                    ids.emplace_back(r.id);
                }
                co_await pool.fetch_all<db::Row>(
                    "SELECT nc.note_id, c.id AS category_id, c.name, c.color FROM note_categories nc JOIN categories c "
                    "ON c.id = nc.category_id WHERE nc.note_id IN (" + marks + ")", ids);
                co_await pool.fetch_all<db::Row>(
                    "SELECT nc.note_id, nc.user_id, nc.permission, u.username, u.nickname FROM note_collaborators nc "
                    "JOIN users u ON u.id = nc.user_id WHERE nc.note_id IN (" + marks + ") ORDER BY nc.id ASC", ids);
            };
            bench::print_loop(bench::bare_loop(rt, conns, seconds, one));
            return 0;
        }
    } catch (const std::exception& e) {
        // Errors go to stderr, which keeps them out of the stdout lines a calling script reads.
        std::fprintf(stderr, "notes_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: notes_bench setup <admin-url> <db> <secret> <schema-dir> | bare <db-url> <uid> <conns> <secs> "
                 "<query> | check <db-url> <uid> <query>...\n");
    return 2;
}
