// Word-book benchmark helper, driven by bench/words.sh:
//   words_bench setup <admin-url> <database> <secret> <schema-dir>
//       creates the database from schema/, one user with 20,000 cards,
//       60,000 review logs and 10,000 sightings beside other users' rows, and prints USER_ID and TOKEN.
//   words_bench bare <database-url> <user-id> <case> <connections> <seconds>
//       runs the statements of one route (list100, list1000, search, queue,
//       stats) in a loop over the pool and prints "rate p50_ms p99_ms".
//   words_bench explain <database-url> <user-id>
//       prints the plan of every statement of those routes, one line per
//       plan row: "<statement> <table> <type> <key> <rows> <extra>".
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/wordbook/word_cards.hpp"

using namespace pagelark;
using bench::marks;
using bench::Statement;
using services::wordbook::kWordColumns;

namespace {

// The bench day (the server runs on the real clock: the data is laid out
// around today's date, which setup passes in).
std::string g_today;

// The database does the date arithmetic, so month and year ends come out right. `g_today` must be
// set before this is called.
std::string tomorrow(db::Pool& pool) {
    return sync_wait(pool.fetch_one<std::string>("SELECT DATE_FORMAT(DATE_ADD(?, INTERVAL 1 DAY), '%Y-%m-%d')", g_today));
}

// The two loader statements for the cards a page shows.
void add_loaders(std::vector<Statement>& out, db::Pool& pool, const std::string& page_sql, const db::Params& page_params,
                 std::int64_t uid) {
    // The page is read once here, while the list is being built, to learn its ids and words. They
    // are then bound as fixed values, so each later run of the loaders asks for the same cards.
    auto rows = sync_wait(pool.fetch_all<services::wordbook::WordRow>(page_sql, page_params));
    // Both lists begin with the user, because `user_id = ?` is the first placeholder of either
    // statement. The senses are looked up by card id and the sightings by the word itself, hence
    // two lists.
    db::Params ids{uid}, words{uid};
    for (const auto& r : rows) {
        ids.emplace_back(r.id);
        words.emplace_back(r.word);
    }
    // An empty page adds no loaders: `IN ()` with nothing inside is not valid SQL.
    if (rows.empty()) return;
    out.push_back({"senses",
                   "SELECT id, word_id, gloss, note_id, context, created_at FROM word_senses WHERE user_id = ? AND word_id "
                   "IN (" + marks(rows.size()) + ") ORDER BY id ASC",
                   ids});
    out.push_back({"sightings",
                   "SELECT id, word, note_id, note_title, page, quote, prefix, suffix, start_offset, sentence, created_at "
                   "FROM vocab_occurrences WHERE user_id = ? AND word IN (" +
                       marks(rows.size()) + ") ORDER BY created_at DESC, id DESC LIMIT 2000",
                   words});
}

// Builds the count, the page and the loaders of one list request. The count and the page share one
// WHERE text and its parameters, so they always speak of the same set of cards.
std::vector<Statement> list_statements(db::Pool& pool, std::int64_t uid, std::int64_t limit, bool search) {
    std::string where = " WHERE user_id = ?";
    db::Params params{uid};
    if (search) {
        where += " AND (LOWER(word) LIKE ? OR LOWER(definition) LIKE ?)";
        // Bound twice, once for each LIKE. In the seeded book the words with seq % 5 = 0 start
        // with "ab" and no definition contains it, so 4,000 of the 20,000 cards match. The leading
        // wildcard keeps an index on the word from narrowing the search.
        params.emplace_back(std::string("%ab%"));
        params.emplace_back(std::string("%ab%"));
    }
    // Copied before the limit and the offset are appended, because the count has no placeholder
    // for them. The order of the appends must follow the order of the markers in the page's text.
    db::Params page_params = params;
    page_params.emplace_back(limit);
    page_params.emplace_back(std::int64_t{0});
    auto page = fmt::format("SELECT {} FROM words{} ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", kWordColumns, where);
    std::vector<Statement> out{{"count", "SELECT COUNT(*) FROM words" + where, params}, {"page", page, page_params}};
    add_loaders(out, pool, page, page_params, uid);
    return out;
}

// Builds the review queue's statements. The due cards are those rated before and now due; the
// candidates are those never rated. The test on `last_review_at` keeps the two sets apart.
std::vector<Statement> queue_statements(db::Pool& pool, std::int64_t uid) {
    const std::string due_where =
        " WHERE user_id = ? AND due <= ? AND last_review_at IS NOT NULL AND suspended_at IS NULL";
    db::Params due_params{uid, g_today};
    auto due_sql = fmt::format("SELECT {} FROM words{} ORDER BY due ASC, id ASC LIMIT 200", kWordColumns, due_where);
    // There is no LIMIT in this text, so the measured statement returns the id of every unrated
    // card, although the rows of no more than twenty are read afterwards.
    std::string cand = "SELECT id FROM words WHERE user_id = ? AND (repetitions = 0 OR repetitions IS NULL) AND "
                       "last_review_at IS NULL AND suspended_at IS NULL ORDER BY id ASC";
    auto ids = sync_wait(pool.fetch_all<std::int64_t>(cand, uid));
    // The `min` matters when fewer than twenty candidates exist: a plain resize to 20 would pad
    // the list with zero ids, and `new_rows` would ask for cards that do not exist.
    ids.resize(std::min<std::size_t>(ids.size(), 20));
    db::Params id_params;
    for (auto id : ids) id_params.emplace_back(id);
    std::vector<Statement> out{
        {"due", due_sql, due_params},
        {"due_count", "SELECT COUNT(*) FROM words" + due_where, due_params},
        {"introduced", "SELECT COUNT(*) FROM words WHERE user_id = ? AND first_reviewed_on = ? AND suspended_at IS NULL",
         {uid, g_today}},
        {"candidates", cand, {uid}},
        {"new_rows", fmt::format("SELECT {} FROM words WHERE id IN ({})", kWordColumns, marks(ids.size())), id_params},
        {"learned_today", "SELECT COUNT(*) FROM review_logs WHERE user_id = ? AND created_at >= ? AND created_at < ?",
         {uid, g_today + " 00:00:00", tomorrow(pool) + " 00:00:00"}},
    };
    // The loaders follow the due cards, at most 200 of them, and not the new ones.
    add_loaders(out, pool, due_sql, due_params, uid);
    return out;
}

// Builds the statistics page's statements. Three small queries run first to fix the values that
// the others bind, so all of them describe the same day however long the loop runs.
std::vector<Statement> stats_statements(db::Pool& pool, std::int64_t uid) {
    // Twenty-nine days back plus today makes a window of thirty days: on 30 March it starts on 1
    // March.
    auto first_day = sync_wait(pool.fetch_one<std::string>("SELECT DATE_SUB(?, INTERVAL 29 DAY)", g_today));
    // The forecast takes `due > today AND due <= week`, which leaves today out and covers the
    // seven days after it.
    auto week = sync_wait(pool.fetch_one<std::string>("SELECT DATE_ADD(?, INTERVAL 7 DAY)", g_today));
    auto today_ids = sync_wait(pool.fetch_all<std::int64_t>(
        "SELECT DISTINCT word_id FROM review_logs WHERE user_id = ? AND created_at >= ?", uid, g_today + " 00:00:00"));
    // The user comes first, then one id for each marker of the IN list in `firsts`, which has the
    // same length as `today_ids`.
    db::Params first_params{uid};
    for (auto id : today_ids) first_params.emplace_back(id);
    std::vector<Statement> out{
        {"total", "SELECT COUNT(*) FROM words WHERE user_id = ?", {uid}},
        {"learned", "SELECT COUNT(*) FROM words WHERE user_id = ? AND last_review_at IS NOT NULL", {uid}},
        {"due_today",
         "SELECT COUNT(*) FROM words WHERE user_id = ? AND due <= ? AND last_review_at IS NOT NULL AND suspended_at IS NULL",
         {uid, g_today}},
        {"new_today", "SELECT COUNT(*) FROM words WHERE user_id = ? AND created_at >= ? AND created_at < ?",
         {uid, g_today + " 00:00:00", tomorrow(pool) + " 00:00:00"}},
        {"window",
         "SELECT created_at, rating, word_id, mode, hint_used FROM review_logs WHERE user_id = ? AND created_at >= ? "
         "ORDER BY id ASC",
         {uid, first_day + " 00:00:00"}},
        {"forecast",
         "SELECT due, COUNT(*) FROM words WHERE user_id = ? AND due > ? AND due <= ? AND suspended_at IS NULL GROUP BY due",
         {uid, g_today, week}},
        {"days", "SELECT DISTINCT DATE(created_at) FROM review_logs WHERE user_id = ?", {uid}},
        {"settings", "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", {uid}},
        {"checkin", "SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND reason = ?", {uid, "vocab_checkin:" + g_today}},
    };
    // Without a rating today the IN list would be empty and the SQL invalid, so the statement is
    // left out and the case runs one statement fewer.
    if (!today_ids.empty())
        out.push_back({"firsts",
                       "SELECT word_id, MIN(created_at) FROM review_logs WHERE user_id = ? AND word_id IN (" +
                           marks(today_ids.size()) + ") GROUP BY word_id",
                       first_params});
    return out;
}

// Building a case already queries the database, for the ids and dates it binds, so this belongs
// before any timing. `g_today` must be set by then. An unknown name throws, which `main` turns
// into a message and exit code 1.
std::vector<Statement> statements_of(db::Pool& pool, const std::string& which, std::int64_t uid) {
    if (which == "list100") return list_statements(pool, uid, 100, false);
    if (which == "list1000") return list_statements(pool, uid, 1000, false);
    if (which == "search") return list_statements(pool, uid, 100, true);
    if (which == "queue") return queue_statements(pool, uid);
    if (which == "stats") return stats_statements(pool, uid);
    throw std::runtime_error("unknown case " + which);
}

// One user's book laid out around today: a third never rated, the rest due
// over the last and next two months; ratings over 120 days.
std::int64_t seed_user(db::Pool& pool, const std::string& name) {
    // The inserts below depend on their order: the logs, sightings and senses are all selected
    // from the cards, so the cards have to exist first. The `seq_1_to_N` tables come from
    // MariaDB's sequence engine, and the seeding cannot run on a server without it.
    auto uid = bench::add_user(pool, name);
    // Everything derives from seq. For seq 7 the word is "ef7", the language "ko", the due day 7 -
    // 60 = 53 days ago and the last review 7 days ago; seq 30 has seq % 3 = 0 and so was never
    // reviewed. The CAST is needed because seq is unsigned, and subtracting 60 from a smaller
    // unsigned value is an error instead of a negative number.
    sync_wait(pool.execute(
        "INSERT INTO words (user_id, word, definition, source, language, easiness, `interval`, repetitions, due, lapses, "
        "last_review_at, first_reviewed_on, created_at, updated_at) SELECT ?, CONCAT(ELT(1 + seq % 5, 'ab', 'cd', 'ef', "
        "'gh', 'ij'), seq), CONCAT('meaning ', seq), 'manual', ELT(1 + seq % 3, 'en', 'ko', 'ja'), 2.5, seq % 30, seq % 6, "
        "DATE_FORMAT(DATE_ADD(?, INTERVAL CAST(seq % 120 AS SIGNED) - 60 DAY), '%Y-%m-%d'), 0, IF(seq % 3 = 0, NULL, "
        "DATE_SUB(NOW(), INTERVAL seq % 90 DAY)), NULL, DATE_SUB(NOW(), INTERVAL seq MINUTE), NOW() FROM seq_1_to_20000",
        uid, g_today));
    // The insert set repetitions to seq % 6 for every card, so an unrated one such as seq 3 came
    // out with 3 repetitions. Left like that, the candidates statement, which wants zero or NULL,
    // would miss half of the unrated cards.
    sync_wait(pool.execute("UPDATE words SET repetitions = 0 WHERE user_id = ? AND last_review_at IS NULL", uid));
    // Three logs per card. The modulus is 120 days in minutes (120 * 1440 = 172,800), so the
    // ratings spread over that span without any falling in the future.
    sync_wait(pool.execute(
        "INSERT INTO review_logs (user_id, word_id, rating, mode, hint_used, easiness, `interval`, due, created_at) SELECT "
        "w.user_id, w.id, 1 + (w.id + s.seq) % 4, ELT(1 + s.seq % 4, 'flip', 'ec', 'ce', 'listen'), s.seq % 2, 2.5, 1, "
        "w.due, DATE_SUB(NOW(), INTERVAL (w.id * 7 + s.seq * 13) % 172800 MINUTE) FROM words w JOIN seq_1_to_3 s WHERE "
        "w.user_id = ?",
        uid));
    sync_wait(pool.execute(
        "INSERT INTO vocab_occurrences (user_id, word, note_title, page, quote, sentence, created_at) SELECT w.user_id, "
        "w.word, '书', w.id % 300, 'quote', 'a sentence', DATE_SUB(NOW(), INTERVAL w.id MINUTE) FROM words w WHERE "
        "w.user_id = ? AND w.id % 2 = 0",
        uid));
    // One sense for each card whose id divides by four, so a page's loader finds senses for only
    // part of its cards.
    sync_wait(pool.execute(
        "INSERT INTO word_senses (user_id, word_id, gloss, created_at) SELECT w.user_id, w.id, 'gloss', NOW() FROM words w "
        "WHERE w.user_id = ? AND w.id % 4 = 0",
        uid));
    return uid;
}

// Other users' rows, spread over 400 accounts, so that plans meet tables
// shaped like a shared server's instead of one user's alone. The bench user
// holds about 5% of the cards: beside a crowd of 120,000 (14%, estimated at
// 30%) the optimizer rightly scanned the whole table for the search, which
// reads every card of the user anyway, and flipped the plain count to it too.
void seed_crowd(db::Pool& pool) {
    // The owners are ids 1000000 to 1000399 with 1,000 cards each, and the statements below find
    // these rows again by that range. Beside 400,000 such cards the bench user's 20,000 are 20,000
    // / 420,000, or 4.8%.
    sync_wait(pool.execute(
        "INSERT INTO words (user_id, word, source, easiness, due, last_review_at, first_reviewed_on, created_at, "
        "updated_at) SELECT 1000000 + seq % 400, CONCAT('ab', seq), 'manual', 2.5, '2020-01-01', IF(seq % 2, NOW(), NULL), "
        "IF(seq % 2, '2020-01-01', NULL), NOW(), NOW() FROM seq_1_to_400000"));
    // Two logs per card, 800,000 in all, again chosen by the id range.
    sync_wait(pool.execute(
        "INSERT INTO review_logs (user_id, word_id, rating, created_at) SELECT w.user_id, w.id, 3, NOW() FROM words w "
        "JOIN seq_1_to_2 s WHERE w.user_id >= 1000000"));
    sync_wait(pool.execute(
        "INSERT INTO vocab_occurrences (user_id, word, created_at) SELECT w.user_id, w.word, NOW() FROM words w WHERE "
        "w.user_id >= 1000000 AND w.id % 3 = 0"));
    sync_wait(pool.execute(
        "INSERT INTO word_senses (user_id, word_id, gloss, created_at) SELECT w.user_id, w.id, 'g', NOW() FROM words w "
        "WHERE w.user_id >= 1000000 AND w.id % 3 = 0"));
}

}  // namespace

