/*
 * Declares the query records, the answer records and the coroutines that turn one into the other.
 * Each call takes the Process that holds the pool, and those whose answer or action depends on the
 * viewer also take a CallerId. Absent query fields get their defaults inside the functions.
 * Several answers are filled by position, so their field order is part of how they are built.
 */
#pragma once
// The plaza: the feed of public shares with its filters, the tag cloud,
// rankings, digests and activities, likes, reports, user pages, follows.
// The answers are records written with sorted keys (to_json).
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/community/activities.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sharing {

// The largest page the listings answer.
inline constexpr std::int64_t kMaxPlazaPageSize = 500;

// Shared by three calls that read different parts of it: list_plaza uses all fields,
// list_plaza_user_notes only sort and paging, and list_plaza_tags only page_size. An absent sort,
// scope, page and page_size mean newest, all, 1 and 20.
struct PlazaQuery {
    std::optional<std::string> sort, scope, q, tag, category;
    std::optional<std::int64_t> page, page_size;
};
PAGELARK_RECORD(PlazaQuery, sort, scope, q, tag, category, page, page_size)

struct PageQuery {
    std::optional<std::int64_t> page, page_size;
};
PAGELARK_RECORD(PageQuery, page, page_size)

struct RankingsQuery {
    // Accepts hot, rising or saved; when absent, hot is used.
    std::optional<std::string> type;
};
PAGELARK_RECORD(RankingsQuery, type)

struct ReportIn {
    static constexpr std::string_view kTypeName = "ReportIn";
    // Must be one of the fixed reasons that report_share knows, while the detail is free text that
    // gets clipped.
    std::string reason;
    std::optional<std::string> detail;
};
PAGELARK_RECORD(ReportIn, reason, detail)

enum class FollowKind { Followers, Following };

// One card of the feed. The flags is_following, is_mine and liked_by_me describe the caller's
// relation to the share, so an item must not be reused for another viewer.
struct PlazaItem {
    std::string category;
    db::OptTime created_at;
    bool is_featured = false, is_following = false, is_mine = false, is_template = false;
    std::int64_t like_count = 0;
    bool liked_by_me = false;
    std::int64_t owner_id = 0, save_count = 0;
    std::string sharer;
    std::optional<std::string> sharer_avatar;
    std::string summary;
    std::vector<std::string> tags;
    std::string title, token;
    std::int64_t view_count = 0;
};
PAGELARK_RECORD(PlazaItem, category, created_at, is_featured, is_following, is_mine, is_template, like_count,
                liked_by_me, owner_id, save_count, sharer, sharer_avatar, summary, tags, title, token, view_count)

struct PlazaPage {
    std::vector<PlazaItem> items;
    // The page is echoed as asked and page_size after its cap of 500. The total counts the matches
    // over all pages, not the items here.
    std::int64_t page = 1, page_size = 20, total = 0;
};
PAGELARK_RECORD(PlazaPage, items, page, page_size, total)

struct PlazaTags {
    // Most used first, with equal counts in text order; the counts themselves are not sent.
    std::vector<std::string> tags;
};
PAGELARK_RECORD(PlazaTags, tags)

struct RankItem {
    // Built by position in get_plaza_rankings, so reordering the fields means changing that list
    // too.
    std::string category;
    std::int64_t like_count = 0, rank = 0, save_count = 0;
    std::string sharer;
    std::optional<std::string> sharer_avatar;
    std::string title, token;
    std::int64_t view_count = 0;
};
PAGELARK_RECORD(RankItem, category, like_count, rank, save_count, sharer, sharer_avatar, title, token, view_count)

struct Rankings {
    std::vector<RankItem> items;
    // The ranking that was actually used, so a request without a type gets "hot" back.
    std::string type;
};
PAGELARK_RECORD(Rankings, items, type)

// A published digest in the history list, as stored.
struct DigestEntry {
    std::int64_t id = 0;
    std::string week_key, title;
    db::OptTime published_at;
};
PAGELARK_RECORD(DigestEntry, id, week_key, title, published_at)

struct LatestDigest {
    // Built by position in list_published_digests; keep both in the same order.
    db::OptTime created_at;
    std::int64_t id = 0;
    std::optional<std::string> mail_result;
    boost::json::value payload;  // an empty object when the stored text does not parse
    bool published = false;
    db::OptTime published_at;
    std::string title, week_key;
};
PAGELARK_RECORD(LatestDigest, created_at, id, mail_result, payload, published, published_at, title, week_key)

struct Digests {
    std::vector<DigestEntry> history;
    // Empty when no digest is published. Otherwise the same digest also appears in history,
    // without its payload.
    std::optional<LatestDigest> latest;
};
PAGELARK_RECORD(Digests, history, latest)


// The published activities in the administrator's form, the running ones
// first.
struct Activities {
    std::vector<community::TopicActivityOut> items;
};
PAGELARK_RECORD(Activities, items)

struct LikeState {
    // The count as stored after the toggle, and whether the caller likes the share now.
    std::int64_t like_count = 0;
    bool liked = false;
};
PAGELARK_RECORD(LikeState, like_count, liked)

struct PlazaUser {
    std::optional<std::string> avatar_url, bio;
    // A follower_count of 0 can also mean that the count failed, while a failed following_count
    // fails the whole request.
    std::int64_t follower_count = 0, following_count = 0;
    bool is_following = false, is_me = false;
    std::int64_t like_count = 0;
    std::string name;
    std::int64_t share_count = 0, template_used_count = 0, user_id = 0;
};
PAGELARK_RECORD(PlazaUser, avatar_url, bio, follower_count, following_count, is_following, is_me, like_count, name,
                share_count, template_used_count, user_id)

struct FollowState {
    // Counted after the toggle, so it already includes or leaves out the caller.
    std::int64_t follower_count = 0;
    bool following = false;
};
PAGELARK_RECORD(FollowState, follower_count, following)

struct FollowUser {
    std::optional<std::string> avatar_url, bio;
    std::int64_t follower_count = 0;
    // These flags relate the listed user to the caller, not to the user whose list is shown.
    bool follows_me = false, is_following = false, is_me = false;
    std::string name;
    std::int64_t user_id = 0;
};
PAGELARK_RECORD(FollowUser, avatar_url, bio, follower_count, follows_me, is_following, is_me, name, user_id)

struct FollowPage {
    std::vector<FollowUser> items;
    std::int64_t page = 1, page_size = 20, total = 0;
};
PAGELARK_RECORD(FollowPage, items, page, page_size, total)

Task<PlazaPage> list_plaza(Process& state, CallerId caller, PlazaQuery query);
Task<PlazaTags> list_plaza_tags(Process& state, PlazaQuery query);
Task<Rankings> get_plaza_rankings(Process& state, RankingsQuery query);
Task<Digests> list_published_digests(Process& state);
Task<Activities> list_published_activities(Process& state);
// The token is held only as a view, so its text must outlive the task. The call is a toggle, so
// sending it twice takes the like back.
Task<LikeState> toggle_share_like(Process& state, CallerId caller, std::string_view token);
Task<void> report_share(Process& state, CallerId caller, std::string_view token, ReportIn body);
Task<PlazaUser> get_plaza_user(Process& state, CallerId caller, UserId user);
Task<PlazaPage> list_plaza_user_notes(Process& state, CallerId caller, UserId user, PlazaQuery query);
// Also a toggle, so a repeated request ends the follow again.
Task<FollowState> toggle_follow(Process& state, CallerId caller, UserId target_ref);
// The kind picks the direction: Followers lists those who follow the user, Following those whom
// the user follows.
Task<FollowPage> list_follow_users(Process& state, CallerId caller, UserId user, PageQuery query,
                                   FollowKind kind);

}  // namespace pagelark::services::sharing
