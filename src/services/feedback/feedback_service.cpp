/*
 * Stores and serves the posts of the feedback board, with their likes, replies, roadmap stage,
 * merges, sub-tasks and delivery records. The `read` functions turn request fields into plain
 * structs and record issues on the reader instead of throwing; the coroutines then load the row,
 * refuse what does not fit, write, and mostly read the row again so the answer shows what the
 * database holds. Changes that span several statements run in one transaction, and notices go out
 * only after its commit. The `merged_into_id` column ties much of this together: likes are refused
 * on a merged post, recall folds it into its target, and deleting a target releases its children.
 * Rows in `point_logs` with the reason `feedback_adopted` keep a post from being rewarded twice.
 */
#include "services/feedback/feedback_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/query.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "db/update_sets.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/users.hpp"
#include "services/feedback/feedback_board.hpp"
#include "services/feedback/feedback_records.hpp"
#include "services/feedback/feedback_search.hpp"
#include "state.hpp"

namespace pagelark::services::feedback {
namespace {

// The count is over `l.user_id` and not `*`, because the LEFT JOIN gives a post without likes one
// row of NULLs: this counts it as 0, where `COUNT(*)` would say 1.
constexpr std::string_view kListColumns =
    "f.id, f.user_id, f.content, f.category, f.status, f.admin_reply, f.replied_at, f.pinned, f.image_urls, "
    "f.env_info, f.roadmap_stage, f.roadmap_note, f.roadmap_updated_at, f.merged_into_id, f.merged_at, f.created_at, "
    "u.nickname, u.username, COUNT(l.user_id) AS like_count";
constexpr std::string_view kListFrom =
    "FROM feedbacks f LEFT JOIN users u ON u.id = f.user_id LEFT JOIN feedback_likes l ON l.feedback_id = f.id";
// One group per post. `f.id` determines the other `f` columns, so only the joined user columns
// have to be named beside it.
constexpr std::string_view kListGroupBy = "GROUP BY f.id, u.id, u.nickname, u.username";
constexpr std::string_view kRefColumns = "SELECT id, kind, value, note, subtask_id, created_at FROM feedback_refs ";

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// A text member that must be one of `set`, else the validator's own refusal `what` and the text.
void check_one_of(PyFields& in, std::string_view name, const std::optional<std::string>& text,
                  std::initializer_list<std::string_view> set, std::string_view what) {
    // An absent text passes, so optional members need no test before the call. A bad value is only
    // recorded, and the reader goes on to the remaining fields.
    if (text && !one_of(*text, set)) in.add(in.value_error(name, std::string(what) + *text, PyValue(*text)));
}

std::vector<FeedbackItemOut> items_out(const std::vector<FeedbackOut>& items) {
    std::vector<FeedbackItemOut> out;
    out.reserve(items.size());
    for (const auto& f : items) out.push_back(feedback_item_out(f));
    return out;
}

// Appends the ids to `params` and returns the matching markers, so it must run after the values of
// earlier markers in the statement have been pushed. Both callers make sure the list is not empty,
// since `IN ()` is not valid SQL.
std::string ids_placeholders(const std::vector<std::int64_t>& ids, db::Params& params) {
    for (auto id : ids) params.emplace_back(id);
    return db::placeholders(ids.size());
}

Task<std::optional<FeedbackSubtaskRow>> load_feedback_subtask(Process& state, FeedbackSubtaskId subtask) {
    co_return co_await state.pool.fetch_optional<FeedbackSubtaskRow>(
        "SELECT id, content, status, created_at FROM feedback_subtasks WHERE id = ? LIMIT 1", subtask);
}

FeedbackSubtaskOut subtask_out(const FeedbackSubtaskRow& row, std::vector<FeedbackRefRow> refs) {
    return {{row.id, row.content, row.status.empty() ? std::string("todo") : row.status}, std::move(refs),
            row.created_at};
}

// Used where a single sub-task is returned. `get_feedback` does not call it, because it fetches
// the records of all sub-tasks in one query and groups them itself.
Task<FeedbackSubtaskOut> build_feedback_subtask_out(Process& state, const FeedbackSubtaskRow& row) {
    auto refs = co_await state.pool.fetch_all<FeedbackRefRow>(
        std::string(kRefColumns) + "WHERE subtask_id = ? ORDER BY id", row.id);
    co_return subtask_out(row, std::move(refs));
}

}  // namespace

// ---- posting ----------------------------------------------------------------

FeedbackCreateIn FeedbackCreateIn::read(PyFields& in) {
    FeedbackCreateIn out;
    out.content = in.text("content", {1, 500}).value_or("");
    out.category = in.text_or("category", "suggestion");
    check_one_of(in, "category", out.category, {"bug", "other", "suggestion"}, "无效的反馈类型: ");
    // Entries that are blank, not an upload path or repeated are dropped without an issue. Given "
    // a ", "a" and "", where "a" is an upload path, one "a" is kept. The linear search for repeats
    // is cheap, as the list is bounded at 9.
    if (const auto* urls = in.opt_list("image_urls", {0, 9})) {
        std::vector<std::string> kept;
        for (const auto& url : in.text_items("image_urls", *urls)) {
            auto t = trimmed(url);
            if (t.empty() || !is_upload_path(t) || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
            kept.push_back(std::move(t));
        }
        // When nothing is left the member stays unset, so `create_feedback` stores NULL and not an
        // empty list.
        if (!kept.empty()) out.image_urls = std::move(kept);
    }
    if (auto env = in.opt_text("env_info", {0, 200})) {
        auto t = trimmed(*env);
        if (!t.empty()) out.env_info = std::move(t);
    }
    return out;
}

// Counts per user, over a window of 3600 seconds. `create_feedback` does not call this itself, so
// whoever handles a post has to call it first.
void check_feedback_post_rate(AppState& state, CallerId caller) {
    auto& board = *state.feedback_board;
    check_rate_limit(*state.rate_limiter, "fbcreate:u:" + std::to_string(caller.value),
                     static_cast<std::uint64_t>(board.create_hourly_limit(*state.environment)), 3600);
}

Task<FeedbackItemOut> create_feedback(AppState& state, CallerId caller, const db::UserRow& caller_row,
                                      FeedbackCreateIn in) {
    // Trimming comes before the empty test, so a text of blanks only is refused. `content` is a
    // view into `in.content`, which lives in the coroutine frame; `stored` is the copy handed to
    // the statement.
    auto content = utf8::trim(in.content);
    if (content.empty()) throw bad_request("反馈内容不能为空");
    std::string stored(utf8::take_chars(content, 500));
    std::optional<std::string> images;
    // Stored in the Python dialect's spaced form: ["a", "b"].
    if (in.image_urls) images = record_text<record_style::py_spaced>(*in.image_urls);
    auto res = co_await state.pool.execute(
        "INSERT INTO feedbacks (user_id, content, category, status, pinned, image_urls, env_info, created_at) "
        "VALUES (?, ?, ?, ?, 0, ?, ?, NOW())",
        caller, stored, in.category, "pending", images, in.env_info);
    // The row is read back because `created_at` is set by the database with `NOW()`.
    auto row = co_await load_feedback(state, FeedbackId{static_cast<std::int64_t>(res.last_insert_id)});
    if (!row) throw internal_error("反馈写入后读不到");
    // A post that was just written has no likes and no adoption, so 0, false and false are passed
    // without asking the database.
    co_return feedback_item_out(feedback_row_to_out(
        std::move(*row), db::display_name(caller_row.nickname, caller_row.username), 0, false, false));
}

// ---- detail -----------------------------------------------------------------

Task<FeedbackItemOut> get_feedback(AppState& state, CallerId caller, FeedbackId item) {
    // Builds the base answer first, then adds to it in turn: the merge target, the posts merged
    // into this one, sub-tasks with their records, sub-task counts and release versions.
    auto row = co_await load_feedback(state, item);
    if (!row) throw not_found("该反馈不存在或已被删除");
    auto out = co_await build_feedback_out(state, caller, std::move(*row));
    // Refers into `out`, because the loaded row was moved there. `out` must therefore stay in
    // place until the last use of `r`.
    const auto& r = out.row;
    // If the target can no longer be loaded, `merged_into` is left unset and the post is still
    // returned.
    if (r.merged_into_id) {
        if (auto target = co_await load_feedback(state, FeedbackId{*r.merged_into_id}))
            out.merged_into = feedback_brief(target->id, target->content, target->status);
    }
    auto sources = co_await state.pool.fetch_all<db::MergedFeedbackRow>(
        "SELECT id, content, status FROM feedbacks WHERE merged_into_id = ? ORDER BY created_at DESC, id DESC", r.id);
    for (auto& s : sources) out.merged_sources.push_back(feedback_brief(s.id, std::move(s.content), std::move(s.status)));
    auto subtasks = co_await state.pool.fetch_all<FeedbackSubtaskRow>(
        "SELECT id, content, status, created_at FROM feedback_subtasks WHERE feedback_id = ? ORDER BY id", r.id);
    auto refs = co_await state.pool.fetch_all<FeedbackRefRow>(
        std::string(kRefColumns) + "WHERE feedback_id = ? ORDER BY id", r.id);
    // One query brings all records of the post, and this map deals them out by sub-task. Records
    // without a sub-task go straight to the post's own list. Both keep the order by id that the
    // query gave.
    std::unordered_map<std::int64_t, std::vector<FeedbackRefRow>> by_subtask;
    for (auto& ref : refs) {
        if (ref.subtask_id)
            by_subtask[*ref.subtask_id].push_back(std::move(ref));
        else
            out.refs.push_back(std::move(ref));
    }
    for (const auto& s : subtasks) {
        auto it = by_subtask.find(s.id);
        out.subtasks.push_back(subtask_out(s, it == by_subtask.end() ? std::vector<FeedbackRefRow>{} : it->second));
    }
    std::vector<std::int64_t> one{r.id};
    auto counts = co_await load_subtask_counts(state, one);
    // A post that has no entry in the result keeps the default counts.
    if (auto it = counts.find(r.id); it != counts.end()) out.counts = it->second;
    auto path = state.config.paths->repo_root / "frontend" / "src" / "changelog.json";
    auto* board = state.feedback_board.get();
    // The file work is handed to the runtime's blocking call so that it does not hold up the
    // coroutine's thread. `path` is captured by reference, which holds because this coroutine
    // stays suspended, with its frame alive, until that call is done.
    auto read_notes = [board, &path, item] { return board->release_versions_for(path, item); };
    out.release_versions = co_await state.runtime.blocking(read_notes);
    co_return feedback_item_out(out);
}

// ---- likes and deletion -----------------------------------------------------------

Task<FeedbackLike> toggle_feedback_like(Process& state, CallerId caller, FeedbackId item) {
    auto row = co_await load_feedback(state, item);
    if (!row) throw not_found("反馈不存在");
    // A merged post takes no more likes, in either direction: the refusal comes before the toggle,
    // so an old like on it cannot be withdrawn here either.
    if (row->merged_into_id && *row->merged_into_id != 0)
        throw conflict(fmt::format("该反馈已并入 #{}，请到合并后的帖子点赞", *row->merged_into_id));
    bool now_liked = false;
    bool first_like = false;
    {
        // One toggle of a feedback at a time: concurrent clicks on the unique
        // key would otherwise deadlock (a DELETE against an INSERT).
        auto tx = co_await state.pool.begin();
        co_await tx.fetch_optional("SELECT id FROM feedbacks WHERE id = ? FOR UPDATE", row->id);
        auto liked = co_await tx.fetch_optional(
            "SELECT 1 AS x FROM feedback_likes WHERE feedback_id = ? AND user_id = ? LIMIT 1", row->id, caller);
        // The state is decided inside the transaction, after the row lock, so two clicks of one
        // user are handled one after the other: the first adds the like and the second removes it.
        if (liked) {
            co_await tx.execute("DELETE FROM feedback_likes WHERE feedback_id = ? AND user_id = ?", row->id, caller);
        } else {
            auto res = co_await tx.execute(
                "INSERT IGNORE INTO feedback_likes (feedback_id, user_id, created_at) VALUES (?, ?, NOW())", row->id,
                caller);
            now_liked = true;
            // `INSERT IGNORE` reports 0 rows when the like was already there, so this is true only
            // when a row was really added. It does not mean the first time ever: like, unlike and
            // like again sets it twice, and the notice is sent through an upsert.
            first_like = res.rows_affected == 1;
        }
        co_await tx.commit();
    }
    // Sent after the commit, so the notice never speaks of a like that was rolled back, and the
    // row lock is not held while it is written.
    if (first_like) {
        FeedbackNotice notice0{.user = UserId{row->user_id},
                               .type = "like",
                               .actor = caller,
                               .title = "赞了你的反馈",
                               .body = clip_optional_text(row->content, 80),
                               .link = feedback_link(row->id),
                               .refresh_unread = true};
        co_await upsert_feedback_notification(state, std::move(notice0));
    }
    // Counted afresh after the commit and outside the lock, so the number may already include
    // toggles by other users.
    auto count = co_await state.pool.fetch_one("SELECT COUNT(*) AS n FROM feedback_likes WHERE feedback_id = ?", row->id);
    co_return FeedbackLike{now_liked, count.get<std::int64_t>(std::size_t{0})};
}

// Allowed to the author and to the account whose username is the configured admin name. Posts
// merged into this one are released and become independent again; they are not deleted with it.
// Rows in `point_logs` are not touched, so points already given stay with the author.
Task<void> delete_feedback(Process& state, CallerId caller, const db::UserRow& caller_row, FeedbackId item) {
    auto row = co_await load_feedback(state, item);
    if (!row) throw not_found("反馈不存在");
    if (row->user_id != caller.value && caller_row.username != state.config.accounts->admin_username)
        throw forbidden("只能删除自己的反馈");
    // The rows that refer to the post go before the post itself, and one transaction covers all
    // steps, so a failure halfway leaves no post stripped of its likes or sub-tasks.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("UPDATE feedbacks SET merged_into_id = NULL, merged_at = NULL WHERE merged_into_id = ?", item);
    co_await tx.execute("DELETE FROM feedback_likes WHERE feedback_id = ?", item);
    co_await tx.execute("DELETE FROM feedback_refs WHERE feedback_id = ?", item);
    co_await tx.execute("DELETE FROM feedback_subtasks WHERE feedback_id = ?", item);
    co_await tx.execute("DELETE FROM feedbacks WHERE id = ?", item);
    co_await tx.commit();
}

// ---- list and search --------------------------------------------------------------

namespace {

// Page 3 of size 20 gives (3 - 1) * 20 = 40. The product is formed in 128 bits because `page` has
// no upper bound: page 2^63 - 1 of size 20 would overflow 64 bits. It is clamped to the largest
// 64-bit value, which simply lies past the last row.
std::int64_t saturating_offset(std::int64_t page, std::int64_t page_size) {
    __int128 v = static_cast<__int128>(page - 1) * page_size;
    return v > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                        : static_cast<std::int64_t>(v);
}

// The name is worked out first, while the row is still whole, since `row.feedback` is moved out on
// the next line.
FeedbackOut list_row_to_out(db::FeedbackListRow row, bool liked, bool adopted) {
    auto name = db::display_name(row.nickname, row.username);
    return feedback_row_to_out(std::move(row.feedback), std::move(name), row.like_count, liked, adopted);
}

// The search condition of the recall statements, after " WHERE ".
std::string search_condition(const std::vector<std::string>& terms, std::string_view q, db::Params& params) {
    // A query may yield no terms at all; then the whole text is looked for as it stands. In the
    // C++ literal four backslashes become two in the SQL, which MySQL reads as one backslash, the
    // escape character of the pattern.
    if (terms.empty()) {
        params.emplace_back(db::like_contains_pattern(q));
        return "f.content LIKE ? ESCAPE '\\\\'";
    }
    // The outer brackets are needed because `recall_feedback` appends ` AND f.id IN (...)`. AND
    // binds tighter than OR, so without them the id list would limit only the last term. Each term
    // pushes its parameter in the same order as its marker.
    std::string s = "(";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) s += " OR ";
        s += "(f.content LIKE ? ESCAPE '\\\\')";
        params.emplace_back(db::like_contains_pattern(terms[i]));
    }
    s += ")";
    return s;
}

// A list row with its match score, which may be raised by posts merged into it.
struct Scored {
    db::FeedbackListRow row;
    std::int64_t score = 0;
};

// Ranks by relevance in memory: it fetches the newest matching posts, scores them, folds merged
// posts into their targets, sorts, and cuts the page from the result. The filters and the sort of
// the normal list play no part here.
Task<FeedbackPage> recall_feedback(Process& state, std::string_view q, std::int64_t page, std::int64_t page_size) {
    auto phrase = normalize_search_text(q);
    auto terms = split_search_terms(q);
    db::Params params;
    std::string sql = "SELECT " + std::string(kListColumns) + " " + std::string(kListFrom) + " WHERE " +
                      search_condition(terms, q, params) + " " + std::string(kListGroupBy) +
                      " ORDER BY f.created_at DESC LIMIT ?";
    // Only the 60 newest matches are considered, so `total` further down is the size of the ranked
    // list and not the number of matches in the table. The value belongs to the last marker and is
    // pushed after those of the search condition.
    params.emplace_back(std::int64_t{60});
    auto candidates = co_await state.pool.fetch_all<db::FeedbackListRow>(sql, std::move(params));

    std::unordered_map<std::int64_t, Scored> stored;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // (child, target)
    for (auto& c : candidates) {
        auto id = c.feedback.id;
        if (c.feedback.merged_into_id && *c.feedback.merged_into_id != 0)
            pairs.emplace_back(id, *c.feedback.merged_into_id);
        // The id, the merge link and the score are all taken before `c` is moved into the map.
        auto score = search_match_score(c.feedback.content, terms, phrase);
        stored.insert_or_assign(id, Scored{std::move(c), score});
    }
    if (!pairs.empty()) {
        std::vector<std::int64_t> targets;
        for (const auto& [child, target] : pairs)
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
        db::Params tp;
        // The targets are fetched under the same search condition, so this brings in matching
        // targets too old for the first 60, but not a target whose own text does not match.
        std::string tsql = "SELECT " + std::string(kListColumns) + " " + std::string(kListFrom) + " WHERE " +
                           search_condition(terms, q, tp);
        tsql += " AND f.id IN (" + ids_placeholders(targets, tp) + ") " + std::string(kListGroupBy);
        auto found = co_await state.pool.fetch_all<db::FeedbackListRow>(tsql, std::move(tp));
        for (auto& t : found) {
            auto score = search_match_score(t.feedback.content, terms, phrase);
            auto it = stored.find(t.feedback.id);
            if (it != stored.end())
                it->second.score = std::max(it->second.score, score);
            else
                stored.emplace(t.feedback.id, Scored{std::move(t), score});
        }
        // Folds a merged post into its target. If child 9 scores 14 and target 7 scores 5, post 7
        // goes on with 14 and post 9 leaves the list.
        for (const auto& [child, target] : pairs) {
            auto ti = stored.find(target);
            auto ci = stored.find(child);
            // A target that did not match the query is not in the map; its child then stays in the
            // list on its own, so the hit is not lost.
            if (ti == stored.end() || ci == stored.end()) continue;
            ti->second.score = std::max(ti->second.score, ci->second.score);
            stored.erase(ci);
        }
    }
    std::vector<Scored> list;
    list.reserve(stored.size());
    for (auto& [id, s] : stored) list.push_back(std::move(s));
    // Times are compared in whole seconds, so posts made within the same second fall through to
    // the comparison by id.
    auto secs = [](const db::OptTime& t) -> std::optional<std::int64_t> {
        if (!t) return std::nullopt;
        return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
    };
    // Better score first, then more likes, then newer, then higher id. The id makes the order
    // total, which matters because the list comes out of an unordered map: without it, equal posts
    // could change places between two pages.
    std::sort(list.begin(), list.end(), [&](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.row.like_count != b.row.like_count) return a.row.like_count > b.row.like_count;
        auto ta = secs(a.row.feedback.created_at), tb = secs(b.row.feedback.created_at);
        if (ta != tb) return tb < ta;  // none is earliest
        return a.row.feedback.id > b.row.feedback.id;
    });
    auto total = static_cast<std::int64_t>(list.size());
    auto offset = saturating_offset(page, page_size);
    std::vector<FeedbackOut> items;
    // With 45 results, page 3 of size 20 starts at 40 and gives 40 to 44. The bound is written as
    // `i - offset < page_size` because `offset + page_size` would overflow for a clamped offset.
    // Neither likes of the caller nor adoptions are looked up here, so both flags are false.
    for (std::int64_t i = offset; i < total && i - offset < page_size; ++i)
        items.push_back(list_row_to_out(std::move(list[static_cast<std::size_t>(i)].row), false, false));
    co_return FeedbackPage{total, page, page_size, items_out(items)};
}

}  // namespace

