// Writing benchmark, each side against a baseline in the same run:
//   writing_bench <admin-mysql-url> [seconds=10] [rounds=3] [all|check|insights]
// Creates the database plk_bench_writing from schema/ with one user holding
// 2,000 Markdown notes of 2-20 KB (Chinese and English, with code, links and
// quotations) and 200 terms of three alternatives each, beside another
// user's notes, then
//   - check: POST /api/writing-dict/check {"scope":"all"} through the router
//     beside a bare loop reading the same rows and running
//     std::string_view::find of each term and alternative on a lower-cased
//     copy of every note (aim: at least 0.25 of its rate); then the same
//     check over 4,000 notes (aim: at most 2.2 times the 2,000-note time);
//   - insights: GET /api/writing/insights of the assembled server on loopback
//     with wrk at 16 connections, beside its ten statements in a bare loop
//     over the pool at 16 callers (aim: at least 0.6).
// Exits 1 when an aim is missed.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app.hpp"
#include "bench_support.hpp"
#include "config.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "state.hpp"

using namespace pagelark;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDatabase = "plk_bench_writing";
// Used twice, as the server's key in the config and to make the access token. The two must agree
// or the routes would not accept the token.
constexpr const char* kSecret = "bench-writing-secret";
constexpr int kTerms = 200;
// Shared by wrk and the bare loop, so that both sides of the insights ratio run with the same
// concurrency.
constexpr int kConnections = 16;

// `seed_notes` indexes this list and the English one with fixed bounds (the first 5, 10 or 20
// entries), so neither may get shorter than those.
const char* kChinese[] = {"今天", "我们", "讨论", "项目", "进度", "会议", "记录", "学习", "方法", "总结",
                          "读书", "笔记", "时间", "管理", "设计", "文档", "问题", "解决", "思考", "计划"};
const char* kEnglish[] = {"the",   "plan",  "review", "notes",  "draft", "design", "server",
                          "query", "index", "cache",  "memory", "river", "theme",  "chapter",
                          "idea",  "week",  "team",   "build",  "test",  "release"};

// `note_body` picks an alternative with `rng() % 3`, so every term needs at least three of them.
struct Term {
    std::string term;
    std::vector<std::string> alternatives;
};

// Half English (whole-word matches), half Chinese, three alternatives each.
std::vector<Term> make_terms() {
    std::vector<Term> out;
    // The number makes each term distinct, but not free of overlap: "color2" is also the start of
    // "color20".
    for (int i = 0; i < kTerms; ++i) {
        if (i % 2 == 0)
            out.push_back({fmt::format("Colour{}", i),
                           {fmt::format("color{}", i), fmt::format("colr{}", i), fmt::format("kolor{}", i)}});
        else
            out.push_back({fmt::format("登录{}", i),
                           {fmt::format("登陆{}", i), fmt::format("登入{}", i), fmt::format("签入{}", i)}});
    }
    return out;
}

// Chinese words run together as in real text, while an English word gets a space on either side,
// so that it stands as a whole word even between Chinese ones. Two English words in a row are
// therefore two spaces apart.
std::string words(std::mt19937_64& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (rng() % 2) {
            s += kChinese[rng() % std::size(kChinese)];
        } else {
            if (!s.empty()) s += ' ';
            s += kEnglish[rng() % std::size(kEnglish)];
            s += ' ';
        }
    }
    return s;
}

// A Markdown note of about `bytes`, about one term form (mostly an
// alternative) per 2 KB, some inside protected regions.
std::string note_body(std::mt19937_64& rng, const std::vector<Term>& terms, std::size_t bytes) {
    std::string body = "# " + words(rng, 4) + "\n\n";
    // `bytes` is a lower bound: the last piece is added whole, so a note can run somewhat past it.
    while (body.size() < bytes) {
        const Term& t = terms[rng() % terms.size()];
        // A nonzero remainder picks an alternative, so three forms in four are alternatives and
        // one is the term itself.
        const std::string& form = rng() % 4 ? t.alternatives[rng() % 3] : t.term;
        // Of eight equal draws, one puts the form in a code block, one in a quotation, and five in
        // plain prose. Case 2 writes a list with a link and inline code and does not use the form
        // at all.
        switch (rng() % 8) {
            case 0:
                body += "```\n" + words(rng, 12) + " " + form + "\n```\n\n";
                break;
            case 1:
                body += "> " + words(rng, 10) + form + "\n\n";
                break;
            case 2:
                body += "- " + words(rng, 6) + "\n- [" + words(rng, 2) + "](https://example.com/" +
                        std::to_string(rng() % 999) + ") `" + words(rng, 1) + "`\n\n";
                break;
            default:
                body += words(rng, 30) + " " + form + " " + words(rng, 40) + "。\n\n";
        }
        // Filler without any term form, which sets the density. Fifty words are roughly 330 bytes,
        // so eight paragraphs put about 2.6 KB between one form and the next. The size test inside
        // the loop keeps the filler from running far past the wanted length.
        for (int k = 0; k < 8 && body.size() < bytes; ++k) body += words(rng, 50) + "\n\n";
    }
    return body;
}

