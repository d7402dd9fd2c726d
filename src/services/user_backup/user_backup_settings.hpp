#pragma once
// The users' own backups' settings.
#include <string>

namespace pagelark {

struct UserBackupSettings {
    // USER_BACKUP_SEAL_KEY: the key material that seals the users' WebDAV
    // passwords; empty: derived from SECRET_KEY.
    std::string user_backup_seal_key;
    // WEBDAV_ALLOWED_HOSTS: host names and address ranges on the local
    // network that users' WebDAV targets may name (empty: none).
    std::string webdav_allowed_hosts;
};

}  // namespace pagelark