namespace {

// An integer of the list query; one outside 64 bits is above any bound, and
// where there is none (the page) the last.
std::int64_t board_query_int(PyQuery& q, std::string_view key, std::int64_t fallback, std::int64_t min,
                             std::optional<std::int64_t> max) {
    // An absent key gives the fallback without an issue. Bad text or a value out of bounds records
    // an issue and also returns the fallback, so the remaining keys are still read and checked.
    const std::string* text = q.value(key);
    if (!text) return fallback;
    auto v = parse_lax_int(*text, kBoardRules.int_text);
    if (!v) {
        q.add(lax_int_issue(q.loc(key), PyValue(*text), LaxIntFailure::IntParsing));
        return fallback;
    }
    // Held in 128 bits so that `hi + 1` below cannot overflow for a 64-bit bound, and so that "no
    // maximum" can be a number above every 64-bit value.
    const Int128 hi = max ? Int128(*max) : kInt128Max;
    auto n = fit_i64(*v);
    if (!n) {
        if (!max) return kIdOutOfRange;
        // The number does not fit 64 bits, so `hi + 1` is passed as a value sure to lie above the
        // bound. For `page_size` that is 51 against the range 1 to 50, while the issue still
        // carries the text as sent.
        q.add(int_bound_issue(q.loc(key), PyValue(*text), hi + 1, min, hi));
        return fallback;
    }
    if (*n < min || *n > hi) {
        q.add(int_bound_issue(q.loc(key), PyValue(*text), *n, min, hi));
        return fallback;
    }
    return *n;
}

std::string query_str(const PyQuery& q, std::string_view key, std::string_view fallback) {
    const std::string* v = q.value(key);
    return v ? *v : std::string(fallback);
}

}  // namespace

