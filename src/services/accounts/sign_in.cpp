#include "services/accounts/sign_in.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "core/address_key.hpp"
#include "core/log.hpp"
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

spdlog::logger& sign_in_log() { return log::get("pagelark_backend::services::sign_in"); }

// What the sign-ins' log line counts.
enum Refusal : std::size_t { kWrongPassword, kWrongCode, kLocked, kAddressLimit, kNoRoom };

// On the server's clock, which the limits follow too.
LogThrottle::Clock::time_point log_now(Process& s) {
    return LogThrottle::Clock::time_point(
        std::chrono::duration_cast<LogThrottle::Clock::duration>(s.clock.now_utc().time_since_epoch()));
}

void write_refusals(const RefusalCounts<5>::Line& line) {
    std::string most;
    for (const auto& [address, n] : line.most) most += fmt::format("{}{} ({})", most.empty() ? "" : ", ", address, n);
    const auto& n = line.counts;
    sign_in_log().warn("sign-ins refused since the last such line: {} wrong passwords, {} wrong two-step codes, "
                       "{} locked, {} past an address's limit, {} for want of room in a limiter's table; "
                       "most refused: {}",
                       n[kWrongPassword], n[kWrongCode], n[kLocked], n[kAddressLimit], n[kNoRoom], most);
}

void count_refusal(Process& s, Refusal why, std::string_view ip) {
    if (auto line = s.accounts->sign_in_refusals.count(why, address_share_key(ip), log_now(s))) write_refusals(*line);
}

Refusal cause_of(const LimitRefusal& r, Refusal limit) { return r.cause == RefusalCause::no_room ? kNoRoom : limit; }

// The address's window of a sign-in step.
void count_address(Process& s, std::string_view route, std::string_view ip, std::uint64_t limit) {
    if (auto refused = s.rate_limiter->count(address_limit_key(route, ip), limit, 60)) {
        count_refusal(s, cause_of(*refused, kAddressLimit), ip);
        throw rate_limit_error(refused->delay);
    }
}

// A name as the users table compares it, near enough to its collation: in
// compatibility form, without accents and invisible characters, case folded.
std::string folded_name(std::string_view typed) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(typed.data(), static_cast<std::int32_t>(typed.size())));
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(err);
    if (U_SUCCESS(err)) {
        icu::UnicodeString decomposed = nfkd->normalize(text, err);
        if (U_SUCCESS(err)) text = std::move(decomposed);
    }
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        const auto type = static_cast<UCharCategory>(u_charType(c));
        if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR || type == U_CONTROL_CHAR)
            continue;
        kept.append(c);
    }
    kept.foldCase();
    std::string out;
    kept.toUTF8String(out);
    return out;
}

// A sign-in's failures count under two keys: the account's from one address
// (5 lock it there for 300 s) and the account's own (10 for 900 s). An
// account found is keyed by its id, whichever of its names or spellings was
// typed; a name that finds none by the name folded, in a table of names
// apart (unknown_name_key).
struct FailureKeys {
    std::vector<std::string> keys;  // from the address, then the account's own
};
FailureKeys account_keys(std::int64_t id, std::string_view ip) {
    const std::string account = "acct:" + std::to_string(id);
    return {{account + "@" + address_share_key(ip), account}};
}
FailureKeys name_keys(std::string_view typed, std::string_view ip) {
    const std::string name = folded_name(typed);
    return {{"name@" + address_share_key(ip) + ":" + name, "name:" + name}};
}

void check_failures(Process& s, const FailureKeys& k, std::string_view ip) {
    if (auto refused = s.accounts->login_attempts.refusal(k.keys)) {
        count_refusal(s, cause_of(*refused, kLocked), ip);
        throw login_attempts_error(refused->delay);
    }
}

