#pragma once
// The console's access routes: its status for the administrator, the unlock
// by the console password and the lock.
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/headers.hpp"
#include "services/admin/admin_access.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// What the console's routes read of the headers: the console token and the
// sign-in, which the lock passes on to the Python back end; each none when
// missing or not visible ASCII (the token untrimmed).
struct ConsoleHeaders {
    std::optional<std::string> access;         // x-admin-access
    std::optional<std::string> authorization;  // the first authorization header
    static ConsoleHeaders from_headers(const http::Headers& headers);
};

// The console tokens are bound to the administrator's account and its
// token version, so a password change ends them.
AdminAccessStatus console_access_status(AppState& state, CallerId caller, const db::UserRow& admin,
                                        ConsoleHeaders headers);
// Every attempt counts toward the rate limit, successful ones too.
Task<UnlockOut> unlock_console(AppState& state, CallerId caller, const db::UserRow& admin, AdminUnlockIn in);
// Locks the token the request carries, here and in the Python back end.
Task<void> lock_console(AppState& state, ConsoleHeaders headers);

}  // namespace pagelark::services
