#pragma once
// What the server backup console keeps across requests.
#include "services/server_backup/coverage_cache.hpp"
#include "services/server_backup/job_registry.hpp"

namespace pagelark::services::server_backup {

struct ServerBackupState {
    // Server backup jobs: one at a time in the whole process.
    BackupJobRegistry jobs;
    // The console's last coverage report.
    CoverageCache coverage;
};

}  // namespace pagelark::services::server_backup
