/*
 * Reads the website visits and the e-mail verification log for the console, without writing to
 * either. Visitors are visits grouped by address and paged through the shared admin list helper;
 * the daily view groups one calendar month by date. Months travel as a MonthRange, whose text
 * bounds are half-open, so a visit at the first instant of a month belongs to that month alone.
 */
#include "services/admin/admin_visits.hpp"

#include <chrono>
#include <cstdio>

#include "core/py_json.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services::admin {

namespace {

// True for an empty text as well, so the caller checks the length separately. Signs and spaces are
// refused, which a plain number conversion would accept.
bool ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Builds the page with one row per address. The filter lands directly behind the table name, so it
// must bring its own leading space, and its placeholders are bound before LIMIT and OFFSET. It
// acts inside the grouping: the view count and the first and last times cover matching visits,
// while the path, agent and referer are looked up among all visits of the address.
std::string visitor_page_sql(std::string_view filter) {
    std::string sql =
        "SELECT t.ip AS ip, t.views AS views, t.first_at AS first_at, t.last_at AS last_at, l.path AS last_path, "
        "l.user_agent AS last_ua, r.referer AS last_referer FROM (SELECT ip, COUNT(*) AS views, "
        "MIN(created_at) AS first_at, MAX(created_at) AS last_at FROM website_visits";
    sql += filter;
    // Each join picks a single id, with the higher id winning among equal times, so no address is
    // doubled. The referer comes from the newest visit that has one, which may be older than the
    // visit behind last_path. LEFT JOIN keeps addresses that never sent a referer.
    sql +=
        " GROUP BY ip) t LEFT JOIN website_visits l ON l.id = (SELECT id FROM website_visits WHERE ip = t.ip "
        "ORDER BY created_at DESC, id DESC LIMIT 1) LEFT JOIN website_visits r ON r.id = (SELECT id FROM "
        "website_visits WHERE ip = t.ip AND referer IS NOT NULL ORDER BY created_at DESC, id DESC LIMIT 1) "
        "ORDER BY t.last_at DESC LIMIT ? OFFSET ?";
    return sql;
}

}  // namespace

// Expects a month from 1 to 12, which both callers ensure. For 2024 and 12 it gives "2024-12", a
// start of "2024-12-01 00:00:00" and an end of "2025-01-01 00:00:00".
MonthRange month_range(int year, unsigned month) {
    char buf[32];
    MonthRange r;
    std::snprintf(buf, sizeof buf, "%04d-%02u", year, month);
    r.month = buf;
    r.start = r.month + "-01 00:00:00";
    int ny = month == 12 ? year + 1 : year;
    unsigned nm = month == 12 ? 1 : month + 1;
    std::snprintf(buf, sizeof buf, "%04d-%02u-01 00:00:00", ny, nm);
    r.end = buf;
    return r;
}

// Accepts exactly one dash between four and two digits. "2024-5" fails on length, "2024-05-01" on
// its second dash and "2024-13" on the range.
std::optional<MonthRange> parse_visit_month(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    std::string_view y = text.substr(0, dash);
    std::string_view m = text.substr(dash + 1);
    if (y.size() != 4 || m.size() != 2 || !ascii_digits(y) || !ascii_digits(m)) return std::nullopt;
    // The checks above leave nothing but a few digits, so neither conversion can throw.
    int year = std::stoi(std::string(y));
    unsigned month = static_cast<unsigned>(std::stoi(std::string(m)));
    if (month < 1 || month > 12) return std::nullopt;
    return month_range(year, month);
}

Task<VisitsOverviewOut> admin_visits_overview(Process& state) {
    auto out = co_await state.pool.fetch_one<VisitsOverviewOut>(
        "SELECT (SELECT COUNT(*) FROM website_visits) AS total_views, "
        "(SELECT COUNT(DISTINCT ip) FROM website_visits) AS unique_ips, "
        "(SELECT COUNT(*) FROM website_visits WHERE created_at >= CURRENT_DATE) AS today_views, "
        "(SELECT COUNT(DISTINCT ip) FROM website_visits WHERE created_at >= CURRENT_DATE) AS today_ips, "
        "(SELECT MAX(created_at) FROM website_visits) AS last_visit");
    co_return out;
}

Task<VisitorPage> admin_visitors(Process& state, AdminSearchPageIn in) {
    // The total counts distinct addresses to agree with the grouped page: ten visits from two
    // addresses are two entries.
    const AdminPageQuery query{"SELECT COUNT(DISTINCT ip) FROM website_visits", visitor_page_sql, "ip", "user_agent"};
    auto found = co_await fetch_admin_page(state, query, in.page, in.search);
    co_return VisitorPage{{found.total, in.page.page, in.page.page_size}, found.records<VisitorOut>()};
}

// A missing or empty month means the current one by the process clock; any other text must parse
// or is answered with 400.
Task<VisitMonthOut> admin_visits_daily(Process& state, AdminMonthIn in) {
    std::optional<MonthRange> asked;
    if (!in.month || in.month->empty()) {
        auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now_cst(state.clock)));
        asked = month_range(static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
    } else {
        asked = parse_visit_month(*in.month);
        if (!asked) throw bad_request("month 格式应为 YYYY-MM");
    }
    const MonthRange& month = *asked;
    // Comparing created_at itself with the bounds, end excluded, covers the last day up to its
    // final fraction of a second. Days without visits yield no row, so the list can have gaps.
    auto days = co_await state.pool.fetch_all<VisitDayOut>(
        "SELECT DATE(created_at) AS date, COUNT(*) AS views, COUNT(DISTINCT ip) AS ips FROM website_visits "
        "WHERE created_at >= ? AND created_at < ? GROUP BY DATE(created_at) ORDER BY date",
        month.start, month.end);
    co_return VisitMonthOut{month.month, std::move(days)};
}

Task<std::vector<VisitLogOut>> admin_visit_logs(Process& state, AdminVisitLogsIn in) {
    // The names bind by position to the fields of the input record. They refer to the by-value
    // parameter, which lives in the coroutine frame and so outlasts the await.
    const auto& [ip, limit] = in;
    auto rows = co_await state.pool.fetch_all<VisitLogOut>(
        "SELECT id, path, user_agent, referer, created_at FROM website_visits WHERE ip = ? "
        "ORDER BY created_at DESC, id DESC LIMIT ?",
        ip, limit);
    co_return rows;
}

Task<std::vector<EmailLogOut>> admin_email_logs(Process& state) {
    // The limit is fixed in the statement, so this list takes no input and has no further pages.
    auto rows = co_await state.pool.fetch_all<EmailLogOut>(
        "SELECT email, purpose, attempts, expires_at, used_at, created_at FROM email_verifications "
        "ORDER BY created_at DESC LIMIT 50");
    co_return rows;
}

}  // namespace pagelark::services::admin
