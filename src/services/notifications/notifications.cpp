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
#include "services/accounts/crypto.hpp"
#include "state.hpp"

namespace pagelark::services::notifications {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMarkReadLimit = 500;

std::string_view filter_clause(const std::optional<std::string>& filter) {
    if (filter == "unread") return " AND is_read = 0";
    if (filter == "mention") return " AND mentioned = 1";
    return "";
}

// The hyphen-less text of a random version-4 UUID.
std::string claim_token() {
    auto bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return to_hex(bytes);
}

// The "notify_pref" object when it is a non-empty object, else none.
std::optional<bj::object> notify_pref(const std::optional<std::string>& settings) {
    if (!settings) return std::nullopt;
    boost::system::error_code ec;
    auto doc = bj::parse(*settings, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    auto* pref = doc.as_object().if_contains("notify_pref");
    if (!pref || !pref->is_object() || pref->as_object().empty()) return std::nullopt;
    return pref->as_object();
}

}  // namespace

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

Task<Counts> count_unread_and_mentions(db::Executor& db, std::int64_t user_id) {
    auto row = co_await db.fetch_one(
        "SELECT CAST(COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0) AS SIGNED), "
        "CAST(COALESCE(SUM(CASE WHEN is_read = 0 AND mentioned = 1 THEN 1 ELSE 0 END), 0) AS SIGNED) "
        "FROM notifications WHERE user_id = ? AND is_read = 0",
        user_id);
    co_return Counts{row.get<std::int64_t>(std::size_t{0}), row.get<std::int64_t>(std::size_t{1})};
}

bj::object counts_object(const Counts& c) {
    bj::object o;
    o["mention"] = c.mention;
    o["unread"] = c.unread;
    return o;
}

PageWindow notification_page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> page_size) {
    PageWindow w;
    auto p = page.value_or(1), size = page_size.value_or(30);
    w.page = p < 2 ? 1 : p;
    w.page_size = size < 2 ? 1 : std::min<std::int64_t>(size, 100);
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(w.page - 1, w.page_size, &offset)) offset = std::numeric_limits<std::int64_t>::max();
    w.offset = offset;
    return w;
}

Task<bj::object> query_notification_page(AppState& state, std::int64_t user_id, NotificationListQuery q) {
    auto w = notification_page_window(q.page, q.page_size);
    auto clause = filter_clause(q.filter);
    auto total = co_await state.pool.fetch_one<std::int64_t>(
        std::string("SELECT COUNT(*) FROM notifications WHERE user_id = ?") + std::string(clause), user_id);
    auto rows = co_await state.pool.fetch_all(
        std::string("SELECT id, `type`, actor_id, title, body, link, points, mentioned, is_read, created_at FROM "
                    "notifications WHERE user_id = ?") +
            std::string(clause) + " ORDER BY id DESC LIMIT ? OFFSET ?",
        user_id, w.page_size, w.offset);
    std::set<std::int64_t> actor_ids;
    for (const auto& r : rows)
        if (auto a = r.get<std::optional<std::int64_t>>("actor_id")) actor_ids.insert(*a);
    std::map<std::int64_t, bj::object> actors;
    if (!actor_ids.empty()) {
        std::string sql = "SELECT id, username, nickname, avatar_url FROM users WHERE id IN (";
        sql += db::placeholders(actor_ids.size()) + ")";
        db::Params params(actor_ids.begin(), actor_ids.end());
        for (const auto& u : co_await state.pool.fetch_all(sql, std::move(params))) {
            bj::object a;
            auto avatar = u.get<std::optional<std::string>>("avatar_url");
            a["avatar_url"] = avatar ? bj::value(*avatar) : bj::value(nullptr);
            a["id"] = u.get<std::int64_t>("id");
            a["name"] = db::display_name(u.get<std::optional<std::string>>("nickname"),
                                         u.get<std::optional<std::string>>("username"));
            actors[u.get<std::int64_t>("id")] = std::move(a);
        }
    }
    bj::array items;
    for (const auto& r : rows) {
        bj::object it;
        auto actor_id = r.get<std::optional<std::int64_t>>("actor_id");
        auto found = actor_id ? actors.find(*actor_id) : actors.end();
        it["actor"] = found == actors.end() ? bj::value(nullptr) : bj::value(found->second);
        auto body = r.get<std::optional<std::string>>("body");
        it["body"] = body ? bj::value(*body) : bj::value(nullptr);
        auto created = r.get<db::OptTime>("created_at");
        it["created_at"] = format_datetime(created ? *created : now_cst_secs(state.clock));
        it["id"] = r.get<std::int64_t>("id");
        it["is_read"] = r.get<std::int64_t>("is_read") != 0;
        auto link = r.get<std::optional<std::string>>("link");
        it["link"] = link ? bj::value(*link) : bj::value(nullptr);
        it["mentioned"] = r.get<std::int64_t>("mentioned") != 0;
        auto points = r.get<std::optional<std::int32_t>>("points");
        it["points"] = points ? bj::value(*points) : bj::value(nullptr);
        it["title"] = r.get<std::string>("title");
        it["type"] = r.get<std::string>("type");
        items.push_back(std::move(it));
    }
    auto counts = co_await count_unread_and_mentions(state.pool, user_id);
    bj::object out;
    out["items"] = std::move(items);
    out["mention"] = counts.mention;
    out["page"] = w.page;
    out["page_size"] = w.page_size;
    out["total"] = total;
    out["unread"] = counts.unread;
    co_return out;
}

