#pragma once
// Website visits and the e-mail verification log, read for the console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "services/admin/admin_list.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

struct MonthRange {
    std::string month;  // "%Y-%m"
    std::string start;  // "%Y-%m-01 00:00:00"
    std::string end;    // the first instant of the next month
};
// "YYYY-MM" of ASCII digits naming a real month; none otherwise.
std::optional<MonthRange> parse_visit_month(std::string_view text);
MonthRange month_range(int year, unsigned month);

struct VisitorOut {
    std::string ip;
    std::int64_t views = 0;
    OptStoredTime first_at, last_at;
    std::optional<std::string> last_path, last_ua, last_referer;
};
PAGELARK_RECORD(VisitorOut, ip, views, first_at, last_at, last_path, last_ua, last_referer)

struct VisitorPage : AdminPageHead {
    std::vector<VisitorOut> items;
};
PAGELARK_DERIVED_RECORD(VisitorPage, AdminPageHead, items)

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

Task<VisitsOverviewOut> admin_visits_overview(Process& state);
Task<VisitorPage> admin_visitors(Process& state, AdminSearchPageIn in);
// A month that is not "YYYY-MM": 400 "month 格式应为 YYYY-MM".
Task<VisitMonthOut> admin_visits_daily(Process& state, AdminMonthIn in);
Task<std::vector<VisitLogOut>> admin_visit_logs(Process& state, AdminVisitLogsIn in);

// The 50 newest e-mail verification records (the code is never read).
Task<std::vector<EmailLogOut>> admin_email_logs(Process& state);

}  // namespace pagelark::services::admin
