#pragma once
// Two-step codes: TOTP (RFC 6238) with HMAC-SHA1, 30-second steps from the
// Unix epoch, 6 digits, one step of tolerance either way.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ids.hpp"

namespace pagelark::services {

inline constexpr std::int64_t kTotpPeriodSeconds = 30;
inline constexpr std::string_view kTotpIssuer = "Pagelark";

// 20 random bytes as 32 upper-case base32 characters, no padding.
std::string generate_totp_secret();

// Key bytes of a stored secret: base32 in either case, white space and "="
// skipped anywhere, leftover bits (fewer than 8) dropped. Nothing when any
// other character appears or no key byte results.
std::optional<std::string> decode_totp_secret(std::string_view secret);

// HOTP (RFC 4226) of an 8-byte big-endian counter, `digits` long (1..9).
std::string hotp_code(std::string_view key, std::uint64_t counter, int digits = 6);

// The 30-second step a Unix time falls in (times before the epoch count as 0).
std::int64_t totp_step(std::int64_t unix_seconds);

// The time step whose code equals `code` among the previous, current and
// next step of now_unix, tried in that order; nothing for a wrong code or
// any malformed input. Both texts are trimmed of white space first; the
// code must then be exactly six ASCII digits.
std::optional<std::int64_t> match_totp(std::string_view secret, std::string_view code, std::int64_t now_unix);

// match_totp as a yes/no, at now_unix or at the system clock.
bool verify_totp(std::string_view secret, std::string_view code, std::int64_t now_unix);
bool verify_totp(std::string_view secret, std::string_view code);

// otpauth://totp/Pagelark:<label>?secret=..&issuer=Pagelark&algorithm=SHA1&digits=6&period=30
// with every byte of the label except ASCII letters and digits percent-encoded.
std::string otpauth_uri(std::string_view account_label, std::string_view secret);

// Remembers, per user, the last time step whose code was accepted, so that a
// code (or an older one) is never accepted twice (RFC 6238 section 5.2).
// In memory only; one instance lives in the application state.
class TotpReplayGuard {
public:
    // Records `step` and returns true when it is newer than the last step
    // accepted for the user; returns false (and records nothing) otherwise.
    // The user is the account signing in, or the caller.
    bool accept(UserId user, std::int64_t step) { return accept_step(user.value, step); }
    bool accept(CallerId caller, std::int64_t step) { return accept_step(caller.value, step); }
    // Drops the caller's record, e.g. when the caller gets a new secret.
    void forget(CallerId caller);
    std::optional<std::int64_t> last_step(UserId user) const;

private:
    bool accept_step(std::int64_t user, std::int64_t step);

    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::int64_t> last_;
};

// match_totp followed by guard.accept: the step on success, nothing for a
// wrong code or a code whose step was already used by this user.
std::optional<std::int64_t> verify_totp_once(TotpReplayGuard& guard, UserId user, std::string_view secret,
                                             std::string_view code, std::int64_t now_unix);
std::optional<std::int64_t> verify_totp_once(TotpReplayGuard& guard, CallerId caller, std::string_view secret,
                                             std::string_view code, std::int64_t now_unix);
std::optional<std::int64_t> verify_totp_once(TotpReplayGuard& guard, UserId user, std::string_view secret,
                                             std::string_view code);

}  // namespace pagelark::services
