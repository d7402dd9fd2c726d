/*
 * Answers the plaza's requests by building SQL over shares, notes, users and follows and shaping
 * the rows into answer records. The two feed listings check their input, fill a PlazaFilter and
 * hand it to query_plaza, which counts the matches, reads one page and then looks up content,
 * likes and follows for the rows on it. Tags and rankings reuse the same visibility text and
 * snapshot expressions, so they agree with the feed. The like and follow toggles delete first and
 * insert only when nothing was deleted, then notify the other user and look at milestones.
 */
#include "services/sharing/plaza.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/users.hpp"
#include "services/community/digests.hpp"
#include "services/sharing/share_points.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_text.hpp"

namespace pagelark::services::sharing {
namespace {

namespace bj = boost::json;

// A share in snapshot mode is seen through its snapshot everywhere on the plaza.
#define PLAZA_SNAP "(ns.use_snapshot = 1 AND ns.snapshot_content IS NOT NULL)"
// A snapshot without its own title falls back to the live title. With use_snapshot = 1 but
// snapshot_content NULL the whole condition is false, so title, tags and content all come from the
// live note together.
constexpr std::string_view kTitleExpr = "IF(" PLAZA_SNAP ", COALESCE(ns.snapshot_title, n.title), n.title)";
constexpr std::string_view kTagsExpr = "IF(" PLAZA_SNAP ", COALESCE(ns.snapshot_tags, n.tags), n.tags)";
// No COALESCE is needed here, because the condition already requires snapshot_content to be
// non-null.
constexpr std::string_view kContentExpr = "IF(" PLAZA_SNAP ", ns.snapshot_content, n.content)";
#undef PLAZA_SNAP

// The text ends in WHERE, so a condition must follow directly. The LEFT JOIN keeps shares whose
// owner has no users row, which is why the owner columns are optional in the row types.
constexpr std::string_view kPlazaFrom =
    " FROM note_shares ns JOIN notes n ON n.id = ns.note_id LEFT JOIN users u ON u.id = ns.owner_id WHERE";
// Starts without AND and therefore has to be the first condition after WHERE. A NULL expires_at
// means the share does not expire; otherwise the database clock decides.
constexpr std::string_view kVisible =
    " ns.is_public = 1 AND n.deleted_at IS NULL AND (ns.expires_at IS NULL OR ns.expires_at > NOW())";

constexpr std::array<std::string_view, 3> kShareCategories{"essay", "tutorial", "template"};
constexpr std::array<std::string_view, 6> kReportReasons{"spam", "porn", "abuse", "other", "illegal", "infringe"};
// Each pair is a follower count and the points given for reaching it: 10 followers bring 20
// points. The count also goes into the award key in toggle_follow, so changing a threshold creates
// a new key.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 3> kFollowerMilestones{{{10, 20}, {50, 50}, {200, 150}}};

// The size is deduced, so lists of different lengths share this check. The comparison is exact,
// including letter case.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Stored empty values are replaced only when shown; the rows themselves are not changed.
std::string shown_category(const std::string& c) { return c.empty() ? std::string("essay") : c; }
std::string shown_title(const std::string& t) { return t.empty() ? std::string("无标题") : t; }

// Bounds the size only from above: 1000 becomes 500, while 0 and negative values pass through.
// Zero yields an empty page, and a negative size is refused by page_offset.
std::int64_t clamp_page_size(std::int64_t page_size) { return std::min(page_size, kMaxPlazaPageSize); }

// (page - 1) * page_size without overflow. A page below 1 or a negative page
// size has no rows to answer: the statement is refused as the database
// would refuse a negative bound.
std::int64_t page_offset(std::int64_t page, std::int64_t page_size) {
    if (page < 1 || page_size < 0) throw internal_error("page below 1 or negative page size");
    // Page 3 of size 20 gives 40. The product of two 64-bit values fits in 128 bits, so a huge
    // page number is capped at the 64-bit maximum below and simply finds no rows, instead of
    // wrapping around.
    __int128 v = (static_cast<__int128>(page) - 1) * page_size;
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// An unset field adds no condition, and the set ones are joined with AND. The search and tag
// fields hold finished LIKE patterns rather than the user's raw text.
struct PlazaFilter {
    std::optional<std::string> search, tag, category;
    std::optional<std::int64_t> owner;
    bool following = false;
};

// Adds a condition and its value in one step, so the positional placeholders and the parameter
// list stay in the same order.
void push_condition(std::string& sql, db::Params& params, std::string_view condition, db::Param value) {
    sql += condition;
    params.push_back(std::move(value));
}

// Appends to a statement that ends in WHERE. query_plaza calls it for both the count and the page
// with the same filter, so a new condition added here applies to both, and the total keeps
// describing the listed rows.
void push_plaza_conditions(std::string& sql, db::Params& params, const PlazaFilter& f, CallerId caller) {
    sql += kVisible;
    if (f.search) {
        // The four backslashes in the source become two in the SQL text, which MySQL's default
        // string syntax reads as one escape character.
        sql += fmt::format(" AND ({} LIKE ? ESCAPE '\\\\' OR {} LIKE ? ESCAPE '\\\\' OR {} LIKE ? ESCAPE '\\\\')",
                           kTitleExpr, kContentExpr, kTagsExpr);
        // The same pattern is bound once for each of the three placeholders: title, content and
        // tags.
        for (int i = 0; i < 3; ++i) params.emplace_back(*f.search);
    }
    if (f.tag) push_condition(sql, params, fmt::format(" AND {} LIKE ? ESCAPE '\\\\'", kTagsExpr), *f.tag);
    if (f.category) push_condition(sql, params, " AND ns.category = ?", *f.category);
    if (f.owner) push_condition(sql, params, " AND ns.owner_id = ?", *f.owner);
    if (f.following)
        push_condition(sql, params, " AND ns.owner_id IN (SELECT following_id FROM user_follows WHERE follower_id = ?)",
                       caller);
}

// One share as the page query returns it. The title and tags already have the snapshot rule
// applied, while note_category is read from the live note.
struct PlazaRow {
    std::int64_t id = 0;
    std::string token;
    std::int64_t owner_id = 0;
    db::OptTime created_at;
    std::int64_t like_count = 0, view_count = 0;
    bool is_featured = false;
    std::int64_t save_count = 0;
    std::string category, title;
    std::optional<std::string> tags, nickname, username, avatar_url, note_category;
};
PAGELARK_RECORD(PlazaRow, id, token, owner_id, created_at, like_count, view_count, is_featured, save_count, category,
                title, tags, nickname, username, avatar_url, note_category)

struct ShareContent {
    // Content is read in a second query for the rows of one page only, so the sorted page query
    // does not carry whole note bodies.
    std::int64_t id = 0;
    std::optional<std::string> content;
};
PAGELARK_RECORD(ShareContent, id, content)

Task<PlazaPage> query_plaza(Process& state, CallerId caller, const PlazaFilter& filter, std::string_view sort,
                            std::int64_t page, std::int64_t page_size) {
    // Shared by both feed listings. It runs the count, then the page, then three lookups by id,
    // and joins the results in memory so that the order of the page query is kept. Callers must
    // have checked sort and capped page_size beforehand.
    PlazaPage out;
    out.page = page;
    out.page_size = page_size;
    {
        std::string sql = "SELECT COUNT(*)" + std::string(kPlazaFrom);
        db::Params params;
        push_plaza_conditions(sql, params, filter, caller);
        // The count and the page are separate statements without a transaction, so a share
        // published between them can make total and items differ slightly.
        out.total = co_await state.pool.fetch_one<std::int64_t>(sql, std::move(params));
    }
    std::string sql = fmt::format(
        "SELECT ns.id, ns.token, ns.owner_id, ns.created_at, ns.like_count, ns.view_count, ns.is_featured, "
        "ns.save_count, ns.category, {} AS title, {} AS tags, u.nickname, u.username, u.avatar_url, "
        "n.category AS note_category{}",
        kTitleExpr, kTagsExpr, kPlazaFrom);
    db::Params params;
    push_plaza_conditions(sql, params, filter, caller);
    // Anything other than "hot" sorts by newest here. The share id ends both orders, so rows with
    // equal counts or times keep a fixed place and do not shift between pages.
    if (sort == "hot")
        sql += " ORDER BY ns.like_count DESC, ns.view_count DESC, ns.created_at DESC, ns.id DESC LIMIT ? OFFSET ?";
    else
        sql += " ORDER BY ns.created_at DESC, ns.id DESC LIMIT ? OFFSET ?";
    // Limit and offset are the last placeholders, so they must be pushed after the filter values.
    // Page 2 with size 20 binds 20 and 20. A page below 1 throws here, after the count has already
    // run.
    params.emplace_back(page_size);
    params.emplace_back(page_offset(page, page_size));
    auto rows = co_await state.pool.fetch_all<PlazaRow>(sql, std::move(params));
    // An empty page returns before the lookups, since an IN list with no entries is not valid SQL.
    // The total is still filled in.
    if (rows.empty()) co_return out;

    // An owner with several shares on the page appears several times in owners. The duplicates are
    // harmless in an IN list and keep the number of values equal to placeholders(rows.size()).
    db::Params ids, owners;
    for (const auto& r : rows) {
        ids.emplace_back(r.id);
        owners.emplace_back(r.owner_id);
    }
    // Keyed by share id, because the IN query promises no row order.
    std::unordered_map<std::int64_t, std::optional<std::string>> contents;
    for (auto& c : co_await state.pool.fetch_all<ShareContent>(
             fmt::format("SELECT ns.id, {} AS content FROM note_shares ns JOIN notes n ON n.id = ns.note_id WHERE "
                         "ns.id IN ({})",
                         kContentExpr, db::placeholders(rows.size())),
             ids))
        contents[c.id] = std::move(c.content);
    // What the caller has liked and whom the caller follows, gathered with one query each rather
    // than one per item.
    std::unordered_set<std::int64_t> liked, followed;
    for (auto id : co_await state.pool.fetch_all<std::int64_t>(
             "SELECT share_id FROM note_share_likes WHERE user_id = ? AND share_id IN (" +
                 db::placeholders(rows.size()) + ")",
             caller,
             ids))
        liked.insert(id);
    for (auto id : co_await state.pool.fetch_all<std::int64_t>(
             "SELECT following_id FROM user_follows WHERE follower_id = ? AND following_id IN (" +
                 db::placeholders(rows.size()) + ")",
             caller, owners))
        followed.insert(id);

    out.items.reserve(rows.size());
    for (auto& r : rows) {
        // A share can vanish between the page query and the content query, so a missing entry is
        // possible and gives the excerpt function no content.
        auto it = contents.find(r.id);
        PlazaItem item;
        item.category = shown_category(r.category);
        item.created_at = r.created_at;
        item.is_featured = r.is_featured;
        item.is_following = followed.contains(r.owner_id);
        item.is_mine = r.owner_id == caller.value;
        // Depends on the live note's category being "模板" (template), not on the share's own
        // category, so the two can disagree.
        item.is_template = r.note_category && *r.note_category == "模板";
        item.like_count = r.like_count;
        item.liked_by_me = liked.contains(r.id);
        item.owner_id = r.owner_id;
        item.save_count = r.save_count;
        item.sharer = db::display_name(r.nickname, r.username);
        item.sharer_avatar = std::move(r.avatar_url);
        // The excerpt is made from the content chosen by kContentExpr, so a share in snapshot mode
        // does not reveal later edits of the note in its summary.
        item.summary = plain_text_excerpt(it == contents.end() ? std::nullopt : it->second);
        item.tags = split_note_tags(r.tags);
        item.title = shown_title(r.title);
        item.token = std::move(r.token);
        item.view_count = r.view_count;
        out.items.push_back(std::move(item));
    }
    co_return out;
}

// Throws not-found for an unknown id, so that callers answer with an error rather than an empty
// list or a follow of nobody.
Task<void> require_user(Process& state, UserId user) {
    auto row = co_await state.pool.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? LIMIT 1", user);
    if (!row) throw not_found("用户不存在");
}

// Used for the user page and the follow lists. The username is not optional here, because both
// queries take it from an existing users row.
struct PlazaUserRow {
    std::int64_t id = 0;
    std::optional<std::string> nickname;
    std::string username;
    std::optional<std::string> avatar_url, bio;
};
PAGELARK_RECORD(PlazaUserRow, id, nickname, username, avatar_url, bio)

struct RankRow {
    std::string token, title;
    std::optional<std::string> nickname, username, avatar_url;
    std::int64_t like_count = 0, view_count = 0, save_count = 0;
    std::string category;
};
PAGELARK_RECORD(RankRow, token, title, nickname, username, avatar_url, like_count, view_count, save_count, category)



struct LikeShare {
    // The few share fields that toggle_share_like needs, read before the toggle; the new like
    // count is read separately afterwards.
    std::int64_t id = 0, note_id = 0, owner_id = 0;
    std::string token;
};
PAGELARK_RECORD(LikeShare, id, note_id, owner_id, token)

struct ReportShare {
    // Carries is_public so that report_share can check it in code after finding the row by token
    // alone.
    std::int64_t id = 0;
    std::string token;
    std::int64_t owner_id = 0;
    bool is_public = false;
};
PAGELARK_RECORD(ReportShare, id, token, owner_id, is_public)

struct ShareSums {
    std::int64_t count = 0, likes = 0;
};
PAGELARK_RECORD(ShareSums, count, likes)

struct FollowerCount {
    std::int64_t id = 0, n = 0;
};
PAGELARK_RECORD(FollowerCount, id, n)

Task<std::int64_t> count_followers(Process& state, UserId user) {
    // A failed count is answered as 0 instead of failing the request. In toggle_follow this also
    // means that no milestone is reached, since the lowest threshold is 10.
    try {
        co_return co_await state.pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM user_follows WHERE following_id = ?", user);
    } catch (const std::exception&) {
    }
    co_return 0;
}

}  // namespace

Task<PlazaPage> list_plaza(Process& state, CallerId caller, PlazaQuery query) {
    // Defaults apply only to absent fields: an empty scope or sort is rejected, while an empty
    // category means no filter. All three are checked before the first query runs.
    std::string scope = query.scope.value_or("all");
    std::string sort = query.sort.value_or("newest");
    if (scope != "all" && scope != "following") throw unprocessable("scope 只能是 all 或 following");
    std::optional<std::string> category;
    if (query.category && !query.category->empty()) {
        if (!one_of(kShareCategories, *query.category)) throw unprocessable("未知的内容分类");
        category = query.category;
    }
    if (sort != "newest" && sort != "hot") throw unprocessable("sort 只能是 newest 或 hot");
    PlazaFilter f;
    // Both patterns are optional, and when one is empty its condition is left out.
    f.search = plaza_like_pattern(query.q);
    f.tag = plaza_like_pattern(query.tag);
    f.category = std::move(category);
    f.following = scope == "following";
    std::int64_t page = query.page.value_or(1);
    std::int64_t page_size = clamp_page_size(query.page_size.value_or(20));
    co_return co_await query_plaza(state, caller, f, sort, page, page_size);
}

Task<PlazaTags> list_plaza_tags(Process& state, PlazaQuery query) {
    // Only page_size is read from the query, and it serves as the number of tags: 0 becomes 1 and
    // 100 becomes 50.
    std::int64_t limit = std::clamp<std::int64_t>(query.page_size.value_or(20), 1, 50);
    // Reads the tag text of every visible share, since tags are stored as one text per note and
    // have to be split before counting. The cost therefore grows with the number of shares, not
    // with the limit.
    auto rows = co_await state.pool.fetch_all<std::optional<std::string>>(
        fmt::format("SELECT {} AS tags FROM note_shares ns JOIN notes n ON n.id = ns.note_id WHERE{}", kTagsExpr,
                    kVisible));
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& tags : rows) {
        if (!tags) continue;
        for (auto& t : split_note_tags(tags)) ++counts[std::move(t)];
    }
    std::vector<std::pair<std::string, std::int64_t>> sorted(counts.begin(), counts.end());
    // partial_sort needs its middle position inside the vector, so the limit is lowered to the
    // number of distinct tags.
    auto keep = std::min<std::size_t>(sorted.size(), static_cast<std::size_t>(limit));
    // Ties are settled by tag text, because the hash map has no stable order. Counts of b 5, c 3
    // and a 3 give b, a, c.
    auto by_count = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep), sorted.end(), by_count);
    PlazaTags out;
    out.tags.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) out.tags.push_back(std::move(sorted[i].first));
    co_return out;
}

