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
#include "services/accounts/rate_limit.hpp"
#include "services/sharing/share_points.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_text.hpp"
#include "services/accounts/users.hpp"
#include "state.hpp"

namespace pagelark::services::sharing {
namespace {

namespace bj = boost::json;

// A share in snapshot mode is seen through its snapshot everywhere on the plaza.
#define PLAZA_SNAP "(ns.use_snapshot = 1 AND ns.snapshot_content IS NOT NULL)"
constexpr std::string_view kTitleExpr = "IF(" PLAZA_SNAP ", COALESCE(ns.snapshot_title, n.title), n.title)";
constexpr std::string_view kTagsExpr = "IF(" PLAZA_SNAP ", COALESCE(ns.snapshot_tags, n.tags), n.tags)";
constexpr std::string_view kContentExpr = "IF(" PLAZA_SNAP ", ns.snapshot_content, n.content)";
#undef PLAZA_SNAP

constexpr std::string_view kPlazaFrom =
    " FROM note_shares ns JOIN notes n ON n.id = ns.note_id LEFT JOIN users u ON u.id = ns.owner_id WHERE";
constexpr std::string_view kVisible =
    " ns.is_public = 1 AND n.deleted_at IS NULL AND (ns.expires_at IS NULL OR ns.expires_at > NOW())";

constexpr std::array<std::string_view, 3> kShareCategories{"essay", "tutorial", "template"};
constexpr std::array<std::string_view, 6> kReportReasons{"spam", "porn", "abuse", "other", "illegal", "infringe"};
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 3> kFollowerMilestones{{{10, 20}, {50, 50}, {200, 150}}};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

bj::value opt_time(const db::OptTime& t) {
    if (!t) return nullptr;
    return bj::value(format_datetime(*t));
}
bj::value opt_text(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return bj::value(*s);
}

std::string shown_category(const std::string& c) { return c.empty() ? std::string("essay") : c; }
std::string shown_title(const std::string& t) { return t.empty() ? std::string("无标题") : t; }

std::int64_t clamp_page_size(std::int64_t page_size) { return std::min(page_size, kMaxPlazaPageSize); }

// (page - 1) * page_size without overflow. A page below 1 or a negative page
// size has no rows to answer: the statement is refused as the database
// would refuse a negative bound.
std::int64_t page_offset(std::int64_t page, std::int64_t page_size) {
    if (page < 1 || page_size < 0) throw internal_error("page below 1 or negative page size");
    __int128 v = (static_cast<__int128>(page) - 1) * page_size;
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

struct PlazaFilter {
    std::optional<std::string> search, tag, category;
    std::optional<std::int64_t> owner;
    bool following = false;
};

void push_plaza_conditions(std::string& sql, db::Params& params, const PlazaFilter& f, std::int64_t viewer) {
    sql += kVisible;
    if (f.search) {
        sql += fmt::format(" AND ({} LIKE ? ESCAPE '\\\\' OR {} LIKE ? ESCAPE '\\\\' OR {} LIKE ? ESCAPE '\\\\')",
                           kTitleExpr, kContentExpr, kTagsExpr);
        for (int i = 0; i < 3; ++i) params.emplace_back(*f.search);
    }
    if (f.tag) {
        sql += fmt::format(" AND {} LIKE ? ESCAPE '\\\\'", kTagsExpr);
        params.emplace_back(*f.tag);
    }
    if (f.category) {
        sql += " AND ns.category = ?";
        params.emplace_back(*f.category);
    }
    if (f.owner) {
        sql += " AND ns.owner_id = ?";
        params.emplace_back(*f.owner);
    }
    if (f.following) {
        sql += " AND ns.owner_id IN (SELECT following_id FROM user_follows WHERE follower_id = ?)";
        params.emplace_back(viewer);
    }
}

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
    static PlazaRow from_row(const db::Row& r) {
        PlazaRow p;
        p.id = r.get<std::int64_t>("id");
        p.token = r.get<std::string>("token");
        p.owner_id = r.get<std::int64_t>("owner_id");
        p.created_at = r.get<db::OptTime>("created_at");
        p.like_count = r.get<std::int64_t>("like_count");
        p.view_count = r.get<std::int64_t>("view_count");
        p.is_featured = r.get<bool>("is_featured");
        p.save_count = r.get<std::int64_t>("save_count");
        p.category = r.get<std::string>("category");
        p.title = r.get<std::string>("title");
        p.tags = r.get<std::optional<std::string>>("tags");
        p.nickname = r.get<std::optional<std::string>>("nickname");
        p.username = r.get<std::optional<std::string>>("username");
        p.avatar_url = r.get<std::optional<std::string>>("avatar_url");
        p.note_category = r.get<std::optional<std::string>>("note_category");
        return p;
    }
};

struct IdText {
    std::int64_t id = 0;
    std::optional<std::string> text;
    static IdText from_row(const db::Row& r) { return {r.get<std::int64_t>(std::size_t{0}), r.get<std::optional<std::string>>(1)}; }
};

struct PlazaPage {
    bj::array items;
    std::int64_t total = 0;
};

Task<PlazaPage> query_plaza(AppState& state, std::int64_t viewer, const PlazaFilter& filter, std::string_view sort,
                            std::int64_t page, std::int64_t page_size) {
    PlazaPage out;
    {
        std::string sql = "SELECT COUNT(*)" + std::string(kPlazaFrom);
        db::Params params;
        push_plaza_conditions(sql, params, filter, viewer);
        out.total = co_await state.pool.fetch_one<std::int64_t>(sql, std::move(params));
    }
    std::string sql = fmt::format(
        "SELECT ns.id, ns.token, ns.owner_id, ns.created_at, ns.like_count, ns.view_count, ns.is_featured, "
        "ns.save_count, ns.category, {} AS title, {} AS tags, u.nickname, u.username, u.avatar_url, "
        "n.category AS note_category{}",
        kTitleExpr, kTagsExpr, kPlazaFrom);
    db::Params params;
    push_plaza_conditions(sql, params, filter, viewer);
    if (sort == "hot")
        sql += " ORDER BY ns.like_count DESC, ns.view_count DESC, ns.created_at DESC, ns.id DESC LIMIT ? OFFSET ?";
    else
        sql += " ORDER BY ns.created_at DESC, ns.id DESC LIMIT ? OFFSET ?";
    params.emplace_back(page_size);
    params.emplace_back(page_offset(page, page_size));
    auto rows = co_await state.pool.fetch_all<PlazaRow>(sql, std::move(params));
    if (rows.empty()) co_return out;

    db::Params ids, owners;
    for (const auto& r : rows) {
        ids.emplace_back(r.id);
        owners.emplace_back(r.owner_id);
    }
    std::unordered_map<std::int64_t, std::optional<std::string>> contents;
    for (auto& c : co_await state.pool.fetch_all<IdText>(
             fmt::format("SELECT ns.id, {} AS content FROM note_shares ns JOIN notes n ON n.id = ns.note_id WHERE "
                         "ns.id IN ({})",
                         kContentExpr, db::placeholders(rows.size())),
             ids))
        contents[c.id] = std::move(c.text);
    std::unordered_set<std::int64_t> liked, followed;
    for (auto id : co_await state.pool.fetch_all<std::int64_t>(
             "SELECT share_id FROM note_share_likes WHERE user_id = ? AND share_id IN (" +
                 db::placeholders(rows.size()) + ")",
             viewer,
             ids))
        liked.insert(id);
    for (auto id : co_await state.pool.fetch_all<std::int64_t>(
             "SELECT following_id FROM user_follows WHERE follower_id = ? AND following_id IN (" +
                 db::placeholders(rows.size()) + ")",
             viewer, owners))
        followed.insert(id);

    for (const auto& r : rows) {
        bj::object o;
        o["category"] = shown_category(r.category);
        o["created_at"] = opt_time(r.created_at);
        o["is_featured"] = r.is_featured;
        o["is_following"] = followed.contains(r.owner_id);
        o["is_mine"] = r.owner_id == viewer;
        o["is_template"] = r.note_category && *r.note_category == "模板";
        o["like_count"] = r.like_count;
        o["liked_by_me"] = liked.contains(r.id);
        o["owner_id"] = r.owner_id;
        o["save_count"] = r.save_count;
        o["sharer"] = db::display_name(r.nickname, r.username);
        o["sharer_avatar"] = opt_text(r.avatar_url);
        auto it = contents.find(r.id);
        o["summary"] = plain_text_excerpt(it == contents.end() ? std::nullopt : it->second);
        bj::array tags;
        for (auto& t : split_note_tags(r.tags)) tags.emplace_back(t);
        o["tags"] = std::move(tags);
        o["title"] = shown_title(r.title);
        o["token"] = r.token;
        o["view_count"] = r.view_count;
        out.items.push_back(std::move(o));
    }
    co_return out;
}

bj::object page_object(PlazaPage page, std::int64_t page_no, std::int64_t page_size) {
    bj::object o;
    o["items"] = std::move(page.items);
    o["page"] = page_no;
    o["page_size"] = page_size;
    o["total"] = page.total;
    return o;
}

Task<void> require_user(AppState& state, std::int64_t user_id) {
    auto row = co_await state.pool.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? LIMIT 1", user_id);
    if (!row) throw not_found("用户不存在");
}

struct PlazaUserRow {
    std::int64_t id = 0;
    std::optional<std::string> nickname;
    std::string username;
    std::optional<std::string> avatar_url, bio;
    static PlazaUserRow from_row(const db::Row& r) {
        return {r.get<std::int64_t>(std::size_t{0}), r.get<std::optional<std::string>>(1), r.get<std::string>(2),
                r.get<std::optional<std::string>>(3), r.get<std::optional<std::string>>(4)};
    }
};

Task<std::int64_t> count_followers(AppState& state, std::int64_t user_id) {
    try {
        co_return co_await state.pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM user_follows WHERE following_id = ?", user_id);
    } catch (const std::exception&) {
    }
    co_return 0;
}

}  // namespace

Task<bj::object> list_plaza(AppState& state, std::int64_t viewer, PlazaQuery query) {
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
    f.search = plaza_like_pattern(query.q);
    f.tag = plaza_like_pattern(query.tag);
    f.category = std::move(category);
    f.following = scope == "following";
    std::int64_t page = query.page.value_or(1);
    std::int64_t page_size = clamp_page_size(query.page_size.value_or(20));
    auto result = co_await query_plaza(state, viewer, f, sort, page, page_size);
    co_return page_object(std::move(result), page, page_size);
}

Task<bj::object> list_plaza_tags(AppState& state, PlazaQuery query) {
    std::int64_t limit = std::clamp<std::int64_t>(query.page_size.value_or(20), 1, 50);
    auto rows = co_await state.pool.fetch_all<std::optional<std::string>>(
        fmt::format("SELECT {} AS tags FROM note_shares ns JOIN notes n ON n.id = ns.note_id WHERE{}", kTagsExpr,
                    kVisible));
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& tags : rows) {
        if (!tags) continue;
        for (auto& t : split_note_tags(tags)) ++counts[std::move(t)];
    }
    std::vector<std::pair<std::string, std::int64_t>> sorted(counts.begin(), counts.end());
    auto keep = std::min<std::size_t>(sorted.size(), static_cast<std::size_t>(limit));
    auto by_count = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep), sorted.end(), by_count);
    bj::array out;
    for (std::size_t i = 0; i < keep; ++i) out.emplace_back(sorted[i].first);
    bj::object o;
    o["tags"] = std::move(out);
    co_return o;
}