// Only the three numbers are checked here. The texts are taken as they come, and `list_feedback`
// decides what an unknown one means.
FeedbackListQuery FeedbackListQuery::read(PyQuery& query) {
    FeedbackListQuery out;
    out.recall = board_query_int(query, "recall", 0, 0, 1);
    out.page = board_query_int(query, "page", 1, 1, std::nullopt);
    out.page_size = board_query_int(query, "page_size", 20, 1, 50);
    out.sort = query_str(query, "sort", "likes");
    out.category = query_str(query, "category", "all");
    out.status = query_str(query, "status", "all");
    out.scope = query_str(query, "scope", "all");
    out.q = query_str(query, "q", "");
    return out;
}

// Builds one WHERE text for both the count and the page, then adds for the rows found whether the
// caller likes them, whether they were adopted, and their sub-task counts. An unknown category,
// status or scope sets no filter, and a sort other than `newest` orders by likes.
Task<FeedbackPage> list_feedback(Process& state, CallerId caller, FeedbackListQuery query) {
    const auto recall = query.recall, page = query.page, page_size = query.page_size;
    const std::string& sort = query.sort;
    const std::string& category = query.category;
    const std::string& status = query.status;
    const std::string& scope = query.scope;
    std::string qt = trimmed(query.q);
    // Recall needs both the flag and a text that is not blank; with blanks only, the normal list
    // is shown.
    if (recall != 0 && !qt.empty()) co_return co_await recall_feedback(state, qt, page, page_size);

    // Holds fixed text with markers only, while the values go to `params` in the same order. A new
    // condition must add both together, and may name only columns of `f`, because the count query
    // below does not join users or likes.
    std::string where;
    db::Params params;
    if (scope == "mine") {
        where += " AND f.user_id = ?";
        params.emplace_back(caller);
    }
    if (one_of(category, {"bug", "suggestion", "other"})) {
        where += " AND f.category = ?";
        params.emplace_back(category);
    }
    if (one_of(status, {"pending", "processing", "resolved", "closed"})) {
        where += " AND f.status = ?";
        params.emplace_back(status);
    }
    if (!qt.empty()) {
        where += " AND f.content LIKE ? ESCAPE '\\\\'";
        params.emplace_back(db::like_contains_pattern(qt));
    }
    // `params` is passed without a move because the page query uses the same values again,
    // followed by its limit and offset.
    auto count = co_await state.pool.fetch_one("SELECT COUNT(*) AS n FROM feedbacks f WHERE 1 = 1" + where, params);
    auto total = count.get<std::int64_t>(std::size_t{0});
    std::string sql = "SELECT " + std::string(kListColumns) + " " + std::string(kListFrom) + " WHERE 1 = 1" + where +
                      " " + std::string(kListGroupBy) + " ORDER BY f.pinned DESC";
    if (sort != "newest") sql += ", like_count DESC";
    // The id at the end settles ties, so a post does not appear on two pages or on none just
    // because others share its likes and time.
    sql += ", f.created_at DESC, f.id DESC LIMIT ? OFFSET ?";
    params.emplace_back(page_size);
    params.emplace_back(saturating_offset(page, page_size));
    auto rows = co_await state.pool.fetch_all<db::FeedbackListRow>(sql, std::move(params));

    // Holds the likes of the caller on the whole board, not just on this page, so it needs no id
    // list.
    std::set<std::int64_t> liked;
    for (const auto& r :
         co_await state.pool.fetch_all("SELECT feedback_id FROM feedback_likes WHERE user_id = ?", caller))
        liked.insert(r.get<std::int64_t>(std::size_t{0}));
    std::set<std::int64_t> adopted;
    std::map<std::int64_t, SubtaskCounts> counts;
    // An empty page skips these queries, since the id list would be empty.
    if (!rows.empty()) {
        std::vector<std::int64_t> ids;
        for (const auto& r : rows) ids.push_back(r.feedback.id);
        db::Params ap;
        auto asql = "SELECT feedback_id FROM point_logs WHERE reason = 'feedback_adopted' AND feedback_id IN (" +
                    ids_placeholders(ids, ap) + ")";
        for (const auto& r : co_await state.pool.fetch_all(asql, std::move(ap)))
            adopted.insert(r.get<std::int64_t>(std::size_t{0}));
        counts = co_await load_subtask_counts(state, ids);
    }
    std::vector<FeedbackOut> items;
    for (auto& r : rows) {
        // Copied out first, because the row is moved from on the next line and the id is needed
        // again for the counts.
        auto id = r.feedback.id;
        auto out = list_row_to_out(std::move(r), liked.contains(id), adopted.contains(id));
        if (auto it = counts.find(id); it != counts.end()) out.counts = it->second;
        items.push_back(std::move(out));
    }
    co_return FeedbackPage{total, page, page_size, items_out(items)};
}