Task<Rankings> get_plaza_rankings(Process& state, RankingsQuery query) {
    // An absent type means "hot". Other values are refused here, so the last branch below can only
    // be "saved".
    std::string type = query.type.value_or("hot");
    if (type != "hot" && type != "rising" && type != "saved")
        throw unprocessable("type 只能是 hot / rising / saved");
    std::string sql = fmt::format(
        "SELECT ns.token, {} AS title, u.nickname, u.username, u.avatar_url, ns.like_count, ns.view_count, "
        "ns.save_count, ns.category{}{}",
        kTitleExpr, kPlazaFrom, kVisible);
    db::Params params;
    if (type == "hot") {
        sql += " ORDER BY ns.like_count DESC, ns.view_count DESC, ns.created_at DESC LIMIT ?";
    } else if (type == "rising") {
        // Covers shares created in the last 2,592,000 seconds, which is 30 days. A like weighs as
        // much as two views: 5 likes and 10 views score 20, level with 20 views alone, and then
        // the newer share wins.
        sql += " AND ns.created_at >= ? ORDER BY (ns.like_count * 2 + ns.view_count) DESC, ns.created_at DESC, "
               "ns.id DESC LIMIT ?";
        // The cutoff comes from the process clock rather than the database's NOW(). It must be
        // pushed before the row limit to match the order of the placeholders.
        params.emplace_back(now_cst(state.clock) - std::chrono::seconds(2'592'000));
    } else {
        sql += " ORDER BY ns.save_count DESC, ns.like_count DESC, ns.created_at DESC LIMIT ?";
    }
    params.emplace_back(10);
    auto rows = co_await state.pool.fetch_all<RankRow>(sql, std::move(params));
    Rankings out;
    out.items.reserve(rows.size());
    // Ranks are positions starting at 1, so shares with equal numbers still get different ranks.
    // The items are filled by position, which ties this list to the field order of RankItem.
    std::int64_t rank = 0;
    for (auto& r : rows)
        out.items.push_back({shown_category(r.category), r.like_count, ++rank, r.save_count,
                             db::display_name(r.nickname, r.username), std::move(r.avatar_url), shown_title(r.title),
                             std::move(r.token), r.view_count});
    out.type = std::move(type);
    co_return out;
}

