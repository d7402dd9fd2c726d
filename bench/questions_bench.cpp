// Question and quote-topic benchmark helper, driven by bench/questions.sh:
//   questions_bench setup <admin-url> <database> <secret> <schema-dir>
//       creates the database from schema/, one user with 5,000 questions
//       (2,000 of them due cards), 20,000 steps and a topic of 500 items,
//       beside a crowd of other users' rows (so every query must pick its
//       user's rows by index), and prints USER_ID, TOKEN and TOPIC_ID.
//   questions_bench bare <database-url> <user-id> <topic-id> <case> <connections> <seconds>
//       runs the statements of one route (list, search, queue, topic) in a
//       loop over the pool with that many concurrent callers and prints
//       "rate p50_ms p99_ms".
//   questions_bench explain <database-url> <user-id> <topic-id>
//       prints the plan of every statement of those routes, one line per
//       plan row: "<statement> <table> <type> <key> <rows> <extra>".
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/questions/questions.hpp"

using namespace pagelark;
using bench::marks;
using bench::Statement;

namespace {

// Bound as the upper limit on card_due in the queue queries. seed_user writes the same date by
// hand in its DATE_SUB calls and keeps its due cards in January and February and its later ones in
// September, so moving this day can change how many cards count as due.
constexpr const char* kDay = "2024-06-01";
// Has to stay one of the entries of kWords, or the search case would match nothing. A seeded row
// draws 24 words for its sentence and question together, so the chance that this one of 20 turns
// up is 1 - 0.95^24, about 71 percent of the rows.
constexpr const char* kSearch = "河流";

const char* kWords[] = {"河流", "时间", "记忆", "为什么", "作者", "象征", "人物", "结局", "章节", "主题",
                        "why", "river", "memory", "theme", "plot", "notes", "意义", "隐喻", "对比", "细节"};

// Joins n random words without a separator, so the text reads like unbroken Chinese and a LIKE has
// to look inside it. Each word takes one draw from the shared generator, so adding or dropping a
// call changes the data made after it.
std::string words(std::mt19937_64& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kWords[rng() % std::size(kWords)];
    return s;
}

// The statements GET /api/questions runs (list, counts, titles), with the
// note ids of a real first page for the title look-up.
std::vector<Statement> list_statements(db::Pool& pool, std::int64_t uid, bool search) {
    // The columns come from the service's own constant, so the bench reads as wide a row as the
    // route does.
    std::string sql = fmt::format("SELECT {} FROM reading_questions WHERE user_id = ?", services::kQuestionColumns);
    db::Params params{uid};
    // Placeholders are filled by position: the user id comes first, then one pattern for each
    // LIKE, then the limit. Both patterns must therefore be appended here, before the ORDER BY
    // part adds its own value.
    if (search) {
        sql += " AND (question LIKE ? OR sentence LIKE ?)";
        params.emplace_back(fmt::format("%{}%", kSearch));
        params.emplace_back(fmt::format("%{}%", kSearch));
    }
    sql += " ORDER BY status ASC, created_at DESC LIMIT ?";
    params.emplace_back(std::int64_t{500});
    // Runs once while the statements are being built, so that the title look-up gets note ids that
    // exist. The timed loop later repeats the statement itself, but with the ids found here.
    auto rows = sync_wait(pool.fetch_all<services::ReadingQuestionRow>(sql, params));
    // The user id takes the first slot, which is why the marker count below is size() - 1. Ids are
    // not made unique: two questions on one note put that id in the IN list twice, and the limit
    // above keeps the list to 500 at most.
    db::Params title_params{uid};
    for (const auto& r : rows)
        if (r.note_id && *r.note_id > 0) title_params.emplace_back(*r.note_id);
    return {
        {"list", sql, params},
        {"counts", "SELECT q.status, COUNT(*) FROM reading_questions q WHERE q.user_id = ? GROUP BY q.status", {uid}},
        {"titles", "SELECT id, title FROM notes WHERE user_id = ? AND id IN (" + marks(title_params.size() - 1) + ")",
         title_params},
    };
}

// Builds the due-card query and the look-up of answers for the cards it returns. The column list
// is written for a single table, so each name gets the prefix "q." before the join with notes,
// where names such as id and user_id would be ambiguous.
std::vector<Statement> queue_statements(db::Pool& pool, std::int64_t uid) {
    std::string cols;
    std::string_view list = services::kQuestionColumns;
    // Splits on a comma followed by one space. With "id, note_id" the first pass finds the comma
    // at 2, adds "q.id" and drops 4 characters; the second finds none, adds ", q.note_id" and
    // leaves. That break must come before remove_prefix, since npos + 2 wraps round to 1 and the
    // loop would go on inside the last name.
    while (!list.empty()) {
        auto comma = list.find(", ");
        cols += (cols.empty() ? "q." : ", q.") + std::string(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 2);
    }
    // The user check on the note sits in the ON clause, not in WHERE, so a card without a note
    // stays in the queue with a null current_title. Half of the seeded due cards have no note and
    // take this way.
    std::string sql = "SELECT " + cols +
                      ", n.title AS current_title FROM reading_questions q LEFT JOIN notes n ON n.id = q.note_id AND "
                      "n.user_id = q.user_id WHERE q.user_id = ? AND q.card_due IS NOT NULL AND q.card_due <= ? ORDER "
                      "BY q.card_due ASC, q.created_at ASC LIMIT ?";
    // Shared by the full query and the id query below. Both have the same filter, order and limit,
    // so the ids belong to the cards that the first one returns.
    db::Params params{uid, std::string(kDay), std::int64_t{200}};
    auto ids = sync_wait(pool.fetch_all<std::int64_t>(
        "SELECT q.id FROM reading_questions q WHERE q.user_id = ? AND q.card_due IS NOT NULL AND q.card_due <= ? ORDER "
        "BY q.card_due ASC, q.created_at ASC LIMIT ?",
        params));
    // One id for each marker in the IN list and no user id, because the answers statement filters
    // by question alone. Of the four steps seeded on a question, two are answers.
    db::Params step_params;
    for (auto id : ids) step_params.emplace_back(id);
    return {
        {"queue", sql, params},
        {"answers",
         fmt::format("SELECT question_id, {} FROM reading_question_steps WHERE kind = 'answer' AND question_id IN ({}) "
                     "ORDER BY created_at DESC, id DESC",
                     services::kStepColumns, marks(step_params.size())),
         step_params},
    };
}

// Needs no pool: the topic and user ids fill each placeholder, so nothing has to be looked up
// first. The user is checked in the first statement alone; items and relations are then read by
// topic id.
std::vector<Statement> topic_statements(std::int64_t uid, std::int64_t topic_id) {
    return {
        {"topic", "SELECT id, title, description, created_at, updated_at FROM quote_topics WHERE id = ? AND user_id = ? LIMIT 1",
         {topic_id, uid}},
        {"items",
         "SELECT i.id, i.position, i.created_at, c.id AS comment_id, c.note_id, c.page_index, c.quote, c.body, c.prefix, "
         "c.suffix, c.start_offset, n.title AS note_title, n.properties FROM quote_topic_items i JOIN note_comments c ON "
         "c.id = i.comment_id JOIN notes n ON n.id = c.note_id WHERE i.topic_id = ? AND n.deleted_at IS NULL ORDER BY "
         "i.position ASC, i.id ASC",
         {topic_id}},
        {"relations",
         "SELECT id, from_item_id, to_item_id, relation, note, created_at FROM quote_topic_relations WHERE topic_id = ? "
         "ORDER BY id ASC",
         {topic_id}},
    };
}

// Maps a case name to its statements. All but the topic case query the database while building, so
// call this before a timed loop and not inside it. An unknown name throws, which main turns into a
// message and exit code 1.
std::vector<Statement> statements_of(db::Pool& pool, const std::string& which, std::int64_t uid, std::int64_t topic_id) {
    if (which == "list") return list_statements(pool, uid, false);
    if (which == "search") return list_statements(pool, uid, true);
    if (which == "queue") return queue_statements(pool, uid);
    if (which == "topic") return topic_statements(uid, topic_id);
    throw std::runtime_error("unknown case " + which);
}

// Seeds the measured user in the order the ids demand: notes, then questions that point at them,
// then steps for those questions, and last the topic with its comments, items and relations. The
// random values come from the caller's generator, so its seed and the order of draws decide the
// data.
std::int64_t seed_user(db::Pool& pool, const std::string& name, std::mt19937_64& rng) {
    auto uid = bench::add_user(pool, name);
    std::vector<std::int64_t> notes;
    // Two notes in three carry e-book properties and the rest an empty object, so the topic query,
    // which selects n.properties, reads both shapes.
    for (int i = 0; i < 300; ++i) {
        // One insert for each note, since its last_insert_id is collected for the questions and
        // comments below.
        auto n = sync_wait(pool.execute(
            "INSERT INTO notes (user_id, title, content, category, tags, properties, created_at, updated_at) VALUES "
            "(?, ?, '正文', '默认分类', '', ?, NOW(), NOW())",
            uid, fmt::format("书 {}", i), i % 3 ? std::string(R"({"ebook":{"author":"作者"}})") : std::string("{}")));
        notes.push_back(static_cast<std::int64_t>(n.last_insert_id));
    }
    // kQuestions has to be a multiple of kBatch, because the inner loop adds a full batch without
    // checking the total: 5,000 / 250 gives 20 statements of 250 rows with 12 values each.
    constexpr int kQuestions = 5000, kBatch = 250;
    for (int done = 0; done < kQuestions; done += kBatch) {
        std::string sql =
            "INSERT INTO reading_questions (user_id, note_id, page, quote, sentence, note_title, question, status, "
            "card_due, card_interval, card_repetitions, created_at, updated_at) VALUES ";
        db::Params p;
        for (int i = 0; i < kBatch; ++i) {
            // The running number over all batches. The patterns below hang on k and not on i, so
            // they carry on across batch borders.
            int k = done + i;
            sql += i ? ", " : "";
            sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, DATE_SUB('2024-06-01 00:00:00', INTERVAL ? MINUTE), NOW())";
            p.emplace_back(uid);
            // Every fifth question, 1,000 in all, has no note. These are the rows that the title
            // look-up skips and that the queue's left join must keep.
            if (k % 5) p.emplace_back(notes[rng() % notes.size()]);
            else p.emplace_back(nullptr);
            p.emplace_back(static_cast<std::int64_t>(rng() % 400));
            p.emplace_back(words(rng, 6));
            p.emplace_back(words(rng, 20));
            p.emplace_back(std::string("存的书名"));
            // The number at the end keeps the question texts distinct even when the four random
            // words repeat.
            p.emplace_back(words(rng, 4) + "？" + std::to_string(k));
            // Seven in ten are open: 3,500 open and 1,500 resolved.
            p.emplace_back(std::string(k % 10 < 7 ? "open" : "resolved"));
            // 2,000 cards due by the bench day, 1,000 later, the rest no card.
            if (k % 5 < 2) p.emplace_back(fmt::format("2024-{:02}-{:02}", 1 + k % 5, 1 + k % 28));
            else if (k % 5 == 2) p.emplace_back(fmt::format("2024-{:02}-{:02}", 7 + k % 5, 1 + k % 28));
            else p.emplace_back(nullptr);
            p.emplace_back(static_cast<std::int64_t>(rng() % 60));
            p.emplace_back(static_cast<std::int64_t>(rng() % 6));
            // Places the questions seven minutes apart, a higher k being older, so no two share a
            // created_at and the newest-first order has no ties within this user. The last one, k
            // = 4999, lies 34,993 minutes back, a little over 24 days.
            p.emplace_back(static_cast<std::int64_t>(k * 7));
        }
        sync_wait(pool.query(sql, std::move(p)));
    }
    // The batched inserts above did not collect the ids, so they are read back here. The order
    // does not matter, as each question gets the same number of steps.
    auto qids = sync_wait(pool.fetch_all<std::int64_t>("SELECT id FROM reading_questions WHERE user_id = ?", uid));
    for (std::size_t done = 0; done < qids.size(); done += 250) {
        std::string sql = "INSERT INTO reading_question_steps (user_id, question_id, kind, content, ev_quote, created_at) VALUES ";
        db::Params p;
        // The upper bound is capped at the number of ids, so a last batch of fewer than 250
        // questions would work too. A full one writes 1,000 rows.
        for (std::size_t i = done; i < std::min(qids.size(), done + 250); ++i) {
            for (int s = 0; s < 4; ++s) {
                // With two nested loops neither index alone marks the first row, but the parameter
                // list is empty just then, so it decides whether a comma is needed.
                sql += p.empty() ? "" : ", ";
                sql += "(?, ?, ?, ?, ?, DATE_SUB('2024-06-01 00:00:00', INTERVAL ? MINUTE))";
                p.emplace_back(uid);
                p.emplace_back(qids[i]);
                p.emplace_back(std::string(s % 2 ? "answer" : "thought"));
                p.emplace_back(words(rng, 12));
                p.emplace_back(words(rng, 5));
                p.emplace_back(static_cast<std::int64_t>(rng() % 100000));
            }
        }
        sync_wait(pool.query(sql, std::move(p)));
    }
    // A topic of 500 highlights from 100 notes, with 200 relations.
    auto topic = sync_wait(pool.execute(
        "INSERT INTO quote_topics (user_id, title, description, created_at, updated_at) VALUES (?, '大主题', '说明', NOW(), NOW())",
        uid));
    auto tid = static_cast<std::int64_t>(topic.last_insert_id);
    std::vector<std::int64_t> items;
    // i % 100 spreads the 500 highlights over the first 100 notes, five on each. The comment goes
    // in first, because the topic item stores its id; positions run from 1 to 500.
    for (int i = 0; i < 500; ++i) {
        auto c = sync_wait(pool.execute(
            "INSERT INTO note_comments (note_id, user_id, page_index, quote, prefix, suffix, start_offset, body, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
            notes[static_cast<std::size_t>(i % 100)], uid, i % 50, words(rng, 8), words(rng, 2), words(rng, 2), i * 3,
            words(rng, 10)));
        auto it = sync_wait(pool.execute(
            "INSERT INTO quote_topic_items (topic_id, user_id, comment_id, position, created_at) VALUES (?, ?, ?, ?, NOW())",
            tid, uid, static_cast<std::int64_t>(c.last_insert_id), i + 1));
        items.push_back(static_cast<std::int64_t>(it.last_insert_id));
    }
    // Links each of the first 200 items to the next one, so the highest index read is 200, well
    // inside the 500 collected.
    for (int i = 0; i < 200; ++i)
        sync_wait(pool.execute(
            "INSERT INTO quote_topic_relations (topic_id, user_id, from_item_id, to_item_id, relation, note, created_at) "
            "VALUES (?, ?, ?, ?, 'support', '备注', NOW())",
            tid, uid, items[static_cast<std::size_t>(i)], items[static_cast<std::size_t>(i + 1)]));
    return uid;
}

