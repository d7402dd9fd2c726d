#pragma once
// Website visits and the e-mail verification log, read for the console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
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

Task<std::string> admin_visits_overview_json(AppState& state);
Task<std::string> admin_visitors_json(AppState& state, std::int64_t page, std::int64_t page_size,
                                      const std::optional<std::string>& search);
Task<std::string> admin_visits_daily_json(AppState& state, const MonthRange& month);
Task<std::string> admin_visit_logs_json(AppState& state, const std::string& ip, std::int64_t limit);

// The 50 newest e-mail verification records (the code is never read).
Task<std::string> admin_email_logs_json(AppState& state);

}  // namespace pagelark::services::admin