Task<bj::object> get_plaza_rankings(AppState& state, RankingsQuery query) {
    std::string type = query.type.value_or("hot");
    if (type != "hot" && type != "rising" && type != "saved")
        throw unprocessable("type 只能是 hot / rising / saved");
    struct RankRow {
        std::string token, title;
        std::optional<std::string> nickname, username, avatar_url;
        std::int64_t like_count = 0, view_count = 0, save_count = 0;
        std::string category;
        static RankRow from_row(const db::Row& r) {
            return {r.get<std::string>("token"), r.get<std::string>("title"),
                    r.get<std::optional<std::string>>("nickname"), r.get<std::optional<std::string>>("username"),
                    r.get<std::optional<std::string>>("avatar_url"), r.get<std::int64_t>("like_count"),
                    r.get<std::int64_t>("view_count"), r.get<std::int64_t>("save_count"),
                    r.get<std::string>("category")};
        }
    };
    std::string sql = fmt::format(
        "SELECT ns.token, {} AS title, u.nickname, u.username, u.avatar_url, ns.like_count, ns.view_count, "
        "ns.save_count, ns.category{}{}",
        kTitleExpr, kPlazaFrom, kVisible);
    db::Params params;
    if (type == "hot") {
        sql += " ORDER BY ns.like_count DESC, ns.view_count DESC, ns.created_at DESC LIMIT ?";
    } else if (type == "rising") {
        sql += " AND ns.created_at >= ? ORDER BY (ns.like_count * 2 + ns.view_count) DESC, ns.created_at DESC, "
               "ns.id DESC LIMIT ?";
        params.emplace_back(now_cst(state.clock) - std::chrono::seconds(2'592'000));
    } else {
        sql += " ORDER BY ns.save_count DESC, ns.like_count DESC, ns.created_at DESC LIMIT ?";
    }
    params.emplace_back(10);
    auto rows = co_await state.pool.fetch_all<RankRow>(sql, std::move(params));
    bj::array items;
    std::int64_t rank = 0;
    for (const auto& r : rows) {
        bj::object o;
        o["category"] = shown_category(r.category);
        o["like_count"] = r.like_count;
        o["rank"] = ++rank;
        o["save_count"] = r.save_count;
        o["sharer"] = db::display_name(r.nickname, r.username);
        o["sharer_avatar"] = opt_text(r.avatar_url);
        o["title"] = shown_title(r.title);
        o["token"] = r.token;
        o["view_count"] = r.view_count;
        items.push_back(std::move(o));
    }
    bj::object o;
    o["items"] = std::move(items);
    o["type"] = type;
    co_return o;
}