// `count` notes for `uid`, created over the last 400 days and edited later,
// with tags, a category text or links, and a word count row each.
void seed_notes(db::Pool& pool, std::int64_t uid, int count, const std::vector<Term>& terms,
                const std::vector<std::int64_t>& categories, std::mt19937_64& rng) {
    // Bodies average about 11 KB, so a batch of 100 makes an INSERT of a little over 1 MB. That
    // saves round trips while keeping the packet moderate.
    constexpr int kBatch = 100;
    for (int done = 0; done < count; done += kBatch) {
        std::string sql = "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) VALUES ";
        db::Params params;
        // The second condition handles a last batch that is not full: a count of 250 is inserted
        // as 100, 100 and 50.
        for (int i = 0; i < kBatch && done + i < count; ++i) {
            sql += i ? ", " : "";
            // Seven markers per row; the seven `emplace_back` calls below must stay in this order.
            sql +=
                "(?, ?, ?, ?, ?, UTC_TIMESTAMP() + INTERVAL 8 HOUR - INTERVAL ? MINUTE, "
                "UTC_TIMESTAMP() + INTERVAL 8 HOUR - INTERVAL ? MINUTE)";
            // An age in minutes, below 400 days (576,000).
            std::int64_t created = static_cast<std::int64_t>(rng() % (400 * 24 * 60));
            params.emplace_back(uid);
            params.emplace_back(words(rng, 3));
            params.emplace_back(note_body(rng, terms, 2048 + rng() % (18 * 1024)));
            // One note in three gets an empty category text; the others take one of the first five
            // Chinese words.
            params.emplace_back(std::string(rng() % 3 ? kChinese[rng() % 5] : ""));
            params.emplace_back(
                fmt::format("{},#{},{}", kEnglish[rng() % 10], kChinese[rng() % 10], kEnglish[rng() % 20]));
            params.emplace_back(created);
            // The edit's age is drawn from 0 to `created`, so a note is never edited before it was
            // created: an age of 1,000 gives an edit 0 to 1,000 minutes ago. The `+ 1` also avoids
            // a division by zero when the age is 0.
            params.emplace_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(created + 1)));
        }
        sync_wait(pool.query(sql, std::move(params)));
    }
    // NOT EXISTS limits this to notes without a count row, which lets the function be called a
    // second time for the same user, as the 4,000-note step does.
    sync_wait(pool.execute(
        "INSERT INTO note_word_counts (note_id, user_id, words) SELECT id, user_id, CHAR_LENGTH(content) DIV 3 FROM "
        "notes n WHERE user_id = ? AND NOT EXISTS (SELECT 1 FROM note_word_counts w WHERE w.note_id = n.id)",
        uid));
    // Category c is linked to the notes whose id divides by c + 2. With eight categories, note 12
    // gets the divisors 2, 3, 4 and 6, so four links, and note 11 gets none, which leaves rows for
    // the `unlinked` statement. A second call goes over the older notes again; IGNORE passes over
    // pairs that a unique key already holds.
    if (!categories.empty())
        for (std::size_t c = 0; c < categories.size(); ++c)
            sync_wait(
                pool.execute("INSERT IGNORE INTO note_categories (note_id, category_id) SELECT id, ? FROM notes WHERE "
                             "user_id = ? AND "
                             "id % ? = 0",
                             categories[c], uid, static_cast<std::int64_t>(c + 2)));
}

void seed_terms(db::Pool& pool, std::int64_t uid, const std::vector<Term>& terms) {
    for (const auto& t : terms) {
        // The JSON array is put together by hand, as in ["color0","colr0","kolor0"]. Nothing is
        // escaped, which works because the generated forms contain no quote, backslash or control
        // character.
        std::string alts = "[";
        for (std::size_t i = 0; i < t.alternatives.size(); ++i) alts += (i ? ",\"" : "\"") + t.alternatives[i] + "\"";
        alts += "]";
        sync_wait(
            pool.execute("INSERT INTO writing_dict (user_id, term, alternatives, note, enabled, created_at, "
                         "updated_at) VALUES (?, ?, ?, NULL, 1, NOW(), NOW())",
                         uid, t.term, alts));
    }
}