Task<FeedbackStats> feedback_stats(Process& state, CallerId caller) {
    std::map<std::string, std::int64_t> tally;
    std::int64_t total = 0;
    for (const auto& r : co_await state.pool.fetch_all("SELECT status, COUNT(*) AS n FROM feedbacks GROUP BY status")) {
        auto status = r.get<std::optional<std::string>>(std::size_t{0}).value_or("");
        auto n = r.get<std::int64_t>(std::size_t{1});
        // Posts with a NULL or empty status count as pending. Grouping returns these as separate
        // rows, hence the `+=`: 2 with NULL, 1 empty and 4 `pending` make 7.
        tally[status.empty() ? "pending" : status] += n;
        total += n;
    }
    auto mine = co_await state.pool.fetch_one("SELECT COUNT(*) AS n FROM feedbacks WHERE user_id = ?", caller);
    // Indexing the map gives 0 for a status no post has. A status outside these four is still part
    // of `total`, so the four need not add up to it.
    co_return FeedbackStats{total,           tally["pending"], tally["processing"], tally["resolved"],
                            tally["closed"], mine.get<std::int64_t>(std::size_t{0})};
}

Task<std::vector<FeedbackItemOut>> feedback_roadmap(Process& state) {
    // Takes open posts that have a stage. The limit of 200 applies before the sort by stage below,
    // so on a fuller board pinned and well-liked posts are the ones kept, whatever their stage.
    auto rows = co_await state.pool.fetch_all<db::FeedbackListRow>(
        "SELECT " + std::string(kListColumns) + " " + std::string(kListFrom) +
        " WHERE f.roadmap_stage IS NOT NULL AND f.status NOT IN ('resolved', 'closed') " + std::string(kListGroupBy) +
        " ORDER BY f.pinned DESC, like_count DESC, f.created_at DESC, f.id DESC LIMIT 200");
    // A lower rank comes first: `verifying` is 0 and `exploring` is 4. An unknown stage gets 99
    // and goes to the end.
    auto rank = [](const db::FeedbackListRow& r) {
        static constexpr std::array<std::string_view, 5> kStages = {"verifying", "developing", "scheduled",
                                                                     "candidate", "exploring"};
        if (!r.feedback.roadmap_stage) return 99;
        for (std::size_t i = 0; i < kStages.size(); ++i)
            if (*r.feedback.roadmap_stage == kStages[i]) return static_cast<int>(i);
        return 99;
    };
    // The sort has to be stable: it groups by stage and keeps the query's order of pinned, likes
    // and time within each one.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.feedback.id);
    auto counts = co_await load_subtask_counts(state, ids);
    std::vector<FeedbackOut> items;
    for (auto& r : rows) {
        auto id = r.feedback.id;
        auto out = list_row_to_out(std::move(r), false, false);
        if (auto it = counts.find(id); it != counts.end()) out.counts = it->second;
        items.push_back(std::move(out));
    }
    co_return items_out(items);
}