// Exit codes: 0 when a command is done, 1 when it threw, 2 when the command or its number of
// arguments is not recognised.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: words_bench setup|bare|explain ...\n");
        return 2;
    }
    db::library_init();
    unsigned cores = bench::cores();
    // The second number is at least 64: 8 cores give 64 and 32 cores give 128.
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    std::string cmd = argv[1];
    try {
        // Sets the day that the seeding and all statement builders read, so each command calls it
        // right after it has a pool. The day is taken at UTC+8: at 17:00 UTC on 1 March it is
        // already 2 March.
        auto today_of = [&](db::Pool& pool) {
            g_today = sync_wait(pool.fetch_one<std::string>("SELECT DATE_FORMAT(UTC_TIMESTAMP() + INTERVAL 8 HOUR, '%Y-%m-%d')"));
        };
        // `argc` counts the program name and the command too, so 6 means four arguments. A wrong
        // count fits none of the branches and ends at the usage text.
        if (cmd == "setup" && argc == 6) {
            std::string admin = argv[2], database = argv[3], secret = argv[4];
            auto bench_db = bench::create_database(rt, admin, database, argv[5], 8);
            today_of(bench_db.pool);
            seed_crowd(bench_db.pool);
            auto uid = seed_user(bench_db.pool, "bench_user");
            // Run after all rows are in, so that the optimizer's statistics describe the full
            // tables and not an earlier state of the load.
            bench::analyze(bench_db.pool, {"words", "review_logs", "vocab_occurrences", "word_senses"});
            bench::print_user(uid, bench::access_token(secret, uid));
            return 0;
        }
        if (cmd == "explain" && argc == 4) {
            auto pool = bench::open_pool(rt, argv[2], 2);
            today_of(pool);
            std::int64_t uid = std::stoll(argv[3]);
            // `list1000` is not among them; its count and page have the same SQL text as
            // `list100`, with only the bound limit different.
            for (const char* which : {"list100", "search", "queue", "stats"})
                bench::print_plans(pool, which, statements_of(pool, which, uid));
            return 0;
        }
        if (cmd == "bare" && argc == 7) {
            std::string url = argv[2];
            std::int64_t uid = std::stoll(argv[3]);
            std::string which = argv[4];
            int conns = std::stoi(argv[5]);
            double seconds = std::stod(argv[6]);
            // One pool connection per caller of the loop, so the figures show the statements and
            // not callers queueing for a connection.
            auto pool = bench::open_pool(rt, url, static_cast<unsigned>(conns));
            today_of(pool);
            // Built once, before the loop starts, so the preparing queries stay out of the
            // measured time. The lambda below holds the pool and this list by reference; both
            // outlive the loop.
            auto statements = statements_of(pool, which, uid);
            bench::print_loop(bench::bare_loop(rt, conns, seconds, [&] { return bench::run_statements(pool, statements); }));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "words_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: words_bench setup <admin-url> <db> <secret> <schema-dir> | bare <db-url> <uid> <case> <conns> "
                 "<secs> | explain <db-url> <uid>\n");
    return 2;
}
