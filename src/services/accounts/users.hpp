#pragma once
// The users rows as the account routes read and change them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Uncached read of the current users row, of another user or the caller's own.
Task<std::optional<db::UserRow>> fetch_user_by_id(Process& state, UserId user);
Task<std::optional<db::UserRow>> fetch_user_by_id(Process& state, CallerId caller);
// The caller's row, fresh; 401 "用户不存在，请重新登录" when it is gone.
Task<db::UserRow> load_current_user_row(Process& state, CallerId caller);
// The same through user_cache (entries live 15 s).
Task<std::optional<db::UserRow>> get_user_cached(Process& state, UserId user);
Task<std::optional<db::UserRow>> get_user_cached(Process& state, CallerId caller);
void invalidate_user_cache(Process& state, UserId user);
void invalidate_user_cache(Process& state, CallerId caller);

// Id of the "__demo__" account, cached for 30 s; none when absent or on error.
Task<std::optional<std::int64_t>> demo_user_id(Process& state);

// The accounts a sign-in name may mean: by e-mail (lower-cased), user name
// or nickname when the name holds "@" (at most 3), else by user name or
// nickname (at most 2).
Task<std::vector<db::UserRow>> find_sign_in_candidates(Process& state, std::string_view typed);

// The "local" account of the desktop mode, created (with a random password)
// when it is missing.
Task<db::UserRow> find_or_create_local_user(Process& state);

// None stores NULL.
Task<void> set_user_bio(Process& state, CallerId caller, const std::optional<std::string>& bio);
// Stores the new hash and ends every token of the old version; gives the new token_version.
Task<std::int32_t> set_password_hash(Process& state, CallerId caller, const std::string& hash);

// None stores NULL.
Task<void> set_user_avatar_url(Process& state, CallerId caller, std::optional<std::string> url);

Task<void> set_totp_secret(Process& state, CallerId caller, const std::string& secret);
Task<void> enable_totp(Process& state, CallerId caller);
// Turns two-step sign-in off and forgets the secret.
Task<void> disable_totp(Process& state, CallerId caller);

}  // namespace pagelark::services
