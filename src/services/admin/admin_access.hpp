#pragma once
// The console access lock: when a console password is configured, every
// administrator route also needs a console access token (an HS256 token of
// kind "admin_access") that the unlock route issues for that password.
#include <cstdint>
#include <mutex>  // core/sharded_map.hpp uses std::unique_lock without it
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "config.hpp"
#include "core/record_fields.hpp"
#include "core/sharded_map.hpp"

namespace pagelark::services {

struct AdminAccessState {
    std::string instance;
    // jti -> exp of console access tokens locked before they expired.
    ShardedMap<std::string, std::int64_t> revoked;
};

inline constexpr std::string_view kAdminAccessKind = "admin_access";
inline constexpr std::string_view kAdminLockedMessage = "后台已锁定，请先输入进入密码";

struct AdminAccessClaims {
    std::string typ;
    std::string sub;  // user id in decimal
    std::int64_t ver = 0;  // the account's token_version at issue time
    std::string inst;  // instance of the issuing process
    std::string jti;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
};
// The token's payload is the record's compact text, members in this order.
PAGELARK_RECORD(AdminAccessClaims, typ, sub, ver, inst, jti, iat, exp)

struct AdminAccessStatus {
    bool configured = false;
    bool unlocked = false;
    std::optional<std::string> expires_at;
    std::int64_t ttl_hours = 0;
};
PAGELARK_RECORD(AdminAccessStatus, configured, unlocked, expires_at, ttl_hours)

struct IssuedAdminAccess {
    std::string token;
    std::string expires_at;
    std::int64_t ttl_hours = 0;
};

// The instance name of this process's console tokens: the setting, or a
// random one.
std::string admin_access_instance(const AdminSettings& settings);

// Whether either console password setting is non-empty.
bool admin_access_configured(const Config& config);


// Form, header alg, signature and expiry (exp > now_unix) only; all seven
// members must be present with their types.
std::optional<AdminAccessClaims> decode_admin_access_token(std::string_view token, std::string_view key,
                                                           std::int64_t now_unix);

// A valid, unrevoked console token of this instance for this account and
// token version; none when the lock is not configured.
std::optional<AdminAccessClaims> validate_admin_access_token(const AdminAccessState& state, const Config& config,
                                                             std::optional<std::string_view> token,
                                                             CallerId caller, std::int64_t token_version,
                                                             std::int64_t now_unix);

// Passes when the lock is not configured or the token validates; otherwise
// throws the AdminLocked AppError.
void require_admin_access(const AdminAccessState& state, const Config& config,
                          std::optional<std::string_view> token, CallerId caller, std::int64_t token_version,
                          std::int64_t now_unix);

// A new console token for the account; also forgets revocations that have expired.
IssuedAdminAccess issue_admin_access_token(AdminAccessState& state, const Config& config, CallerId caller,
                                           std::int64_t token_version, std::int64_t now_unix);

// Records the token's jti as revoked; false when there is no correctly
// signed, unexpired console token to lock.
bool lock_admin_access(AdminAccessState& state, std::string_view key, std::optional<std::string_view> token,
                       std::int64_t now_unix);

AdminAccessStatus admin_access_status(const AdminAccessState& state, const Config& config,
                                      std::optional<std::string_view> token, CallerId caller,
                                      std::int64_t token_version, std::int64_t now_unix);

// Unix seconds as +08:00 wall time "%Y-%m-%dT%H:%M:%S"; empty outside the
// representable range.
std::string format_unix_cst(std::int64_t seconds);

struct AdminUnlockIn {
    std::string password;
};
PAGELARK_RECORD(AdminUnlockIn, password)

struct UnlockOut {
    std::string expires_at, token;
    std::int64_t ttl_hours = 0;
    bool unlocked = true;
};
PAGELARK_RECORD(UnlockOut, expires_at, token, ttl_hours, unlocked)

}  // namespace pagelark::services