Task<Digests> list_published_digests(Process& state) {
    // Fetched apart from the history because only the newest digest carries its payload. Both
    // queries sort alike, so the latest digest is also the first history entry unless the table
    // changes between them.
    auto latest = co_await state.pool.fetch_optional<community::WeeklyDigestOut>(
        "SELECT id, week_key, title, CAST(payload AS CHAR) AS payload, published, published_at, mail_result, "
        "created_at FROM weekly_digests WHERE published = 1 ORDER BY published_at DESC, id DESC LIMIT 1");
    Digests out;
    out.history = co_await state.pool.fetch_all<DigestEntry>(
        "SELECT id, week_key, title, published_at FROM weekly_digests WHERE published = 1 ORDER BY published_at "
        "DESC, id DESC");
    if (latest) {
        // With an error_code the parser reports bad JSON instead of throwing, so an unreadable
        // payload does not cost the caller the title, dates and history.
        boost::system::error_code ec;
        bj::value payload = bj::parse(latest->payload.text.value_or(""), ec);
        if (ec) payload = bj::object();
        out.latest = LatestDigest{latest->created_at,       latest->id,           std::move(latest->mail_result),
                                  std::move(payload),       latest->published,    latest->published_at,
                                  std::move(latest->title), std::move(latest->week_key)};
    }
    co_return out;
}