// ---- answering and adopting -----------------------------------------------------

FeedbackUpdateIn FeedbackUpdateIn::read(PyFields& in) {
    FeedbackUpdateIn out;
    out.status = in.opt_text("status");
    check_one_of(in, "status", out.status, {"pending", "processing", "resolved", "closed"}, "无效的处理状态: ");
    out.admin_reply = in.opt_text("admin_reply", {0, 1000});
    out.pinned = in.opt_bool("pinned");
    out.roadmap_stage = in.opt_text("roadmap_stage");
    check_one_of(in, "roadmap_stage", out.roadmap_stage,
                 {"candidate", "scheduled", "exploring", "developing", "verifying"}, "无效的路线图阶段: ");
    if (auto n = in.opt_text("roadmap_note", {0, 300})) out.roadmap_note = clip_optional_text(utf8::trim(*n), 300);
    // These flags tell a member that was sent without a value from one that was not sent.
    // `update_feedback` clears the column in the first case and leaves it alone in the second,
    // which the empty optional alone could not express.
    out.roadmap_stage_given = in.member("roadmap_stage") != nullptr;
    out.roadmap_note_given = in.member("roadmap_note") != nullptr;
    return out;
}

// Decides everything on the locked row: whether the post may be resolved, which columns change and
// whether a reward is due. Update, points and ledger entry are committed together; the cache, the
// notices and the answer follow afterwards.
Task<FeedbackItemOut> update_feedback(AppState& state, CallerId admin, FeedbackUpdateIn in, FeedbackId item) {
    if (!co_await load_feedback(state, item)) throw not_found("反馈不存在");
    const auto points = state.feedback_board->adopt_points(*state.environment);
    // Read once, so that `replied_at` and `roadmap_updated_at` of one update carry the same time.
    const auto now = now_cst_secs(state.clock);

    // The item row is locked before anything is decided, so two adoptions
    // of one item queue and only the first finds no reward.
    auto tx = co_await state.pool.begin();
    auto locked = co_await tx.fetch_optional<FeedbackRow>(
        "SELECT " + std::string(kFeedbackColumns) + " FROM feedbacks f WHERE f.id = ? FOR UPDATE", item);
    // Tested again because the post may have been deleted between the first look and the lock.
    if (!locked) throw not_found("反馈不存在");
    const auto& cur = *locked;
    // A post cannot become resolved while sub-tasks are open. With 5 sub-tasks, 3 of them done and
    // 1 verifying, 5 - 3 = 2 are open and the update is refused before anything is written. A post
    // without sub-tasks passes, and so does one that was resolved already.
    if (in.status == "resolved" && cur.status != "resolved") {
        SubtaskCounts c;
        for (const auto& r : co_await tx.fetch_all(
                 "SELECT status, COUNT(*) AS n FROM feedback_subtasks WHERE feedback_id = ? GROUP BY status", item)) {
            auto status = r.get<std::optional<std::string>>(std::size_t{0}).value_or("");
            auto n = r.get<std::int64_t>(std::size_t{1});
            c.total += n;
            if (status == "done") c.done += n;
            if (status == "verifying") c.verifying += n;
        }
        if (c.total - c.done > 0)
            throw conflict(fmt::format("尚有 {}/{} 个验收子项未标记「已交付」（其中 {} 个待验证），不能把整帖标为已解决；"
                                       "请先逐项验收或调整子项",
                                       c.total - c.done, c.total, c.verifying));
    }
    bool was_resolved = cur.status == "resolved";
    // Noted before the update, so that the notice further down goes out only when a first reply
    // appears and not when one is edited.
    bool had_reply = cur.admin_reply && !cur.admin_reply->empty();

    db::UpdateSets sets;
    if (in.status && *in.status != cur.status) sets.add("status", *in.status);
    if (in.pinned && *in.pinned != cur.pinned) sets.add("pinned", *in.pinned);
    // Unlike the other columns, the reply is not compared with the stored one: sending the same
    // text again renews `replied_at`. A blank reply clears both the text and its time.
    if (in.admin_reply) {
        auto reply = utf8::trim(*in.admin_reply);
        if (!reply.empty()) {
            sets.add("admin_reply", std::string(utf8::take_chars(reply, 1000)));
            sets.add("replied_at", now);
        } else {
            sets.add("admin_reply", nullptr);
            sets.add("replied_at", nullptr);
        }
    }
    bool stage_written = in.roadmap_stage_given && in.roadmap_stage != cur.roadmap_stage;
    if (stage_written) sets.add("roadmap_stage", in.roadmap_stage);
    bool note_written = in.roadmap_note_given && in.roadmap_note != cur.roadmap_note;
    if (note_written) sets.add("roadmap_note", in.roadmap_note);
    if (stage_written || note_written) sets.add("roadmap_updated_at", now);

    // Only the step into resolved counts as an adoption; resolving a resolved post again does
    // nothing here.
    bool adopts = in.status == "resolved" && !was_resolved;
    bool points_awarded = false;
    std::optional<UserId> reward_to;
    if (adopts) {
        auto ledger = co_await tx.fetch_optional(
            "SELECT id FROM point_logs WHERE reason = ? AND feedback_id = ? LIMIT 1", "feedback_adopted", item);
        // The post was rewarded earlier, for instance before it was reopened. No points are paid
        // again, but the answer still says that they were awarded.
        if (ledger) {
            points_awarded = true;
        } else {
            // If the author's account is gone, `reward_to` stays empty and neither points nor a
            // ledger entry are written.
            auto author = co_await tx.fetch_optional("SELECT id FROM users WHERE id = ? LIMIT 1", cur.user_id);
            if (author) reward_to = UserId{cur.user_id};
        }
    }
    // Without changes the statement would have an empty SET, so it is skipped. The id is appended
    // last because the marker in the WHERE comes after those of the SET list.
    if (!sets.empty()) {
        sets.params.emplace_back(item);
        co_await tx.execute("UPDATE feedbacks SET " + sets.sql + " WHERE id = ?", std::move(sets.params));
    }
    if (reward_to) {
        // The balance and the `point_logs` row are written in the same transaction as the status.
        // The next adoption looks for that row, so one without the other would allow a second
        // payment or hide a missing one. `COALESCE` is needed because NULL plus a number stays
        // NULL.
        co_await tx.execute("UPDATE users SET points = COALESCE(points, 0) + ?, updated_at = NOW() WHERE id = ?",
                            points, *reward_to);
        co_await tx.execute(
            "INSERT INTO point_logs (user_id, amount, reason, feedback_id, created_at) VALUES (?, ?, ?, ?, NOW())",
            *reward_to, points, "feedback_adopted", item);
    }
    co_await tx.commit();
    if (reward_to) {
        points_awarded = true;
        // Done after the commit; earlier, another request could fill the cache again with the old
        // points.
        invalidate_user_cache(state, *reward_to);
        FeedbackNotice notice1{.user = *reward_to,
                               .type = "feedback_adopted",
                               .actor = admin,
                               .title = "你的建议被采纳了！",
                               .body = clip_optional_text(cur.content, 80),
                               .link = feedback_link(item.value),
                               .points = points,
                               .mentioned = true};
        co_await upsert_feedback_notification(state, std::move(notice1));
    }
    auto after = co_await load_feedback(state, item);
    if (!after) throw internal_error("反馈更新后读不到");
    if (!had_reply && after->admin_reply && !after->admin_reply->empty()) {
        FeedbackNotice notice2{.user = UserId{after->user_id},
                               .type = "feedback_reply",
                               .actor = admin,
                               .title = "官方回复了你的反馈",
                               .body = clip_optional_text(*after->admin_reply, 120),
                               .link = feedback_link(item.value),
                               .mentioned = true};
        co_await upsert_feedback_notification(state, std::move(notice2));
    }
    auto out = co_await build_feedback_out(state, admin, std::move(*after));
    out.points_awarded = points_awarded;
    co_return feedback_item_out(out);
}

