#pragma once
// The administrator's side of plaza content reports: the paged list and the
// handling of one pending report.
#include <cstdint>
#include <optional>
#include <string>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::community {

struct ReportListQuery {
    std::string status = "pending";
    std::int32_t page = 1, page_size = 20;
};

struct ReportHandleIn {
    std::string action;
    std::optional<std::string> note;
};

// Each returns the answer's JSON text.
Task<std::string> list_content_reports(AppState& state, ReportListQuery q);
Task<std::string> handle_content_report(AppState& state, std::int64_t admin_id, std::int32_t report_id,
                                        ReportHandleIn in);

}  // namespace pagelark::services::community