// Counts the failure under every key, then answers `wrong`; or the 429 of a
// key that found no room for it.
[[noreturn]] void refuse_failure(Process& s, const FailureKeys& k, std::string_view ip, Refusal why, AppError wrong) {
    count_refusal(s, why, ip);
    std::optional<LimitRefusal> no_room;
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
        const bool own = i + 1 == k.keys.size();
        auto refused = s.accounts->login_attempts.count_failure(k.keys[i], own ? 10 : 5, own ? 900.0 : 300.0);
        if (!no_room) no_room = refused;
    }
    if (no_room) throw login_attempts_error(no_room->delay);
    throw wrong;
}

}  // namespace

Task<LoginOutcome> login(Process& s, LoginIn in, std::string ip, SignInDevice device) {
    count_address(s, "login", ip, 20);

    std::string typed(utf8::trim(in.username));
    // Counted in characters, as the password change counts them: every
    // password that can be set can be used to sign in.
    if (typed.empty() || typed.size() > 255 || !password_length_ok(in.password, 1))
        throw unauthorized("账号或密码错误");

    auto rows = co_await find_sign_in_candidates(s, typed);

    const db::UserRow* user = nullptr;
    for (const auto& r : rows)
        if (!user && r.username == typed) user = &r;
    for (const auto& r : rows)
        if (!user && r.email && utf8::iequals_ascii(*r.email, typed)) user = &r;
    if (!user && !rows.empty()) user = &rows.front();

    const FailureKeys keys = user ? account_keys(user->id, ip) : name_keys(typed, ip);
    check_failures(s, keys, ip);
    bool ok = false;
    if (user) ok = co_await verify_password(s.runtime, in.password, user->password_hash);
    if (!ok) refuse_failure(s, keys, ip, kWrongPassword, unauthorized("账号或密码错误"));
    clear_login_failures(s.accounts->login_attempts, keys.keys);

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
    count_address(s, "login2fa", ip, 10);

    auto now = state_unix_now(s);
    auto claims = verify_access_token(in.challenge, s.config.secret->secret_key, now);
    if (!claims || claims->typ != std::optional<std::string>("2fa")) throw unauthorized("二次验证已过期，请重新登录");
    auto user_id = parse_decimal_i64(claims->sub);
    if (!user_id) throw unauthorized("二次验证无效");
    auto user = co_await get_user_cached(s, UserId{*user_id});
    if (!user) throw unauthorized("登录挑战已过期，请重新输入密码");

    // The first step's keys: a wrong code counts as a wrong password.
    const FailureKeys keys = account_keys(user->id, ip);
    check_failures(s, keys, ip);
    bool right = user->totp_enabled && user->totp_secret && !user->totp_secret->empty() &&
                 verify_totp_once(s.accounts->totp_replay, UserId{user->id}, *user->totp_secret, in.code, now)
                     .has_value();
    if (!right) refuse_failure(s, keys, ip, kWrongCode, unauthorized("动态验证码错误或已过期"));
    clear_login_failures(s.accounts->login_attempts, keys.keys);
    std::string token = co_await create_login_session(s, *user, device, ip);
    co_return TokenOut{std::move(token), "bearer", db::user_out_from_row(*user, s.config.accounts->admin_username)};
}

void write_due_sign_in_refusals(Process& s) {
    if (auto line = s.accounts->sign_in_refusals.due(log_now(s))) write_refusals(*line);
}

Task<void> run_limit_lines(Process& s) {
    for (;;) {
        co_await s.runtime.sleep(std::chrono::seconds(60));
        write_due_sign_in_refusals(s);
        s.rate_limiter->write_due_lines();
        s.accounts->login_attempts.write_due_lines();
    }
}

Task<TokenOut> local_session(Process& s, bool from_this_machine) {
    if (!s.config.accounts->ridizizo_desktop || !from_this_machine) throw not_found("Not Found");
    auto row = co_await find_or_create_local_user(s);
    std::string token = issue_sessionless_token(s, row);
    co_return TokenOut{std::move(token), "bearer", db::user_out_from_row(row, s.config.accounts->admin_username)};
}

}  // namespace pagelark::services
