/*
 * Lists content reports page by page and applies an administrator's decision to one of them. The
 * list runs separate queries for the total, the rows, the pending count and the reporters' names,
 * then merges them into answer items. Handling runs in a single transaction that locks the report,
 * changes or deletes the share if asked, and records the outcome. A report can be handled once,
 * because handling requires the status "pending" and always replaces it.
 */
#include "services/community/reports.hpp"

#include <vector>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services::community {
namespace {

// The share, its note and its author come from left joins, so a report outlives its share: title
// and names are then null and `visible` is 0.
struct ReportRow {
    std::int64_t id = 0, share_id = 0;
    std::optional<std::string> share_token, title;
    std::optional<std::int64_t> reporter_id;
    std::int64_t visible = 0;
    std::optional<std::string> nickname, username, reason, detail, status, action, handle_note;
    db::OptTime handled_at, created_at;
};
PAGELARK_RECORD(ReportRow, id, share_id, share_token, title, reporter_id, visible, nickname, username, reason, detail,
                status, action, handle_note, handled_at, created_at)

struct UserNames {
    // Both names can be null; db::display_name takes them as they are.
    std::optional<std::string> nickname, username;
};
PAGELARK_RECORD(UserNames, nickname, username)

struct PendingReport {
    // share_id is optional here, unlike in ReportRow, and is passed on to the share statements
    // unchanged.
    std::string status;
    std::optional<std::int64_t> share_id;
};
PAGELARK_RECORD(PendingReport, status, share_id)

bool known_status(const std::string& s) { return s == "pending" || s == "resolved" || s == "dismissed"; }

}  // namespace

// The numbers stay 128 bits wide until they have been checked, so a large value is compared as
// sent and not after wrapping.
ReportListQuery ReportListQuery::read(PyQuery& q) {
    ReportListQuery out;
    const Int128 page = q.int_in("page", 1, {});
    const Int128 size = q.int_in("page_size", 20, {});
    if (page < 1) q.add(int_bound_issue(q.loc("page"), PyValue(*q.value("page")), page, 1, kInt128Max));
    if (size < 1 || size > 50)
        q.add(int_bound_issue(q.loc("page_size"), PyValue(*q.value("page_size")), size, 1, 50));
    // Page has no practical upper bound, so it is clamped and not refused: 3000000000 passes the
    // check and becomes 2147483647.
    out.page = saturate_i32(page);
    out.page_size = saturate_i32(size);
    if (const std::string* status = q.value("status")) out.status = *status;
    return out;
}

// The action's value is not checked here. A missing one becomes an empty text, which
// handle_content_report refuses as it does any unknown action, after it has looked up the report.
ReportHandleIn ReportHandleIn::read(PyFields& in) {
    ReportHandleIn out;
    out.action = in.text("action").value_or("");
    out.note = in.opt_text("note");
    return out;
}