Task<bj::object> list_published_digests(AppState& state) {
    struct DigestRow {
        std::int64_t id = 0;
        std::string week_key, title, payload;
        bool published = false;
        db::OptTime published_at;
        std::optional<std::string> mail_result;
        db::OptTime created_at;
        static DigestRow from_row(const db::Row& r) {
            return {r.get<std::int64_t>("id"), r.get<std::string>("week_key"), r.get<std::string>("title"),
                    r.get<std::string>("payload"), r.get<bool>("published"), r.get<db::OptTime>("published_at"),
                    r.get<std::optional<std::string>>("mail_result"), r.get<db::OptTime>("created_at")};
        }
    };
    struct HistoryRow {
        std::int64_t id = 0;
        std::string week_key, title;
        db::OptTime published_at;
        static HistoryRow from_row(const db::Row& r) {
            return {r.get<std::int64_t>("id"), r.get<std::string>("week_key"), r.get<std::string>("title"),
                    r.get<db::OptTime>("published_at")};
        }
    };
    auto latest = co_await state.pool.fetch_optional<DigestRow>(
        "SELECT id, week_key, title, CAST(payload AS CHAR) AS payload, published, published_at, mail_result, "
        "created_at FROM weekly_digests WHERE published = 1 ORDER BY published_at DESC, id DESC LIMIT 1");
    auto history = co_await state.pool.fetch_all<HistoryRow>(
        "SELECT id, week_key, title, published_at FROM weekly_digests WHERE published = 1 ORDER BY published_at "
        "DESC, id DESC");
    bj::object o;
    bj::array h;
    for (const auto& r : history) {
        bj::object e;
        e["id"] = r.id;
        e["published_at"] = opt_time(r.published_at);
        e["title"] = r.title;
        e["week_key"] = r.week_key;
        h.push_back(std::move(e));
    }
    o["history"] = std::move(h);
    if (!latest) {
        o["latest"] = nullptr;
    } else {
        boost::system::error_code ec;
        bj::value payload = bj::parse(latest->payload, ec);
        if (ec) payload = bj::object();
        bj::object d;
        d["created_at"] = opt_time(latest->created_at);
        d["id"] = latest->id;
        d["mail_result"] = opt_text(latest->mail_result);
        d["payload"] = std::move(payload);
        d["published"] = latest->published;
        d["published_at"] = opt_time(latest->published_at);
        d["title"] = latest->title;
        d["week_key"] = latest->week_key;
        o["latest"] = std::move(d);
    }
    co_return o;
}

