#pragma once
// The connection test and the list of backup files on the user's server.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::user_backup {

inline constexpr std::chrono::seconds kWebdavQuickTimeout{30};
inline constexpr std::chrono::seconds kWebdavTransferTimeout{300};

// POST /api/user-backup/test: {"detail":"连接成功，备份目录可用","ok":true} or a 400.
Task<std::string> test_webdav_connection(AppState& state, CallerId caller, std::string_view body);
// GET /api/user-backup/files: {"files":[...],"keep_count":n}, newest first.
Task<std::string> list_user_backup_files(AppState& state, CallerId caller);

}  // namespace pagelark::services::user_backup
