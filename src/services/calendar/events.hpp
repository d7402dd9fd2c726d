#pragma once
// The event endpoints: list, create, update and delete events of the
// signed-in user's calendar document, each write under the row lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/response.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::calendar {

Task<http::Response> list_calendar_events(AppState& state, std::int64_t user_id);
Task<http::Response> create_calendar_event(AppState& state, std::int64_t user_id, std::string_view body);
Task<http::Response> patch_calendar_event(AppState& state, std::int64_t user_id, std::string event_id,
                                          std::string_view body);
Task<http::Response> delete_calendar_event(AppState& state, std::int64_t user_id, std::string event_id);

}  // namespace pagelark::services::calendar