Task<bj::object> list_published_activities(AppState& state) {
    struct ActivityRow {
        std::int64_t id = 0;
        std::string title;
        std::optional<std::string> description;
        std::string tag;
        std::int64_t reward_points = 0;
        db::OptTime starts_at, ends_at;
        bool published = false;
        db::OptTime created_at;
        static ActivityRow from_row(const db::Row& r) {
            return {r.get<std::int64_t>("id"), r.get<std::string>("title"),
                    r.get<std::optional<std::string>>("description"), r.get<std::string>("tag"),
                    r.get<std::int64_t>("reward_points"), r.get<db::OptTime>("starts_at"),
                    r.get<db::OptTime>("ends_at"), r.get<bool>("published"), r.get<db::OptTime>("created_at")};
        }
    };
    auto rows = co_await state.pool.fetch_all<ActivityRow>(
        "SELECT id, title, description, tag, reward_points, starts_at, ends_at, published, created_at FROM "
        "topic_activities WHERE published = 1 ORDER BY starts_at DESC, id DESC LIMIT 50");
    auto now = now_cst(state.clock);
    bj::array active, inactive;
    for (const auto& r : rows) {
        bool is_active =
            r.published && (!r.starts_at || *r.starts_at <= now) && (!r.ends_at || *r.ends_at >= now);
        bj::object o;
        o["created_at"] = opt_time(r.created_at);
        o["description"] = opt_text(r.description);
        o["ends_at"] = opt_time(r.ends_at);
        o["id"] = r.id;
        o["is_active"] = is_active;
        o["published"] = r.published;
        o["reward_points"] = r.reward_points;
        o["starts_at"] = opt_time(r.starts_at);
        o["tag"] = r.tag;
        o["title"] = r.title;
        (is_active ? active : inactive).push_back(std::move(o));
    }
    for (auto& v : inactive) active.push_back(std::move(v));
    bj::object o;
    o["items"] = std::move(active);
    co_return o;
}

