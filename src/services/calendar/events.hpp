#pragma once
// The event endpoints: list, create, update and delete events of the
// signed-in user's calendar document, each write under the row lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::calendar {

Task<std::string> list_calendar_events(AppState& state, CallerId caller);
Task<std::string> create_calendar_event(AppState& state, CallerId caller, std::string_view body);
Task<std::string> patch_calendar_event(AppState& state, CallerId caller, std::string event_id,
                                          std::string_view body);
Task<std::string> delete_calendar_event(AppState& state, CallerId caller, std::string event_id);

}  // namespace pagelark::services::calendar