Task<Activities> list_published_activities(Process& state) {
    // The filter is passed as SQL text, including its leading space, so unpublished activities are
    // left out by the query itself.
    auto items = co_await community::load_topic_activities(state, " WHERE published = 1", 50);
    co_return Activities{std::move(items)};
}

Task<LikeState> toggle_share_like(Process& state, CallerId caller, std::string_view token) {
    // Flips the caller's like on a public share. The like row and the counter change in one
    // transaction; the notification and milestone check follow after the commit and only for a new
    // like.
    auto share = co_await state.pool.fetch_optional<LikeShare>(
        "SELECT id, note_id, owner_id, like_count, token FROM note_shares WHERE token = ? AND is_public = 1 LIMIT 1",
        token);
    if (!share) throw not_found("该分享不在广场中");
    bool liked = false;
    {
        // The like row and like_count have to commit together, otherwise the stored counter would
        // drift from the rows it counts.
        auto tx = co_await state.pool.begin();
        // Toggles of one share take turns: a delete that finds nothing and the
        // insert after it would otherwise deadlock on the pair's gap.
        co_await tx.fetch_optional<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", share->id);
        auto removed =
            co_await tx.execute("DELETE FROM note_share_likes WHERE share_id = ? AND user_id = ?", share->id, caller);
        // The number of deleted rows tells which way to toggle, so no separate read is needed.
        // GREATEST keeps the counter from ending below 0.
        if (removed.rows_affected > 0) {
            co_await tx.execute("UPDATE note_shares SET like_count = GREATEST(like_count - 1, 0) WHERE id = ?",
                                share->id);
        } else {
            // INSERT IGNORE affects no rows when the pair already exists. The counter is then left
            // alone, and no notification is sent because liked stays false.
            auto added = co_await tx.execute(
                "INSERT IGNORE INTO note_share_likes (share_id, user_id, created_at) VALUES (?, ?, NOW())", share->id,
                caller);
            if (added.rows_affected > 0) {
                co_await tx.execute("UPDATE note_shares SET like_count = like_count + 1 WHERE id = ?", share->id);
                liked = true;
            }
        }
        co_await tx.commit();
    }
    // Read after the commit, so the answer reflects the stored value and may include likes that
    // others have added meanwhile.
    auto like_count =
        co_await state.pool.fetch_one<std::int64_t>("SELECT like_count FROM note_shares WHERE id = ?", share->id);
    // Taking a like back sends nothing. The like is already committed here, so an exception from
    // the steps below reaches the caller without undoing it.
    if (liked) {
        // There are two levels of absence: the outer optional is empty when the note is gone, the
        // inner one when its title is NULL. Both lead to the placeholder title.
        auto title = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT title FROM notes WHERE id = ?", share->note_id);
        // Trimming comes first, so leading spaces do not use up the 40 characters and a title made
        // only of spaces counts as empty.
        std::string shown = first_chars(utf8::trim(title && *title ? **title : std::string()), 40);
        if (shown.empty()) shown = "未命名笔记";
        NotificationIn n;
        n.user = UserId{share->owner_id};
        n.type = "like";
        n.actor = caller;
        n.title = fmt::format("赞了你的分享《{}》", shown);
        n.link = "plaza:share:" + share->token;
        n.merge = true;
        co_await upsert_notification(state, std::move(n));
        // Reads the full record again, because the milestone check takes the whole share and the
        // row fetched at the start predates the new like.
        auto row = co_await fetch_share_by_id(state, ShareId{share->id});
        if (!row) throw internal_error("分享记录已不存在");
        co_await check_share_milestones(state, *row);
        // Comes last, so the owner's cached data is dropped after the steps above have made their
        // changes.
        invalidate_user_cache(state, UserId{share->owner_id});
    }
    co_return LikeState{like_count, liked};
}