Task<bj::object> toggle_share_like(AppState& state, std::int64_t viewer, std::string_view token) {
    struct LikeShare {
        std::int64_t id = 0, note_id = 0, owner_id = 0;
        std::string token;
        static LikeShare from_row(const db::Row& r) {
            return {r.get<std::int64_t>("id"), r.get<std::int64_t>("note_id"), r.get<std::int64_t>("owner_id"),
                    r.get<std::string>("token")};
        }
    };
    auto share = co_await state.pool.fetch_optional<LikeShare>(
        "SELECT id, note_id, owner_id, like_count, token FROM note_shares WHERE token = ? AND is_public = 1 LIMIT 1",
        token);
    if (!share) throw not_found("该分享不在广场中");
    bool liked = false;
    {
        auto tx = co_await state.pool.begin();
        // Toggles of one share take turns: a delete that finds nothing and the
        // insert after it would otherwise deadlock on the pair's gap.
        co_await tx.fetch_optional<std::int64_t>("SELECT id FROM note_shares WHERE id = ? FOR UPDATE", share->id);
        auto removed =
            co_await tx.execute("DELETE FROM note_share_likes WHERE share_id = ? AND user_id = ?", share->id, viewer);
        if (removed.rows_affected > 0) {
            co_await tx.execute("UPDATE note_shares SET like_count = GREATEST(like_count - 1, 0) WHERE id = ?",
                                share->id);
        } else {
            auto added = co_await tx.execute(
                "INSERT IGNORE INTO note_share_likes (share_id, user_id, created_at) VALUES (?, ?, NOW())", share->id,
                viewer);
            if (added.rows_affected > 0) {
                co_await tx.execute("UPDATE note_shares SET like_count = like_count + 1 WHERE id = ?", share->id);
                liked = true;
            }
        }
        co_await tx.commit();
    }
    auto like_count =
        co_await state.pool.fetch_one<std::int64_t>("SELECT like_count FROM note_shares WHERE id = ?", share->id);
    if (liked) {
        auto title = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT title FROM notes WHERE id = ?", share->note_id);
        std::string shown = first_chars(utf8::trim(title && *title ? **title : std::string()), 40);
        if (shown.empty()) shown = "未命名笔记";
        NotificationIn n;
        n.user_id = share->owner_id;
        n.type = "like";
        n.actor_id = viewer;
        n.title = fmt::format("赞了你的分享《{}》", shown);
        n.link = "plaza:share:" + share->token;
        n.merge = true;
        co_await upsert_notification(state, std::move(n));
        auto row = co_await fetch_share_by_id(state, share->id);
        if (!row) throw internal_error("分享记录已不存在");
        co_await check_share_milestones(state, *row);
        invalidate_user_cache(state, share->owner_id);
    }
    bj::object o;
    o["like_count"] = like_count;
    o["liked"] = liked;
    co_return o;
}

