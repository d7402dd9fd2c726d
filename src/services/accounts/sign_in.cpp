#include "services/accounts/sign_in.hpp"

#include "core/address_key.hpp"
#include "core/decimal.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/totp.hpp"
#include "services/accounts/users.hpp"

namespace pagelark::services {
namespace {

// A name's own failures lock it for longer than those of a name from one address.
void record_failure(Process& s, const std::string& key) {
    bool per_account = key.starts_with("u:");
    record_login_failure(s.accounts->login_attempts, key, per_account ? 10 : 5, per_account ? 900.0 : 300.0);
}

}  // namespace

Task<LoginOutcome> login(Process& s, LoginIn in, std::string ip, SignInDevice device) {
    check_rate_limit(*s.rate_limiter, address_limit_key("login", ip), 20, 60);

    std::string typed(utf8::trim(in.username));
    // Counted in characters, as the password change counts them: every
    // password that can be set can be used to sign in.
    if (typed.empty() || typed.size() > 255 || !password_length_ok(in.password, 1))
        throw unauthorized("账号或密码错误");
    bool has_at = typed.find('@') != std::string::npos;
    std::string name = has_at ? utf8::to_lower_ascii(typed) : typed;
    std::vector<std::string> keys{name + ":" + address_share_key(ip), "u:" + name};
    check_login_attempts(s.accounts->login_attempts, keys);

    auto rows = co_await find_sign_in_candidates(s, typed);

    const db::UserRow* user = nullptr;
    for (const auto& r : rows)
        if (!user && r.username == typed) user = &r;
    for (const auto& r : rows)
        if (!user && r.email && utf8::iequals_ascii(*r.email, typed)) user = &r;
    if (!user && !rows.empty()) user = &rows.front();

    bool ok = false;
    if (user) ok = co_await verify_password(s.runtime, in.password, user->password_hash);
    if (!ok) {
        for (const auto& k : keys) record_failure(s, k);
        throw unauthorized("账号或密码错误");
    }
    clear_login_failures(s.accounts->login_attempts, keys);

    if (user->totp_enabled && user->totp_secret && !user->totp_secret->empty()) {
        std::string challenge = issue_access_token(s.config.secret->secret_key, UserId{user->id}, std::nullopt,
                                                   kTokenKindTwoFactor, 5, 1, std::nullopt, state_unix_now(s));
        co_return TwoFactorChallenge{std::move(challenge), true, "2fa"};
    }
    std::string token = co_await create_login_session(s, *user, device, ip);
    auto out = db::user_out_from_row(*user, s.config.accounts->admin_username);
    co_return SignedIn{std::move(token), "bearer", sorted_user_out(out)};
}

Task<TokenOut> login_2fa(Process& s, Login2FaIn in, std::string ip, SignInDevice device) {
    check_rate_limit(*s.rate_limiter, address_limit_key("login2fa", ip), 10, 60);

    auto now = state_unix_now(s);
    auto claims = verify_access_token(in.challenge, s.config.secret->secret_key, now);
    if (!claims || claims->typ != std::optional<std::string>("2fa")) throw unauthorized("二次验证已过期，请重新登录");
    auto user_id = parse_decimal_i64(claims->sub);
    if (!user_id) throw unauthorized("二次验证无效");
    auto user = co_await get_user_cached(s, UserId{*user_id});
    if (!user) throw unauthorized("登录挑战已过期，请重新输入密码");

    std::vector<std::string> keys{user->username + ":" + address_share_key(ip), "u:" + user->username};
    check_login_attempts(s.accounts->login_attempts, keys);
    bool right = user->totp_enabled && user->totp_secret && !user->totp_secret->empty() &&
                 verify_totp_once(s.accounts->totp_replay, UserId{user->id}, *user->totp_secret, in.code, now)
                     .has_value();
    if (!right) {
        for (const auto& k : keys) record_failure(s, k);
        throw unauthorized("动态验证码错误或已过期");
    }
    clear_login_failures(s.accounts->login_attempts, keys);
    std::string token = co_await create_login_session(s, *user, device, ip);
    co_return TokenOut{std::move(token), "bearer", db::user_out_from_row(*user, s.config.accounts->admin_username)};
}

Task<TokenOut> local_session(Process& s, bool from_this_machine) {
    if (!s.config.accounts->ridizizo_desktop || !from_this_machine) throw not_found("Not Found");
    auto row = co_await find_or_create_local_user(s);
    std::string token = issue_sessionless_token(s, row);
    co_return TokenOut{std::move(token), "bearer", db::user_out_from_row(row, s.config.accounts->admin_username)};
}

}  // namespace pagelark::services
