#pragma once
// What backup packages and restores keep across requests: the maintenance
// mode a restore holds, and the package jobs running at once.
#include <chrono>
#include <filesystem>

#include "core/gates.hpp"
#include "services/backup/maintenance.hpp"

namespace pagelark::services {

struct BackupState {
    explicit BackupState(const std::filesystem::path& data_dir) : maintenance(data_dir) {}

    MaintenanceGate maintenance;
    // Backup package jobs (writing, reading, rehearsing, restoring) at once,
    // and how long a request waits for one (a job on a large library takes
    // a few minutes; tests shorten it).
    SlotGate package_jobs{2};
    std::chrono::milliseconds package_job_wait = std::chrono::minutes(5);
};

}  // namespace pagelark::services
