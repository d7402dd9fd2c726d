/*
 * Lists a user's notifications, marks them read, claims unread ones for toasts and saves reminders
 * users set for themselves. Statements on the notifications table are limited to the caller's
 * user_id, apart from the reminder update, whose id was just looked up under that user. The list,
 * mark-read, claim and reminder calls end by recounting through count_unread_and_mentions, so the
 * numbers returned reflect the change just made. Claiming also reads the user's settings to leave
 * muted groups out of the alert count.
 */
#include "services/notifications/notifications.hpp"

#include <boost/json.hpp>

#include <limits>
#include <set>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services::notifications {
namespace {

namespace bj = boost::json;

// Ids beyond this many are ignored without an error: of 620 ids the first 500 are marked.
constexpr std::size_t kMarkReadLimit = 500;

struct NotificationRow {
    std::int64_t id = 0;
    std::string type;
    std::optional<std::int64_t> actor_id;
    std::string title;
    std::optional<std::string> body, link;
    std::optional<std::int32_t> points;
    std::int64_t mentioned = 0, is_read = 0;
    db::OptTime created_at;
};
PAGELARK_RECORD(NotificationRow, id, type, actor_id, title, body, link, points, mentioned, is_read, created_at)

struct ActorRow {
    std::int64_t id = 0;
    std::optional<std::string> username, nickname, avatar_url;
};
PAGELARK_RECORD(ActorRow, id, username, nickname, avatar_url)

std::string_view filter_clause(const std::optional<std::string>& filter) {
    // An absent or unknown filter lists everything. Only these fixed strings reach the SQL, not
    // the filter's own text.
    if (filter == "unread") return " AND is_read = 0";
    if (filter == "mention") return " AND mentioned = 1";
    return "";
}

// The hyphen-less text of a random version-4 UUID.
std::string claim_token() {
    auto bytes = random_bytes(16);
    // Byte 6 carries the version in its high half and byte 8 the variant in its top two bits: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF. The casts avoid sign extension where char is signed.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return to_hex(bytes);
}

// The "notify_pref" object when it is a non-empty object, else none.
std::optional<bj::object> notify_pref(const std::optional<std::string>& settings) {
    if (!settings) return std::nullopt;
    boost::system::error_code ec;
    // With an error code, malformed JSON is reported in ec instead of thrown, so broken settings
    // count as no preference.
    auto doc = bj::parse(*settings, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    auto* pref = doc.as_object().if_contains("notify_pref");
    if (!pref || !pref->is_object() || pref->as_object().empty()) return std::nullopt;
    // Returned as a copy, since doc ends with this function.
    return pref->as_object();
}

}  // namespace

// The names returned here are also the keys looked up in notify_pref and counted in the toast
// breakdown, so renaming one would detach saved preferences. A type not listed falls into
// "update".
std::string_view notification_group(std::string_view type) noexcept {
    static constexpr std::string_view kInteraction[] = {
        "comment",        "comment_reply", "like",           "follow",           "milestone",
        "activity_reward", "collab_invite", "collab_perm",   "collab_join",      "collab_removed",
        "feedback_reply", "feedback_adopted", "template_featured"};
    for (auto t : kInteraction)
        if (type == t) return "interaction";
    if (type == "review_due") return "study";
    if (type == "reminder") return "task";
    return "update";
}

Task<Counts> count_unread_and_mentions(db::Executor& db, CallerId caller) {
    // SUM over no rows is NULL, hence the COALESCE, and MySQL sums integers as DECIMAL, hence the
    // cast to a signed integer. Mentions that were already read are not counted.
    co_return co_await db.fetch_one<Counts>(
        "SELECT CAST(COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0) AS SIGNED) AS unread, "
        "CAST(COALESCE(SUM(CASE WHEN is_read = 0 AND mentioned = 1 THEN 1 ELSE 0 END), 0) AS SIGNED) AS mention "
        "FROM notifications WHERE user_id = ? AND is_read = 0",
        caller);
}

Task<Counts> count_unread_notifications(Process& state, CallerId caller) {
    co_return co_await count_unread_and_mentions(state.pool, caller);
}

PageWindow notification_page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size) {
    PageWindow w;
    auto p = page.value_or(1), size = page_size.value_or(30);
    // Out-of-range input is clamped, not refused: a missing size becomes 30, zero or less becomes
    // 1, and 500 becomes 100. Page 3 of size 30 starts at offset 60.
    w.page = p < 2 ? 1 : p;
    w.page_size = size < 2 ? 1 : std::min<std::int64_t>(size, 100);
    std::int64_t offset = 0;
    // A huge page number would overflow the product, which is undefined for signed integers. The
    // largest offset stands in and lies past any real row.
    if (__builtin_mul_overflow(w.page - 1, w.page_size, &offset)) offset = std::numeric_limits<std::int64_t>::max();
    w.offset = offset;
    return w;
}

