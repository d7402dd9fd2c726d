#pragma once
// The user data store: one JSON document per user and key. The word list
// ("vocab") and the calendar ("calendar") merge with the stored copy; other
// keys keep the newer document.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "http/response.hpp"
#include "services/sync/sync_records.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sync {

inline constexpr std::size_t kUserDataMaxBytes = 2'097'152;

// "^[a-z][a-z0-9_]{0,63}$"
bool valid_user_data_key(std::string_view key) noexcept;

// {"errors": {key: reason}, ok, server_time}
struct UserDataPushed {
    boost::json::value errors;
    bool ok = true;
    WallTime server_time{};
};
PAGELARK_RECORD(UserDataPushed, errors, ok, server_time)

// {"items": {key: {data, updated_at}}, server_time}, keys in ascending
// order, written a few documents at a time as they are read
// (http/paged_answer.hpp); the answer's body holds the state until it is
// sent.
Task<http::Response> pull_user_data(std::shared_ptr<Process> state, CallerId caller);
Task<UserDataPushed> push_user_data(Process& state, CallerId caller, const SyncDataPushIn& in);
Task<void> wipe_user_data(Process& state, CallerId caller);

}  // namespace pagelark::services::sync