Task<void> report_share(AppState& state, std::int64_t viewer, std::string_view token, ReportIn body) {
    check_rate_limit(state.rate_limiter, fmt::format("plaza_report:u:{}", viewer), 5, 3600);
    if (!one_of(kReportReasons, body.reason)) throw bad_request("未知的举报理由");
    struct ReportShare {
        std::int64_t id = 0;
        std::string token;
        std::int64_t owner_id = 0;
        bool is_public = false;
        static ReportShare from_row(const db::Row& r) {
            return {r.get<std::int64_t>("id"), r.get<std::string>("token"), r.get<std::int64_t>("owner_id"),
                    r.get<bool>("is_public")};
        }
    };
    auto share = co_await state.pool.fetch_optional<ReportShare>(
        "SELECT id, token, owner_id, is_public FROM note_shares WHERE token = ? LIMIT 1", token);
    if (!share || !share->is_public) throw not_found("该分享不在广场中");
    if (share->owner_id == viewer) throw conflict("不能举报自己的分享");
    auto pending = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM content_reports WHERE share_id = ? AND reporter_id = ? AND status = 'pending'",
        share->id, viewer);
    if (pending > 0) throw conflict("你已举报过该内容，请等待处理");
    auto detail = clip_report_detail(body.detail);
    if (detail && detail->empty()) detail.reset();
    co_await state.pool.execute(
        "INSERT INTO content_reports (share_id, share_token, reporter_id, reason, detail, status, created_at) VALUES "
        "(?, ?, ?, ?, ?, 'pending', NOW())",
        share->id, share->token, viewer, body.reason, detail);
}

Task<bj::object> get_plaza_user(AppState& state, std::int64_t viewer, std::int64_t user_id) {
    auto user = co_await state.pool.fetch_optional<PlazaUserRow>(
        "SELECT id, nickname, username, avatar_url, bio FROM users WHERE id = ? LIMIT 1", user_id);
    if (!user) throw not_found("用户不存在");
    auto following_count =
        co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM user_follows WHERE follower_id = ?", user_id);
    struct ShareSums {
        std::int64_t count = 0, likes = 0;
        static ShareSums from_row(const db::Row& r) { return {r.get<std::int64_t>(std::size_t{0}), r.get<std::int64_t>(1)}; }
    };
    auto sums = co_await state.pool.fetch_one<ShareSums>(
        "SELECT COUNT(*), CAST(COALESCE(SUM(ns.like_count), 0) AS SIGNED) FROM note_shares ns JOIN notes n ON n.id = "
        "ns.note_id WHERE ns.owner_id = ? AND ns.is_public = 1 AND n.deleted_at IS NULL",
        user_id);
    bool is_following = false;
    if (viewer != user_id) {
        auto row = co_await state.pool.fetch_optional<std::int64_t>(
            "SELECT 1 FROM user_follows WHERE follower_id = ? AND following_id = ? LIMIT 1", viewer, user_id);
        is_following = row.has_value();
    }
    auto template_used = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM template_usage WHERE template_id IN (SELECT CONCAT('share:', token) FROM note_shares "
        "WHERE owner_id = ? AND is_featured = 1)",
        user_id);
    auto followers = co_await count_followers(state, user_id);
    bj::object o;
    o["avatar_url"] = opt_text(user->avatar_url);
    o["bio"] = opt_text(user->bio);
    o["follower_count"] = followers;
    o["following_count"] = following_count;
    o["is_following"] = is_following;
    o["is_me"] = viewer == user_id;
    o["like_count"] = sums.likes;
    o["name"] = db::display_name(user->nickname, user->username);
    o["share_count"] = sums.count;
    o["template_used_count"] = template_used;
    o["user_id"] = user_id;
    co_return o;
}

Task<bj::object> list_plaza_user_notes(AppState& state, std::int64_t viewer, std::int64_t user_id, PlazaQuery query) {
    std::string sort = query.sort.value_or("newest");
    if (sort != "newest" && sort != "hot") throw unprocessable("sort 只能是 newest 或 hot");
    co_await require_user(state, user_id);
    PlazaFilter f;
    f.owner = user_id;
    std::int64_t page = query.page.value_or(1);
    std::int64_t page_size = clamp_page_size(query.page_size.value_or(20));
    auto result = co_await query_plaza(state, viewer, f, sort, page, page_size);
    co_return page_object(std::move(result), page, page_size);
}

