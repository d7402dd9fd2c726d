/*
 * Keeps the note-lock row of a user, whose presence alone means that the lock is on. A change or a
 * removal loads the row, counts the try, compares the password given with the stored hash and
 * writes only after a match. Verifying counts first and looks for the row later.
 */
#include "services/note_lock/note_lock.hpp"

#include "core/record_fields.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kWrongPassword = "笔记锁密码不正确";
constexpr std::string_view kNeedOld = "修改笔记锁密码需要提供当前密码";

struct LockRow {
    std::int64_t id = 0;
    std::string password_hash;
};
PAGELARK_RECORD(LockRow, id, password_hash)

Task<std::optional<LockRow>> load_note_lock(Process& state, CallerId caller) {
    co_return co_await state.pool.fetch_optional<LockRow>(
        "SELECT id, password_hash FROM user_note_locks WHERE user_id = ? LIMIT 1", caller);
}

void check_pin(std::string_view password) {
    if (!is_six_digit_pin(password)) throw unprocessable("笔记锁密码必须是 6 位数字");
}

// One bcrypt comparison, counted in the user's window first.
Task<bool> counted_compare(Process& state, CallerId caller, std::string password, std::string hash) {
    // The key must stay the same text as in verify_note_lock, so that tries through change, check
    // and removal share one window.
    state.rate_limiter->check("notelock:u:" + std::to_string(caller.value), 10, 60);
    co_return co_await verify_password(state.runtime, std::move(password), std::move(hash));
}

}  // namespace

bool is_six_digit_pin(std::string_view text) noexcept {
    if (text.size() != 6) return false;
    // The size is in bytes, so two full-width digits of three bytes each reach six and are turned
    // away here.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

Task<bool> note_lock_enabled(Process& state, CallerId caller) {
    co_return (co_await load_note_lock(state, caller)).has_value();
}

Task<void> set_note_lock(Process& state, CallerId caller, NoteLockSetIn in) {
    check_pin(in.password);
    auto row = co_await load_note_lock(state, caller);
    if (!row) {
        auto hash = co_await hash_password(state.runtime, in.password);
        try {
            co_await state.pool.execute(
                "INSERT INTO user_note_locks (user_id, password_hash, updated_at) VALUES (?, ?, NOW())", caller, hash);
            co_return;
        } catch (const db::DbError& e) {
            // Another first set won: this one is now a change without the current password.
            if (!e.is_duplicate_key()) throw;
        }
        // Reached only after a duplicate key; the other request's password stays in place.
        throw bad_request(kNeedOld);
    }
    // A missing and an empty current password are refused alike, before a try is counted.
    if (!in.old_password || in.old_password->empty()) throw bad_request(kNeedOld);
    bool ok = co_await counted_compare(state, caller, std::move(*in.old_password), row->password_hash);
    if (!ok) throw forbidden(kWrongPassword);
    auto hash = co_await hash_password(state.runtime, in.password);
    co_await state.pool.execute("UPDATE user_note_locks SET password_hash = ?, updated_at = NOW() WHERE id = ?", hash,
                                row->id);
}

Task<void> verify_note_lock(Process& state, CallerId caller, NoteLockVerifyIn in) {
    // Counted before the form check and the lookup, so a malformed password or a user without a
    // lock uses up a try too. The comparison below calls verify_password directly, as
    // counted_compare would count a second time.
    state.rate_limiter->check("notelock:u:" + std::to_string(caller.value), 10, 60);
    check_pin(in.password);
    auto row = co_await load_note_lock(state, caller);
    if (!row) throw not_found("尚未设置笔记锁密码");
    bool ok = co_await verify_password(state.runtime, std::move(in.password), row->password_hash);
    if (!ok) throw forbidden(kWrongPassword);
}

Task<void> disable_note_lock(Process& state, CallerId caller, NoteLockVerifyIn in) {
    auto row = co_await load_note_lock(state, caller);
    // Nothing to remove counts as success, with no try counted.
    if (!row) co_return;
    bool ok = co_await counted_compare(state, caller, std::move(in.password), row->password_hash);
    if (!ok) throw forbidden(kWrongPassword);
    co_await state.pool.execute("DELETE FROM user_note_locks WHERE id = ?", row->id);
}

}  // namespace pagelark::services