// Other users' rows, bulk-made, so that plans meet tables shaped like a
// shared server's instead of one user's alone.
void seed_crowd(db::Pool& pool) {
    // One extra user owns all the rows made here, and each statement below copies or filters by
    // that id.
    auto uid = bench::add_user(pool, "bench_crowd");
    // The loop below binds one value to each entry, so an entry must hold exactly one placeholder.
    // Order matters as well: steps are selected from the crowd's questions and comments from its
    // notes, so those must exist by then. The seq_1_to_N tables come from MariaDB's sequence
    // engine. 20,000 questions joined with four numbers make 80,000 steps.
    const char* statements[] = {
        "INSERT INTO notes (user_id, title, content, category, tags, created_at, updated_at) SELECT ?, CONCAT('n', seq), "
        "'正文', '默认分类', '', NOW(), NOW() FROM seq_1_to_20000",
        "INSERT INTO reading_questions (user_id, question, status, card_due, created_at, updated_at) SELECT ?, "
        "CONCAT('q', seq), IF(seq % 3, 'open', 'resolved'), IF(seq % 2, '2024-03-01', NULL), NOW(), NOW() FROM "
        "seq_1_to_20000",
        "INSERT INTO reading_question_steps (user_id, question_id, kind, content, created_at) SELECT q.user_id, q.id, "
        "IF(s.seq % 2, 'answer', 'thought'), 'x', NOW() FROM reading_questions q JOIN seq_1_to_4 s WHERE q.user_id = ?",
        "INSERT INTO note_comments (note_id, user_id, page_index, quote, body, created_at) SELECT n.id, n.user_id, 0, "
        "'句', 'b', NOW() FROM notes n WHERE n.user_id = ? AND n.id % 4 = 0",
        "INSERT INTO quote_topics (user_id, title, created_at, updated_at) SELECT ?, CONCAT('t', seq), NOW(), NOW() FROM "
        "seq_1_to_500",
    };
    for (const char* sql : statements) sync_wait(pool.execute(sql, uid));
    // Pairs topics and comments by the remainder of their ids. As long as the 500 topic ids run
    // without a gap, each remainder occurs once and each comment lands in one topic, about ten to
    // a topic.
    sync_wait(pool.execute(
        "INSERT INTO quote_topic_items (topic_id, user_id, comment_id, position, created_at) SELECT t.id, t.user_id, "
        "c.id, 0, NOW() FROM quote_topics t JOIN note_comments c ON c.user_id = t.user_id AND c.id % 500 = t.id % 500 "
        "WHERE t.user_id = ?",
        uid));
    // Makes one relation for each item of the crowd, so it has to follow the insert above.
    sync_wait(pool.execute(
        "INSERT INTO quote_topic_relations (topic_id, user_id, from_item_id, to_item_id, relation, created_at) SELECT "
        "i.topic_id, i.user_id, i.id, i.id + 1, 'support', NOW() FROM quote_topic_items i WHERE i.user_id = ?",
        uid));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: questions_bench setup|bare|explain ...\n");
        return 2;
    }
    db::library_init();
    unsigned cores = bench::cores();
    // The second figure is four for each core with a floor of 64: 8 cores give 64, 32 cores give
    // 128.
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    std::string cmd = argv[1];
    try {
        // argc counts the program and the command too, so four arguments make 6. A known command
        // with a wrong count matches no branch and ends at the usage text with exit code 2.
        if (cmd == "setup" && argc == 6) {
            std::string admin = argv[2], database = argv[3], secret = argv[4];
            auto bench_db = bench::create_database(rt, admin, database, argv[5], 8);
            auto& pool = bench_db.pool;
            // A fixed seed, so that repeated setups draw the same sequence and their results can
            // be compared.
            std::mt19937_64 rng(20240601);
            seed_crowd(pool);
            auto uid = seed_user(pool, "bench_user", rng);
            // Comes after both seeds, so that the tables have their final size and mix of users by
            // then.
            bench::analyze(pool, {"reading_questions", "reading_question_steps", "notes", "note_comments", "quote_topics",
                                  "quote_topic_items", "quote_topic_relations"});
            // Relies on seed_user making one topic for this user; the query has no order or limit
            // to choose among several.
            auto tid = sync_wait(pool.fetch_one<std::int64_t>("SELECT id FROM quote_topics WHERE user_id = ?", uid));
            bench::print_user(uid, bench::access_token(secret, uid));
            std::printf("TOPIC_ID=%lld\n", static_cast<long long>(tid));
            return 0;
        }
        if (cmd == "explain" && argc == 5) {
            auto pool = bench::open_pool(rt, argv[2], 2);
            std::int64_t uid = std::stoll(argv[3]), tid = std::stoll(argv[4]);
            // Building the list, search and queue cases runs their look-ups, so the database must
            // have been set up before plans can be printed.
            for (const char* which : {"list", "search", "queue", "topic"})
                bench::print_plans(pool, which, statements_of(pool, which, uid, tid));
            return 0;
        }
        if (cmd == "bare" && argc == 8) {
            std::string url = argv[2];
            std::int64_t uid = std::stoll(argv[3]), tid = std::stoll(argv[4]);
            std::string which = argv[5];
            int conns = std::stoi(argv[6]);
            double seconds = std::stod(argv[7]);
            // The pool is opened with the same number that the loop gets as its callers.
            auto pool = bench::open_pool(rt, url, static_cast<unsigned>(conns));
            // Built once, ahead of the loop, so each round runs the same SQL with the same ids and
            // the look-ups stay out of the timing. The lambda holds the pool and this list by
            // reference; both outlive the loop.
            auto statements = statements_of(pool, which, uid, tid);
            bench::print_loop(bench::bare_loop(rt, conns, seconds, [&] { return bench::run_statements(pool, statements); }));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "questions_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: questions_bench setup <admin-url> <db> <secret> <schema-dir> | bare <db-url> <uid> <topic-id> "
                 "<case> <conns> <secs> | explain <db-url> <uid> <topic-id>\n");
    return 2;
}