Task<bj::object> toggle_follow(AppState& state, std::int64_t viewer, std::int64_t target) {
    if (target == viewer) throw conflict("不能关注自己");
    co_await require_user(state, target);
    bool following = true;
    auto removed = co_await state.pool.execute("DELETE FROM user_follows WHERE follower_id = ? AND following_id = ?",
                                               viewer, target);
    if (removed.rows_affected > 0) {
        following = false;
    } else {
        co_await state.pool.execute(
            "INSERT IGNORE INTO user_follows (follower_id, following_id, created_at) VALUES (?, ?, NOW())", viewer,
            target);
    }
    auto count = co_await count_followers(state, target);
    if (following) {
        NotificationIn n;
        n.user_id = target;
        n.type = "follow";
        n.actor_id = viewer;
        n.title = "关注了你";
        n.link = fmt::format("plaza:user:{}", viewer);
        co_await upsert_notification(state, std::move(n));
        for (auto [threshold, points] : kFollowerMilestones) {
            if (threshold > count) continue;
            co_await award_points_once(state, target, points, fmt::format("follower_m{}", threshold), std::nullopt,
                                       fmt::format("粉丝数达 {}", threshold));
        }
        invalidate_user_cache(state, target);
    }
    bj::object o;
    o["follower_count"] = count;
    o["following"] = following;
    co_return o;
}

Task<bj::object> list_follow_users(AppState& state, std::int64_t viewer, std::int64_t user_id, PageQuery query,
                                   FollowKind kind) {
    co_await require_user(state, user_id);
    bool followers = kind == FollowKind::Followers;
    // The listed users are on one side of the follow row, the page's user on the other.
    std::string_view listed = followers ? "follower_id" : "following_id";
    std::string_view fixed = followers ? "following_id" : "follower_id";
    std::int64_t page = query.page.value_or(1);
    std::int64_t page_size = clamp_page_size(query.page_size.value_or(20));
    auto total = co_await state.pool.fetch_one<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM user_follows WHERE {} = ?", fixed), user_id);
    auto users = co_await state.pool.fetch_all<PlazaUserRow>(
        fmt::format("SELECT u.id, u.nickname, u.username, u.avatar_url, u.bio FROM user_follows f JOIN users u ON "
                    "u.id = f.{} WHERE f.{} = ? ORDER BY f.created_at DESC, u.id DESC LIMIT ? OFFSET ?",
                    listed, fixed),
        user_id, page_size, page_offset(page, page_size));
    bj::array items;
    if (!users.empty()) {
        db::Params ids;
        for (const auto& u : users) ids.emplace_back(u.id);
        std::unordered_map<std::int64_t, std::int64_t> counts;
        try {
            struct CountRow {
                std::int64_t id = 0, n = 0;
                static CountRow from_row(const db::Row& r) { return {r.get<std::int64_t>(std::size_t{0}), r.get<std::int64_t>(1)}; }
            };
            for (const auto& c : co_await state.pool.fetch_all<CountRow>(
                     "SELECT following_id, COUNT(*) FROM user_follows WHERE following_id IN (" +
                         db::placeholders(users.size()) + ") GROUP BY following_id",
                     ids))
                counts[c.id] = c.n;
        } catch (const std::exception&) {
            counts.clear();
        }
        std::unordered_set<std::int64_t> viewer_follows, follows_viewer;
        for (auto id : co_await state.pool.fetch_all<std::int64_t>(
                 "SELECT following_id FROM user_follows WHERE follower_id = ?", viewer))
            viewer_follows.insert(id);
        try {
            for (auto id : co_await state.pool.fetch_all<std::int64_t>(
                     "SELECT follower_id FROM user_follows WHERE following_id = ? AND follower_id IN (" +
                         db::placeholders(users.size()) + ")",
                     viewer, ids))
                follows_viewer.insert(id);
        } catch (const std::exception&) {
            follows_viewer.clear();
        }
        for (const auto& u : users) {
            bj::object o;
            o["avatar_url"] = opt_text(u.avatar_url);
            o["bio"] = opt_text(u.bio);
            auto it = counts.find(u.id);
            o["follower_count"] = it == counts.end() ? 0 : it->second;
            o["follows_me"] = follows_viewer.contains(u.id);
            o["is_following"] = viewer_follows.contains(u.id);
            o["is_me"] = u.id == viewer;
            o["name"] = db::display_name(u.nickname, u.username);
            o["user_id"] = u.id;
            items.push_back(std::move(o));
        }
    }
    bj::object o;
    o["items"] = std::move(items);
    o["page"] = page;
    o["page_size"] = page_size;
    o["total"] = total;
    co_return o;
}

}  // namespace pagelark::services::sharing
