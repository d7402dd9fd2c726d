/*
 * Issues, checks and revokes the signed tokens that unlock the administrator routes. Issuing
 * builds claims from the account, its token version and the instance name in AdminAccessState,
 * then signs them with the configured secret key. Checking decodes a token and compares its claims
 * with the caller's values and the revoked table. The guard and the status report both go through
 * validate_admin_access_token, so they judge a token alike. The revoked table is shared: locking
 * fills it, validation reads it and issuing prunes it.
 */
#include "services/admin/admin_access.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <limits>

#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/crypto.hpp"
#include "services/admin/admin_settings.hpp"

namespace pagelark::services {
namespace json = boost::json;

namespace {

bool read_string(const json::object& o, std::string_view key, std::string& out) {
    auto it = o.find(json::string_view(key.data(), key.size()));
    if (it == o.end() || !it->value().is_string()) return false;
    const auto& s = it->value().get_string();
    out.assign(s.data(), s.size());
    return true;
}

// Integers only, within the signed 64-bit range (boost keeps those as int64).
bool read_int(const json::object& o, std::string_view key, std::int64_t& out) {
    auto it = o.find(json::string_view(key.data(), key.size()));
    if (it == o.end() || !it->value().is_int64()) return false;
    out = it->value().get_int64();
    return true;
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was crossed: max + 1 gives max, min + (-1) gives min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// An overflowing product has no zero factor, so comparing the signs is enough: unlike signs
// saturate to the minimum, like signs to the maximum.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    }
    return r;
}

// Configured lifetimes of zero or less count as one hour, so a new token does not start out
// expired.
std::int64_t ttl_hours_of(const Config& config) { return std::max<std::int64_t>(config.admin->admin_access_ttl_hours, 1); }

}  // namespace

// Without the setting, each call draws another random name. The result has to be kept for as long
// as its tokens should validate, since they are compared with the stored instance.
std::string admin_access_instance(const AdminSettings& settings) {
    if (settings.admin_access_instance) return *settings.admin_access_instance;
    return random_hex(8);
}

bool admin_access_configured(const Config& config) {
    return !config.admin->admin_access_password.empty() || !config.admin->admin_access_password_hash.empty();
}

std::optional<AdminAccessClaims> decode_admin_access_token(std::string_view token, std::string_view key,
                                                           std::int64_t now_unix) {
    auto payload_text = verify_hs256_token(token, key, now_unix);
    if (!payload_text) return std::nullopt;
    json::error_code ec;
    json::value v = json::parse(*payload_text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.get_object();
    AdminAccessClaims c;
    // A wrongly typed member fails the whole token just as a missing one does: "ver" sent as "3"
    // or 3.0 is refused. Further members are ignored.
    if (!read_string(o, "typ", c.typ) || !read_string(o, "sub", c.sub) || !read_int(o, "ver", c.ver) ||
        !read_string(o, "inst", c.inst) || !read_string(o, "jti", c.jti) || !read_int(o, "iat", c.iat) ||
        !read_int(o, "exp", c.exp)) {
        return std::nullopt;
    }
    return c;
}

std::optional<AdminAccessClaims> validate_admin_access_token(const AdminAccessState& state, const Config& config,
                                                             std::optional<std::string_view> token,
                                                             CallerId caller, std::int64_t token_version,
                                                             std::int64_t now_unix) {
    // With no password configured this yields none for any token, while require_admin_access lets
    // the call pass before it gets here.
    if (!admin_access_configured(config) || !token) return std::nullopt;
    const std::string_view trimmed = utf8::trim(*token, true);
    if (trimmed.empty()) return std::nullopt;
    auto claims = decode_admin_access_token(trimmed, config.secret->secret_key, now_unix);
    if (!claims) return std::nullopt;
    // The signature shows only that the secret key was used, so the kind is compared too; a token
    // signed with that key for another purpose must not unlock the console.
    if (claims->typ != kAdminAccessKind) return std::nullopt;
    if (claims->inst != state.instance) return std::nullopt;
    if (claims->sub != std::to_string(caller.value)) return std::nullopt;
    // Equality, not a minimum: once the account's token version changes, console tokens issued
    // under the old one stop validating.
    if (claims->ver != token_version) return std::nullopt;
    if (state.revoked.get(claims->jti)) return std::nullopt;
    return claims;
}

void require_admin_access(const AdminAccessState& state, const Config& config,
                          std::optional<std::string_view> token, CallerId caller, std::int64_t token_version,
                          std::int64_t now_unix) {
    if (!admin_access_configured(config)) return;
    if (validate_admin_access_token(state, config, token, caller, token_version, now_unix)) return;
    throw admin_locked(kAdminLockedMessage);
}

IssuedAdminAccess issue_admin_access_token(AdminAccessState& state, const Config& config, CallerId caller,
                                           std::int64_t token_version, std::int64_t now_unix) {
    const std::int64_t ttl = ttl_hours_of(config);
    AdminAccessClaims c;
    c.typ = std::string(kAdminAccessKind);
    c.sub = std::to_string(caller.value);
    c.ver = token_version;
    c.inst = state.instance;
    c.jti = random_hex(8);
    c.iat = now_unix;
    // An absurd configured lifetime saturates instead of overflowing.
    c.exp = saturating_add(now_unix, saturating_mul(ttl, 3600));

    // Expired tokens already fail decoding, so their revocations can go without making any of them
    // valid again. Pruning here bounds the table's growth.
    state.revoked.erase_if([&](const std::string&, const std::int64_t& exp) { return exp <= now_unix; });

    IssuedAdminAccess out;
    out.token = sign_hs256_token(record_text<record_style::py>(c), config.secret->secret_key);
    out.expires_at = format_unix_cst(c.exp);
    out.ttl_hours = ttl;
    return out;
}

bool lock_admin_access(AdminAccessState& state, std::string_view key, std::optional<std::string_view> token,
                       std::int64_t now_unix) {
    if (!token) return false;
    auto claims = decode_admin_access_token(*token, key, now_unix);
    // The jti is the key of the revoked table, so a token with an empty one cannot be recorded.
    // Instance, account and version are not compared here.
    if (!claims || claims->typ != kAdminAccessKind || claims->jti.empty()) return false;
    state.revoked.insert(claims->jti, claims->exp);
    return true;
}

AdminAccessStatus admin_access_status(const AdminAccessState& state, const Config& config,
                                      std::optional<std::string_view> token, CallerId caller,
                                      std::int64_t token_version, std::int64_t now_unix) {
    AdminAccessStatus s;
    s.configured = admin_access_configured(config);
    // With no password configured, the status shows both configured and unlocked as false,
    // although require_admin_access passes.
    auto claims = validate_admin_access_token(state, config, token, caller, token_version, now_unix);
    s.unlocked = claims.has_value();
    if (claims) s.expires_at = format_unix_cst(claims->exp);
    s.ttl_hours = s.configured ? config.admin->admin_access_ttl_hours : 0;
    return s;
}

std::string format_unix_cst(std::int64_t seconds) {
    // 0000-01-01T00:00:00 .. 9999-12-31T23:59:59 as wall time.
    constexpr std::int64_t kFirst = -62'167'219'200;
    constexpr std::int64_t kLast = 253'402'300'799;
    constexpr std::int64_t kOffset = 8 * 3600;
    // The bounds are shifted instead of the input, so the addition below runs only on values that
    // cannot overflow. Second 0 becomes 1970-01-01T08:00:00.
    if (seconds < kFirst - kOffset || seconds > kLast - kOffset) return {};
    return format_datetime(WallTime(std::chrono::seconds(seconds + kOffset)));
}

}  // namespace pagelark::services
