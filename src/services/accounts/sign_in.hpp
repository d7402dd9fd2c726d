#pragma once
// Signing in: by name and password, its two-step challenge, and the local
// account of the desktop mode.
#include <string>
#include <variant>

#include "core/task.hpp"
#include "services/accounts/account_records.hpp"
#include "services/accounts/login_sessions.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The session's token and the user, or the two-step challenge when the
// account has two-step sign-in on. `ip` is the client's address, which the
// rate limit and the failed attempts are counted by.
using LoginOutcome = std::variant<TwoFactorChallenge, SignedIn>;
Task<LoginOutcome> login(Process& state, LoginIn in, std::string ip, SignInDevice device);

// The second step: the challenge's user and a fresh code.
Task<TokenOut> login_2fa(Process& state, Login2FaIn in, std::string ip, SignInDevice device);

// A token of the local account without a password; 404 unless the server
// runs in desktop mode and `from_this_machine` says the caller is this
// machine itself.
Task<TokenOut> local_session(Process& state, bool from_this_machine);

// Writes the sign-in refusals' line when counts wait for it and a minute has
// passed since the last. The loop does so each minute, and writes the
// limiters' lines of new keys judged for want of room, until its runtime
// stops (`state` outlives it).
void write_due_sign_in_refusals(Process& state);
Task<void> run_limit_lines(Process& state);

}  // namespace pagelark::services