Task<bj::object> mark_notifications_read(AppState& state, std::int64_t user_id, MarkReadIn in) {
    if (in.all) {
        co_await state.pool.execute("UPDATE notifications SET is_read = 1 WHERE user_id = ? AND is_read = 0", user_id);
    } else if (in.ids && !in.ids->empty()) {
        std::string sql = "UPDATE notifications SET is_read = 1 WHERE user_id = ? AND id IN (";
        db::Params params{db::Param(user_id)};
        auto n = std::min(in.ids->size(), kMarkReadLimit);
        sql += db::placeholders(n) + ")";
        for (std::size_t i = 0; i < n; ++i) params.emplace_back((*in.ids)[i]);
        co_await state.pool.execute(sql, std::move(params));
    }
    co_return counts_object(co_await count_unread_and_mentions(state.pool, user_id));
}

Task<bj::object> claim_toast_notifications(AppState& state, std::int64_t user_id) {
    auto token = claim_token();
    co_await state.pool.execute(
        "UPDATE notifications SET sys_notify_token = ? WHERE user_id = ? AND is_read = 0 AND sys_notify_token IS NULL",
        token, user_id);
    auto types = co_await state.pool.fetch_all<std::string>(
        "SELECT `type` FROM notifications WHERE user_id = ? AND sys_notify_token = ?", user_id, token);
    std::int64_t alertable = 0;
    bj::object breakdown;
    if (!types.empty()) {
        auto settings = co_await state.pool.fetch_optional<std::optional<std::string>>(
            "SELECT settings FROM user_settings WHERE user_id = ? LIMIT 1", user_id);
        auto pref = notify_pref(settings ? *settings : std::nullopt);
        for (const auto& t : types) {
            auto group = notification_group(t);
            if (pref) {
                auto* v = pref->if_contains(group);
                if (v && v->is_bool() && !v->as_bool()) continue;
            }
            ++alertable;
            auto& slot = breakdown[group];
            slot = slot.is_int64() ? slot.as_int64() + 1 : std::int64_t{1};
        }
    }
    auto counts = co_await count_unread_and_mentions(state.pool, user_id);
    bj::object out;
    out["alertable"] = alertable;
    out["breakdown"] = std::move(breakdown);
    out["mention"] = counts.mention;
    out["total"] = static_cast<std::int64_t>(types.size());
    out["unread"] = counts.unread;
    co_return out;
}

Task<bj::object> upsert_self_reminder(AppState& state, std::int64_t user_id, SelfReminderIn in) {
    std::string title(utf8::trim(in.title));
    auto n = utf8::char_count(title);
    if (n == 0 || n > 160) throw bad_request("提醒标题长度需在 1~160 字符之间");
    std::optional<std::string> body, link;
    if (in.body && !in.body->empty()) body = std::string(utf8::take_chars(*in.body, 300));
    if (in.link && !in.link->empty()) link = std::string(utf8::take_chars(*in.link, 200));
    {
        // The caller's users row keeps two saves of one link apart.
        auto tx = co_await state.pool.begin();
        co_await tx.fetch_optional("SELECT id FROM users WHERE id = ? FOR UPDATE", user_id);
        std::optional<std::int64_t> found;
        if (link)
            found = co_await tx.fetch_optional<std::int64_t>(
                "SELECT id FROM notifications WHERE user_id = ? AND `type` = 'reminder' AND actor_id IS NULL AND "
                "link = ? AND is_read = 0 ORDER BY id DESC LIMIT 1",
                user_id, *link);
        else
            found = co_await tx.fetch_optional<std::int64_t>(
                "SELECT id FROM notifications WHERE user_id = ? AND `type` = 'reminder' AND actor_id IS NULL AND "
                "link IS NULL AND is_read = 0 ORDER BY id DESC LIMIT 1",
                user_id);
        if (found)
            co_await tx.execute("UPDATE notifications SET title = ?, body = ? WHERE id = ?", title, body, *found);
        else
            co_await tx.execute(
                "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, points, mentioned, is_read, "
                "created_at) VALUES (?, 'reminder', NULL, ?, ?, ?, NULL, 0, 0, NOW())",
                user_id, title, body, link);
        co_await tx.commit();
    }
    co_return counts_object(co_await count_unread_and_mentions(state.pool, user_id));
}

}  // namespace pagelark::services::notifications
