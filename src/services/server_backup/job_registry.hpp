#pragma once
// The process-wide registry of server backup jobs: one job at a time, of
// any kind. Kept light: AppState holds one.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/gates.hpp"

namespace pagelark::platform {
class ChildProcess;
}

namespace pagelark::services::server_backup {

struct RegisteredJob {
    std::string started_at;
    std::string log_name;  // file name in run-logs
};

struct BackupJobRegistry {
    // The registry lock. Never held across an await.
    std::mutex mutex;
    // Guarded by mutex: the registered jobs by kind, the children of running
    // script jobs by kind, and whether the server is shutting down.
    std::map<std::string, RegisteredJob> jobs;
    std::map<std::string, std::shared_ptr<platform::ChildProcess>> children;
    bool shutting_down = false;

    // Single-package verifies and restore prechecks running at once, and how
    // long a request waits for one (a deep verify of a large package takes
    // a minute or two).
    SlotGate single_checks{2};
    std::chrono::milliseconds single_check_wait{180000};
    // Limit of each docker probe of the restore plan.
    std::chrono::milliseconds docker_limit{20000};
};

}  // namespace pagelark::services::server_backup