// ---- merging -------------------------------------------------------------------

FeedbackMergeIn FeedbackMergeIn::read(PyFields& in) {
    // If no integer can be read, `target_id` keeps its default value.
    FeedbackMergeIn out;
    if (auto target = in.integer("target_id")) out.target_id = FeedbackId{board_id_value(*target)};
    return out;
}

// Links the post to its target and copies its likes there. Doing it again with the same target
// renews `merged_at` and brings over likes added since, but sends no second notice.
Task<FeedbackItemOut> merge_feedback(Process& state, CallerId admin, FeedbackId item, FeedbackMergeIn in) {
    const FeedbackId into = in.target_id;
    auto source = co_await load_feedback(state, item);
    if (!source) throw not_found("反馈不存在");
    if (into.value == item.value) throw bad_request("不能把反馈合并到它自己");
    auto parent = co_await load_feedback(state, into);
    if (!parent) throw not_found("合并目标（母帖）不存在");
    // A target that is itself merged is refused, and the message names the post it belongs to, so
    // the caller can merge into that one directly.
    if (parent->merged_into_id && *parent->merged_into_id != 0)
        throw bad_request(
            fmt::format("目标 #{} 已并入 #{}，请直接合并到最终母帖", into.value, *parent->merged_into_id));
    // Taken from the row as it was before the update, since afterwards the link points to the
    // target in any case.
    bool already_there = source->merged_into_id == into.value;
    {
        auto tx = co_await state.pool.begin();
        co_await tx.execute("UPDATE feedbacks SET merged_into_id = ?, merged_at = ? WHERE id = ?", into,
                            now_cst_secs(state.clock), item);
        auto likers = co_await tx.fetch_all("SELECT user_id FROM feedback_likes WHERE feedback_id = ?", item);
        // Users who like both posts must count once on the target. With likers 3 and 5 here and 5
        // and 8 there, only 3 is added. The likes of the merged post itself stay where they are.
        std::set<std::int64_t> present;
        for (const auto& r : co_await tx.fetch_all("SELECT user_id FROM feedback_likes WHERE feedback_id = ?", into))
            present.insert(r.get<std::int64_t>(std::size_t{0}));
        for (const auto& r : likers) {
            auto uid = r.get<std::int64_t>(std::size_t{0});
            if (!present.insert(uid).second) continue;
            // A like given meanwhile is already there: no second row, no failure.
            co_await tx.execute(
                "INSERT IGNORE INTO feedback_likes (feedback_id, user_id, created_at) VALUES (?, ?, NOW())", into, uid);
        }
        co_await tx.commit();
    }
    if (!already_there) {
        FeedbackNotice notice3{.user = UserId{source->user_id},
                               .type = "system",
                               .actor = admin,
                               .title = fmt::format("你的反馈已合并到 #{}", into.value),
                               .body = clip_optional_text(parent->content, 80),
                               .link = feedback_link(into.value),
                               .refresh_unread = true};
        co_await upsert_feedback_notification(state, std::move(notice3));
    }
    auto after = co_await load_feedback(state, item);
    if (!after) throw internal_error("反馈合并后读不到");
    co_return feedback_item_out(co_await build_feedback_out(state, admin, std::move(*after)));
}

