/*
 * Reads and updates users rows for the account services. Reads by id go either straight to the
 * database or through user_cache, which holds a found row for a short time; the demo account's id
 * has its own timed slot behind a shared mutex. The update functions write only to the database,
 * so a caller whose change must show at once in cached reads has to call invalidate_user_cache
 * after the write.
 */
#include "services/accounts/users.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

constexpr auto kCacheTtl = std::chrono::seconds(15);
constexpr auto kDemoTtl = std::chrono::seconds(30);

// Another user's row or the caller's: the cache is keyed by the number.
template <class Id>
Task<std::optional<db::UserRow>> read_user(Process& state, Id user) {
    static const std::string sql = "SELECT " + std::string(db::kUserColumns) + " FROM users WHERE id = ? LIMIT 1";
    co_return co_await state.pool.fetch_optional<db::UserRow>(sql, user);
}

template <class Id>
Task<std::optional<db::UserRow>> read_user_cached(Process& state, Id user) {
    // The clock is read before the query, so time spent waiting for the database counts against
    // the entry's 15 seconds.
    auto now = Process::Steady::now();
    if (auto hit = state.accounts->user_cache.get(user.value); hit && hit->first > now)
        co_return std::move(hit->second);
    auto row = co_await read_user(state, user);
    // A missing user is not cached, so an account created a moment later is found by the next
    // lookup.
    if (row) state.accounts->user_cache.insert(user.value, {now + kCacheTtl, *row});
    co_return row;
}

}  // namespace

Task<std::optional<db::UserRow>> fetch_user_by_id(Process& state, UserId user) { return read_user(state, user); }
Task<std::optional<db::UserRow>> fetch_user_by_id(Process& state, CallerId caller) { return read_user(state, caller); }

Task<db::UserRow> load_current_user_row(Process& state, CallerId caller) {
    auto row = co_await read_user(state, caller);
    if (!row) throw unauthorized("用户不存在，请重新登录");
    co_return std::move(*row);
}

Task<std::optional<db::UserRow>> get_user_cached(Process& state, UserId user) { return read_user_cached(state, user); }
Task<std::optional<db::UserRow>> get_user_cached(Process& state, CallerId caller) {
    return read_user_cached(state, caller);
}

// The cache is keyed by the plain number, so this overload and the CallerId one drop the same
// entry for the same person.
void invalidate_user_cache(Process& state, UserId user) { state.accounts->user_cache.erase(user.value); }
void invalidate_user_cache(Process& state, CallerId caller) { state.accounts->user_cache.erase(caller.value); }

Task<std::optional<std::int64_t>> demo_user_id(Process& state) {
    auto now = Process::Steady::now();
    {
        // The lock lives in its own block so that it is released before the query suspends; a
        // std::shared_mutex must be unlocked by the thread that locked it, and a coroutine may
        // resume on another.
        std::shared_lock lock(state.accounts->demo_user_mutex);
        if (state.accounts->demo_user.first > now) co_return state.accounts->demo_user.second;
    }
    std::optional<std::int64_t> id;
    try {
        id = co_await state.pool.fetch_optional<std::int64_t>("SELECT id FROM users WHERE username = ? LIMIT 1",
                                                              "__demo__");
    } catch (const std::exception&) {
        // A failed query counts as no demo account instead of failing the caller.
        id.reset();
    }
    std::unique_lock lock(state.accounts->demo_user_mutex);
    // An empty result is stored too, so after an absence or an error the answer stays none for up
    // to 30 seconds. Callers that find the slot expired together may each run the query, and the
    // last to finish sets it.
    state.accounts->demo_user = {now + kDemoTtl, id};
    co_return id;
}


