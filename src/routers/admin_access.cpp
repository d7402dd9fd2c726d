#include "routers/admin_access.hpp"

#include <chrono>
#include <string>

#include "core/log.hpp"
#include "core/unix_time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/client.hpp"
#include "routers/route_kit.hpp"
#include "secret_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/proxy/python_settings.hpp"
#include "state.hpp"

namespace pagelark::routers {

namespace {

constexpr std::uint64_t kUnlockLimit = 5;
constexpr std::uint64_t kUnlockWindowSecs = 300;
constexpr std::size_t kPasswordMaxChars = 200;

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The Python back end keeps its own console tokens: lock there as well.
// The outcome does not matter: the lock here already took effect.
Task<void> forward_lock(Process& state, const http::Request& req, const std::optional<std::string>& access) {
    http::HttpRequest out;
    out.method = "POST";
    out.url = *state.config.python->python_fallback_url + "/api/admin/access/lock";
    if (auto auth = req.headers.get("authorization"); auth && extractors::is_visible_ascii(*auth)) {
        out.headers.add("authorization", std::string(*auth));
    }
    if (access) out.headers.add("x-admin-access", *access);
    out.max_body_bytes = 64 * 1024;  // the answer is not looked at
    try {
        co_await state.loopback_client->send(std::move(out));
    } catch (const std::exception&) {
    }
}

}  // namespace

void add_admin_access_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.get("/api/admin/access/status", admin_account(state, [](const StatePtr& state, http::Request& req,
                                                                   const AuthUser& admin) -> Task<http::Response> {
        auto access = extractors::read_admin_access_header(req.headers);
        auto status = services::admin_access_status(state->admin->access, state->config, view_of(access),
                                                    admin.caller(), admin.user.token_version,
                                                    unix_seconds(state->clock));
        co_return answer_py(status);
    }));

    router.post("/api/admin/access/unlock", admin_account(state, [](const StatePtr& state, http::Request& req,
                                                                    const AuthUser& admin) -> Task<http::Response> {
        auto in = read_json_body<services::AdminUnlockIn>(req);
        // Every attempt counts, successful ones too.
        services::check_rate_limit(*state->rate_limiter, "admin_access:u:" + std::to_string(admin.user.id),
                                   kUnlockLimit, kUnlockWindowSecs);
        const Config& config = state->config;
        if (!services::admin_access_configured(config)) throw conflict("未配置后台进入密码");
        const std::size_t chars = utf8::char_count(in.password);
        if (chars < 1 || chars > kPasswordMaxChars) throw unprocessable("密码长度需在 1~200 字符之间");

        bool ok = false;
        if (!config.admin->admin_access_password_hash.empty()) {
            // With both settings the hash alone decides.
            ok = co_await services::verify_password(state->runtime, in.password, config.admin->admin_access_password_hash);
        } else {
            ok = services::constant_time_equal(in.password, config.admin->admin_access_password);
        }
        if (!ok) throw unauthorized("进入密码错误");

        services::IssuedAdminAccess issued;
        try {
            issued = services::issue_admin_access_token(state->admin->access, config, admin.caller(),
                                                        admin.user.token_version, unix_seconds(state->clock));
        } catch (const std::exception& e) {
            log::get("pagelark_backend::services::admin_access").error("issuing a console token failed: {}", e.what());
            throw internal_error(kInternalMessage);
        }
        co_return answer_py(services::UnlockOut{std::move(issued.expires_at), std::move(issued.token), issued.ttl_hours, true});
    }));

    router.post("/api/admin/access/lock", admin_account(state, [](const StatePtr& state, http::Request& req,
                                                                  const AuthUser&) -> Task<http::Response> {
        auto access = extractors::read_admin_access_header(req.headers);
        services::lock_admin_access(state->admin->access, state->config.secret->secret_key, view_of(access),
                                    unix_seconds(state->clock));
        if (state->config.python->python_fallback_url) co_await forward_lock(*state, req, access);
        co_return http::Response::json(R"({"unlocked":false})");
    }));
}

}  // namespace pagelark::routers
