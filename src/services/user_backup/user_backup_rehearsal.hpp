#pragma once
// Rehearsals of a user's packages and the user's stored reports: one folder
// per user below <data dir>/backups/rehearsal-reports, the ten newest kept.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "core/record.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/backup/restore_rehearsal.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::user_backup {

inline constexpr std::size_t kKeptReports = 10;

std::filesystem::path rehearsal_reports_dir(const std::filesystem::path& data_dir, CallerId caller);
// "YYYYMMDD-HHMMSS-" and six lowercase hex digits.
bool is_report_id(std::string_view id);

// Writes the report (members sorted at every level, with "report_id"),
// then keeps the ten newest. Blocking; throws AppError on a file error.
std::string save_rehearsal_report(Process& state, CallerId caller, const backup::RehearsalReport& report);
// The stored document, or none (bad id, no file, not JSON).
std::optional<PyValue> load_rehearsal_report(const std::filesystem::path& data_dir, CallerId caller,
                                             std::string_view report_id);
struct RehearsalReportList {
    std::vector<backup::RehearsalReportSummary> reports;
};
PAGELARK_RECORD(RehearsalReportList, reports)

// Newest first. Blocking; never fails.
RehearsalReportList list_rehearsal_reports(const std::filesystem::path& data_dir, CallerId caller);
// GET /api/user-backup/rehearsal/reports and .../{report_id}, read on the
// blocking pool; a report that is not there is 404 "报告不存在或已过期".
Task<RehearsalReportList> get_rehearsal_reports(Process& state, CallerId caller);
Task<PyValue> get_rehearsal_report(Process& state, CallerId caller, std::string report_id);

// The report with, for a readable package, what a restore would change.
struct RehearsedReport : backup::RehearsalReport {
    std::optional<backup::RestorePreview> diff;
};
PAGELARK_DERIVED_RECORD(RehearsedReport, backup::RehearsalReport, diff)
PAGELARK_OMIT_EMPTY(RehearsedReport, manifest_diff, diff)

struct RehearsalAnswer {
    RehearsedReport report;
    std::string report_id;
};
PAGELARK_RECORD(RehearsalAnswer, report, report_id)

// Rehearses the bytes, previews a readable package for the user and stores
// the report.
// The package slot is waited for until `gone` (the client has left: nothing
// is rehearsed) or the backup state's wait passes (503).
Task<RehearsalAnswer> rehearse_backup_bytes(AppState& state, CallerId caller, std::string_view bytes,
                                        std::string file_name, const Event* gone);

}  // namespace pagelark::services::user_backup
