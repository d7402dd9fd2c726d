/*
 * Turns a sign-in into an access token plus a login_sessions row, and lists and revokes those
 * rows. The token carries the raw sid while the row stores only its SHA-256, so a sid taken from a
 * token is hashed before it is compared. Revoking stamps revoked_at and deletes nothing; a row is
 * live while that column is NULL. The revoking functions change only the database, so their
 * callers must drop cached sessions and cut open channels themselves.
 */
#include "services/accounts/login_sessions.hpp"

#include <span>

#include "core/log.hpp"
#include "core/record_copy.hpp"
#include "core/record_writer.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A part of a user agent and the name it stands for; the first that the
// agent holds wins.
struct AgentMark {
    std::string_view part;
    std::string_view name;
};
// Order matters, since the first hit wins: Edge and Opera agents also contain "Chrome/", and
// Chrome's contain "Safari/", so Safari has to come last.
constexpr AgentMark kBrowsers[] = {
    {"Edg/", "Edge"}, {"OPR/", "Opera"}, {"Chrome/", "Chrome"}, {"Firefox/", "Firefox"}, {"Safari/", "Safari"},
};
// Android agents usually also say "Linux", and iPhone agents "like Mac OS X", so the narrower
// names stand before the wider ones.
constexpr AgentMark kSystems[] = {
    {"Windows", "Windows"}, {"Android", "Android"}, {"iPhone", "iPhone"},
    {"iPad", "iPad"},       {"Mac OS", "macOS"},    {"Linux", "Linux"},
};

std::string_view first_mark(std::string_view ua, std::span<const AgentMark> marks, std::string_view otherwise) {
    for (const auto& m : marks)
        if (has(ua, m.part)) return m.name;
    return otherwise;
}

std::string_view browser_name(std::string_view ua) {
    // Must run before the table, because an Android WebView agent also carries "Chrome/" and would
    // be named Chrome.
    if (has(ua, "wv") && has(ua, "Android")) return "APP(WebView)";
    return first_mark(ua, kBrowsers, "浏览器");
}

std::string_view system_name(std::string_view ua) { return first_mark(ua, kSystems, "未知系统"); }

}  // namespace

// An agent with "Windows NT 10.0", "Chrome/" and "Safari/" gives "Chrome · Windows"; an empty one
// matches no mark and gives the two fallback names.
std::string device_label(std::string_view ua) {
    std::string out(browser_name(ua));
    out += " \xC2\xB7 ";
    out += system_name(ua);
    return out;
}

SignInDevice SignInDevice::from_headers(const http::Headers& headers) {
    auto v = headers.get("user-agent");
    if (!v || !utf8::is_visible_ascii(*v)) return {};
    return {std::string(*v)};
}

std::int64_t state_unix_now(const Process& state) {
    return std::chrono::duration_cast<std::chrono::seconds>(state.clock.now_utc().time_since_epoch()).count();
}

Task<std::string> create_login_session(Process& state, const db::UserRow& user, const SignInDevice& device,
                                       std::string ip) {
    std::string sid = random_token_urlsafe();
    // Issued before the insert but returned after it: if the insert throws, the caller gets no
    // token, so none is handed out without its row.
    std::string token = issue_access_token(state.config.secret->secret_key, UserId{user.id}, std::string_view(sid),
                                           kTokenKindAccess, std::nullopt, state.config.accounts->token_expire_days,
                                           user.token_version, state_unix_now(state));
    std::string label(utf8::take_chars(device_label(device.user_agent), 120));
    std::optional<std::string> ip_col;
    if (!ip.empty()) ip_col = std::string(utf8::take_chars(ip, 45));
    co_await state.pool.execute(
        "INSERT INTO login_sessions (user_id, sid_hash, device, ip, created_at, last_active_at) "
        "VALUES (?, ?, ?, ?, NOW(), NOW())",
        user.id, sha256_hex(sid), label, ip_col);
    co_return token;
}

Task<std::vector<db::LoginSessionRow>> list_active_sessions(Process& state, CallerId caller) {
    co_return co_await state.pool.fetch_all<db::LoginSessionRow>(
        "SELECT id, user_id, sid_hash, device, ip, created_at, last_active_at, revoked_at, activity_kind, "
        "activity_title, activity_ref, activity_note_id, activity_local, activity_at FROM login_sessions "
        "WHERE user_id = ? AND revoked_at IS NULL ORDER BY last_active_at DESC",
        caller);
}

Task<std::uint64_t> revoke_other_sessions(Process& state, CallerId caller,
                                          const std::optional<std::string>& keep_sid) {
    db::ExecResult r;
    // Rows already revoked are left out, so their earlier revocation time stays and the count
    // covers just the sessions ended now: of three live ones with one kept, it is 2.
    if (keep_sid) {
        r = co_await state.pool.execute(
            "UPDATE login_sessions SET revoked_at = NOW() WHERE user_id = ? AND revoked_at IS NULL AND sid_hash != ?",
            caller, sha256_hex(*keep_sid));
    } else {
        r = co_await state.pool.execute(
            "UPDATE login_sessions SET revoked_at = NOW() WHERE user_id = ? AND revoked_at IS NULL", caller);
    }
    co_return r.rows_affected;
}

// The user_id condition keeps a caller from reaching another user's session by its id; such an id
// gives nullopt, like a revoked or unknown one.
Task<std::optional<std::string>> active_session_hash(Process& state, CallerId caller, LoginSessionId session) {
    co_return co_await state.pool.fetch_optional<std::string>(
        "SELECT sid_hash FROM login_sessions WHERE id = ? AND user_id = ? AND revoked_at IS NULL LIMIT 1", session,
        caller);
}

// Reports nothing when no row fits, so sign_out_session asks active_session_hash first.
Task<void> revoke_session(Process& state, CallerId caller, LoginSessionId session) {
    co_await state.pool.execute("UPDATE login_sessions SET revoked_at = NOW() WHERE id = ? AND user_id = ?", session,
                                caller);
}

std::string issue_sessionless_token(const Process& state, const db::UserRow& user) {
    // Without a sid or a row, the listing and revoking above cannot reach this token; it still
    // carries the user's token_version, as session tokens do.
    return issue_access_token(state.config.secret->secret_key, UserId{user.id}, std::nullopt, kTokenKindAccess,
                              std::nullopt, state.config.accounts->token_expire_days, user.token_version,
                              state_unix_now(state));
}

http::Response write_token_answer(const TokenOut& out) { return http::Response::json(record_text<record_style::py>(out)); }

SortedUserOut sorted_user_out(const db::UserOut& u) {
    SortedUserOut out;
    copy_fields(u, out);
    return out;
}

}  // namespace pagelark::services