// Removes only the link and its time. Likes that the merge copied to the former target remain
// there.
Task<FeedbackItemOut> unmerge_feedback(Process& state, CallerId admin, FeedbackId item) {
    auto row = co_await load_feedback(state, item);
    if (!row) throw not_found("反馈不存在");
    if (!row->merged_into_id) throw bad_request("该反馈不在任何合并关系里");
    co_await state.pool.execute("UPDATE feedbacks SET merged_into_id = NULL, merged_at = NULL WHERE id = ?", item);
    auto after = co_await load_feedback(state, item);
    if (!after) throw internal_error("反馈解除合并后读不到");
    co_return feedback_item_out(co_await build_feedback_out(state, admin, std::move(*after)));
}

// ---- sub-tasks and delivery records ----------------------------------------------

FeedbackSubtaskCreateIn FeedbackSubtaskCreateIn::read(PyFields& in) {
    FeedbackSubtaskCreateIn out;
    if (auto content = in.text("content", {1, 300})) {
        out.content = trimmed(*content);
        // A text of blanks can satisfy the length bound and still trim to nothing, so it gets its
        // own issue, which carries the text as it was sent.
        if (out.content.empty()) in.add(in.value_error("content", "子项内容不能为空", PyValue(*content)));
    }
    return out;
}

