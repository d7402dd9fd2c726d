#pragma once
// The user data store: one JSON document per user and key. The word list
// ("vocab") and the calendar ("calendar") merge with the stored copy; other
// keys keep the newer document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "services/sync/sync_records.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::sync {

inline constexpr std::size_t kUserDataMaxBytes = 2'097'152;

// "^[a-z][a-z0-9_]{0,63}$"
bool valid_user_data_key(std::string_view key) noexcept;

Task<std::string> pull_user_data(AppState& state, std::int64_t user_id);
Task<std::string> push_user_data(AppState& state, std::int64_t user_id, const SyncDataPushIn& in);
Task<void> wipe_user_data(AppState& state, std::int64_t user_id);

}  // namespace pagelark::services::sync
