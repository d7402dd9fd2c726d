#pragma once
// Cloud version backups of the browser client: the upload with its duplicate
// check and retention, the list of one document's backups and one backup.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/record_fields.hpp"
#include "db/row.hpp"
#include "services/version_backups/backup_body.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct BackupSaveResult {
    std::int64_t saved = 0;
    std::int64_t skipped = 0;
    std::int64_t pruned = 0;
};
PAGELARK_RECORD(BackupSaveResult, saved, skipped, pruned)

// A backup as listed: its text's length in characters, not the text.
struct VersionBackupHead {
    std::int64_t id = 0;
    std::string ref, title;
    std::int64_t content_size = 0;
    db::DateTime snap_at;
};
PAGELARK_RECORD(VersionBackupHead, id, ref, title, content_size, snap_at)

struct VersionBackupList {
    std::vector<VersionBackupHead> items;
};
PAGELARK_RECORD(VersionBackupList, items)

struct VersionBackupOut {
    std::int64_t id = 0;
    std::string ref, title, content;
    std::int64_t content_size = 0;
    db::DateTime snap_at;
};
PAGELARK_RECORD(VersionBackupOut, id, ref, title, content, content_size, snap_at)

Task<BackupSaveResult> save_version_backups(AppState& state, CallerId caller, VersionBackupsIn in);
// The 200 newest of one ref, without the texts.
Task<VersionBackupList> list_version_backups(AppState& state, CallerId caller, BackupRefQuery query);
// One backup with its text; NotFound when missing or not the user's.
Task<VersionBackupOut> get_version_backup(Process& state, CallerId caller, VersionBackupId id);

}  // namespace pagelark::services