FeedbackSubtaskUpdateIn FeedbackSubtaskUpdateIn::read(PyFields& in) {
    FeedbackSubtaskUpdateIn out;
    if (auto c = in.opt_text("content", {1, 300})) {
        auto t = trimmed(*c);
        // Blank content is treated as not given and leaves the stored text alone, whereas on
        // creation it is refused.
        if (!t.empty()) out.content = std::move(t);
    }
    out.status = in.opt_text("status");
    check_one_of(in, "status", out.status, {"todo", "done", "verifying"}, "无效的子项状态: ");
    return out;
}

FeedbackRefCreateIn FeedbackRefCreateIn::read(PyFields& in) {
    FeedbackRefCreateIn out;
    if (auto kind = in.text("kind")) {
        out.kind = std::move(*kind);
        check_one_of(in, "kind", out.kind, {"evidence", "version", "commit"}, "无效的交付记录类型: ");
    }
    if (auto value = in.text("value", {1, 200})) {
        out.value = trimmed(*value);
        // As with sub-tasks, a value that trims to nothing is refused even though its raw length
        // was within the bound.
        if (out.value.empty()) in.add(in.value_error("value", "记录内容不能为空", PyValue(*value)));
    }
    if (auto note = in.opt_text("note", {0, 300})) out.note = clip_optional_text(utf8::trim(*note), 300);
    if (auto subtask = in.opt_integer("subtask_id")) out.subtask_id = board_id_value(*subtask);
    return out;
}

// The post must exist before a sub-task is added. The new row is read back by its insert id, which
// supplies the creation time set by the database.
Task<FeedbackSubtaskOut> add_feedback_subtask(Process& state, FeedbackId item, FeedbackSubtaskCreateIn in) {
    const std::string& content = in.content;
    if (!co_await load_feedback(state, item)) throw not_found("反馈不存在");
    auto res = co_await state.pool.execute(
        "INSERT INTO feedback_subtasks (feedback_id, content, status, created_at, updated_at) VALUES (?, ?, 'todo', "
        "NOW(), NOW())",
        item, content);
    auto row = co_await load_feedback_subtask(state, FeedbackSubtaskId{static_cast<std::int64_t>(res.last_insert_id)});
    if (!row) throw internal_error("子项写入后读不到");
    co_return (co_await build_feedback_subtask_out(state, *row));
}

Task<FeedbackSubtaskOut> update_feedback_subtask(Process& state, FeedbackSubtaskUpdateIn in,
                                                 FeedbackSubtaskId subtask) {
    auto row = co_await load_feedback_subtask(state, subtask);
    if (!row) throw not_found("子项不存在");
    // Values equal to the stored ones are dropped here, so an edit that changes nothing runs no
    // UPDATE and leaves `updated_at` as it was.
    if (in.content == row->content) in.content.reset();
    if (in.status == row->status) in.status.reset();
    if (in.content || in.status) {
        db::UpdateSets sets;
        if (in.content) sets.add("content", *in.content);
        if (in.status) sets.add("status", *in.status);
        sets.add("updated_at", now_cst_secs(state.clock));
        // Pushed after the SET values, because the marker of the WHERE comes last.
        sets.params.emplace_back(subtask);
        co_await state.pool.execute("UPDATE feedback_subtasks SET " + sets.sql + " WHERE id = ?",
                                    std::move(sets.params));
    }
    auto after = co_await load_feedback_subtask(state, subtask);
    if (!after) throw internal_error("子项更新后读不到");
    co_return (co_await build_feedback_subtask_out(state, *after));
}

Task<void> delete_feedback_subtask(Process& state, FeedbackSubtaskId subtask) {
    auto row = co_await load_feedback_subtask(state, subtask);
    if (!row) throw not_found("子项不存在");
    // The delivery records of a sub-task are deleted with it, not handed to the post. Both deletes
    // share a transaction, so no record is left pointing to a sub-task that is gone.
    auto tx = co_await state.pool.begin();
    co_await tx.execute("DELETE FROM feedback_refs WHERE subtask_id = ?", row->id);
    co_await tx.execute("DELETE FROM feedback_subtasks WHERE id = ?", row->id);
    co_await tx.commit();
}

Task<FeedbackRefRow> add_feedback_ref(Process& state, FeedbackId item, FeedbackRefCreateIn in) {
    if (!co_await load_feedback(state, item)) throw not_found("反馈不存在");
    if (in.subtask_id) {
        // The sub-task must belong to this same post. `get_feedback` loads sub-tasks and records
        // by post id and matches them up, so a record tied to a sub-task of another post would
        // appear in neither list.
        auto owner = co_await state.pool.fetch_optional("SELECT feedback_id FROM feedback_subtasks WHERE id = ? LIMIT 1",
                                                        *in.subtask_id);
        if (!owner || owner->get<std::int64_t>(std::size_t{0}) != item.value)
            throw bad_request("subtask_id 不属于该反馈");
    }
    auto res = co_await state.pool.execute(
        "INSERT INTO feedback_refs (feedback_id, subtask_id, kind, value, note, created_at) VALUES (?, ?, ?, ?, ?, "
        "NOW())",
        item, in.subtask_id, in.kind, in.value, in.note);
    auto row = co_await state.pool.fetch_optional<FeedbackRefRow>(std::string(kRefColumns) + "WHERE id = ? LIMIT 1",
                                                                  static_cast<std::int64_t>(res.last_insert_id));
    if (!row) throw internal_error("交付记录写入后读不到");
    co_return std::move(*row);
}

Task<void> delete_feedback_ref(Process& state, FeedbackRefId ref) {
    // The number of deleted rows serves as the test for existence, so no look beforehand is
    // needed: deleting the same record twice gives not found the second time.
    auto res = co_await state.pool.execute("DELETE FROM feedback_refs WHERE id = ?", ref);
    if (res.rows_affected == 0) throw not_found("交付记录不存在");
}

}  // namespace pagelark::services::feedback
