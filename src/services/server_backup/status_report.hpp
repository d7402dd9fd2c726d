#pragma once
// What the backup console and every user are told about the server backups:
// the alert rules, the external-drive summary, the administrator's status
// report and the short summary for signed-in users.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "services/server_backup/backup_fwd.hpp"

namespace pagelark::services::server_backup {

inline constexpr std::string_view kRestorePendingRestart = ".restore-pending-restart";
inline constexpr std::string_view kDriveIdentityFile = "pagelark-backup-drive.json";

// Integer value of a loosely typed member: numbers and numeric texts
// truncated toward zero and saturated to 64 bits; anything else 0.
std::int64_t py_value_as_int(const PyValue& value);

struct BackupAlert {
    std::string level = "ok";
    std::vector<std::string> reasons;
};
PAGELARK_RECORD(BackupAlert, level, reasons)

// Adds the reason once; the level only rises.
void push_alert_reason(std::string_view text, std::string_view level, BackupAlert& alert);

struct BackupAlertInputs {
    const PyValue& state;
    const PyValue& chain;
    bool offsite_configured = false;
    std::int64_t offsite_pending = 0;
    const PyValue& external_reasons;
    const PyValue& coverage;
    bool restore_in_progress = false;
    bool restore_pending_restart = false;
};

BackupAlert evaluate_backup_alert(const BackupAlertInputs& in);

// ExternalBackupSummary of the state's "external" record. With `volumes`, a
// target on a network mount that does not answer in time counts as offline.
PyValue summarize_external_backup(const PyValue& state, platform::Volumes* volumes = nullptr);

// The console's status page as compact JSON text. Reads files only; never
// fails. Blocking: run on the blocking pool.
std::string build_admin_backup_status(AppState& state);

// The summary for any signed-in user, as compact JSON text. Blocking.
std::string build_user_backup_summary(const fs::path& data_dir, const Clock& clock);

}  // namespace pagelark::services::server_backup
