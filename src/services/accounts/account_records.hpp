/*
 * Plain value types for signing in, two-step codes, profile, password and session routes. Each is
 * registered with PAGELARK_RECORD, whose member list must be kept in step with the struct. The
 * answers list their members alphabetically, and a new member should keep to that order.
 */
#pragma once
// The bodies the account routes read and the answers they write, beyond the
// user and token answers of the sign-in (login_sessions.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "db/models.hpp"
#include "services/accounts/login_sessions.hpp"

namespace pagelark::services {

// ---- bodies ----

struct LoginIn {
    std::string username;
    std::string password;
};
PAGELARK_RECORD(LoginIn, username, password)

struct Login2FaIn {
    std::string challenge;
    std::string code;
};
PAGELARK_RECORD(Login2FaIn, challenge, code)

struct TwoFaCodeIn {
    std::string code;
};
PAGELARK_RECORD(TwoFaCodeIn, code)

struct TwoFaDisableIn {
    std::string password;
    std::string code;
};
PAGELARK_RECORD(TwoFaDisableIn, password, code)

struct UpdateProfileIn {
    static constexpr std::string_view kTypeName = "UpdateProfileIn";
    std::string bio;
};
// bio is also registered as defaulted, unlike the members of the other bodies here.
PAGELARK_RECORD(UpdateProfileIn, bio)
PAGELARK_DEFAULTED(UpdateProfileIn, bio)

struct ChangePasswordIn {
    std::string old_password;
    std::string new_password;
};
PAGELARK_RECORD(ChangePasswordIn, old_password, new_password)

// ---- answers ----

struct TwoFactorChallenge {
    std::string challenge;
    // Starts as true, so code building the answer need not set it; SignedIn has no such member,
    // which tells the two login answers apart.
    bool require_2fa = true;
    std::string token_type;  // "2fa"
};
PAGELARK_RECORD(TwoFactorChallenge, challenge, require_2fa, token_type)

struct SignedIn {
    std::string token;
    std::string token_type;  // "bearer"
    SortedUserOut user;
};
PAGELARK_RECORD(SignedIn, token, token_type, user)

// The new token is null when the request's session has no id.
struct PasswordChanged {
    std::string message;
    // A PyValue rather than a string, so that it can hold null as well as text.
    PyValue token;
};
PAGELARK_RECORD(PasswordChanged, message, token)

struct TotpSetup {
    std::string otpauth_uri;
    std::string qr_svg;
    std::string secret;
};
PAGELARK_RECORD(TotpSetup, otpauth_uri, qr_svg, secret)

struct SessionOut {
    db::OptTime created_at;
    // False unless the code that fills the list marks the session.
    bool current = false;
    std::optional<std::string> device;
    std::int64_t id = 0;
    std::optional<std::string> ip;
    db::OptTime last_active_at;
};
PAGELARK_RECORD(SessionOut, created_at, current, device, id, ip, last_active_at)

struct SessionsOut {
    std::vector<SessionOut> items;
};
PAGELARK_RECORD(SessionsOut, items)

struct SessionsRevoked {
    std::string message;
    // Stays 0 when no session was revoked.
    std::uint64_t revoked = 0;
};
PAGELARK_RECORD(SessionsRevoked, message, revoked)

}  // namespace pagelark::services
