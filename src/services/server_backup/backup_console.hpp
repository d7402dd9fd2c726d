#pragma once
// The backup console's routes, one function each. A route that starts a job
// is handed `hold`, the state's shared pointer, which the job keeps until
// it ends.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "core/event.hpp"
#include "core/task.hpp"
#include "services/server_backup/backup_fwd.hpp"
#include "services/server_backup/external_drives.hpp"
#include "services/server_backup/jobs.hpp"
#include "services/server_backup/package_delete.hpp"
#include "services/server_backup/request_bodies.hpp"
#include "services/server_backup/restore_plan.hpp"
#include "services/server_backup/status_report.hpp"
#include "services/server_backup/verify.hpp"

namespace pagelark::services::server_backup {

using StateHold = std::shared_ptr<AppState>;

// The console's status page as its JSON text, written on the blocking pool:
// it holds up to sixty packages and the coverage.
Task<std::string> admin_backup_status_text(AppState& state);

// The verify job over every package, or the one package verified at once
// (in its turn among the checks that run within a request).
using VerifyAnswer = std::variant<BackupJobStarted, SingleVerify>;
Task<VerifyAnswer> start_backup_verify(AppState& state, StateHold hold, BackupVerifyIn in, const Event* gone);

// The package to send, found and measured.
struct BackupDownload {
    std::string file;  // the name asked for
    fs::path package;
    std::uint64_t size = 0;
};
Task<BackupDownload> open_backup_download(AppState& state, BackupDownloadQuery query);

Task<DeletedOut> delete_server_backup(AppState& state, BackupDeleteIn in);
// kind: backup, weekly, snapshot (with its label), drill or sync.
Task<BackupJobStarted> run_server_backup_job(AppState& state, StateHold hold, BackupRunIn in);
Task<ServerRestorePlan> precheck_server_restore(AppState& state, ServerRestoreIn in, const Event* gone);
// Only with the word "恢复" confirmed and a precheck without problems.
Task<BackupJobStarted> start_server_restore(AppState& state, StateHold hold, ServerRestoreIn in, const Event* gone);
Task<BackupJobStarted> sync_external_backup_drive(AppState& state, StateHold hold, ExternalSyncIn in);
// Makes the folder a target, and starts its sync when asked.
Task<DriveInitOut> init_external_backup_drive(AppState& state, StateHold hold, ExternalInitIn in);
Task<DriveScan> list_external_backup_drives(AppState& state);

}  // namespace pagelark::services::server_backup
