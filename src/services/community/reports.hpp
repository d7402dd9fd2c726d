/*
 * A request is read into ReportListQuery or ReportHandleIn, passed to one of the two tasks, and
 * answered as ReportPage or ReportHandled. The PAGELARK_RECORD lists name the answer fields and
 * have to be kept in step with the structs.
 */
#pragma once
// The administrator's side of plaza content reports: the paged list and the
// handling of one pending report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/community/admin_readers.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::community {

// Every page and size is read before either is checked against its bounds.
struct ReportListQuery {
    // The value used when the query names no status.
    std::string status = "pending";
    // Reading accepts pages from 1 and sizes from 1 to 50.
    std::int32_t page = 1, page_size = 20;
    static constexpr PyRules kRules = kValidatorRules;
    static ReportListQuery read(PyQuery& q);
};

// `action` is matched against "dismiss", "unpublish" and "delete" only when the report is handled.
struct ReportHandleIn {
    std::string action;
    std::optional<std::string> note;
    static constexpr PyRules kRules = kValidatorRules;
    static ReportHandleIn read(PyFields& in);
};

// The answers (to_py).
struct ReportItem {
    std::int64_t id = 0, share_id = 0;
    std::optional<std::string> share_token, note_title;
    bool share_visible = false;
    std::string author, reporter;
    std::optional<std::string> reason, detail, status, action, handle_note;
    db::OptTime handled_at, created_at;
};
PAGELARK_RECORD(ReportItem, id, share_id, share_token, note_title, share_visible, author, reporter, reason, detail,
                status, action, handle_note, handled_at, created_at)

struct ReportPage {
    // `total` counts the reports that match the filter, not the rows in `items`; a page past the
    // end has no items but the same total.
    std::int64_t total = 0;
    std::int32_t page = 1, page_size = 20;
    std::int64_t pending_count = 0;
    std::vector<ReportItem> items;
};
PAGELARK_RECORD(ReportPage, total, page, page_size, pending_count, items)

struct ReportHandled {
    // `action` is null after a dismissal.
    std::int32_t id = 0;
    std::string status;
    std::optional<std::string> action;
    std::string message;
};
PAGELARK_RECORD(ReportHandled, id, status, action, message)

Task<ReportPage> list_content_reports(Process& state, ReportListQuery q);
Task<ReportHandled> handle_content_report(Process& state, CallerId admin, ContentReportId report, ReportHandleIn in);

}  // namespace pagelark::services::community