Task<void> report_share(Process& state, CallerId caller, std::string_view token, ReportIn body) {
    // Runs before the reason check and any database work. The key holds the caller's id, so one
    // user's reports do not use up another's allowance.
    check_rate_limit(*state.rate_limiter, fmt::format("plaza_report:u:{}", caller.value), 5, 3600);
    if (!one_of(kReportReasons, body.reason)) throw bad_request("未知的举报理由");
    auto share = co_await state.pool.fetch_optional<ReportShare>(
        "SELECT id, token, owner_id, is_public FROM note_shares WHERE token = ? LIMIT 1", token);
    // An unknown token and a share that is not public get the same answer, so the reply does not
    // tell that a private share exists.
    if (!share || !share->is_public) throw not_found("该分享不在广场中");
    if (share->owner_id == caller.value) throw conflict("不能举报自己的分享");
    // Only a pending report blocks another one; once its status changes, the same user may report
    // the share again.
    auto pending = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM content_reports WHERE share_id = ? AND reporter_id = ? AND status = 'pending'",
        share->id, caller);
    if (pending > 0) throw conflict("你已举报过该内容，请等待处理");
    auto detail = clip_report_detail(body.detail);
    // A detail that is empty after clipping is stored as NULL, the same as one that was not sent.
    if (detail && detail->empty()) detail.reset();
    co_await state.pool.execute(
        "INSERT INTO content_reports (share_id, share_token, reporter_id, reason, detail, status, created_at) VALUES "
        "(?, ?, ?, ?, ?, 'pending', NOW())",
        share->id, share->token, caller, body.reason, detail);
}

