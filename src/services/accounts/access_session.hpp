#pragma once
// Access tokens to signed-in users: the token's claims checked against the
// users row and its login session, with short-lived caches of both, and the
// session's activity recorded in the background.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"

namespace pagelark {

struct Process;

// What a caller whose sign-in no longer holds is told.
inline constexpr std::string_view kSignInExpired = "登录已失效，请重新登录";

// The signed-in user as check_access_session resolves it.
struct AuthUser {
    db::UserRow user;
    std::optional<LoginSessionId> session_id;  // none for tokens without sid
    std::optional<std::string> sid;            // the token's sid claim

    CallerId caller() const noexcept { return {user.id}; }
};

}  // namespace pagelark

namespace pagelark::services {

// The user an access token names once its signature, expiry and kind hold,
// before anything of the database is read (the owner of the check's reads).
std::optional<UserId> token_user(const Process& state, std::string_view token);
// Bearer token -> signed-in user; none when the caller is not signed in.
// Database failures pass on.
Task<std::optional<AuthUser>> check_access_session(Process& state, std::string_view token);
// Whether check_access_session would give a user, without recording the
// session's activity.
Task<bool> access_token_holds(Process& state, std::string_view token);
// The same for a token from elsewhere (query string of WebSocket and download
// routes); none on every failure, database failures included, but a wait
// refused for load (OwnShareFailure) passes on: it is answered 503.
Task<std::optional<AuthUser>> user_from_token(Process& state, std::string_view token);
// Whether a sign-in that a long-lived channel was opened with still holds:
// the user exists, the password has not changed since (token version) and
// its login session is not revoked. Reads through the same caches, which
// the revoking routes clear. Database failures pass on.
Task<bool> sign_in_holds(Process& state, const AuthUser& who);
void invalidate_session_cache(Process& state, const std::string& sid_hash);
void clear_session_cache(Process& state);

// Records session activity at most once per 300 s, in the background: the
// touch is kept until the server's writer has written it
// (services/accounts/session_touches.hpp).
void touch_session(Process& state, const std::string& sid_hash);

}  // namespace pagelark::services
