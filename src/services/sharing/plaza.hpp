#pragma once
// The plaza: the feed of public shares with its filters, the tag cloud,
// rankings, digests and activities, likes, reports, user pages, follows.
// Answers are JSON objects written with sorted keys.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::sharing {

// The largest page the listings answer.
inline constexpr std::int64_t kMaxPlazaPageSize = 500;

struct PlazaQuery {
    std::optional<std::string> sort, scope, q, tag, category;
    std::optional<std::int64_t> page, page_size;
    template <class R>
    void fields(R& r) {
        r("sort", sort);
        r("scope", scope);
        r("q", q);
        r("tag", tag);
        r("category", category);
        r("page", page);
        r("page_size", page_size);
    }
};

struct PageQuery {
    std::optional<std::int64_t> page, page_size;
    template <class R>
    void fields(R& r) {
        r("page", page);
        r("page_size", page_size);
    }
};

struct RankingsQuery {
    std::optional<std::string> type;
    template <class R>
    void fields(R& r) {
        r("type", type);
    }
};

struct ReportIn {
    static constexpr std::string_view kTypeName = "ReportIn";
    std::string reason;
    std::optional<std::string> detail;
    template <class R>
    void fields(R& r) {
        r("reason", reason);
        r("detail", detail);
    }
};

enum class FollowKind { Followers, Following };

Task<boost::json::object> list_plaza(AppState& state, std::int64_t viewer, PlazaQuery query);
Task<boost::json::object> list_plaza_tags(AppState& state, PlazaQuery query);
Task<boost::json::object> get_plaza_rankings(AppState& state, RankingsQuery query);
Task<boost::json::object> list_published_digests(AppState& state);
Task<boost::json::object> list_published_activities(AppState& state);
Task<boost::json::object> toggle_share_like(AppState& state, std::int64_t viewer, std::string_view token);
Task<void> report_share(AppState& state, std::int64_t viewer, std::string_view token, ReportIn body);
Task<boost::json::object> get_plaza_user(AppState& state, std::int64_t viewer, std::int64_t user_id);
Task<boost::json::object> list_plaza_user_notes(AppState& state, std::int64_t viewer, std::int64_t user_id,
                                                PlazaQuery query);
Task<boost::json::object> toggle_follow(AppState& state, std::int64_t viewer, std::int64_t target);
Task<boost::json::object> list_follow_users(AppState& state, std::int64_t viewer, std::int64_t user_id,
                                            PageQuery query, FollowKind kind);

}  // namespace pagelark::services::sharing
