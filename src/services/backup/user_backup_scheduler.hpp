#pragma once
// The one background task that starts the users' daily automatic backups.
#include <chrono>
#include <functional>

#include "core/server_job.hpp"
#include "core/task.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::services {

// One check of all candidates. It may throw AppError to end the check early;
// the loop logs it and carries on.
using UserBackupTick = std::function<Task<void>()>;

inline constexpr std::chrono::seconds kUserBackupCheckPause{600};

// Logs the start line, checks at once, then pauses `pause` after each check
// ends. Never returns.
Task<void> run_user_backup_scheduler(Runtime& rt, UserBackupTick tick,
                                     std::chrono::steady_clock::duration pause = kUserBackupCheckPause);

// Starts the scheduler task on the runtime and returns at once.
void spawn_user_backup_scheduler(const ServerJobKey& jobs, Runtime& rt, UserBackupTick tick);

}  // namespace pagelark::services
