// The area's holder in AppState, made here (state_holders.hpp).
#include "services/calendar/calendar_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services::calendar {

Built<CalendarState> build_calendar_state() { return built<CalendarState>(); }

}  // namespace pagelark::services::calendar
