#pragma once
// Server backup jobs: the job state the console shows, the records left in
// backup-state.json under last_runs, run logs and their pruning, the script
// jobs (a backup script as a child process) and the verify job.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/detached_work.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "error.hpp"
#include "services/server_backup/backup_fwd.hpp"
#include "services/server_backup/job_registry.hpp"

namespace pagelark::services::server_backup {

inline constexpr std::string_view kJobRunningMessage = "已有备份/还原/同步任务在运行，请等它结束";
inline constexpr std::size_t kStateTailLines = 12;
inline constexpr std::size_t kRecordTailLines = 60;
inline constexpr std::size_t kKeptRunLogs = 24;
inline constexpr std::uintmax_t kTailReadBytes = 1u << 20;

fs::path run_logs_dir(const fs::path& backups);
// A script lock file changed 0 to 1799 seconds ago.
bool lock_file_fresh(const fs::path& path);

// The running job, or a script's fresh lock file ("unknown", "sync"): the
// kind and, for our own job, its start and its log's masked tail.
struct BackupJobState {
    bool active = false;
    std::optional<std::string> kind;
    std::optional<std::string> started_at;
    std::vector<std::string> tail;
};
PAGELARK_RECORD(BackupJobState, active, kind, started_at, tail)

BackupJobState read_backup_job_state(BackupJobRegistry& registry, const fs::path& backups, std::string_view database_url);
// The same with the registry lock already held by the caller.
BackupJobState read_backup_job_state(const BackupJobRegistry& registry, const fs::path& backups,
                              const std::unique_lock<std::mutex>& held, std::string_view database_url);
void register_backup_job(BackupJobRegistry& registry, const std::unique_lock<std::mutex>& held, std::string kind,
                         std::string started_at, std::string log_name);
void unregister_backup_job(BackupJobRegistry& registry, std::string_view kind);

// The last n lines of the last MiB of a UTF-8 log; empty when unreadable.
std::vector<std::string> read_log_tail(const fs::path& path, std::size_t n);
// Passwords in URLs ("//user:***@"), the DATABASE_URL password and values
// of six or more characters of settings named *PASSWORD, *SECRET, *TOKEN,
// *KEY are replaced by "***".
std::string mask_secrets(std::string line, std::string_view database_url);

PyValue build_last_runs(const fs::path& backups, std::string_view kind, PyValue record);
// Keeps the newest 24 logs by stamp; logs in `protected_names` stay.
void prune_run_logs(const fs::path& run_logs, const std::vector<std::string>& protected_names);

// Record under last_runs, free the registry, prune the logs.
void finish_backup_job(AppState& state, const fs::path& backups, const std::string& kind,
                       const std::string& started_at, const std::string& log_name, int exit_code);

// The answer of a job just started.
struct BackupJobStarted {
    bool started = true;
    std::string kind;
    std::string started_at;
};
PAGELARK_RECORD(BackupJobStarted, started, kind, started_at)

// ---- script jobs

fs::path resolve_backup_scripts_dir(const Process& state);
bool backup_scripts_available(const Process& state);
AppError scripts_missing_error();
std::string resolve_backup_python(const Process& state);

// The bound of a job's start: `co_await state.detached_work.starter(
// backup_job_bound())` in the admin's request, so the job is charged to
// that admin, not to the server.
OwnBound backup_job_bound();

// Registers the job and starts its task with `start`; the start time, or
// Conflict.
std::string start_backup_script_job(std::shared_ptr<AppState> state, const DetachedWork::Starter& start,
                                    const std::string& kind, const std::string& script, std::vector<std::string> args);

// The verify job over every package.
std::string start_backup_verify_job(std::shared_ptr<AppState> state, const DetachedWork::Starter& start, bool deep);

// Orderly shutdown: script children die (their records are not written),
// except a restore, which is left to finish on its own.
void shutdown_backup_jobs(AppState& state);

}  // namespace pagelark::services::server_backup
