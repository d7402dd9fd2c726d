#pragma once
// The per-user inbox: paged list, counts, mark-read, toast claims and self
// reminders.
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}
namespace pagelark::db {
class Executor;
}

namespace pagelark::services::notifications {

struct NotificationListQuery {
    std::optional<std::int64_t> page, page_size;
    std::optional<std::string> filter;
    template <class R>
    void fields(R& r) {
        r("page", page);
        r("page_size", page_size);
        r("filter", filter);
    }
};

struct MarkReadIn {
    static constexpr std::string_view kTypeName = "MarkReadIn";
    std::optional<std::vector<std::int64_t>> ids;
    bool all = false;
    template <class R>
    void fields(R& r) {
        r("ids", ids);
        r.defaulted("all", all);
    }
};

struct SelfReminderIn {
    static constexpr std::string_view kTypeName = "SelfReminderIn";
    std::string title;
    std::optional<std::string> body, link;
    template <class R>
    void fields(R& r) {
        r("title", title);
        r("body", body);
        r("link", link);
    }
};

// "interaction", "study", "task" or "update".
std::string_view notification_group(std::string_view type) noexcept;

struct Counts {
    std::int64_t unread = 0, mention = 0;
};
Task<Counts> count_unread_and_mentions(db::Executor& db, std::int64_t user_id);
boost::json::object counts_object(const Counts& c);

// Page values after normalising: page at least 1, size 1..100, offset
// saturating instead of overflowing.
struct PageWindow {
    std::int64_t page = 1, page_size = 30, offset = 0;
};
PageWindow notification_page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size);

Task<boost::json::object> query_notification_page(AppState& state, std::int64_t user_id, NotificationListQuery q);
Task<boost::json::object> mark_notifications_read(AppState& state, std::int64_t user_id, MarkReadIn in);
Task<boost::json::object> claim_toast_notifications(AppState& state, std::int64_t user_id);
Task<boost::json::object> upsert_self_reminder(AppState& state, std::int64_t user_id, SelfReminderIn in);

}  // namespace pagelark::services::notifications
