#include "services/accounts/access_session.hpp"

#include <chrono>

#include "core/decimal.hpp"
#include "core/failure.hpp"
#include "core/unix_time.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"

namespace pagelark::services {
namespace {

constexpr auto kCacheTtl = std::chrono::seconds(15);
constexpr auto kTouchInterval = std::chrono::seconds(300);
constexpr auto kTouchKeep = std::chrono::seconds(86400);

// The id of the unrevoked login session with that hash, through the cache.
Task<std::optional<LoginSessionId>> live_session_id(Process& state, const std::string& sid_hash) {
    auto now = Process::Steady::now();
    if (auto hit = state.accounts->session_cache.get(sid_hash); hit && hit->first > now)
        co_return LoginSessionId{hit->second};
    auto id = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT id FROM login_sessions WHERE sid_hash = ? AND revoked_at IS NULL LIMIT 1", sid_hash);
    if (!id) co_return std::nullopt;
    state.accounts->session_cache.insert(sid_hash, {now + kCacheTtl, *id});
    co_return LoginSessionId{*id};
}

// The claims of an access token whose signature, expiry and kind hold.
std::optional<AccessClaims> access_claims(const Process& state, std::string_view token) {
    auto claims = verify_access_token(token, state.config.secret->secret_key, unix_seconds(state.clock));
    if (!claims || (claims->typ && *claims->typ != "access")) return std::nullopt;
    return claims;
}

}  // namespace

std::optional<UserId> token_user(const Process& state, std::string_view token) {
    auto claims = access_claims(state, token);
    if (!claims) return std::nullopt;
    auto user_id = parse_decimal_i64(claims->sub);
    if (!user_id) return std::nullopt;
    return UserId{*user_id};
}

Task<bool> access_token_holds(Process& state, std::string_view token) {
    auto claims = access_claims(state, token);
    if (!claims) co_return false;
    auto user_id = parse_decimal_i64(claims->sub);
    if (!user_id) co_return false;
    auto user = co_await get_user_cached(state, UserId{*user_id});
    if (!user || claims->ver.value_or(0) != user->token_version) co_return false;
    if (!claims->sid) co_return true;
    co_return (co_await live_session_id(state, sha256_hex(*claims->sid))).has_value();
}

Task<std::optional<AuthUser>> check_access_session(Process& state, std::string_view token) {
    auto claims = access_claims(state, token);
    if (!claims) co_return std::nullopt;
    auto user_id = parse_decimal_i64(claims->sub);
    if (!user_id) co_return std::nullopt;

    auto user = co_await get_user_cached(state, UserId{*user_id});
    if (!user) co_return std::nullopt;
    if (claims->ver.value_or(0) != user->token_version) co_return std::nullopt;
    if (!claims->sid) co_return AuthUser{std::move(*user), std::nullopt, std::nullopt};

    std::string sid_hash = sha256_hex(*claims->sid);
    auto session_id = co_await live_session_id(state, sid_hash);
    if (!session_id) co_return std::nullopt;
    touch_session(state, sid_hash);
    co_return AuthUser{std::move(*user), session_id, claims->sid};
}

Task<std::optional<AuthUser>> user_from_token(Process& state, std::string_view token) {
    // Callers refuse in their own words, so every failure is just "nobody";
    // but a wait refused for load is no verdict on the token: come back.
    std::string text(token);
    try {
        co_return co_await check_access_session(state, text);
    } catch (const OwnShareFailure&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

Task<bool> sign_in_holds(Process& state, const AuthUser& who) {
    auto user = co_await get_user_cached(state, who.caller());
    if (!user || user->token_version != who.user.token_version) co_return false;
    if (!who.sid) co_return true;
    co_return (co_await live_session_id(state, sha256_hex(*who.sid))).has_value();
}

void invalidate_session_cache(Process& state, const std::string& sid_hash) {
    state.accounts->session_cache.erase(sid_hash);
}

void clear_session_cache(Process& state) { state.accounts->session_cache.clear(); }

void touch_session(Process& state, const std::string& sid_hash) {
    auto now = Process::Steady::now();
    bool due = state.accounts->session_touches.with(
        sid_hash,
        [&](Process::Steady::time_point& last) {
            // A default-constructed entry is new: the epoch lies far in the past.
            if (last != Process::Steady::time_point{} && (last > now || now - last < kTouchInterval)) return false;
            last = now;
            return true;
        },
        // Sessions in the order of their last use: the idle go oldest first.
        [&](const Process::Steady::time_point& t) { return now - t >= kTouchKeep; });
    if (!due) return;
    // Kept until written, by the server's writer: never dropped, and never
    // charged to the address the request came from.
    state.accounts->touches_owed->add(sid_hash, now);
}

}  // namespace pagelark::services