// ASCII letters lowered, other bytes as they are.
std::string lowered(std::string_view s) {
    // In UTF-8 every byte of a Chinese character is 0x80 or above, so the range test never touches
    // one and the text keeps its length.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The same rows as the check, each note lowered once and searched for every
// term and alternative; returns the places found.
std::size_t bare_check(db::Pool& pool, std::int64_t uid, const std::vector<std::string>& patterns) {
    // Title and category are fetched although only the content is searched, so the baseline pays
    // for reading the same rows as the route.
    auto rows = sync_wait(pool.fetch_all<std::tuple<std::int64_t, std::string, std::optional<std::string>,
                                                    std::optional<std::string>>>(
        "SELECT id, title, category, content FROM notes WHERE user_id = ? AND deleted_at IS NULL ORDER BY updated_at "
        "DESC, id DESC",
        uid));
    std::size_t found = 0;
    for (const auto& row : rows) {
        // A NULL content counts as an empty text and finds nothing.
        const std::string text = lowered(std::get<3>(row).value_or(""));
        // The search resumes behind each hit, so hits of one pattern do not overlap. An empty
        // pattern would never advance and would loop forever. Patterns are counted independently:
        // the text "color20" counts for "color20" and for "color2", so the total can exceed the
        // number of forms written.
        std::string_view view = text;
        for (const auto& p : patterns)
            for (auto at = view.find(p); at != std::string_view::npos; at = view.find(p, at + p.size())) ++found;
    }
    return found;
}

// The ten statements of the insights route, bound as it binds them.
std::vector<bench::Statement> insights_statements(db::Pool& pool, std::int64_t uid) {
    // WEEKDAY is 0 on Monday, so subtracting it gives the Monday of the current week: on a
    // Wednesday it takes off 2 days. Both calls use the UTC+8 clock, so the week turns at midnight
    // there.
    auto monday = sync_wait(pool.fetch_one<std::string>(
        "SELECT DATE_FORMAT(DATE(UTC_TIMESTAMP() + INTERVAL 8 HOUR) - INTERVAL WEEKDAY(UTC_TIMESTAMP() + INTERVAL 8 "
        "HOUR) DAY, '%Y-%m-%d 00:00:00')"));
    // Together with `monday` this bounds the `picks` statement as a half-open range, so a note
    // created exactly at this Monday's midnight belongs to this week and not to the last.
    auto last_monday =
        sync_wait(pool.fetch_one<std::string>("SELECT DATE_FORMAT(? - INTERVAL 7 DAY, '%Y-%m-%d 00:00:00')", monday));
    return {
        {"totals",
         "SELECT COUNT(n.id), CAST(COALESCE(SUM(w.words), 0) AS SIGNED) FROM notes n LEFT JOIN note_word_counts w ON "
         "w.note_id = n.id AND w.user_id = n.user_id WHERE n.user_id = ? AND n.deleted_at IS NULL",
         {uid}},
        {"created",
         "SELECT DATE(created_at), COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at IS NOT "
         "NULL GROUP BY DATE(created_at)",
         {uid}},
        {"edited",
         "SELECT DATE(updated_at), COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND updated_at IS NOT "
         "NULL GROUP BY DATE(updated_at)",
         {uid}},
        {"linked",
         "SELECT c.name, c.color, COUNT(*) FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN categories c "
         "ON c.id = nc.category_id WHERE n.user_id = ? AND n.deleted_at IS NULL GROUP BY c.name, c.color",
         {uid}},
        {"unlinked",
         "SELECT n.category, COUNT(*) FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL AND NOT EXISTS (SELECT "
         "1 FROM note_categories nc WHERE nc.note_id = n.id) GROUP BY n.category",
         {uid}},
        {"tags",
         "SELECT tags FROM notes WHERE user_id = ? AND deleted_at IS NULL AND tags IS NOT NULL AND tags != ''",
         {uid}},
        {"week_new",
         "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ?",
         {uid, monday}},
        {"week_notes",
         "SELECT n.id, n.category FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
         {uid, monday}},
        {"week_links",
         "SELECT n.id, c.name FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN categories c ON c.id = "
         "nc.category_id WHERE n.user_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
         {uid, monday}},
        {"picks",
         "SELECT id, title, icon, created_at FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ? "
         "AND created_at < ? ORDER BY created_at DESC",
         {uid, last_monday, monday}},
    };
}

// The time of a check and the size of its answer in bytes.
struct Check {
    double seconds = 0;
    std::size_t bytes = 0;
};

// Calls the router in-process, so no socket or HTTP parsing is in the time. Any answer other than
// a 200 with a body text throws, quoting up to 300 characters of it, so that a fast error is never
// taken for a good time.
Check route_check(const http::Router& router, const std::string& token, int rounds) {
    Check out;
    out.seconds = bench::best_seconds(rounds, [&] {
        auto res = sync_wait(router.handle(
            bench::make_request("POST", "/api/writing-dict/check", token, R"({"scope":"all"})", "application/json")));
        const std::string* body = res.body_text();
        if (res.status != 200 || !body)
            throw std::runtime_error(fmt::format("the check answered {}: {:.300}", res.status, body ? *body : ""));
        out.bytes = body->size();
    });
    return out;
}

int run(const std::string& admin, double seconds, int rounds, const std::string& part) {
    // Each flag is the negation of the other part's name, so "all", and any other word too, runs
    // both.
    const bool check = part != "insights", insights = part != "check";
    http::IoRuntime rt(bench::cores(), std::max(64u, bench::cores() * 4));
    auto bench_db = bench::create_database(rt, admin, kDatabase, bench::source_schema_dir(), 16);
    auto& pool = bench_db.pool;
    const auto terms = make_terms();
    // One generator with a fixed seed feeds all the seeding in sequence. Adding a draw or changing
    // the order of the seeding calls changes every note generated after it.
    std::mt19937_64 rng(20241226);

    auto crowd = bench::add_user(pool, "bench_crowd");
    seed_notes(pool, crowd, 2000, terms, {}, rng);
    auto uid = bench::add_user(pool, "bench_writer");
    std::vector<std::int64_t> categories;
    // Categories 0, 3 and 6 get no colour (NULL), the other five do. The ids are kept because the
    // links are made from them.
    for (int c = 0; c < 8; ++c)
        categories.push_back(static_cast<std::int64_t>(
            sync_wait(pool.execute("INSERT INTO categories (user_id, name, color, created_at) VALUES (?, ?, ?, NOW())",
                                   uid, fmt::format("分类{}", c),
                                   c % 3 ? std::optional<std::string>("#007AFF") : std::optional<std::string>()))
                .last_insert_id));
    std::printf("generating 2,000 notes and %d terms ...\n", kTerms);
    std::fflush(stdout);
    seed_notes(pool, uid, 2000, terms, categories, rng);
    seed_terms(pool, uid, terms);
    // Refreshes the optimizer's statistics after the bulk load, before anything is timed.
    bench::analyze(pool, {"notes", "note_word_counts", "note_categories", "categories", "writing_dict"});

    // 200 terms with their three alternatives make 800 patterns. They are lowered because
    // `bare_check` searches lowered text: "Colour0" would never be found there.
    std::vector<std::string> patterns;
    for (const auto& t : terms) {
        patterns.push_back(lowered(t.term));
        for (const auto& a : t.alternatives) patterns.push_back(lowered(a));
    }

    Config config;
    config.secret->secret_key = kSecret;
    // A directory of the bench's own, so that the application state does not touch real data; it
    // is removed at the end.
    config.paths->data_dir = bench::fs::temp_directory_path() / "plk-bench-writing";
    bench::fs::create_directories(config.paths->data_dir);
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
    auto router = build_router(state);
    auto token = bench::access_token(kSecret, uid);
    bool ok = true;

    // The check over 2,000 notes against the find loop, rounds alternating.
    Check route2k;
    if (check) {
        // Larger than any real time, so the first round always replaces it.
        route2k.seconds = 1e300;
        double bare_s = 1e300;
        std::size_t bare_found = 0;
        // Each round times one route call and one bare loop back to back, so a change in the
        // machine's load hits both. The lowest time of each side is kept.
        for (int r = 0; r < rounds; ++r) {
            auto c = route_check(*router, token, 1);
            route2k.seconds = std::min(route2k.seconds, c.seconds);
            route2k.bytes = c.bytes;
            bare_s = std::min(bare_s, bench::best_seconds(1, [&] { bare_found = bare_check(pool, uid, patterns); }));
        }
        // Both sides go through the same notes, so the quotient of the times is the quotient of
        // the rates: 0.5 s bare and 1.6 s for the route give 0.31, which passes. At 0.25 the route
        // takes four times as long.
        double check_ratio = bare_s / route2k.seconds;
        std::printf(
            "check, 2,000 notes: route %.3f s (%.0f notes/s, answer %.1f MB), bare find loop %.3f s (%.0f notes/s, "
            "%zu places), ratio %.2f (aim >= 0.25)\n",
            route2k.seconds, 2000 / route2k.seconds, route2k.bytes / 1e6, bare_s, 2000 / bare_s, bare_found,
            check_ratio);
        std::fflush(stdout);
        // `ok` can only turn false; a missed aim does not stop the remaining parts from running
        // and printing.
        ok = ok && check_ratio >= 0.25;
    }

    // Insights: wrk on the assembled server beside the ten statements.
    if (insights) {
        http::Server server(rt, router);
        // Port 0 lets the system pick a free one, so the real port is known only after this call
        // and the URL has to be built from `local_port()`.
        server.listen_blocking("127.0.0.1:0");
        server.start();
        const std::string url = fmt::format("http://127.0.0.1:{}/api/writing/insights", server.local_port());
        // One request through the router first, so that a broken route ends the run with its
        // status instead of being measured as a rate of errors.
        auto first = sync_wait(router->handle(bench::make_request("GET", "/api/writing/insights", token)));
        if (first.status != 200) throw std::runtime_error(fmt::format("insights answered {}", first.status));
        auto route = bench::run_wrk({url, kConnections, 4, seconds, {"Authorization: Bearer " + token}, ""});
        // Stopped before the bare loop starts, so that the server does not share the machine with
        // its own baseline.
        server.shutdown_blocking(5s);
        auto statements = insights_statements(pool, uid);
        auto bare =
            bench::bare_loop(rt, kConnections, seconds, [&] { return bench::run_statements(pool, statements); });
        // A bare rate of zero gives a ratio of 0, and so a missed aim, instead of a division by
        // zero.
        double insights_ratio = bare.rate > 0 ? route.rate / bare.rate : 0;
        std::printf(
            "insights, %d connections: route %.1f req/s (p50 %.2f ms, p99 %.2f ms, %ld non-2xx), bare ten "
            "statements %.1f/s (p50 %.2f ms, p99 %.2f ms), ratio %.2f (aim >= 0.6)\n",
            kConnections, route.rate, route.p50_ms, route.p99_ms, route.non_2xx, bare.rate, bare.p50_ms, bare.p99_ms,
            insights_ratio);
        std::fflush(stdout);
        // A single answer outside 2xx fails the part, whatever the ratio.
        ok = ok && insights_ratio >= 0.6 && route.non_2xx == 0;
    }

    // The check over twice the notes.
    if (check) {
        // Has to come after the insights part, which is meant to run over 2,000 notes. The
        // generator goes on from where it stands, so these are new notes and not copies.
        seed_notes(pool, uid, 2000, terms, categories, rng);
        bench::analyze(pool, {"notes"});
        auto route4k = route_check(*router, token, rounds);
        // `route2k` was filled by the first check block, which runs under the same condition.
        // Strictly linear cost gives 2.0, so 2.2 leaves a tenth for noise: 0.40 s growing to 0.86
        // s is 2.15 and passes, 0.90 s is 2.25 and does not.
        double growth = route4k.seconds / route2k.seconds;
        std::printf("check, 4,000 notes: route %.3f s (answer %.1f MB), %.2f times the 2,000-note time (aim <= 2.2)\n",
                    route4k.seconds, route4k.bytes / 1e6, growth);
        ok = ok && growth <= 2.2;
    }

    bench::fs::remove_all(config.paths->data_dir);
    bench_db.drop();
    return ok ? 0 : 1;
}

}  // namespace

// Exit codes: 0 when the aims that ran were met, 1 when one was missed or something threw, 2
// without a URL.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: writing_bench <admin-mysql-url> [seconds] [rounds] [all|check|insights]\n");
        return 2;
    }
    db::library_init();
    try {
        // `atoi` gives 0 for text that is no number, so rounds are raised to at least 1. With no
        // rounds the first check would keep its 1e300 start value and the ratios would mean
        // nothing.
        return run(argv[1], argc > 2 ? std::atof(argv[2]) : 10.0, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3,
                   argc > 4 ? argv[4] : "all");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writing_bench: %s\n", e.what());
        return 1;
    }
}