// Builds a user's public page from separate counts. An unknown user is refused first, so the later
// queries can assume that the id exists.
Task<PlazaUser> get_plaza_user(Process& state, CallerId caller, UserId path_user) {
    auto user = co_await state.pool.fetch_optional<PlazaUserRow>(
        "SELECT id, nickname, username, avatar_url, bio FROM users WHERE id = ? LIMIT 1", path_user);
    if (!user) throw not_found("用户不存在");
    auto following_count =
        co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM user_follows WHERE follower_id = ?", path_user);
    // SUM over no rows is NULL, so COALESCE turns it into 0. SUM of integers has a DECIMAL type in
    // MySQL, hence the cast back to an integer for ShareSums.
    auto sums = co_await state.pool.fetch_one<ShareSums>(
        "SELECT COUNT(*) AS count, CAST(COALESCE(SUM(ns.like_count), 0) AS SIGNED) AS likes FROM note_shares ns JOIN "
        "notes n ON n.id = "
        "ns.note_id WHERE ns.owner_id = ? AND ns.is_public = 1 AND n.deleted_at IS NULL",
        path_user);
    bool is_following = false;
    // Nobody can follow themselves, so on the caller's own page the query is skipped and the flag
    // stays false.
    if (caller.value != path_user.value) {
        auto row = co_await state.pool.fetch_optional<std::int64_t>(
            "SELECT 1 FROM user_follows WHERE follower_id = ? AND following_id = ? LIMIT 1", caller, path_user);
        is_following = row.has_value();
    }
    // Usage rows name a shared template as "share:" followed by its token, so the ids are rebuilt
    // from the user's featured shares before matching.
    auto template_used = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM template_usage WHERE template_id IN (SELECT CONCAT('share:', token) FROM note_shares "
        "WHERE owner_id = ? AND is_featured = 1)",
        path_user);
    auto followers = co_await count_followers(state, path_user);
    // Filled by position in the order of PlazaUser's fields. Several neighbours are 64-bit
    // integers, so a swapped pair would still compile and show the wrong numbers.
    co_return PlazaUser{std::move(user->avatar_url),
                        std::move(user->bio),
                        followers,
                        following_count,
                        is_following,
                        caller.value == path_user.value,
                        sums.likes,
                        db::display_name(user->nickname, user->username),
                        sums.count,
                        template_used,
                        path_user.value};
}

