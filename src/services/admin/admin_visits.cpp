#include "services/admin/admin_visits.hpp"

#include <cstdio>

#include "core/py_json.hpp"
#include "db/sql_text.hpp"
#include "services/admin/admin_list.hpp"
#include "state.hpp"

namespace pagelark::services::admin {

namespace {

bool ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string visitor_page_sql(std::string_view filter) {
    std::string sql =
        "SELECT t.ip AS ip, t.views AS views, t.first_at AS first_at, t.last_at AS last_at, l.path AS last_path, "
        "l.user_agent AS last_ua, r.referer AS last_referer FROM (SELECT ip, COUNT(*) AS views, "
        "MIN(created_at) AS first_at, MAX(created_at) AS last_at FROM website_visits";
    sql += filter;
    sql +=
        " GROUP BY ip) t LEFT JOIN website_visits l ON l.id = (SELECT id FROM website_visits WHERE ip = t.ip "
        "ORDER BY created_at DESC, id DESC LIMIT 1) LEFT JOIN website_visits r ON r.id = (SELECT id FROM "
        "website_visits WHERE ip = t.ip AND referer IS NOT NULL ORDER BY created_at DESC, id DESC LIMIT 1) "
        "ORDER BY t.last_at DESC LIMIT ? OFFSET ?";
    return sql;
}

struct VisitorOut {
    std::string ip;
    std::int64_t views = 0;
    OptStoredTime first_at, last_at;
    std::optional<std::string> last_path, last_ua, last_referer;
};
PAGELARK_RECORD(VisitorOut, ip, views, first_at, last_at, last_path, last_ua, last_referer)

struct VisitLogOut {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> user_agent, referer;
    OptStoredTime created_at;
};
PAGELARK_RECORD(VisitLogOut, id, path, user_agent, referer, created_at)

struct EmailLogOut {
    std::string email, purpose;
    std::int64_t attempts = 0;
    OptStoredTime expires_at, used_at, created_at;
};
PAGELARK_RECORD(EmailLogOut, email, purpose, attempts, expires_at, used_at, created_at)

struct VisitsOverviewOut {
    std::int64_t total_views = 0, unique_ips = 0, today_views = 0, today_ips = 0;
    OptStoredTime last_visit;
};
PAGELARK_RECORD(VisitsOverviewOut, total_views, unique_ips, today_views, today_ips, last_visit)

struct VisitDayOut {
    db::Date date;
    std::int64_t views = 0, ips = 0;
};
PAGELARK_RECORD(VisitDayOut, date, views, ips)

struct VisitMonthOut {
    std::string month;
    std::vector<VisitDayOut> days;
};
PAGELARK_RECORD(VisitMonthOut, month, days)

}  // namespace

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

std::optional<MonthRange> parse_visit_month(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    std::string_view y = text.substr(0, dash);
    std::string_view m = text.substr(dash + 1);
    if (y.size() != 4 || m.size() != 2 || !ascii_digits(y) || !ascii_digits(m)) return std::nullopt;
    int year = std::stoi(std::string(y));
    unsigned month = static_cast<unsigned>(std::stoi(std::string(m)));
    if (month < 1 || month > 12) return std::nullopt;
    return month_range(year, month);
}

Task<std::string> admin_visits_overview_json(AppState& state) {
    auto out = co_await state.pool.fetch_one<VisitsOverviewOut>(
        "SELECT (SELECT COUNT(*) FROM website_visits) AS total_views, "
        "(SELECT COUNT(DISTINCT ip) FROM website_visits) AS unique_ips, "
        "(SELECT COUNT(*) FROM website_visits WHERE created_at >= CURRENT_DATE) AS today_views, "
        "(SELECT COUNT(DISTINCT ip) FROM website_visits WHERE created_at >= CURRENT_DATE) AS today_ips, "
        "(SELECT MAX(created_at) FROM website_visits) AS last_visit");
    co_return admin_json(out);
}

Task<std::string> admin_visitors_json(AppState& state, std::int64_t page, std::int64_t page_size,
                                      const std::optional<std::string>& search) {
    const AdminPageQuery query{"SELECT COUNT(DISTINCT ip) FROM website_visits", visitor_page_sql, "ip", "user_agent"};
    auto found = co_await fetch_admin_page(state, query, page, page_size, search);
    co_return admin_page_json(found.total, page, page_size, found.records<VisitorOut>());
}

Task<std::string> admin_visits_daily_json(AppState& state, const MonthRange& month) {
    auto days = co_await state.pool.fetch_all<VisitDayOut>(
        "SELECT DATE(created_at) AS date, COUNT(*) AS views, COUNT(DISTINCT ip) AS ips FROM website_visits "
        "WHERE created_at >= ? AND created_at < ? GROUP BY DATE(created_at) ORDER BY date",
        month.start, month.end);
    co_return admin_json(VisitMonthOut{month.month, std::move(days)});
}

Task<std::string> admin_visit_logs_json(AppState& state, const std::string& ip, std::int64_t limit) {
    auto rows = co_await state.pool.fetch_all<VisitLogOut>(
        "SELECT id, path, user_agent, referer, created_at FROM website_visits WHERE ip = ? "
        "ORDER BY created_at DESC, id DESC LIMIT ?",
        ip, limit);
    co_return admin_json(rows);
}

Task<std::string> admin_email_logs_json(AppState& state) {
    auto rows = co_await state.pool.fetch_all<EmailLogOut>(
        "SELECT email, purpose, attempts, expires_at, used_at, created_at FROM email_verifications "
        "ORDER BY created_at DESC LIMIT 50");
    co_return admin_json(rows);
}

}  // namespace pagelark::services::admin
