#include "services/community/reports.hpp"

#include <vector>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "state.hpp"

namespace pagelark::services::community {
namespace {

void put_key(std::string& out, std::string_view key) {
    if (out.size() > 1) out += ',';
    write_json_string(key, out);
    out += ':';
}
void put(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    put_key(out, key);
    if (v)
        write_json_string(*v, out);
    else
        out += "null";
}
void put(std::string& out, std::string_view key, std::int64_t v) {
    put_key(out, key);
    out += std::to_string(v);
}
void put_bool(std::string& out, std::string_view key, bool v) {
    put_key(out, key);
    out += v ? "true" : "false";
}

bool known_status(const std::string& s) { return s == "pending" || s == "resolved" || s == "dismissed"; }

}  // namespace

Task<std::string> list_content_reports(AppState& state, ReportListQuery q) {
    bool filtered = known_status(q.status);
    std::string where = filtered ? " WHERE r.status = ?" : "";
    db::Params filter;
    if (filtered) filter.emplace_back(q.status);
    auto total = co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM content_reports r" + where, filter);
    std::int64_t offset = (static_cast<std::int64_t>(q.page) - 1) * q.page_size;
    auto rows = co_await state.pool.fetch_all(
        "SELECT r.id, r.share_id, r.share_token, n.title, r.reporter_id, COALESCE(ns.is_public, 0) AS visible, "
        "a.nickname, a.username, r.reason, r.detail, r.status, r.action, r.handle_note, r.handled_at, r.created_at "
        "FROM content_reports r LEFT JOIN note_shares ns ON ns.id = r.share_id LEFT JOIN notes n ON n.id = "
        "ns.note_id LEFT JOIN users a ON a.id = ns.owner_id" +
            where + " ORDER BY r.created_at DESC, r.id DESC LIMIT ? OFFSET ?",
        filter, static_cast<std::int64_t>(q.page_size), offset);
    auto pending = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM content_reports WHERE status = 'pending'");
    std::vector<std::pair<std::int64_t, std::string>> reporters;
    for (const auto& r : rows) {
        auto id = r.get<std::optional<std::int64_t>>("reporter_id");
        if (!id) continue;
        bool seen = false;
        for (const auto& [k, _] : reporters) seen = seen || k == *id;
        if (seen) continue;
        auto u = co_await state.pool.fetch_optional("SELECT nickname, username FROM users WHERE id = ?", *id);
        reporters.emplace_back(*id, u ? db::display_name(u->get<std::optional<std::string>>("nickname"),
                                                          u->get<std::optional<std::string>>("username"))
                                      : std::string("匿名"));
    }
    std::string out = "{";
    put(out, "total", total);
    put(out, "page", q.page);
    put(out, "page_size", q.page_size);
    put(out, "pending_count", pending);
    put_key(out, "items");
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) out += ',';
        std::string item = "{";
        put(item, "id", r.get<std::int64_t>("id"));
        put(item, "share_id", r.get<std::int64_t>("share_id"));
        put(item, "share_token", r.get<std::optional<std::string>>("share_token"));
        put(item, "note_title", r.get<std::optional<std::string>>("title"));
        put_bool(item, "share_visible", r.get<std::int64_t>("visible") == 1);
        auto nick = r.get<std::optional<std::string>>("nickname");
        auto uname = r.get<std::optional<std::string>>("username");
        put(item, "author", std::optional<std::string>(!nick && !uname ? std::string("已注销") : db::display_name(nick, uname)));
        std::string reporter = "匿名";
        if (auto id = r.get<std::optional<std::int64_t>>("reporter_id"))
            for (const auto& [k, name] : reporters)
                if (k == *id) reporter = name;
        put(item, "reporter", std::optional<std::string>(reporter));
        put(item, "reason", r.get<std::optional<std::string>>("reason"));
        put(item, "detail", r.get<std::optional<std::string>>("detail"));
        put(item, "status", r.get<std::optional<std::string>>("status"));
        put(item, "action", r.get<std::optional<std::string>>("action"));
        put(item, "handle_note", r.get<std::optional<std::string>>("handle_note"));
        put(item, "handled_at", db::format_opt_datetime(r.get<db::OptTime>("handled_at")));
        put(item, "created_at", db::format_opt_datetime(r.get<db::OptTime>("created_at")));
        item += '}';
        out += item;
    }
    out += "]}";
    co_return out;
}

Task<std::string> handle_content_report(AppState& state, std::int64_t admin_id, std::int32_t report_id,
                                        ReportHandleIn in) {
    std::optional<std::string> action;
    std::string status, message;
    {
        auto tx = co_await state.pool.begin();
        // Locked, so two handlings of one report cannot both apply.
        auto report = co_await tx.fetch_optional("SELECT status, share_id FROM content_reports WHERE id = ? FOR UPDATE",
                                                 report_id);
        if (!report) throw not_found("工单不存在");
        if (report->get<std::string>("status") != "pending") throw conflict("该工单已处理");
        auto share_id = report->get<std::optional<std::int64_t>>("share_id");
        if (in.action == "dismiss") {
            status = "dismissed";
            message = "已处理";
        } else if (in.action == "unpublish") {
            co_await tx.execute("UPDATE note_shares SET is_public = 0 WHERE id = ?", share_id);
            status = "resolved";
            action = "unpublish";
            message = "已下架该分享";
        } else if (in.action == "delete") {
            co_await tx.execute("DELETE FROM note_share_likes WHERE share_id = ?", share_id);
            co_await tx.execute("DELETE FROM note_shares WHERE id = ?", share_id);
            status = "resolved";
            action = "delete";
            message = "已删除该分享";
        } else {
            throw conflict("未知处置动作");
        }
        std::optional<std::string> note;
        if (in.note) {
            auto t = utf8::take_chars(utf8::trim(*in.note), 200);
            if (!t.empty()) note = std::string(t);
        }
        co_await tx.execute(
            "UPDATE content_reports SET status = ?, action = ?, handle_note = ?, handled_by = ?, handled_at = ? WHERE "
            "id = ?",
            status, action, note, admin_id, now_cst_secs(state.clock), report_id);
        co_await tx.commit();
    }
    std::string out = "{";
    put(out, "id", report_id);
    put(out, "status", std::optional<std::string>(status));
    put(out, "action", action);
    put(out, "message", std::optional<std::string>(message));
    out += '}';
    co_return out;
}

}  // namespace pagelark::services::community
