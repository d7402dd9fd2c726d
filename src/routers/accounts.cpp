#include "routers/accounts.hpp"

#include "core/decimal.hpp"
#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/record_copy.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/client_ip.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_records.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/totp.hpp"
#include "services/accounts/users.hpp"

namespace pagelark::routers {
namespace {

// ---- helpers ----

std::string pwd_key(CallerId caller) { return "pwd:" + std::to_string(caller.value); }

void record_failure(Process& s, const std::string& key) {
    bool per_account = key.starts_with("u:");
    services::record_login_failure(s.accounts->login_attempts, key, per_account ? 10 : 5, per_account ? 900.0 : 300.0);
}

db::UserOut user_out(const Process& s, const db::UserRow& row) {
    return db::user_out_from_row(row, s.config.accounts->admin_username);
}

Task<db::UserRow> fresh_user_or_401(Process& s, CallerId caller) {
    auto row = co_await services::fetch_user_by_id(s, caller);
    if (!row) throw unauthorized("登录已失效，请重新登录");
    co_return std::move(*row);
}

PyValue message(std::string_view text) { return to_py(db::MessageOut{std::string(text)}); }

// ---- sign-in ----

Task<Response> login_handler(Process& s, Request& req) {
    auto in = read_json_body<services::LoginIn>(req);
    std::string ip = extractors::client_ip_text(s, req);
    services::check_rate_limit(*s.rate_limiter, "login:ip:" + ip, 20, 60);

    std::string typed(utf8::trim(in.username));
    // Counted in characters, as the password change counts them: every
    // password that can be set can be used to sign in.
    if (typed.empty() || typed.size() > 255 || !services::password_length_ok(in.password, 1))
        throw unauthorized("账号或密码错误");
    bool has_at = typed.find('@') != std::string::npos;
    std::string name = has_at ? utf8::to_lower_ascii(typed) : typed;
    std::vector<std::string> keys{name + ":" + ip, "u:" + name};
    services::check_login_attempts(s.accounts->login_attempts, keys);

    auto rows = co_await services::find_sign_in_candidates(s, typed);

    const db::UserRow* user = nullptr;
    for (const auto& r : rows)
        if (!user && r.username == typed) user = &r;
    for (const auto& r : rows)
        if (!user && r.email && utf8::iequals_ascii(*r.email, typed)) user = &r;
    if (!user && !rows.empty()) user = &rows.front();

    bool ok = false;
    if (user) ok = co_await services::verify_password(s.runtime, in.password, user->password_hash);
    if (!ok) {
        for (const auto& k : keys) record_failure(s, k);
        throw unauthorized("账号或密码错误");
    }
    services::clear_login_failures(s.accounts->login_attempts, keys);

    if (user->totp_enabled && user->totp_secret && !user->totp_secret->empty()) {
        std::string challenge = services::issue_access_token(s.config.secret->secret_key, UserId{user->id},
                                                             std::nullopt, services::kTokenKindTwoFactor, 5, 1,
                                                             std::nullopt, services::state_unix_now(s));
        co_return answer_py(services::TwoFactorChallenge{std::move(challenge), true, "2fa"});
    }
    std::string token = co_await services::create_login_session(s, *user, req.headers, ip);
    auto out = db::user_out_from_row(*user, s.config.accounts->admin_username);
    co_return answer_py(services::SignedIn{std::move(token), "bearer", services::sorted_user_out(out)});
}

Task<Response> login_2fa_handler(Process& s, Request& req) {
    auto in = read_json_body<services::Login2FaIn>(req);
    std::string ip = extractors::client_ip_text(s, req);
    services::check_rate_limit(*s.rate_limiter, "login2fa:ip:" + ip, 10, 60);

    auto now = services::state_unix_now(s);
    auto claims = services::verify_access_token(in.challenge, s.config.secret->secret_key, now);
    if (!claims || claims->typ != std::optional<std::string>("2fa")) throw unauthorized("二次验证已过期，请重新登录");
    auto user_id = parse_decimal_i64(claims->sub);
    if (!user_id) throw unauthorized("二次验证无效");
    auto user = co_await services::get_user_cached(s, UserId{*user_id});
    if (!user) throw unauthorized("登录挑战已过期，请重新输入密码");

    std::vector<std::string> keys{user->username + ":" + ip, "u:" + user->username};
    services::check_login_attempts(s.accounts->login_attempts, keys);
    bool right = user->totp_enabled && user->totp_secret && !user->totp_secret->empty() &&
                 services::verify_totp_once(s.accounts->totp_replay, UserId{user->id}, *user->totp_secret, in.code, now)
                     .has_value();
    if (!right) {
        for (const auto& k : keys) record_failure(s, k);
        throw unauthorized("动态验证码错误或已过期");
    }
    services::clear_login_failures(s.accounts->login_attempts, keys);
    std::string token = co_await services::create_login_session(s, *user, req.headers, ip);
    co_return services::write_token_answer(
        services::TokenOut{std::move(token), "bearer", db::user_out_from_row(*user, s.config.accounts->admin_username)});
}

// ---- local session and current user ----

// The local user signs in without a password, so only this machine may ask:
// a loopback peer that relays for someone else (a reverse proxy here, whether
// or not its headers are trusted) is not this machine asking.
bool from_this_machine(const Process& s, const Request& req) {
    if (!req.peer || !is_loopback_ip(req.peer->ip)) return false;
    if (http::carries_forwarding_headers(req.headers)) return false;
    return is_loopback_ip(extractors::client_ip_text(s, req));
}

Task<Response> local_session_handler(Process& s, Request& req) {
    if (!s.config.accounts->ridizizo_desktop || !from_this_machine(s, req)) throw not_found("Not Found");
    auto row = co_await services::find_or_create_local_user(s);
    std::string token = services::issue_sessionless_token(s, row);
    co_return services::write_token_answer(
        services::TokenOut{std::move(token), "bearer", db::user_out_from_row(row, s.config.accounts->admin_username)});
}

Task<Response> me_handler(Process& s, Request&, const AuthUser& auth) {
    co_return answer_py(user_out(s, auth.user));
}

// ---- profile and password ----

Task<Response> update_profile_handler(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::UpdateProfileIn>(req);
    std::string_view bio = utf8::trim(in.bio);
    if (utf8::char_count(bio) > 160) throw bad_request("个人简介不能超过 160 字");
    std::optional<std::string> stored;
    if (!bio.empty()) stored = std::string(bio);
    co_await services::set_user_bio(s, auth.caller(), stored);
    services::invalidate_user_cache(s, auth.caller());
    auto row = co_await services::get_user_cached(s, auth.caller());
    if (!row) throw not_found("用户不存在");
    co_return answer_py(user_out(s, *row));
}

Task<Response> change_password_handler(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::ChangePasswordIn>(req);
    if (s.config.accounts->ridizizo_desktop) throw bad_request("本地模式无需修改密码");
    if (!services::password_length_ok(in.old_password, 1)) throw unprocessable("原密码格式不正确");
    if (!services::password_length_ok(in.new_password, 8)) throw unprocessable("新密码长度需在 8~64 位之间");
    std::string key = pwd_key(auth.caller());
    services::check_login_attempts(s.accounts->login_attempts, {key});
    auto row = co_await fresh_user_or_401(s, auth.caller());
    if (!co_await services::verify_password(s.runtime, in.old_password, row.password_hash)) {
        services::record_login_failure(s.accounts->login_attempts, key, 5, 300.0);
        throw bad_request("当前密码错误");
    }
    services::clear_login_failures(s.accounts->login_attempts, {key});
    if (in.new_password == in.old_password) throw bad_request("新密码不能与当前密码相同");

    std::string hash = co_await services::hash_password(s.runtime, in.new_password);
    auto version = co_await services::set_password_hash(s, auth.caller(), hash);
    services::invalidate_user_cache(s, auth.caller());
    services::clear_session_cache(s);
    // Every older token is void now, this request's included.
    s.accounts->signed_in_channels.cut_user(auth.caller(), "password changed");

    co_await services::revoke_other_sessions(s, auth.caller(), auth.sid);
    PyValue token;
    if (auth.sid)
        token = PyValue(services::issue_access_token(
            s.config.secret->secret_key, auth.caller(), std::string_view(*auth.sid), services::kTokenKindAccess,
            std::nullopt, s.config.accounts->token_expire_days, version, services::state_unix_now(s)));
    co_return answer_py(services::PasswordChanged{"密码修改成功", std::move(token)});
}

// ---- two-step setup ----

Task<Response> setup_2fa_handler(Process& s, Request& req, const AuthUser& auth) {
    services::check_rate_limit(*s.rate_limiter, "2fa:ip:" + extractors::client_ip_text(s, req), 10, 60);
    auto row = co_await fresh_user_or_401(s, auth.caller());
    if (row.totp_enabled) throw bad_request("两步验证已开启，如需重新绑定请先关闭");
    std::string secret = services::generate_totp_secret();
    co_await services::set_totp_secret(s, auth.caller(), secret);
    services::invalidate_user_cache(s, auth.caller());
    // Steps used with an earlier secret say nothing about the new one.
    s.accounts->totp_replay.forget(auth.caller());
    std::string uri = services::otpauth_uri(db::display_name(row.nickname, row.username), secret);
    co_return answer_py(services::TotpSetup{std::move(uri), "", std::move(secret)});
}

Task<Response> enable_2fa_handler(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::TwoFaCodeIn>(req);
    services::check_rate_limit(*s.rate_limiter, "2fa:ip:" + extractors::client_ip_text(s, req), 10, 60);
    auto row = co_await fresh_user_or_401(s, auth.caller());
    if (row.totp_enabled) co_return answer(message("两步验证已开启"));
    if (!row.totp_secret || row.totp_secret->empty()) throw bad_request("请先获取两步验证密钥");
    if (!services::verify_totp_once(s.accounts->totp_replay, auth.caller(), *row.totp_secret, in.code,
                                    services::state_unix_now(s)))
        throw bad_request("动态验证码错误或已过期");
    co_await services::enable_totp(s, auth.caller());
    services::invalidate_user_cache(s, auth.caller());
    co_return answer(message("两步验证已开启"));
}

Task<Response> disable_2fa_handler(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::TwoFaDisableIn>(req);
    services::check_rate_limit(*s.rate_limiter, "2fa:ip:" + extractors::client_ip_text(s, req), 10, 60);
    auto row = co_await fresh_user_or_401(s, auth.caller());
    if (!row.totp_enabled) throw bad_request("两步验证未开启");
    // Wrong passwords count with those of the password change, so this
    // route cannot be used to guess the password.
    std::string key = pwd_key(auth.caller());
    services::check_login_attempts(s.accounts->login_attempts, {key});
    if (!co_await services::verify_password(s.runtime, in.password, row.password_hash)) {
        services::record_login_failure(s.accounts->login_attempts, key, 5, 300.0);
        throw bad_request("密码错误");
    }
    services::clear_login_failures(s.accounts->login_attempts, {key});
    if (!services::verify_totp_once(s.accounts->totp_replay, auth.caller(), row.totp_secret.value_or(""), in.code,
                                    services::state_unix_now(s)))
        throw bad_request("动态验证码错误或已过期");
    co_await services::disable_totp(s, auth.caller());
    services::invalidate_user_cache(s, auth.caller());
    co_return answer(message("两步验证已关闭"));
}

// ---- login sessions ----

Task<Response> list_sessions_handler(Process& s, Request&, const AuthUser& auth) {
    auto rows = co_await services::list_active_sessions(s, auth.caller());
    std::optional<std::string> current;
    if (auth.sid) current = services::sha256_hex(*auth.sid);
    services::SessionsOut out;
    out.items.reserve(rows.size());
    for (const auto& r : rows) {
        auto& item = out.items.emplace_back();
        copy_fields<"current">(r, item);
        item.current = current && *current == r.sid_hash;
    }
    co_return answer_py(out);
}

Task<Response> revoke_other_sessions_handler(Process& s, Request&, const AuthUser& auth) {
    auto n = co_await services::revoke_other_sessions(s, auth.caller(), auth.sid);
    services::clear_session_cache(s);
    s.accounts->signed_in_channels.cut_other_sessions(auth.caller(), auth.session_id, "other sessions revoked");
    co_return answer_py(services::SessionsRevoked{"已下线 " + std::to_string(n) + " 台其他设备", n});
}

Task<Response> revoke_session_handler(Process& s, Request& req, const AuthUser& auth) {
    std::string raw = path_text(req, "session_id");
    auto number = parse_decimal_i64(raw);
    if (!number) co_return Response::text("Invalid URL: Cannot parse `" + raw + "` to a `i64`", 400);
    const LoginSessionId session{*number};
    auto hash = co_await services::active_session_hash(s, auth.caller(), session);
    if (!hash) throw not_found("会话不存在或已下线");
    co_await services::revoke_session(s, auth.caller(), session);
    services::invalidate_session_cache(s, *hash);
    s.accounts->signed_in_channels.cut_session(auth.caller(), session, "session revoked");
    co_return answer(message("该设备已下线"));
}

}  // namespace

void add_accounts_routes(http::Router& router, std::shared_ptr<AppState> state) {
    // Read before anyone is signed in; they carry a name, a password or a code.
    const auto sign_in = http::RouteOptions::limit(64 * 1024);
    router.post("/api/auth/login", open(state, login_handler), sign_in);
    router.post("/api/auth/login/2fa", open(state, login_2fa_handler), sign_in);
    router.get("/api/auth/local-session", open(state, local_session_handler));
    router.get("/api/auth/me", signed_in(state, me_handler));
    router.patch("/api/auth/profile", signed_in(state, update_profile_handler));
    router.post("/api/auth/change-password", signed_in(state, change_password_handler));
    router.post("/api/auth/2fa/enable", signed_in(state, enable_2fa_handler));
    router.post("/api/auth/2fa/disable", signed_in(state, disable_2fa_handler));
    router.post("/api/auth/2fa/setup", signed_in(state, setup_2fa_handler));
    router.get("/api/auth/sessions", signed_in(state, list_sessions_handler));
    router.post("/api/auth/sessions/revoke-others", signed_in(state, revoke_other_sessions_handler));
    router.del("/api/auth/sessions/{session_id}", signed_in(state, revoke_session_handler));
}

}  // namespace pagelark::routers
