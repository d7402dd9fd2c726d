#pragma once
// The event endpoints: list, create, update and delete events of the
// signed-in user's calendar document, each write under the row lock. The
// document and its events are the user's own, kept with whatever members
// they hold (other devices write them too): value trees, answered sorted.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::calendar {

Task<boost::json::value> list_calendar_events(Process& state, CallerId caller);
// An event's members as sent; 422 with its message for a body that is no
// JSON object. Read after the user's write limit (check_calendar_write_rate).
struct CalendarEventIn {
    boost::json::object members;
    static CalendarEventIn from_body(std::string_view body);
};
void check_calendar_write_rate(Process& state, CallerId caller);
Task<boost::json::value> create_calendar_event(AppState& state, CallerId caller, CalendarEventIn in);
Task<boost::json::value> patch_calendar_event(Process& state, CallerId caller, std::string event_id,
                                              CalendarEventIn in);
Task<void> delete_calendar_event(Process& state, CallerId caller, std::string event_id);

}  // namespace pagelark::services::calendar
