#pragma once
// The connection test and the list of backup files on the user's server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/backup/package_upload.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::user_backup {

inline constexpr std::chrono::seconds kWebdavQuickTimeout{30};
inline constexpr std::chrono::seconds kWebdavTransferTimeout{300};

struct WebdavTestOut {
    std::string detail;
    bool ok = false;
};
PAGELARK_RECORD(WebdavTestOut, detail, ok)

// The target to try: each member absent, null or empty (the password) is
// the saved one.
struct WebdavTestIn : UserBackupBody {
    std::optional<std::string> webdav_url, webdav_username, webdav_password, webdav_dir;
    static WebdavTestIn read(PyFields& in);
};

// POST /api/user-backup/test; a failure is a 400. `gone` (here and below):
// the request's client-gone event, on which the exchanges end.
Task<WebdavTestOut> test_webdav_connection(Process& state, CallerId caller, WebdavTestIn in, const Event* gone);

struct UserBackupFiles {
    std::vector<backup::WebdavEntry> files;  // newest first
    std::int64_t keep_count = 0;
};
PAGELARK_RECORD(UserBackupFiles, files, keep_count)

// GET /api/user-backup/files.
Task<UserBackupFiles> list_user_backup_files(Process& state, CallerId caller, const Event* gone);

}  // namespace pagelark::services::user_backup
