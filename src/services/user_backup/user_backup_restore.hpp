#pragma once
// Restores from an uploaded package: the "file" part streams to a temporary
// file (capped at 300 MiB), the package services read a read-only mapping
// of it, and the text parts are held to 64 KiB.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/body_source.hpp"
#include "services/backup/restore_apply.hpp"
#include "services/backup/restore_reader.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_rehearsal.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::user_backup {

inline constexpr std::uint64_t kMaxUploadBytes = 314'572'800;
inline constexpr std::size_t kMaxUploadTextBytes = 64 * 1024;

// <data dir>/backups/restore-uploads: uploaded and downloaded packages while
// a restore reads them.
std::filesystem::path restore_uploads_dir(const std::filesystem::path& data_dir);

// 400 "备份包过大（上限 300MB）" above the cap, "备份包内容为空或损坏" below 22 bytes.
void check_backup_upload_size(std::uint64_t size);
// Only for "replace": the trimmed confirm text must be "REPLACE".
void check_replace_confirmation(std::string_view mode, const std::optional<std::string>& confirm);
// The mode when given and not empty; else "copy" with quarantine, else "merge".
std::string effective_restore_mode(const std::optional<std::string>& mode, bool quarantine);

// On the blocking pool, holding a package job slot; the reader's refusal as
// 400. The slot is waited for until `gone` (the client has left: nothing is
// read) or the backup state's wait passes (503).
Task<backup::UserBackupPackage> load_user_backup_package(AppState& state, std::string_view bytes,
                                                         const Event* gone);

// POST /api/user-backup/restore/preview-upload and apply-upload: the JSON
// answers' records. `gone` (the client has left) ends the waits for package slots.
Task<backup::RestorePreview> preview_uploaded_restore(AppState& state, CallerId caller, http::UploadBody upload,
                                           const Event* gone);
Task<backup::RestoreResult> apply_uploaded_restore(AppState& state, CallerId caller, http::UploadBody upload,
                                         const Event* gone);
// POST /api/user-backup/restore/preview, restore/apply and rehearsal: a
// package named by the JSON body, downloaded from the user's server.
struct WebdavRestoreIn : UserBackupBody {
    std::string file;
    bool quarantine = false;
    std::optional<std::string> mode;  // "merge", "copy" or "replace"
    std::optional<std::string> confirm;
    static WebdavRestoreIn read(PyFields& in);
};
struct WebdavRehearsalIn : UserBackupBody {
    std::string file;
    static WebdavRehearsalIn read(PyFields& in);
};
Task<backup::RestorePreview> preview_webdav_restore(AppState& state, CallerId caller, WebdavRestoreIn in,
                                                    const Event* gone);
Task<backup::RestoreResult> apply_webdav_restore(AppState& state, CallerId caller, WebdavRestoreIn in, const Event* gone);
Task<RehearsalAnswer> rehearse_webdav_backup(AppState& state, CallerId caller, WebdavRehearsalIn in, const Event* gone);
// POST /api/user-backup/rehearsal-upload.
Task<RehearsalAnswer> rehearse_uploaded_backup(AppState& state, CallerId caller, http::UploadBody upload,
                                           const Event* gone);

}  // namespace pagelark::services::user_backup
