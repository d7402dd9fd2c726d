#pragma once
// Avatar upload and removal, account deletion and their body readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/headers.hpp"
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

// POST/DELETE /api/auth/avatar, POST /api/auth/delete-account.
void add_accounts_misc_routes(http::Router& router, std::shared_ptr<AppState> state);

// The users row, fresh; 401 "用户不存在，请重新登录" when it is gone.
Task<db::UserRow> load_current_user_row(Process& state, CallerId caller);

// The media type of a Content-Type header: the text before ";", trimmed and
// lower-cased; none when absent or not visible ASCII.
std::optional<std::string> media_type_of(const http::Headers& headers);

// The password of a {"password": ...} body (1 to 64 characters), or throws
// the 422 list (RejectResponse) or the 400 AppError.
std::string parse_password_body(const http::Headers& headers, std::string_view body);

}  // namespace pagelark::routers
