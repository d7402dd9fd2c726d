#pragma once
// Deleting a manual snapshot without breaking a restore chain.
#include <string>
#include <vector>

#include "core/record_fields.hpp"
#include "services/server_backup/backup_fwd.hpp"

namespace pagelark::services::server_backup {

struct DeleteOutcome {
    enum class Kind { Done, Refused, Failed };
    Kind kind = Kind::Done;
    int status = 0;        // Refused: 400 or 409
    std::string message;   // Refused: for the administrator; Failed: for the log
};

// File names of the packages that are the base of another package's chain.
std::vector<std::string> list_chain_base_files(const fs::path& backups);
// Blocking. The job check is repeated under the registry lock, which is held
// through the removal and the manifest rewrite so that no job starts between.
DeleteOutcome delete_server_backup_file(AppState& state, const fs::path& backups, const fs::path& package);

struct DeletedOut {
    std::string deleted;
};
PAGELARK_RECORD(DeletedOut, deleted)

}  // namespace pagelark::services::server_backup
