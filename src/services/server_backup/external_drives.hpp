#pragma once
// Backup targets on external drives: making a folder a target (its identity
// file and _trash folder) and the scan of the machine's drives and the known
// targets. Both touch the file system: run them on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/validation.hpp"
#include "services/server_backup/backup_fwd.hpp"
#include "services/server_backup/jobs.hpp"

namespace pagelark::services::server_backup {

inline constexpr std::string_view kDefaultTargetFolder = "Pagelark-Backup";

// The made target; the route adds whether it shares the backups' volume and
// the sync job it starts.
struct DriveInitOut {
    std::string target;
    bool created = false;
    std::uint64_t free_bytes = 0;
    std::optional<bool> same_volume;
    std::optional<BackupJobStarted> job;
};
PAGELARK_RECORD(DriveInitOut, target, created, free_bytes, same_volume, job)
PAGELARK_OMIT_EMPTY(DriveInitOut, same_volume, job)

// BadRequest for a bare root that does not exist, Internal "初始化失败: ..."
// when the folders or the identity file cannot be made.
DriveInitOut write_backup_drive_identity(platform::Volumes& volumes, const std::string& path);

// Both on one device; never for a path on a network mount.
bool is_same_volume(platform::Volumes& volumes, const std::filesystem::path& a, const std::filesystem::path& b);

struct DriveOut {
    std::string root;
    std::string label;
    std::string type;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};
PAGELARK_RECORD(DriveOut, root, label, type, total_bytes, free_bytes)

struct DriveListEntry : DriveOut {
    std::string target_path;
    bool is_target = false;
    bool online = false;
};
PAGELARK_DERIVED_RECORD(DriveListEntry, DriveOut, target_path, is_target, online)

struct DriveTargetOut {
    std::string path;
    std::string source;
    std::optional<DriveOut> drive;
    bool same_volume = false;
};
PAGELARK_RECORD(DriveTargetOut, path, source, drive, same_volume)

// The drives answer of the console; "external" is the state file's record as stored.
struct DriveScan {
    std::vector<DriveListEntry> drives;
    std::vector<DriveTargetOut> targets;
    PyValue external;
    std::int64_t stale_days = 0;
    bool running = false;
};
PAGELARK_RECORD(DriveScan, drives, targets, external, stale_days, running)

DriveScan scan_external_backup_drives(AppState& state);

}  // namespace pagelark::services::server_backup