Task<NotificationPage> query_notification_page(Process& state, CallerId caller, NotificationListQuery q) {
    auto w = notification_page_window(q.page, q.page_size);
    auto clause = filter_clause(q.filter);
    // Uses the same clause as the page query, so the total matches the filtered list.
    auto total = co_await state.pool.fetch_one<std::int64_t>(
        std::string("SELECT COUNT(*) FROM notifications WHERE user_id = ?") + std::string(clause), caller);
    auto rows = co_await state.pool.fetch_all<NotificationRow>(
        std::string("SELECT id, `type`, actor_id, title, body, link, points, mentioned, is_read, created_at FROM "
                    "notifications WHERE user_id = ?") +
            std::string(clause) + " ORDER BY id DESC LIMIT ? OFFSET ?",
        caller, w.page_size, w.offset);
    // Gathers distinct actors so that one query serves the whole page. It is skipped when there
    // are none, as an empty IN list is a syntax error.
    std::set<std::int64_t> actor_ids;
    for (const auto& r : rows)
        if (r.actor_id) actor_ids.insert(*r.actor_id);
    std::map<std::int64_t, ActorOut> actors;
    if (!actor_ids.empty()) {
        std::string sql = "SELECT id, username, nickname, avatar_url FROM users WHERE id IN (";
        sql += db::placeholders(actor_ids.size()) + ")";
        db::Params params(actor_ids.begin(), actor_ids.end());
        for (const auto& u : co_await state.pool.fetch_all<ActorRow>(sql, std::move(params)))
            actors[u.id] = ActorOut{u.avatar_url, u.id, db::display_name(u.nickname, u.username)};
    }
    NotificationPage out;
    out.items.reserve(rows.size());
    for (auto& r : rows) {
        // A notification without an actor, or whose actor has no users row, is still listed, with
        // a null actor.
        auto found = r.actor_id ? actors.find(*r.actor_id) : actors.end();
        // The values are positional and must follow the member order of NotificationOut. A null
        // creation time is shown as the current time.
        out.items.push_back(NotificationOut{
            found == actors.end() ? std::nullopt : std::optional<ActorOut>(found->second), std::move(r.body),
            r.created_at ? *r.created_at : now_cst_secs(state.clock), r.id, r.is_read != 0, std::move(r.link),
            r.mentioned != 0, r.points, std::move(r.title), std::move(r.type)});
    }
    auto counts = co_await count_unread_and_mentions(state.pool, caller);
    out.mention = counts.mention;
    out.page = w.page;
    out.page_size = w.page_size;
    out.total = total;
    out.unread = counts.unread;
    co_return out;
}

Task<Counts> mark_notifications_read(Process& state, CallerId caller, MarkReadIn in) {
    // The all flag wins over ids. With neither, nothing is updated and the call just returns the
    // counts.
    if (in.all) {
        co_await state.pool.execute("UPDATE notifications SET is_read = 1 WHERE user_id = ? AND is_read = 0", caller);
    } else if (in.ids && !in.ids->empty()) {
        std::string sql = "UPDATE notifications SET is_read = 1 WHERE user_id = ? AND id IN (";
        db::Params params{db::Param(caller)};
        // The same n sets the number of placeholders and of bound ids; the two must agree.
        auto n = std::min(in.ids->size(), kMarkReadLimit);
        sql += db::placeholders(n) + ")";
        for (std::size_t i = 0; i < n; ++i) params.emplace_back((*in.ids)[i]);
        co_await state.pool.execute(sql, std::move(params));
    }
    co_return co_await count_unread_and_mentions(state.pool, caller);
}

