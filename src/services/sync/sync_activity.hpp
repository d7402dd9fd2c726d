#pragma once
// Device activity: each signed-in session reports the note it reads or
// edits; the user's other sessions are listed with that note resolved.
#include <string>

#include "core/task.hpp"
#include "services/sync/sync_records.hpp"

namespace pagelark {
struct AppState;
struct AuthUser;
}  // namespace pagelark

namespace pagelark::services::sync {

inline constexpr std::size_t kActivityTitleChars = 200;
inline constexpr std::size_t kActivityRefChars = 36;
inline constexpr std::size_t kActivityPeers = 20;
inline constexpr std::int64_t kActivityWindowSeconds = 2'592'000;

// {"ok":true,"recorded":...}; 422 for a kind other than "read" or "edit".
Task<std::string> report_sync_activity(AppState& state, const AuthUser& user, const ActivityIn& in);
// {"items":[...],"server_time":...}
Task<std::string> list_activity_peers(AppState& state, const AuthUser& user);

}  // namespace pagelark::services::sync
