#pragma once
// Backup targets on external drives: making a folder a target (its identity
// file and _trash folder) and the scan of the machine's drives and the known
// targets. Both touch the file system: run them on the blocking pool.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/validation.hpp"
#include "services/server_backup/backup_fwd.hpp"

namespace pagelark::services::server_backup {

inline constexpr std::string_view kDefaultTargetFolder = "Pagelark-Backup";

struct ExternalInitIn {
    std::string path;
    bool sync_now = true;
};
std::variant<ExternalInitIn, std::vector<Issue>> read_external_init_body(const PyValue& body);

// {"target","created","free_bytes"}; BadRequest for a bare root that does
// not exist, Internal "初始化失败: ..." when the folders or the identity file
// cannot be made.
PyValue write_backup_drive_identity(platform::Volumes& volumes, const std::string& path);

// Both on one device; never for a path on a network mount.
bool is_same_volume(platform::Volumes& volumes, const std::filesystem::path& a, const std::filesystem::path& b);

// The drives answer of the console.
PyValue scan_external_backup_drives(AppState& state);

}  // namespace pagelark::services::server_backup