Task<ToastClaim> claim_toast_notifications(Process& state, CallerId caller) {
    auto token = claim_token();
    // Stamping comes before reading. Because only rows without a token are taken, two simultaneous
    // calls can't claim the same notification, and the token then selects exactly the rows this
    // call won.
    co_await state.pool.execute(
        "UPDATE notifications SET sys_notify_token = ? WHERE user_id = ? AND is_read = 0 AND sys_notify_token IS NULL",
        token, caller);
    auto types = co_await state.pool.fetch_all<std::string>(
        "SELECT `type` FROM notifications WHERE user_id = ? AND sys_notify_token = ?", caller, token);
    std::int64_t alertable = 0;
    bj::object breakdown;
    if (!types.empty()) {
        auto settings = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", caller);
        // The outer optional is empty without a settings row, the inner one when the column is
        // NULL; both mean no preference.
        auto pref = notify_pref(settings ? *settings : std::nullopt);
        for (const auto& t : types) {
            auto group = notification_group(t);
            if (pref) {
                auto* v = pref->if_contains(group);
                // Only an explicit false mutes a group; a missing key or a value of another type
                // still alerts. The muted notification stays claimed and won't be offered again
                // while it keeps its token.
                if (v && v->is_bool() && !v->as_bool()) continue;
            }
            ++alertable;
            auto& slot = breakdown[group];
            // A new slot starts as JSON null, so the first hit sets 1. For "comment", "like" and
            // "reminder" with "task" set to false, alertable is 2, the breakdown holds interaction
            // 2, and the claimed count is 3.
            slot = slot.is_int64() ? slot.as_int64() + 1 : std::int64_t{1};
        }
    }
    auto counts = co_await count_unread_and_mentions(state.pool, caller);
    co_return ToastClaim{alertable, std::move(breakdown), counts.mention, static_cast<std::int64_t>(types.size()),
                         counts.unread};
}

Task<Counts> upsert_self_reminder(Process& state, CallerId caller, SelfReminderIn in) {
    std::string title(utf8::trim(in.title));
    auto n = utf8::char_count(title);
    // A title of the wrong length is refused, whereas body and link are cut to fit. Empty ones are
    // stored as NULL.
    if (n == 0 || n > 160) throw bad_request("提醒标题长度需在 1~160 字符之间");
    std::optional<std::string> body, link;
    if (in.body && !in.body->empty()) body = std::string(utf8::take_chars(*in.body, 300));
    // Cut before the lookup below, so that a long link is compared in the form in which it is
    // stored.
    if (in.link && !in.link->empty()) link = std::string(utf8::take_chars(*in.link, 200));
    {
        // The caller's users row keeps two saves of one link apart.
        auto tx = co_await state.pool.begin();
        // The row itself isn't used; its lock lasts until the commit. Without it two saves could
        // both find no reminder and both insert one.
        co_await tx.fetch_optional("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
        std::optional<std::int64_t> found;
        // A missing link needs its own query, because "link = NULL" is never true in SQL.
        if (link)
            found = co_await tx.fetch_optional<std::int64_t>(
                "SELECT id FROM notifications WHERE user_id = ? AND `type` = 'reminder' AND actor_id IS NULL AND "
                "link = ? AND is_read = 0 ORDER BY id DESC LIMIT 1",
                caller, *link);
        else
            found = co_await tx.fetch_optional<std::int64_t>(
                "SELECT id FROM notifications WHERE user_id = ? AND `type` = 'reminder' AND actor_id IS NULL AND "
                "link IS NULL AND is_read = 0 ORDER BY id DESC LIMIT 1",
                caller);
        // An unread reminder with the same link is overwritten in place. Once it has been read it
        // no longer matches, and the next save inserts a new one.
        if (found)
            co_await tx.execute("UPDATE notifications SET title = ?, body = ? WHERE id = ?", title, body, *found);
        else
            co_await tx.execute(
                "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, points, mentioned, is_read, "
                "created_at) VALUES (?, 'reminder', NULL, ?, ?, ?, NULL, 0, 0, NOW())",
                caller, title, body, link);
        // Must precede the count below, which runs on the pool outside this transaction and would
        // miss uncommitted changes.
        co_await tx.commit();
    }
    co_return co_await count_unread_and_mentions(state.pool, caller);
}

}  // namespace pagelark::services::notifications
