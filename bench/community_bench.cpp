// Plaza, comments and feedback board, each route beside its statements run
// bare over the pool in the same run:
//   community_bench <admin-mysql-url> [seconds] [schema-dir]   (run from the repository root)
// Creates plk_bench_community from schema/ with 10,000 users, 100,000 notes,
// 50,000 public tagged shares, 200,000 share likes and 300 follows of the
// viewer; a note of the viewer with 2,000 comments by 50 users; 5,000
// feedback items with 50,000 likes and 10,000 sub-tasks. Then, with 16
// callers through the whole router in-process (alternating rounds, best of
// each), against the same statements in a bare loop:
//   plaza newest, plaza hot, plaza page 200, plaza with a rare q  (aim >= 0.6)
//   comments of the note (2,000)                                    (aim >= 0.6)
//   feedback first page and a text filter                          (aim >= 0.6)
// Exits 1 when an aim is missed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app.hpp"
#include "bench_support.hpp"
#include "config.hpp"
#include "http/router.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "state.hpp"

using namespace pagelark;
namespace fs = std::filesystem;

namespace {

// The name is a constant because run passes it to create_database and drops that same database at
// the end.
constexpr const char* kDatabase = "plk_bench_community";
// The server's config and the viewer's token both take this value. If the two differed, the check
// request before each measurement would be made with a token signed by another secret.
constexpr const char* kSecret = "bench-community-secret";
// User 1 is the first row of the users insert. The seed statements write the literal 1 for the
// viewer's follows and for the commented note, so changing this constant means changing them too.
constexpr std::int64_t kViewer = 1;

// Fills the new database one statement at a time, in an order where rows come after the rows they
// refer to. The seq_A_to_B tables belong to MariaDB's sequence engine, so the server generates the
// rows itself and no data is sent from here.
void seed(db::Pool& pool) {
    auto x = [&](const char* sql) { sync_wait(pool.execute(sql)); };
    x("INSERT INTO users (username, nickname, password_hash, created_at, updated_at) "
      "SELECT CONCAT('user', seq), IF(seq % 3 = 0, NULL, CONCAT('昵称', seq)), 'x', NOW() - INTERVAL seq MINUTE, NOW() "
      "FROM seq_1_to_10000");
    // Each pass adds 50,000 notes, and both are needed because the shares refer to note ids up to
    // 100,000. The tag 'rare' falls on rows where seq % 5 is 4 (4, 9, 14 and so on), and that is
    // what the q=rare case searches for.
    for (int chunk = 0; chunk < 2; ++chunk)
        x("INSERT INTO notes (user_id, title, content, tags, category, created_at, updated_at) "
          "SELECT 1 + seq % 10000, CONCAT('分享笔记 ', seq), CONCAT('# 标题\\n\\n', REPEAT('正文内容 **加粗** text ', 60)), "
          "ELT(1 + seq % 5, '学习,读书', 'python,代码', '随笔', '模板,效率', 'rare'), IF(seq % 9 = 0, '模板', ''), "
          "NOW() - INTERVAL seq MINUTE, NOW() FROM seq_1_to_50000");
    // The shares take the even note ids, and the owner expression repeats the one used for notes:
    // seq 7 gives note 14 and owner 15, the user that the notes insert gives its row 14.
    // like_count is simply seq % 97 and is not a count of the rows in note_share_likes.
    x("INSERT INTO note_shares (token, note_id, owner_id, is_public, like_count, view_count, save_count, category, "
      "created_at) SELECT CONCAT('tok', seq), seq * 2, 1 + (seq * 2) % 10000, 1, seq % 97, seq % 1013, seq % 13, "
      "ELT(1 + seq % 3, 'essay', 'tutorial', 'template'), NOW() - INTERVAL seq MINUTE FROM seq_1_to_50000");
    // Starting at 0 makes the pairs distinct: seq 0 to 49,999 is user 1 on shares 1 to 50,000, the
    // next 50,000 are user 2, and so on up to user 4. The viewer therefore likes every share, so
    // the likes lookup finds a row for each share on a page.
    x("INSERT INTO note_share_likes (share_id, user_id, created_at) SELECT 1 + seq % 50000, 1 + seq DIV 50000, NOW() "
      "FROM seq_0_to_199999");
    // Gives followed ids 32, 63 and so on up to 9,301, which stay within the 10,000 users and
    // leave out the viewer's own id.
    x("INSERT INTO user_follows (follower_id, following_id, created_at) SELECT 1, 1 + seq * 31, NOW() "
      "FROM seq_1_to_300");
    // The viewer's note with its comments (note id 1000001).
    x("INSERT INTO notes (id, user_id, title, content, created_at, updated_at) VALUES (1000001, 1, '批注很多的笔记', "
      "'正文', NOW(), NOW())");
    // The 50 authors write 40 comments each. A higher seq means an older comment, so reading by
    // created_at ascending returns the rows in the reverse of the order they were inserted.
    x("INSERT INTO note_comments (note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset, "
      "end_offset, body, resolved, created_at, updated_at) SELECT 1000001, 1 + seq % 50, NULL, seq % 10, "
      "'被引用的一段文字', '前文', '后文', seq, seq + 8, CONCAT('批注正文 ', REPEAT('意见 ', 20), seq), seq % 4 = 0, "
      "NOW() - INTERVAL seq MINUTE, NOW() FROM seq_1_to_2000");
    // 'zebra' is added to every 500th item, so the text filter matches 10 of the 5,000 and its
    // result fits on one page of 20. Every 1,000th item is pinned, which makes five.
    x("INSERT INTO feedbacks (user_id, content, category, status, admin_reply, pinned, created_at) SELECT "
      "1 + seq % 10000, CONCAT('反馈内容 ', seq, ' ', REPEAT('希望增加一个功能 ', 10), IF(seq % 500 = 0, 'zebra', '')), "
      "ELT(1 + seq % 3, 'bug', 'suggestion', 'other'), ELT(1 + seq % 4, 'pending', 'processing', 'resolved', 'closed'), "
      "IF(seq % 5 = 0, '已回复', NULL), seq % 1000 = 0, NOW() - INTERVAL seq MINUTE FROM seq_1_to_5000");
    // Users 1 to 10 each like all 5,000 items, so every item has ten likes and the viewer has
    // 5,000 like rows.
    x("INSERT INTO feedback_likes (feedback_id, user_id, created_at) SELECT 1 + seq % 5000, 1 + seq DIV 5000, NOW() "
      "FROM seq_0_to_49999");
    x("INSERT INTO feedback_subtasks (feedback_id, content, status, created_at, updated_at) SELECT 1 + seq % 5000, "
      "CONCAT('子任务 ', seq), IF(seq % 3 = 0, 'done', 'todo'), NOW(), NOW() FROM seq_1_to_10000");
    // Refreshes the optimizer's statistics after the bulk inserts, so that the plans being
    // measured rest on the real table sizes. point_logs is listed because the feedback page reads
    // it, although no statement here fills it.
    x("ANALYZE TABLE users, notes, note_shares, note_share_likes, user_follows, note_comments, feedbacks, "
      "feedback_likes, feedback_subtasks, point_logs");
}

std::string marks(std::size_t n) { return bench::marks(n); }

// The plaza's statements: count, page, contents, likes, follows.
Task<void> bare_plaza(db::Pool& pool, std::string order, std::int64_t offset, std::optional<std::string> like) {
    // This condition decides whether a share shows its frozen copy or the live note. Title and
    // tags still fall back to the note when their snapshot column is NULL. The content needs no
    // fallback, since the condition already requires snapshot_content to be set.
    constexpr std::string_view snap = "(ns.use_snapshot = 1 AND ns.snapshot_content IS NOT NULL)";
    std::string title = "IF(" + std::string(snap) + ", COALESCE(ns.snapshot_title, n.title), n.title)";
    std::string tags = "IF(" + std::string(snap) + ", COALESCE(ns.snapshot_tags, n.tags), n.tags)";
    std::string content = "IF(" + std::string(snap) + ", ns.snapshot_content, n.content)";
    // The count and the page query share this text, so that the total and the rows come from the
    // same filter. A share whose owner is gone still appears because of the LEFT JOIN.
    std::string from =
        " FROM note_shares ns JOIN notes n ON n.id = ns.note_id LEFT JOIN users u ON u.id = ns.owner_id WHERE"
        " ns.is_public = 1 AND n.deleted_at IS NULL AND (ns.expires_at IS NULL OR ns.expires_at > NOW())";
    db::Params where;
    // The pattern is bound three times, once each for title, content and tags. The four
    // backslashes in the C++ source become two in the SQL, which the server reads as the single
    // escape character.
    if (like) {
        from += " AND (" + title + " LIKE ? ESCAPE '\\\\' OR " + content + " LIKE ? ESCAPE '\\\\' OR " + tags +
                " LIKE ? ESCAPE '\\\\')";
        for (int i = 0; i < 3; ++i) where.emplace_back(*like);
    }
    co_await pool.fetch_one<std::int64_t>("SELECT COUNT(*)" + from, where);
    // The filter values have to come first and LIMIT and OFFSET after them, because the
    // placeholders are filled in the order they appear in the SQL text.
    db::Params params = where;
    params.emplace_back(std::int64_t{20});
    params.emplace_back(offset);
    auto rows = co_await pool.fetch_all<db::Row>(
        "SELECT ns.id, ns.token, ns.owner_id, ns.created_at, ns.like_count, ns.view_count, ns.is_featured, "
        "ns.save_count, ns.category, " + title + " AS title, " + tags + " AS tags, u.nickname, u.username, "
        "u.avatar_url, n.category AS note_category" + from + " ORDER BY " + order + " LIMIT ? OFFSET ?",
        std::move(params));
    // With no rows the lookups below would be built with an empty IN (), which is a syntax error.
    if (rows.empty()) co_return;
    db::Params ids, owners;
    for (const auto& r : rows) {
        // Columns are read by position, 0 for ns.id and 2 for ns.owner_id, so reordering the
        // SELECT list above means changing these indexes.
        ids.emplace_back(r.get<std::int64_t>(std::size_t{0}));
        owners.emplace_back(r.get<std::int64_t>(std::size_t{2}));
    }
    // The note bodies are fetched only for the shares on the page, at most 20, which keeps the
    // large text out of the query that sorts and skips rows.
    co_await pool.fetch_all<db::Row>("SELECT ns.id, " + content +
                                         " AS content FROM note_shares ns JOIN notes n ON n.id = ns.note_id WHERE "
                                         "ns.id IN (" + marks(rows.size()) + ")",
                                     ids);
    db::Params likes{kViewer};
    likes.insert(likes.end(), ids.begin(), ids.end());
    co_await pool.fetch_all<std::int64_t>(
        "SELECT share_id FROM note_share_likes WHERE user_id = ? AND share_id IN (" + marks(rows.size()) + ")", likes);
    // An owner with several shares on the page appears several times in the list. The number of
    // marks still matches, because owners holds one entry per row.
    db::Params follows{kViewer};
    follows.insert(follows.end(), owners.begin(), owners.end());
    co_await pool.fetch_all<std::int64_t>(
        "SELECT following_id FROM user_follows WHERE follower_id = ? AND following_id IN (" + marks(rows.size()) + ")",
        follows);
}

// Runs the three reads of the comments case: the note, its comments in time order, and the names
// of their authors.
Task<void> bare_comments(db::Pool& pool, std::int64_t note) {
    co_await pool.fetch_optional<db::Row>(
        "SELECT user_id, title, is_locked FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", note);
    auto rows = co_await pool.fetch_all<db::Row>(
        "SELECT id, note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset, end_offset, body, "
        "resolved, resolved_at, tag, note_link, claim_kind, created_at, updated_at FROM note_comments WHERE note_id = ? "
        "ORDER BY created_at ASC, id ASC",
        note);
    // Collects each author once, in order of first appearance. The linear search stays short
    // because the seeded note has 50 authors, so a row costs at most 50 comparisons.
    std::vector<std::int64_t> seen;
    for (const auto& r : rows) {
        auto id = r.get<std::int64_t>(std::size_t{2});
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
    }
    db::Params ids(seen.begin(), seen.end());
    // Relies on the note having comments, as the seeded one does, because an empty author list
    // would leave IN () without a value.
    co_await pool.fetch_all<db::Row>("SELECT id, username, nickname FROM users WHERE id IN (" + marks(ids.size()) + ")",
                                     ids);
}

// COUNT(l.user_id) skips the NULL that the LEFT JOIN produces, so an item without likes counts 0
// where COUNT(*) would give 1. Being an aggregate, it needs the GROUP BY that the page query adds.
constexpr std::string_view kFeedbackColumns =
    "f.id, f.user_id, f.content, f.category, f.status, f.admin_reply, f.replied_at, f.pinned, f.image_urls, "
    "f.env_info, f.roadmap_stage, f.roadmap_note, f.roadmap_updated_at, f.merged_into_id, f.merged_at, f.created_at, "
    "u.nickname, u.username, COUNT(l.user_id) AS like_count";
constexpr std::string_view kFeedbackFrom =
    "FROM feedbacks f LEFT JOIN users u ON u.id = f.user_id LEFT JOIN feedback_likes l ON l.feedback_id = f.id";

// Takes the pattern by value, so the coroutine owns it for as long as it runs. The same optional
// filter goes into both the count and the page query.
Task<void> bare_feedback_page(db::Pool& pool, std::optional<std::string> like) {
    std::string where;
    db::Params params;
    if (like) {
        where = " AND f.content LIKE ? ESCAPE '/'";
        params.emplace_back(*like);
    }
    // Counts from feedbacks alone. Joining the likes here would count an item once per like, ten
    // times in the seeded data.
    co_await pool.fetch_one<db::Row>("SELECT COUNT(*) AS n FROM feedbacks f WHERE 1 = 1" + where, params);
    params.emplace_back(std::int64_t{20});
    params.emplace_back(std::int64_t{0});
    // Sorting by like_count means the likes of every matching item must be joined and grouped
    // before LIMIT can pick 20, so the cost follows the number of matches and not the page size.
    auto rows = co_await pool.fetch_all<db::Row>(
        "SELECT " + std::string(kFeedbackColumns) + " " + std::string(kFeedbackFrom) + " WHERE 1 = 1" + where +
            " GROUP BY f.id, u.id, u.nickname, u.username ORDER BY f.pinned DESC, like_count DESC, f.created_at DESC, "
            "f.id DESC LIMIT ? OFFSET ?",
        std::move(params));
    // Not limited to the items on the page, so it reads all 5,000 like rows of the viewer. It runs
    // before the empty check and so also when nothing matches.
    co_await pool.fetch_all<db::Row>("SELECT feedback_id FROM feedback_likes WHERE user_id = ?", kViewer);
    if (rows.empty()) co_return;
    db::Params ids;
    for (const auto& r : rows) ids.emplace_back(r.get<std::int64_t>(std::size_t{0}));
    co_await pool.fetch_all<db::Row>(
        "SELECT feedback_id FROM point_logs WHERE reason = 'feedback_adopted' AND feedback_id IN (" +
            marks(ids.size()) + ")",
        ids);
    // Returns one row per item and status, so an item with one open and one finished sub-task
    // gives two rows.
    co_await pool.fetch_all<db::Row>("SELECT feedback_id, status, COUNT(*) AS n FROM feedback_subtasks WHERE "
                                     "feedback_id IN (" + marks(ids.size()) + ") GROUP BY feedback_id, status",
                                     ids);
}

// One measured case: the label printed, the path requested through the router, and the statements
// it is compared with.
struct Pair {
    std::string name;
    std::string target;
    std::function<Task<void>()> bare;
};

// Seeds the database, builds the application on the same pool that the bare statements use, then
// measures each case both ways. bench_db has to outlive everything below, since pool is only a
// reference into it.
int run(const std::string& admin, double seconds, const fs::path& schema_dir) {
    http::IoRuntime rt(bench::cores(), 64);
    auto bench_db = bench::create_database(rt, admin, kDatabase, schema_dir, 24);
    auto& pool = bench_db.pool;
    std::printf("generating ...\n");
    // Shows the message before the long seeding starts, even when stdout is a pipe and therefore
    // buffered.
    std::fflush(stdout);
    seed(pool);

    Config config;
    config.secret->secret_key = kSecret;
    fs::path root = fs::temp_directory_path() / "plk-community-bench";
    // Also creates the root above it, and an existing directory from an earlier run is not an
    // error.
    fs::create_directories(root / "uploads");
    config.paths->repo_root = root;
    config.paths->data_dir = root;
    config.paths->upload_dir = root / "uploads";
    auto state = build_app_state(rt, pool, config, nullptr, pagelark::ServerJobKey::at_start_up());
    auto router = build_router(state);
    auto token = bench::access_token(kSecret, kViewer);

    // The lambdas hold pool by reference and so must not outlive this function. Offset 3980 is
    // page 200 at 20 per page: 199 * 20.
    std::vector<Pair> pairs = {
        {"plaza newest", "/api/plaza",
         [&] { return bare_plaza(pool, "ns.created_at DESC, ns.id DESC", 0, std::nullopt); }},
        {"plaza hot", "/api/plaza?sort=hot",
         [&] {
             return bare_plaza(pool, "ns.like_count DESC, ns.view_count DESC, ns.created_at DESC, ns.id DESC", 0,
                               std::nullopt);
         }},
        {"plaza page 200", "/api/plaza?page=200",
         [&] { return bare_plaza(pool, "ns.created_at DESC, ns.id DESC", 3980, std::nullopt); }},
        {"plaza q=rare", "/api/plaza?q=rare",
         [&] { return bare_plaza(pool, "ns.created_at DESC, ns.id DESC", 0, std::string("%rare%")); }},
        {"comments (2,000)", "/api/notes/1000001/comments", [&] { return bare_comments(pool, 1000001); }},
        {"feedback first page", "/api/feedback", [&] { return bare_feedback_page(pool, std::nullopt); }},
        {"feedback q=zebra", "/api/feedback?q=zebra",
         [&] { return bare_feedback_page(pool, std::string("%zebra%")); }},
    };

    bool ok = true;
    const unsigned callers = 16;
    std::printf("%-22s %10s %10s %7s\n", "route", "api/s", "bare/s", "ratio");
    for (auto& p : pairs) {
        // One untimed request per route comes first, because a route that answers with an error
        // would otherwise be timed as if it had done its work.
        auto check = sync_wait(router->handle(bench::make_request("GET", p.target, token)));
        if (check.status != 200) {
            std::fprintf(stderr, "%s answered %d\n", p.target.c_str(), check.status);
            return 1;
        }
        double api = 0, bare = 0;
        // Each side gets three slices of seconds / 3, taken in turn so that a slow spell of the
        // machine affects both. With the default of 6 that is 2 seconds a slice and 12 seconds a
        // route. The best slice of each side is kept.
        for (int round = 0; round < 3; ++round) {
            api = std::max(api, bench::thread_rate(callers, seconds / 3, [&] {
                               sync_wait(router->handle(bench::make_request("GET", p.target, token)));
                           }));
            bare = std::max(bare, bench::thread_rate(callers, seconds / 3, [&] { sync_wait(p.bare()); }));
        }
        double ratio = api / bare;
        // A miss is remembered but does not end the loop, so the remaining routes are still
        // printed. For example, 550 requests against 1,000 bare runs gives 0.55 and a final exit
        // code of 1.
        ok = ok && ratio >= 0.6;
        std::printf("%-22s %10.1f %10.1f %7.2f (aim >= 0.6)\n", p.name.c_str(), api, bare, ratio);
        std::fflush(stdout);
    }
    bench_db.drop();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    db::library_init();
    try {
        // atof returns 0 for text that is not a number, so a mistyped duration raises no error
        // here. The default schema path is relative to the working directory.
        if (argc >= 2) return run(argv[1], argc >= 3 ? std::atof(argv[2]) : 6.0, argc >= 4 ? argv[3] : "schema");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "community_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: community_bench <admin-mysql-url> [seconds] [schema-dir]\n");
    return 2;
}
