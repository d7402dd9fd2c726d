#pragma once
// The admin console's settings: its access lock and the storage quota.
#include <cstdint>
#include <optional>
#include <string>

namespace pagelark {

struct AdminSettings {
    std::string admin_access_password;
    std::string admin_access_password_hash;
    std::int64_t admin_access_ttl_hours = 8;
    // Names this process in console tokens; unset: random at start-up.
    std::optional<std::string> admin_access_instance;
    double storage_quota_gb = 20.0;
};

}  // namespace pagelark
