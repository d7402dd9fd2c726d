#pragma once
// The console overview and the user pages: list, profile, password reset.
// Answers are compact JSON text in the console's fixed key order.
#include <cstdint>
#include <string>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

// The site totals; SMTP_HOST is read from the environment at each call.
Task<std::string> admin_overview_json(AppState& state);

// Every account with its usage, oldest first.
Task<std::string> admin_users_json(AppState& state);

// 404 "用户不存在" for an unknown id.
Task<std::string> admin_user_profile_json(AppState& state, PathId user);

// Eight characters of the unambiguous alphabet, from the secure random source.
std::string make_temporary_password();

// Sets a temporary password, raises the token version and revokes every open
// session in one transaction; 404 for an unknown id. Nothing changes when any
// statement fails.
Task<std::string> admin_reset_password_json(AppState& state, PathId user);

}  // namespace pagelark::services::admin
