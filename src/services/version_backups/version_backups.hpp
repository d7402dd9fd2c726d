#pragma once
// Cloud version backups of the browser client: the upload with its duplicate
// check and retention, the list of one document's backups and one backup.
#include <cstdint>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "core/record_fields.hpp"
#include "services/version_backups/backup_body.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

struct BackupSaveResult {
    std::int64_t saved = 0;
    std::int64_t skipped = 0;
    std::int64_t pruned = 0;
};
PAGELARK_RECORD(BackupSaveResult, saved, skipped, pruned)

Task<BackupSaveResult> save_version_backups(AppState& state, std::int64_t user_id, std::vector<VersionBackupItem> items);
// {"items":[...]}: the 200 newest of one ref, without the texts.
Task<std::string> list_version_backups_json(AppState& state, std::int64_t user_id, std::string ref);
// One backup with its text; NotFound when missing or not the user's.
Task<std::string> get_version_backup_json(AppState& state, std::int64_t user_id, BackupId id);

}  // namespace pagelark::services