// Uses only sort, page and page_size from the query; scope, q, tag and category have no effect
// here. The visibility rules still apply, even when callers list their own shares.
Task<PlazaPage> list_plaza_user_notes(Process& state, CallerId caller, UserId user, PlazaQuery query) {
    std::string sort = query.sort.value_or("newest");
    if (sort != "newest" && sort != "hot") throw unprocessable("sort 只能是 newest 或 hot");
    co_await require_user(state, user);
    PlazaFilter f;
    f.owner = user.value;
    std::int64_t page = query.page.value_or(1);
    std::int64_t page_size = clamp_page_size(query.page_size.value_or(20));
    co_return co_await query_plaza(state, caller, f, sort, page, page_size);
}

// Flips whether the caller follows the target. Following oneself is refused before any query, and
// an unknown target before any change.
Task<FollowState> toggle_follow(Process& state, CallerId caller, UserId target_ref) {
    if (target_ref.value == caller.value) throw conflict("不能关注自己");
    co_await require_user(state, target_ref);
    bool following = true;
    // The delete itself shows whether a follow existed. If it removed nothing, the caller is now
    // following, and INSERT IGNORE accepts that a parallel request may have added the same pair.
    auto removed = co_await state.pool.execute("DELETE FROM user_follows WHERE follower_id = ? AND following_id = ?",
                                               caller, target_ref);
    if (removed.rows_affected > 0) {
        following = false;
    } else {
        co_await state.pool.execute(
            "INSERT IGNORE INTO user_follows (follower_id, following_id, created_at) VALUES (?, ?, NOW())", caller,
            target_ref);
    }
    // Counted after the change, so the answer and the milestones include the new follow.
    auto count = co_await count_followers(state, target_ref);
    if (following) {
        NotificationIn n;
        n.user = target_ref;
        n.type = "follow";
        n.actor = caller;
        n.title = "关注了你";
        n.link = fmt::format("plaza:user:{}", caller.value);
        co_await upsert_notification(state, std::move(n));
        // Goes through every threshold reached, not just the newest: 60 followers pass 10 and 50
        // and leave out 200. Following again repeats these calls with the same keys, such as
        // follower_m10, so paying only once rests on award_points_once.
        for (auto [threshold, points] : kFollowerMilestones) {
            if (threshold > count) continue;
            co_await award_points_once(state, target_ref, points, fmt::format("follower_m{}", threshold), std::nullopt,
                                       fmt::format("粉丝数达 {}", threshold));
        }
        invalidate_user_cache(state, target_ref);
    }
    co_return FollowState{count, following};
}

