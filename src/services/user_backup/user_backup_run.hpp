#pragma once
// One backup run of a user: claim the row's running flag (one run per user,
// a flag older than six hours counts as left behind), upload the package,
// and record the outcome in the row and its history of the last 20 runs.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "services/backup/package_upload.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::user_backup {

inline constexpr std::size_t kHistoryEntries = 20;

// A failed run has only the error, a done one the rest.
struct UserBackupRunSummary {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> file;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> notes;
};
PAGELARK_RECORD(UserBackupRunSummary, ok, error, file, size, notes)
PAGELARK_OMIT_EMPTY(UserBackupRunSummary, error, file, size, notes)

Task<UserBackupRunSummary> run_user_backup(AppState& state, CallerId caller, std::string_view trigger,
                              const backup::BackupRemoteFactory& connect);

// The run a user asks for, through the fetch guard with the hosts the
// settings allow; it records its own failures in the row.
Task<void> run_requested_user_backup(AppState& state, CallerId caller);

Task<void> record_user_backup_result(Process& state, CallerId caller, std::string_view trigger,
                                     const std::variant<backup::UserBackupOutcome, std::string>& outcome);

inline constexpr std::chrono::seconds kFailedRunBackoff{3600};

// Whether the daily automatic backup of a loaded row is due at `now`
// (+08:00): none succeeded today, the hour has come, and a failed run ended
// at least an hour ago.
bool user_backup_due(const UserBackupConfig& row, WallTime now, std::int64_t hour);

// One check of every user with automatic backups on; the runs one after
// another. Throws AppError to end the check early (the loop logs it).
Task<void> user_backup_scheduler_tick(AppState& state, backup::BackupRemoteFactory connect);

// Whether the row's flag holds a run that is still under way.
Task<bool> user_backup_running(Process& state, CallerId caller);

}  // namespace pagelark::services::user_backup
