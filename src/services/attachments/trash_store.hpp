#pragma once
// The attachment trash: <data dir>/attachment_trash/<owner id>/<stored name>
// plus one attachment_trash row per file with what a restore needs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/row.hpp"
#include "services/attachments/user_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct AttachmentTrashRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string kind;
    std::string rel_path;
    std::string trash_path;
    std::optional<std::string> original_name;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> size;
    std::optional<std::string> meta;
    std::optional<WallTime> deleted_at;
    std::optional<WallTime> purge_after;
};
PAGELARK_RECORD(AttachmentTrashRow, id, user_id, kind, rel_path, trash_path, original_name, mime_type, size, meta,
                deleted_at, purge_after)

struct AttachmentTrashEntry {
    std::int64_t id = 0;
    std::string kind;
    std::string name;
    std::string rel_path;
    std::int64_t size = 0;
    std::string mime_type;
    std::optional<WallTime> deleted_at;
    std::optional<WallTime> purge_after;
    std::int64_t days_left = 0;
};
PAGELARK_RECORD(AttachmentTrashEntry, id, kind, name, rel_path, size, mime_type, deleted_at, purge_after, days_left)

struct AttachmentTrashList {
    std::int64_t retention_days = 0;
    std::vector<AttachmentTrashEntry> items;
    std::int64_t total_bytes = 0;
};
PAGELARK_RECORD(AttachmentTrashList, retention_days, items, total_bytes)

struct TrashRowValues {
    std::int64_t user_id = 0;
    std::string kind;
    std::string rel_path;
    std::string original_name;
    std::optional<std::string> mime_type;
    std::int64_t size = 0;
    std::optional<std::string> meta;
    WallTime deleted_at{};
    WallTime purge_after{};
};

std::optional<std::int64_t> owner_id_from_rel(std::string_view rel);
const std::filesystem::path& root_for_kind(const StorageDirs& dirs, std::string_view kind);
std::filesystem::path trash_folder(const StorageDirs& dirs);

// {"key": value, ...} with ", " and ": ", values as the backup writer puts them.
std::string trash_meta_text(const PyValue& meta);
TrashRowValues build_trash_row(const UserFile& file, std::int64_t retention_days, WallTime now);

// The stored trash_path as a path below the trash folder: one leading
// "attachment_trash/" is dropped, then it must be a safe relative path.
std::optional<std::string> trash_relative_path(std::string_view trash_path);

// The stored name for `name` with suffix n (1..), as a clash in the trash
// folder asks: "a.png" -> "a_1.png", ".env" -> ".env_1".
std::string numbered_name(std::string_view name, std::string_view suffix);

StorageDirs clone_storage_dirs(const Process& state);

Task<std::optional<AttachmentTrashRow>> fetch_trash_row(Process& state, AttachmentTrashItemId item);

// Moves the entries into the trash in one transaction; gives those moved,
// in input order. When the database work fails, the files already moved go
// back before the error is passed on.
Task<std::vector<UserFile>> move_files_to_trash(Process& state, const StorageDirs& dirs,
                                                const std::vector<UserFile>& files, std::int64_t retention_days);

// (rel_path, kind) of the restored item.
Task<std::pair<std::string, std::string>> restore_trashed_file(Process& state, const StorageDirs& dirs,
                                                               CallerId caller, AttachmentTrashItemId item);

// The rel_path of the purged item.
Task<std::string> purge_trash_item(Process& state, const StorageDirs& dirs, CallerId caller,
                                   AttachmentTrashItemId item);

// The caller's trash, after the route's rate limit.
Task<AttachmentTrashList> list_attachment_trash(Process& state, CallerId caller);

// Whole days left until purge_after, counted up, never below 0.
std::int64_t trash_days_left(WallTime now, const std::optional<WallTime>& purge_after);

struct TrashPurged {
    std::string purged;
};
PAGELARK_RECORD(TrashPurged, purged)

struct TrashRestored {
    std::string restored;
    std::string kind;
};
PAGELARK_RECORD(TrashRestored, restored, kind)

// The two item routes' work, in the state's storage folders.
Task<TrashPurged> purge_attachment_trash_item(Process& state, CallerId caller, AttachmentTrashItemId item);
Task<TrashRestored> restore_attachment_trash_item(Process& state, CallerId caller, AttachmentTrashItemId item);

}  // namespace pagelark::services
