#pragma once
// Login sessions and the sign-in answer: one login_sessions row per signed-in
// device, tied to the access token through the token's sid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// "Chrome · Windows" and the like, from a User-Agent text (possibly empty).
std::string device_label(std::string_view user_agent);

// What a new session records of the request's headers: the first
// user-agent header when it is visible ASCII (tab allowed), else "".
struct SignInDevice {
    std::string user_agent;
    static SignInDevice from_headers(const http::Headers& headers);
};

// Current Unix second of the state's clock (token expiry follows it).
std::int64_t state_unix_now(const Process& state);

// A normal access token for a new session of `user`, with its row in
// login_sessions.
Task<std::string> create_login_session(Process& state, const db::UserRow& user, const SignInDevice& device,
                                       std::string ip);

// The user's sessions that are not revoked, most recently active first.
Task<std::vector<db::LoginSessionRow>> list_active_sessions(Process& state, CallerId caller);
// Revokes the user's sessions except the one of `keep_sid` (all of them
// without it); gives the number revoked.
Task<std::uint64_t> revoke_other_sessions(Process& state, CallerId caller,
                                          const std::optional<std::string>& keep_sid);
// The sid hash of the caller's session while it is not revoked.
Task<std::optional<std::string>> active_session_hash(Process& state, CallerId caller, LoginSessionId session);
Task<void> revoke_session(Process& state, CallerId caller, LoginSessionId session);

// An access token without a session (local mode).
std::string issue_sessionless_token(const Process& state, const db::UserRow& user);

struct TokenOut {
    std::string token;
    std::string token_type = "bearer";
    db::UserOut user;
};
PAGELARK_RECORD(TokenOut, token, token_type, user)

// 200 {"token":..,"token_type":"bearer","user":{UserOut in its own order}}.
http::Response write_token_answer(const TokenOut& out);

// The UserOut with its members in ascending key order, as the sign-in
// answer writes it.
struct SortedUserOut {
    std::optional<std::string> avatar_url, bio, created_at, email;
    bool email_verified = false;
    std::int64_t id = 0;
    bool is_admin = false;
    std::optional<std::string> nickname;
    std::int32_t points = 0;
    bool totp_enabled = false;
    std::string username;
};
PAGELARK_RECORD(SortedUserOut, avatar_url, bio, created_at, email, email_verified, id, is_admin, nickname, points,
                totp_enabled, username)
SortedUserOut sorted_user_out(const db::UserOut& u);

}  // namespace pagelark::services
