#pragma once
// The per-user inbox: paged list, counts, mark-read, toast claims and self
// reminders.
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
#include "state_fwd.hpp"

namespace pagelark::db {
class Executor;
}

namespace pagelark::services::notifications {

struct NotificationListQuery {
    std::optional<std::int64_t> page, page_size;
    std::optional<std::string> filter;
};
PAGELARK_RECORD(NotificationListQuery, page, page_size, filter)

struct MarkReadIn {
    static constexpr std::string_view kTypeName = "MarkReadIn";
    std::optional<std::vector<std::int64_t>> ids;
    bool all = false;
};
PAGELARK_RECORD(MarkReadIn, ids, all)
PAGELARK_DEFAULTED(MarkReadIn, all)

struct SelfReminderIn {
    static constexpr std::string_view kTypeName = "SelfReminderIn";
    std::string title;
    std::optional<std::string> body, link;
};
PAGELARK_RECORD(SelfReminderIn, title, body, link)

// "interaction", "study", "task" or "update".
std::string_view notification_group(std::string_view type) noexcept;

// Answered as {"mention","unread"}, keys sorted.
struct Counts {
    std::int64_t unread = 0, mention = 0;
};
PAGELARK_RECORD(Counts, unread, mention)
Task<Counts> count_unread_and_mentions(db::Executor& db, CallerId caller);
Task<Counts> count_unread_notifications(Process& state, CallerId caller);

// Page values after normalising: page at least 1, size 1..100, offset
// saturating instead of overflowing.
struct PageWindow {
    std::int64_t page = 1, page_size = 30, offset = 0;
};
PageWindow notification_page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size);

// The answers below are written with sorted keys.
struct ActorOut {
    std::optional<std::string> avatar_url;
    std::int64_t id = 0;
    std::string name;
};
PAGELARK_RECORD(ActorOut, avatar_url, id, name)

struct NotificationOut {
    std::optional<ActorOut> actor;
    std::optional<std::string> body;
    WallTime created_at;
    std::int64_t id = 0;
    bool is_read = false;
    std::optional<std::string> link;
    bool mentioned = false;
    std::optional<std::int32_t> points;
    std::string title;
    std::string type;
};
PAGELARK_RECORD(NotificationOut, actor, body, created_at, id, is_read, link, mentioned, points, title, type)

struct NotificationPage {
    std::vector<NotificationOut> items;
    std::int64_t mention = 0;
    std::int64_t page = 1, page_size = 30;
    std::int64_t total = 0;
    std::int64_t unread = 0;
};
PAGELARK_RECORD(NotificationPage, items, mention, page, page_size, total, unread)

// The unread notifications just claimed for a toast, counted by group
// (groups the user turned off left out).
struct ToastClaim {
    std::int64_t alertable = 0;
    boost::json::value breakdown;
    std::int64_t mention = 0;
    std::int64_t total = 0;
    std::int64_t unread = 0;
};
PAGELARK_RECORD(ToastClaim, alertable, breakdown, mention, total, unread)

Task<NotificationPage> query_notification_page(Process& state, CallerId caller, NotificationListQuery q);
Task<Counts> mark_notifications_read(Process& state, CallerId caller, MarkReadIn in);
Task<ToastClaim> claim_toast_notifications(Process& state, CallerId caller);
Task<Counts> upsert_self_reminder(Process& state, CallerId caller, SelfReminderIn in);

}  // namespace pagelark::services::notifications
