/*
 * Works out who is calling from the request's headers or query, and throws AppError when the
 * caller may not pass. check_bearer does the full sign-in check; check_sign_in_first can run it
 * ahead of the route and leave the outcome on the request, where extract_auth_user finds it
 * instead of checking again. The administrator checks build on extract_auth_user, so a sign-in
 * refusal comes before an admin one. bearer_token_user and query_token_user just read whom a token
 * names.
 */
#include "extractors/auth.hpp"

#include <chrono>
#include <exception>

#include "core/query.hpp"
#include "core/unix_time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client_ip.hpp"
#include "server_settings.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/users.hpp"
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_state.hpp"
#include "state.hpp"

namespace pagelark::extractors {

namespace {

constexpr std::string_view kNotSignedIn = "未登录，请先登录";
constexpr std::string_view kNotAdmin = "无后台管理权限";

}  // namespace

// The scheme is matched in any letter case and takes seven characters with its space: "Bearer
// abc" gives "abc", while a bare "Bearer" or another scheme gives none.
std::optional<std::string> read_bearer_token(const http::Headers& headers) {
    auto value = headers.get("authorization");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    std::string_view v = utf8::trim_ascii(*value);
    if (v.size() <= 7 || !utf8::iequals_ascii(v.substr(0, 7), "bearer ")) return std::nullopt;
    std::string_view token = utf8::trim_ascii(v.substr(7));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::optional<std::int64_t> bearer_token_user(const Process& state, const http::Request& req) {
    auto token = read_bearer_token(req.headers);
    if (!token) return std::nullopt;
    auto user = services::token_user(state, *token);
    if (!user) return std::nullopt;
    return user->value;
}

std::optional<std::int64_t> query_token_user(const Process& state, const http::Request& req) {
    // The first token pair decides: if it names nobody, later ones are not tried.
    for (auto& [k, v] : query_pairs_in_order(req.query))
        if (k == "token") {
            auto user = services::token_user(state, v);
            if (!user) return std::nullopt;
            return user->value;
        }
    return std::nullopt;
}

Task<bool> token_holds(Process& state, const http::Request& req, std::int64_t user) {
    // The access token that names the user: the bearer's, else the query's.
    std::optional<std::string> token = read_bearer_token(req.headers);
    // A bearer token that names nobody or somebody else does not count for this user, so the
    // query's first token gets its turn.
    if (!token || bearer_token_user(state, req) != user) {
        token.reset();
        for (auto& [k, v] : query_pairs_in_order(req.query))
            if (k == "token") {
                if (auto named = services::token_user(state, v); named && named->value == user) token = std::move(v);
                break;
            }
    }
    if (token) co_return co_await services::access_token_holds(state, *token);
    // A pass or link this server signed: the user it names must still be there.
    co_return (co_await services::get_user_cached(state, UserId{user})).has_value();
}

std::optional<std::string> read_admin_access_header(const http::Headers& headers) {
    auto value = headers.get("x-admin-access");
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

namespace {

Task<AuthUser> check_bearer(Process& state, const http::Request& req) {
    auto token = read_bearer_token(req.headers);
    if (!token) throw unauthorized(kNotSignedIn);
    // The check's own reads are already the named user's, not its address's.
    if (auto named = services::token_user(state, *token); named && !req.token_refused) req.token_user = named->value;
    auto user = co_await services::check_access_session(state, *token);
    // A rejected token must not leave its user on the request, so the token_user set early is
    // cleared; signed_in is set once the check has passed.
    if (!user) {
        req.token_user.reset();
        throw unauthorized(kSignInExpired);
    }
    req.signed_in = user->user.id;
    co_return std::move(*user);
}

// What the router's check found, on the request. Only this file makes one.
struct CheckedSignIn {
    // One of the two is set: the user after a passed check, else the refusal.
    std::optional<AuthUser> user;
    std::exception_ptr refusal;
};

}  // namespace

Task<AuthUser> extract_auth_user(Process& state, const http::Request& req) {
    if (const auto* checked = req.extension<CheckedSignIn>()) {
        // The refusal comes first because user is empty then. The user is copied out below, so
        // several checks on one request can share the kept outcome.
        if (checked->refusal) std::rethrow_exception(checked->refusal);
        co_return *checked->user;
    }
    co_return co_await check_bearer(state, req);
}

Task<std::int64_t> check_sign_in_first(Process& state, http::Request& req) {
    try {
        auto user = co_await check_bearer(state, req);
        // Read before the user is moved into the extension.
        const std::int64_t id = user.user.id;
        req.set_extension(CheckedSignIn{std::move(user), nullptr});
        co_return id;
    } catch (const AppError&) {
        // Just an AppError is kept; another exception passes through unrecorded, and a later
        // extract_auth_user would run the check anew.
        req.set_extension(CheckedSignIn{std::nullopt, std::current_exception()});
        throw;
    }
}

Task<AuthUser> require_admin_account(Process& state, const http::Request& req) {
    auto user = co_await extract_auth_user(state, req);
    if (user.user.username != state.config.accounts->admin_username) throw forbidden(kNotAdmin);
    co_return user;
}

Task<AdminUser> extract_admin_user(AppState& state, const http::Request& req) {
    auto user = co_await require_admin_account(state, req);
    auto access = read_admin_access_header(req.headers);
    // The access view points into the local string above, which outlives the call; user is moved
    // out afterwards, since the call still reads it.
    services::require_admin_access(state.admin->access, state.config,
                                   access ? std::optional<std::string_view>(*access) : std::nullopt, user.caller(),
                                   user.user.token_version, unix_seconds(state.clock));
    co_return AdminUser{std::move(user)};
}

std::optional<http::PeerAddress> extract_client_ip(const http::Request& req) { return req.peer; }

std::string client_ip_text(const Process& state, const http::Request& req) {
    const auto& server = *state.config.server;
    return client_ip_from_forwarded(req.headers, req.peer, server.trust_proxy_headers, server.trusted_proxies);
}

}  // namespace pagelark::extractors