// Lists either side of the follow relation for one user, then adds each listed user's follower
// count and their relation to the caller, who may be someone other than path_user.
Task<FollowPage> list_follow_users(Process& state, CallerId caller, UserId path_user, PageQuery query,
                                   FollowKind kind) {
    co_await require_user(state, path_user);
    bool followers = kind == FollowKind::Followers;
    // The listed users are on one side of the follow row, the page's user on the other.
    std::string_view listed = followers ? "follower_id" : "following_id";
    // Column names cannot be bound as parameters, so they are formatted into the SQL from these
    // fixed words. For Followers the filter is following_id = path_user, and the follower_id side
    // is listed.
    std::string_view fixed = followers ? "following_id" : "follower_id";
    std::int64_t page = query.page.value_or(1);
    std::int64_t page_size = clamp_page_size(query.page_size.value_or(20));
    auto total = co_await state.pool.fetch_one<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM user_follows WHERE {} = ?", fixed), path_user);
    // The user id settles equal follow times, so that paging stays stable.
    auto users = co_await state.pool.fetch_all<PlazaUserRow>(
        fmt::format("SELECT u.id, u.nickname, u.username, u.avatar_url, u.bio FROM user_follows f JOIN users u ON "
                    "u.id = f.{} WHERE f.{} = ? ORDER BY f.created_at DESC, u.id DESC LIMIT ? OFFSET ?",
                    listed, fixed),
        path_user, page_size, page_offset(page, page_size));
    FollowPage out;
    out.page = page;
    out.page_size = page_size;
    out.total = total;
    // The IN lists below need at least one id; an empty page still carries its total.
    if (!users.empty()) {
        db::Params ids;
        for (const auto& u : users) ids.emplace_back(u.id);
        std::unordered_map<std::int64_t, std::int64_t> counts;
        // The counts are an extra: if the query fails, the list is still answered with 0 for
        // everyone. A user without followers is missing from the grouped result and also shows 0.
        try {
            for (const auto& c : co_await state.pool.fetch_all<FollowerCount>(
                     "SELECT following_id AS id, COUNT(*) AS n FROM user_follows WHERE following_id IN (" +
                         db::placeholders(users.size()) + ") GROUP BY following_id",
                     ids))
                counts[c.id] = c.n;
        } catch (const std::exception&) {
            counts.clear();
        }
        std::unordered_set<std::int64_t> viewer_follows, follows_viewer;
        // Reads everyone the caller follows, not only the users on this page. Unlike the lookups
        // on either side of it, a failure here fails the request.
        for (auto id : co_await state.pool.fetch_all<std::int64_t>(
                 "SELECT following_id FROM user_follows WHERE follower_id = ?", caller))
            viewer_follows.insert(id);
        // Also optional: on failure nobody is marked as following the caller.
        try {
            for (auto id : co_await state.pool.fetch_all<std::int64_t>(
                     "SELECT follower_id FROM user_follows WHERE following_id = ? AND follower_id IN (" +
                         db::placeholders(users.size()) + ")",
                     caller, ids))
                follows_viewer.insert(id);
        } catch (const std::exception&) {
            follows_viewer.clear();
        }
        out.items.reserve(users.size());
        for (auto& u : users) {
            auto it = counts.find(u.id);
            // The flags are in FollowUser's field order: follows_me, is_following, is_me. All
            // three are bools, so the compiler would not notice a swap.
            out.items.push_back(FollowUser{std::move(u.avatar_url), std::move(u.bio),
                                           it == counts.end() ? 0 : it->second, follows_viewer.contains(u.id),
                                           viewer_follows.contains(u.id), u.id == caller.value,
                                           db::display_name(u.nickname, u.username), u.id});
        }
    }
    co_return out;
}

}  // namespace pagelark::services::sharing
