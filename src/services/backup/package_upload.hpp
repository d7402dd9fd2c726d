#pragma once
// One user backup run: read the user's library in one snapshot, build the
// package, store it on the user's WebDAV server and prune the oldest ones.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/backup/package_layout.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::backup {

// The user's backup settings (the row of user_backups).
struct UserBackupConfig {
    CallerId user;  // whose library it backs up, as its own request would
    std::string webdav_url;
    std::string webdav_username;
    std::string webdav_password;
    std::string webdav_dir;  // empty when not set
    std::optional<std::int64_t> keep_count;
    bool include_assets = false;
};

struct WebdavEntry {
    std::string name;  // the last segment of the entry's path, percent-decoded
    bool is_dir = false;
    std::int64_t size = 0;  // as the server gives it; 0 when absent or unreadable
    std::optional<std::string> mtime;  // "%Y-%m-%dT%H:%M:%S" with the server's offset
};
PAGELARK_RECORD(WebdavEntry, name, is_dir, size, mtime)

struct WebdavClientSettings {
    std::string base_url;  // trimmed
    std::string username;
    std::string password;
    std::chrono::seconds timeout{0};
};

// The three WebDAV operations a run needs; the WebDAV client implements
// them, paths are relative to the base URL, failures come back as text.
class BackupRemote {
public:
    virtual ~BackupRemote() = default;
    // MKCOL of every level of `dir`; the failure text or none.
    virtual Task<std::optional<std::string>> ensure_webdav_dir(std::string dir) = 0;
    // The answer's status, or the failure text when none came.
    virtual Task<std::variant<int, std::string>> send_webdav_request(std::string method, std::string path,
                                                                     std::optional<std::filesystem::path> body_file) = 0;
    virtual Task<std::variant<std::vector<WebdavEntry>, std::string>> list_webdav_dir(std::string dir) = 0;
};

using BackupRemoteFactory = std::function<std::unique_ptr<BackupRemote>(const WebdavClientSettings&)>;

inline constexpr std::string_view kDefaultRemoteDir = "Pagelark-Backup";
inline constexpr std::int64_t kDefaultKeepCount = 10;
inline constexpr std::chrono::seconds kWebdavTimeout{300};

struct UserBackupOutcome {
    std::string file_name;
    std::uint64_t size = 0;
    std::int64_t note_count = 0;  // live and trashed
    CountList counts;
};

// The remote directory a setting names: trimmed, "/" stripped at both ends.
std::string remote_backup_dir(std::string_view webdav_dir);
// Packages kept: unset or 0 gives 10, anything below 1 gives 1.
std::int64_t backup_keep_count(std::optional<std::int64_t> keep_count);

// The outcome, or the failure text the caller records.
Task<std::variant<UserBackupOutcome, std::string>> upload_user_backup(AppState& state, const UserBackupConfig& config,
                                                                      const BackupRemoteFactory& connect);

}  // namespace pagelark::services::backup
