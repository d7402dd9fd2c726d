#pragma once
// Compact HS256 tokens (header.payload.signature, base64url without padding):
// the users' access tokens and the two-step login challenge. The generic
// sign/verify pair also serves the other claim sets signed with HS256.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/record_fields.hpp"

namespace pagelark::services {

// base64url of {"alg":"HS256","typ":"JWT"}: the header of every token we write.
inline constexpr std::string_view kTokenHeaderPart = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

inline constexpr std::string_view kTokenKindAccess = "access";
inline constexpr std::string_view kTokenKindTwoFactor = "2fa";

struct AccessClaims {
    std::string sub;  // user id in decimal
    std::int64_t exp = 0;  // Unix seconds
    std::optional<std::string> typ;  // absent means "access"
    std::optional<std::string> sid;  // login-session id
    std::optional<std::int64_t> ver;  // token_version at issue time
};
// The payload is the record's compact text, members in this order; absent
// optionals are left out.
PAGELARK_RECORD(AccessClaims, sub, exp, typ, sid, ver)
PAGELARK_OMIT_EMPTY(AccessClaims, typ, sid, ver)

// Current Unix time in whole seconds (system clock).
std::int64_t unix_now_seconds();

// header part "." base64url(payload_json) "." base64url(HMAC-SHA256).
std::string sign_hs256_token(std::string_view payload_json, std::string_view secret);

// Checks the token's form, header alg, signature and exp (a JSON integer
// strictly greater than now_unix) and gives the decoded payload JSON text,
// which is a JSON object without duplicate members. Nothing on any failure.
std::optional<std::string> verify_hs256_token(std::string_view token, std::string_view secret,
                                              std::int64_t now_unix);

// verify_hs256_token, then the payload read as AccessClaims: sub a string
// and exp an integer are required; typ and sid strings, ver an integer, each
// may be absent or null; other members are ignored. Consumers check typ.
std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view secret,
                                                std::int64_t now_unix);
std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view secret);

// Signs claims as given.
std::string create_access_token(const AccessClaims& claims, std::string_view secret);

// Lifetime: minutes * 60 when minutes are given, else max(days, 1) days.
// typ is written only when kind is not "access"; sid and ver when given.
// The token is for the account signing in, or for the caller's own.
std::string issue_access_token(std::string_view secret, AnyUserId user, std::optional<std::string_view> session_id,
                               std::string_view kind, std::optional<std::int64_t> lifetime_minutes,
                               std::int64_t lifetime_days, std::optional<std::int32_t> token_version,
                               std::int64_t now_unix);
std::string issue_access_token(std::string_view secret, AnyUserId user, std::optional<std::string_view> session_id,
                               std::string_view kind, std::optional<std::int64_t> lifetime_minutes,
                               std::int64_t lifetime_days, std::optional<std::int32_t> token_version);

}  // namespace pagelark::services
