/*
 * Unlocks, checks and locks the admin console on top of a normal sign-in. Unlocking passes the
 * rate limit, the configuration check and the length check before the password is compared, and
 * then issues a token tied to the caller and the admin's token version. Status and lock work on
 * the same access state with the token from the request headers. Locking also tells the Python
 * back end when its address is configured.
 */
#include "services/admin/console_access.hpp"

#include "core/log.hpp"
#include "core/unix_time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/proxy/python_settings.hpp"
#include "state.hpp"

namespace pagelark::services {

namespace {

constexpr std::uint64_t kUnlockLimit = 5;
constexpr std::uint64_t kUnlockWindowSecs = 300;
// Counted in characters, not bytes, so 200 characters of three bytes each still pass.
constexpr std::size_t kConsolePasswordMaxChars = 200;

// A value with anything but visible ASCII is treated like a missing header. The result is a copy
// and does not depend on the request's header storage.
std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value || !utf8::is_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

// The view borrows from the given string, which must outlive its use.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The Python back end keeps its own console tokens: lock there as well.
// The outcome does not matter: the lock here already took effect.
Task<void> forward_lock(Process& state, const ConsoleHeaders& headers) {
    http::HttpRequest out;
    out.method = "POST";
    // The address is dereferenced unchecked; lock_console calls this function only when it is set.
    out.url = *state.config.python->python_fallback_url + "/api/admin/access/lock";
    if (headers.authorization) out.headers.add("authorization", *headers.authorization);
    if (headers.access) out.headers.add("x-admin-access", *headers.access);
    out.max_body_bytes = 64 * 1024;  // the answer is not looked at
    try {
        // A failed request ends here, so an unreachable back end does not turn a completed lock
        // into an error.
        co_await state.loopback_client->send(std::move(out));
    } catch (const std::exception&) {
    }
}

}  // namespace

ConsoleHeaders ConsoleHeaders::from_headers(const http::Headers& headers) {
    return {visible_header(headers, "x-admin-access"), visible_header(headers, "authorization")};
}

AdminAccessStatus console_access_status(AppState& state, CallerId caller, const db::UserRow& admin,
                                        ConsoleHeaders headers) {
    return admin_access_status(state.admin->access, state.config, view_of(headers.access), caller,
                               admin.token_version, unix_seconds(state.clock));
}

Task<UnlockOut> unlock_console(AppState& state, CallerId caller, const db::UserRow& admin, AdminUnlockIn in) {
    // Comes first so that every attempt counts, including those refused below, and so that
    // repeated guesses are stopped before the hash check. The key holds the caller's id, which
    // gives each account its own allowance.
    check_rate_limit(*state.rate_limiter, "admin_access:u:" + std::to_string(caller.value), kUnlockLimit,
                     kUnlockWindowSecs);
    const Config& config = state.config;
    if (!admin_access_configured(config)) throw conflict("未配置后台进入密码");
    const std::size_t chars = utf8::char_count(in.password);
    if (chars < 1 || chars > kConsolePasswordMaxChars) throw unprocessable("密码长度需在 1~200 字符之间");

    bool ok = false;
    if (!config.admin->admin_access_password_hash.empty()) {
        // With both settings the hash alone decides.
        ok = co_await verify_password(state.runtime, in.password, config.admin->admin_access_password_hash);
    } else {
        // The comparison takes the same time wherever the texts differ, so timing does not reveal
        // how much of a guess was right.
        ok = constant_time_equal(in.password, config.admin->admin_access_password);
    }
    if (!ok) throw unauthorized("进入密码错误");

    IssuedAdminAccess issued;
    // The cause goes to the log, while the client gets the general internal message.
    try {
        issued = issue_admin_access_token(state.admin->access, config, caller, admin.token_version,
                                          unix_seconds(state.clock));
    } catch (const std::exception& e) {
        log::get("pagelark_backend::services::admin_access").error("issuing a console token failed: {}", e.what());
        throw internal_error(kInternalMessage);
    }
    co_return UnlockOut{std::move(issued.expires_at), std::move(issued.token), issued.ttl_hours, true};
}

Task<void> lock_console(AppState& state, ConsoleHeaders headers) {
    // The local lock is set before the other back end is contacted, so it holds whatever becomes
    // of that request. The headers are taken by value, which keeps them alive while the forwarding
    // is awaited.
    lock_admin_access(state.admin->access, state.config.secret->secret_key, view_of(headers.access),
                      unix_seconds(state.clock));
    if (state.config.python->python_fallback_url) co_await forward_lock(state, headers);
}

}  // namespace pagelark::services
