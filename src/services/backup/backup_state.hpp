#pragma once
// What backup packages and restores keep across requests: the maintenance
// mode a restore holds, and the package jobs running at once.
#include <filesystem>

#include "core/gates.hpp"
#include "services/backup/maintenance.hpp"

namespace pagelark::services {

struct BackupState {
    explicit BackupState(const std::filesystem::path& data_dir) : maintenance(data_dir) {}

    MaintenanceGate maintenance;
    // Backup package jobs (writing, reading, rehearsing, restoring) at once.
    SlotGate package_jobs{2};
};

}  // namespace pagelark::services
