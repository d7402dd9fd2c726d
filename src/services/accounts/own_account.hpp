#pragma once
// What signed-in users change of their own account: the profile, the
// password, two-step sign-in and the devices signed in.
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/accounts/account_records.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The caller's own login session, as its token names it: none for a token
// without one (local mode).
struct CallerSession {
    std::optional<LoginSessionId> id;
    std::optional<std::string> sid;  // the token's sid claim
};

// The account's own password, as the password change, the two-step
// switch-off and the deletion check it: their wrong passwords count
// together, so none of them can be used to guess it. The attempts are
// checked first (429 while locked); a wrong password is counted and
// refused with `wrong` (400), a right one clears the count.
void check_password_attempts(Process& state, CallerId caller);
Task<void> verify_own_password(Process& state, CallerId caller, std::string password, std::string hash,
                               std::string_view wrong);

// The user as clients see the account.
db::UserOut current_user(const Process& state, const db::UserRow& user);

Task<db::UserOut> update_profile(Process& state, CallerId caller, UpdateProfileIn in);
// Voids every older token, the request's own included, and gives the
// request's session a new one.
Task<PasswordChanged> change_password(Process& state, CallerId caller, CallerSession session, ChangePasswordIn in);

// The rate limits count by `ip`, the client's address.
Task<TotpSetup> setup_two_factor(Process& state, CallerId caller, std::string ip);
Task<db::MessageOut> enable_two_factor(Process& state, CallerId caller, std::string ip, TwoFaCodeIn in);
Task<db::MessageOut> disable_two_factor(Process& state, CallerId caller, std::string ip, TwoFaDisableIn in);

Task<SessionsOut> list_sessions(Process& state, CallerId caller, CallerSession session);
// Every session of the caller but the request's own.
Task<SessionsRevoked> sign_out_other_sessions(Process& state, CallerId caller, CallerSession session);
Task<db::MessageOut> sign_out_session(Process& state, CallerId caller, LoginSessionId session);

}  // namespace pagelark::services
