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
#include "core/task.hpp"
#include "services/server_backup/backup_fwd.hpp"
#include "services/server_backup/coverage.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/packages.hpp"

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
    const BackupChainSummary& chain;
    bool offsite_configured = false;
    std::int64_t offsite_pending = 0;
    const std::vector<std::string>& external_reasons;
    const BackupCoverageReport& coverage;
    bool restore_in_progress = false;
    bool restore_pending_restart = false;
};

BackupAlert evaluate_backup_alert(const BackupAlertInputs& in);

// The state's "external" record as the console shows it; the targets and
// sync members are the scripts' own.
struct ExternalBackupSummary {
    bool configured = false;
    bool online = false;
    std::vector<PyValue> targets;
    PyValue last_sync_at, last_sync_backup, last_seen_at, last_error;
    bool synced = false;
    std::int64_t stale_days = 0;
    bool include_env = false;
    std::vector<std::string> reasons;
};
PAGELARK_RECORD(ExternalBackupSummary, configured, online, targets, last_sync_at, last_sync_backup, last_seen_at,
                last_error, synced, stale_days, include_env, reasons)

// With `volumes`, a target on a network mount that does not answer in time
// counts as offline.
ExternalBackupSummary summarize_external_backup(const PyValue& state, platform::Volumes* volumes = nullptr);

struct BackupTotals {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    std::int64_t keep_daily = 0;
    std::int64_t keep_weekly = 0;
};
PAGELARK_RECORD(BackupTotals, count, bytes, keep_daily, keep_weekly)

struct OffsiteStatus {
    bool enabled = false;
    std::string dir;
    std::int64_t pending = 0;
    PyValue last_uploaded_at;
};
PAGELARK_RECORD(OffsiteStatus, enabled, dir, pending, last_uploaded_at)

struct SchedulerStatus {
    bool enabled = false;
    std::int64_t hour = 0;
    bool scripts_available = false;  // whether the scripts are really there
};
PAGELARK_RECORD(SchedulerStatus, enabled, hour, scripts_available)

struct MaintenanceStatus {
    bool in_progress = false;
    bool pending_restart = false;
};
PAGELARK_RECORD(MaintenanceStatus, in_progress, pending_restart)

// The console's status page. The state, packages, reports and runs are the
// backup scripts' documents as they stored them.
struct AdminBackupStatus {
    std::string generated_at;
    BackupJobState running;
    BackupAlert alert;
    PyValue state;
    PyValue latest;
    std::vector<PyValue> backups;  // the newest 60
    BackupTotals totals;
    OffsiteStatus offsite;
    ExternalBackupSummary external;
    BackupCoverageReport coverage;
    BackupChainSummary chain;
    SchedulerStatus scheduler;
    MaintenanceStatus maintenance;
    PyValue last_drill, drill_report, restore_report, last_runs, config, assets;
    std::string data_dir, backups_dir;
};
PAGELARK_RECORD(AdminBackupStatus, generated_at, running, alert, state, latest, backups, totals, offsite, external,
                coverage, chain, scheduler, maintenance, last_drill, drill_report, restore_report, last_runs, config,
                assets, data_dir, backups_dir)

// Reads files only; never fails. Blocking: run on the blocking pool.
AdminBackupStatus build_admin_backup_status(AppState& state);

// The summary for any signed-in user.
struct UserBackupSummary {
    PyValue drill_at, drill_status;
    std::optional<std::string> external_at;
    bool external_enabled = false;
    bool external_ok = false;
    PyValue last_success_at;
    std::optional<std::string> offsite_dir;
    bool offsite_enabled = false;
    bool offsite_ok = false;
    bool today_backed_up = false;
};
PAGELARK_RECORD(UserBackupSummary, drill_at, drill_status, external_at, external_enabled, external_ok,
                last_success_at, offsite_dir, offsite_enabled, offsite_ok, today_backed_up)

// Blocking.
UserBackupSummary build_user_backup_summary(const fs::path& data_dir, const Clock& clock);
// The same, read on the blocking pool.
Task<UserBackupSummary> user_backup_summary(Process& state);

}  // namespace pagelark::services::server_backup