// More than one row means the name is ambiguous, for instance when one user's nickname is
// another's user name; the choice is left to the caller. No order is requested, so the position of
// a row means nothing. The text behind typed must stay alive until the task finishes.
Task<std::vector<db::UserRow>> find_sign_in_candidates(Process& state, std::string_view typed) {
    static const std::string by_email = "SELECT " + std::string(db::kUserColumns) +
                                        " FROM users WHERE email = ? OR username = ? OR nickname = ? LIMIT 3";
    static const std::string by_name =
        "SELECT " + std::string(db::kUserColumns) + " FROM users WHERE username = ? OR nickname = ? LIMIT 2";
    // Only the e-mail comparison gets the lower-cased text: "Ann@x" is looked up as "ann@x" in
    // email but as typed in username and nickname.
    if (typed.find('@') != std::string_view::npos)
        co_return co_await state.pool.fetch_all<db::UserRow>(by_email, utf8::to_lower_ascii(typed), typed, typed);
    co_return co_await state.pool.fetch_all<db::UserRow>(by_name, typed, typed);
}

Task<db::UserRow> find_or_create_local_user(Process& state) {
    static const std::string sql =
        "SELECT " + std::string(db::kUserColumns) + " FROM users WHERE username = 'local' LIMIT 1";
    auto row = co_await state.pool.fetch_optional<db::UserRow>(sql);
    if (!row) {
        // The random password is hashed and then dropped, so nobody can know it and sign in to
        // this account with it.
        std::string hash = co_await hash_password(state.runtime, random_token_urlsafe());
        // With IGNORE, a duplicate key makes the insert do nothing instead of failing, so a row
        // created meanwhile by another call does no harm.
        co_await state.pool.execute(
            "INSERT IGNORE INTO users (username, nickname, password_hash, email_verified, points, totp_enabled, "
            "token_version, created_at, updated_at) VALUES ('local', '本地用户', ?, 0, 0, 0, 0, NOW(), NOW())",
            hash);
        // The second read gives the stored row with its id, whichever call inserted it.
        row = co_await state.pool.fetch_optional<db::UserRow>(sql);
        if (!row) throw internal_error("创建本地用户失败");
    }
    co_return std::move(*row);
}

Task<void> set_user_bio(Process& state, CallerId caller, const std::optional<std::string>& bio) {
    co_await state.pool.execute("UPDATE users SET bio = ?, updated_at = NOW() WHERE id = ?", bio, caller);
}

Task<std::int32_t> set_password_hash(Process& state, CallerId caller, const std::string& hash) {
    // Hash and version change in one statement, so no reader sees the new password with the old
    // version. The database does the increment, so two changes starting at version 4 end at 6 and
    // neither is lost.
    co_await state.pool.execute(
        "UPDATE users SET password_hash = ?, token_version = token_version + 1, updated_at = NOW() WHERE id = ?", hash,
        caller);
    co_return co_await state.pool.fetch_one<std::int32_t>("SELECT token_version FROM users WHERE id = ? LIMIT 1",
                                                          caller);
}

Task<void> set_user_avatar_url(Process& state, CallerId caller, std::optional<std::string> url) {
    co_await state.pool.execute("UPDATE users SET avatar_url = ?, updated_at = NOW() WHERE id = ?", url, caller);
}

// Leaves totp_enabled as it was: storing a secret does not turn two-step sign-in on, which takes a
// separate enable_totp.
Task<void> set_totp_secret(Process& state, CallerId caller, const std::string& secret) {
    co_await state.pool.execute("UPDATE users SET totp_secret = ?, updated_at = NOW() WHERE id = ?", secret, caller);
}

Task<void> enable_totp(Process& state, CallerId caller) {
    co_await state.pool.execute("UPDATE users SET totp_enabled = 1, updated_at = NOW() WHERE id = ?", caller);
}

Task<void> disable_totp(Process& state, CallerId caller) {
    // Flag and secret are cleared together, so the row is never left enabled without a secret.
    co_await state.pool.execute(
        "UPDATE users SET totp_enabled = 0, totp_secret = NULL, updated_at = NOW() WHERE id = ?", caller);
}

}  // namespace pagelark::services