Task<ReportPage> list_content_reports(Process& state, ReportListQuery q) {
    // A status outside the three known ones is no error: it drops the filter, so "all", for
    // instance, lists every report.
    bool filtered = known_status(q.status);
    std::string where = filtered ? " WHERE r.status = ?" : "";
    db::Params filter;
    if (filtered) filter.emplace_back(q.status);
    auto total = co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM content_reports r" + where, filter);
    // Page 3 with 20 rows each gives (3 - 1) * 20 = 40. The cast comes before the multiplication,
    // since a clamped page times the size would overflow 32 bits.
    std::int64_t offset = (static_cast<std::int64_t>(q.page) - 1) * q.page_size;
    // `filter` supplies the ? of `where` and must come before limit and offset. The id breaks ties
    // between equal creation times, which keeps the order of rows stable from page to page.
    auto rows = co_await state.pool.fetch_all<ReportRow>(
        "SELECT r.id, r.share_id, r.share_token, n.title, r.reporter_id, COALESCE(ns.is_public, 0) AS visible, "
        "a.nickname, a.username, r.reason, r.detail, r.status, r.action, r.handle_note, r.handled_at, r.created_at "
        "FROM content_reports r LEFT JOIN note_shares ns ON ns.id = r.share_id LEFT JOIN notes n ON n.id = "
        "ns.note_id LEFT JOIN users a ON a.id = ns.owner_id" +
            where + " ORDER BY r.created_at DESC, r.id DESC LIMIT ? OFFSET ?",
        filter, static_cast<std::int64_t>(q.page_size), offset);
    // Counts the whole table whatever the filter, so it can differ from `total`.
    auto pending = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM content_reports WHERE status = 'pending'");
    // Each distinct reporter is looked up once, however many rows name them. A linear search is
    // enough for the rows of one page.
    std::vector<std::pair<std::int64_t, std::string>> reporters;
    for (const auto& r : rows) {
        if (!r.reporter_id) continue;
        bool seen = false;
        for (const auto& [k, _] : reporters) seen = seen || k == *r.reporter_id;
        if (seen) continue;
        auto u = co_await state.pool.fetch_optional<UserNames>("SELECT nickname, username FROM users WHERE id = ?",
                                                               *r.reporter_id);
        // A reporter whose user row is gone gets the same label as a report without a reporter id.
        reporters.emplace_back(*r.reporter_id, u ? db::display_name(u->nickname, u->username) : std::string("匿名"));
    }
    ReportPage out{total, q.page, q.page_size, pending, {}};
    out.items.reserve(rows.size());
    for (auto& r : rows) {
        std::string reporter = "匿名";
        if (r.reporter_id)
            for (const auto& [k, name] : reporters)
                if (k == *r.reporter_id) reporter = name;
        // Filled by position, so the order must follow ReportItem's fields; several neighbours
        // share a type, and a swap would compile. The author label for a closed account appears
        // when both names are null, which includes a share that no longer exists.
        out.items.push_back(ReportItem{
            r.id, r.share_id, std::move(r.share_token), std::move(r.title), r.visible == 1,
            !r.nickname && !r.username ? std::string("已注销") : db::display_name(r.nickname, r.username),
            std::move(reporter), std::move(r.reason), std::move(r.detail), std::move(r.status), std::move(r.action),
            std::move(r.handle_note), r.handled_at, r.created_at});
    }
    co_return out;
}

Task<ReportHandled> handle_content_report(Process& state, CallerId admin, ContentReportId report, ReportHandleIn in) {
    std::optional<std::string> action;
    std::string status, message;
    {
        // Each throw below leaves this block before the commit, so a refused request changes
        // nothing. The block also ends the transaction's scope before the answer is built.
        auto tx = co_await state.pool.begin();
        // Locked, so two handlings of one report cannot both apply.
        auto pending = co_await tx.fetch_optional<PendingReport>(
            "SELECT status, share_id FROM content_reports WHERE id = ? FOR UPDATE", report);
        if (!pending) throw not_found("工单不存在");
        if (pending->status != "pending") throw conflict("该工单已处理");
        auto share_id = pending->share_id;
        // `action` stays null for a dismissal; only the status tells that it was handled.
        if (in.action == "dismiss") {
            status = "dismissed";
            message = "已处理";
        } else if (in.action == "unpublish") {
            // Hides the share but keeps its row and likes. With a null share_id the comparison
            // matches no row, and the report is still marked resolved.
            co_await tx.execute("UPDATE note_shares SET is_public = 0 WHERE id = ?", share_id);
            status = "resolved";
            action = "unpublish";
            message = "已下架该分享";
        } else if (in.action == "delete") {
            // Likes and share go in the same transaction, so no likes are left pointing at a
            // deleted share.
            co_await tx.execute("DELETE FROM note_share_likes WHERE share_id = ?", share_id);
            co_await tx.execute("DELETE FROM note_shares WHERE id = ?", share_id);
            status = "resolved";
            action = "delete";
            message = "已删除该分享";
        } else {
            throw conflict("未知处置动作");
        }
        std::optional<std::string> note;
        // A note of blanks only is stored as null. The cut to 200 comes after trimming, so outer
        // blanks do not count towards it.
        if (in.note) {
            auto t = utf8::take_chars(utf8::trim(*in.note), 200);
            if (!t.empty()) note = std::string(t);
        }
        // Commits together with the change to the share, so a report never reads as resolved while
        // its share is untouched by a failed statement.
        co_await tx.execute(
            "UPDATE content_reports SET status = ?, action = ?, handle_note = ?, handled_by = ?, handled_at = ? WHERE "
            "id = ?",
            status, action, note, admin, now_cst_secs(state.clock), report);
        co_await tx.commit();
    }
    // The route reads the id as 32 bits.
    co_return ReportHandled{static_cast<std::int32_t>(report.value), std::move(status), std::move(action),
                            std::move(message)};
}

}  // namespace pagelark::services::community
