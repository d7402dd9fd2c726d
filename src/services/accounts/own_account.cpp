/*
 * Carries out what signed-in users change about their own account: bio, password, two-step sign-in
 * and login sessions. Steps that depend on the password or the TOTP state read the user row
 * afresh, check, write, and then drop the cached user, so later requests don't act on old data.
 * Changing the password and signing out sessions also drop cached sessions and cut open channels,
 * which a database update alone would not reach. Refusals leave as thrown errors carrying the text
 * for the user.
 */
#include "services/accounts/own_account.hpp"

#include "core/record_copy.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/totp.hpp"
#include "services/accounts/users.hpp"

namespace pagelark::services {
namespace {

// One key per user, such as "pwd:42" for user 42, so wrong passwords given to change_password and
// to disable_two_factor add up together.
std::string pwd_key(CallerId caller) { return "pwd:" + std::to_string(caller.value); }

// Goes past the user cache, because the callers decide on the password hash and the TOTP fields,
// which must be current.
Task<db::UserRow> fresh_user_or_401(Process& s, CallerId caller) {
    auto row = co_await fetch_user_by_id(s, caller);
    if (!row) throw unauthorized("登录已失效，请重新登录");
    co_return std::move(*row);
}

void check_two_factor_rate(Process& s, const std::string& ip) {
    check_rate_limit(*s.rate_limiter, address_limit_key("2fa", ip), 10, 60);
}

db::MessageOut message(std::string_view text) { return db::MessageOut{std::string(text)}; }

}  // namespace

void check_password_attempts(Process& s, CallerId caller) {
    check_login_attempts(s.accounts->login_attempts, {pwd_key(caller)});
}

// Does not look at the limit itself, so callers run check_password_attempts first. verify_password
// also yields false when the check itself breaks down, so that counts as a wrong password too.
Task<void> verify_own_password(Process& s, CallerId caller, std::string password, std::string hash,
                               std::string_view wrong) {
    const std::string key = pwd_key(caller);
    if (!co_await verify_password(s.runtime, std::move(password), std::move(hash))) {
        record_login_failure(s.accounts->login_attempts, key, 5, 300.0);
        throw bad_request(std::string(wrong));
    }
    clear_login_failures(s.accounts->login_attempts, {key});
}

db::UserOut current_user(const Process& s, const db::UserRow& user) {
    return db::user_out_from_row(user, s.config.accounts->admin_username);
}

// ---- profile and password ----

Task<db::UserOut> update_profile(Process& s, CallerId caller, UpdateProfileIn in) {
    std::string_view bio = utf8::trim(in.bio);
    // Counted in characters after trimming: 160 Chinese characters pass although they take 480
    // bytes.
    if (utf8::char_count(bio) > 160) throw bad_request("个人简介不能超过 160 字");
    std::optional<std::string> stored;
    if (!bio.empty()) stored = std::string(bio);
    co_await set_user_bio(s, caller, stored);
    // Has to come before get_user_cached, or the answer could show the old bio.
    invalidate_user_cache(s, caller);
    auto row = co_await get_user_cached(s, caller);
    if (!row) throw not_found("用户不存在");
    co_return current_user(s, *row);
}

Task<PasswordChanged> change_password(Process& s, CallerId caller, CallerSession session, ChangePasswordIn in) {
    if (s.config.accounts->ridizizo_desktop) throw bad_request("本地模式无需修改密码");
    // The old password needs just one character, so a user whose password is shorter than 8 can
    // still replace it.
    if (!password_length_ok(in.old_password, 1)) throw unprocessable("原密码格式不正确");
    if (!password_length_ok(in.new_password, 8)) throw unprocessable("新密码长度需在 8~64 位之间");
    check_password_attempts(s, caller);
    auto row = co_await fresh_user_or_401(s, caller);
    co_await verify_own_password(s, caller, in.old_password, row.password_hash, "当前密码错误");
    // Compared only once the old password is proved; two equal but wrong ones count as a failed
    // attempt instead.
    if (in.new_password == in.old_password) throw bad_request("新密码不能与当前密码相同");

    std::string hash = co_await hash_password(s.runtime, in.new_password);
    auto version = co_await set_password_hash(s, caller, hash);
    invalidate_user_cache(s, caller);
    clear_session_cache(s);
    // Every older token is void now, this request's included.
    s.accounts->signed_in_channels.cut_user(caller, "password changed");

    co_await revoke_other_sessions(s, caller, session.sid);
    PyValue token;
    // Keeps the same sid, so the spared session row still fits, but carries the version that
    // set_password_hash returned, as the row read earlier holds the previous one. Without a sid no
    // session was spared and no token is issued.
    if (session.sid)
        token = PyValue(issue_access_token(s.config.secret->secret_key, caller, std::string_view(*session.sid),
                                           kTokenKindAccess, std::nullopt, s.config.accounts->token_expire_days,
                                           version, state_unix_now(s)));
    co_return PasswordChanged{"密码修改成功", std::move(token)};
}

// ---- two-step sign-in ----

Task<TotpSetup> setup_two_factor(Process& s, CallerId caller, std::string ip) {
    check_two_factor_rate(s, ip);
    auto row = co_await fresh_user_or_401(s, caller);
    // Otherwise a new secret could replace the active one without the password and code that
    // disable_two_factor demands.
    if (row.totp_enabled) throw bad_request("两步验证已开启，如需重新绑定请先关闭");
    std::string secret = generate_totp_secret();
    // Only stored here; two-step sign-in stays off until enable_two_factor has accepted a code
    // made from it.
    co_await set_totp_secret(s, caller, secret);
    invalidate_user_cache(s, caller);
    // Steps used with an earlier secret say nothing about the new one.
    s.accounts->totp_replay.forget(caller);
    std::string uri = otpauth_uri(db::display_name(row.nickname, row.username), secret);
    co_return TotpSetup{std::move(uri), "", std::move(secret)};
}

Task<db::MessageOut> enable_two_factor(Process& s, CallerId caller, std::string ip, TwoFaCodeIn in) {
    check_two_factor_rate(s, ip);
    auto row = co_await fresh_user_or_401(s, caller);
    if (row.totp_enabled) co_return message("两步验证已开启");
    if (!row.totp_secret || row.totp_secret->empty()) throw bad_request("请先获取两步验证密钥");
    // Proves that the user's app holds the secret before sign-in starts to depend on it.
    if (!verify_totp_once(s.accounts->totp_replay, caller, *row.totp_secret, in.code, state_unix_now(s)))
        throw bad_request("动态验证码错误或已过期");
    co_await enable_totp(s, caller);
    invalidate_user_cache(s, caller);
    co_return message("两步验证已开启");
}

Task<db::MessageOut> disable_two_factor(Process& s, CallerId caller, std::string ip, TwoFaDisableIn in) {
    check_two_factor_rate(s, ip);
    auto row = co_await fresh_user_or_401(s, caller);
    if (!row.totp_enabled) throw bad_request("两步验证未开启");
    check_password_attempts(s, caller);
    // The password comes first, so that a wrong one does not use up the code, which
    // verify_totp_once accepts a single time.
    co_await verify_own_password(s, caller, in.password, row.password_hash, "密码错误");
    if (!verify_totp_once(s.accounts->totp_replay, caller, row.totp_secret.value_or(""), in.code, state_unix_now(s)))
        throw bad_request("动态验证码错误或已过期");
    co_await disable_totp(s, caller);
    invalidate_user_cache(s, caller);
    co_return message("两步验证已关闭");
}

// ---- login sessions ----

Task<SessionsOut> list_sessions(Process& s, CallerId caller, CallerSession session) {
    auto rows = co_await list_active_sessions(s, caller);
    std::optional<std::string> current;
    // Rows hold only the hash of the sid. A caller without a sid sees no item marked as current.
    if (session.sid) current = sha256_hex(*session.sid);
    SessionsOut out;
    out.items.reserve(rows.size());
    for (const auto& r : rows) {
        auto& item = out.items.emplace_back();
        copy_fields<"current">(r, item);
        item.current = current && *current == r.sid_hash;
    }
    co_return out;
}

Task<SessionsRevoked> sign_out_other_sessions(Process& s, CallerId caller, CallerSession session) {
    auto n = co_await revoke_other_sessions(s, caller, session.sid);
    // revoke_other_sessions gives a count and not the hashes, so single entries can't be picked
    // out and the whole cache goes; other users' sessions are just looked up again.
    clear_session_cache(s);
    s.accounts->signed_in_channels.cut_other_sessions(caller, session.id, "other sessions revoked");
    co_return SessionsRevoked{"已下线 " + std::to_string(n) + " 台其他设备", n};
}

Task<db::MessageOut> sign_out_session(Process& s, CallerId caller, LoginSessionId session) {
    // Read before the revoke, since the query finds only live sessions and the cache entry is
    // dropped by this hash.
    auto hash = co_await active_session_hash(s, caller, session);
    if (!hash) throw not_found("会话不存在或已下线");
    co_await revoke_session(s, caller, session);
    invalidate_session_cache(s, *hash);
    s.accounts->signed_in_channels.cut_session(caller, session, "session revoked");
    co_return message("该设备已下线");
}

}  // namespace pagelark::services
