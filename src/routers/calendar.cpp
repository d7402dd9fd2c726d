#include "routers/calendar.hpp"

#include <string>

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/calendar/events.hpp"
#include "services/calendar/feeds.hpp"
#include "services/calendar/holidays.hpp"
#include "services/calendar/weather.hpp"

namespace pagelark::routers {
namespace {

namespace cal = services::calendar;

// A feed passes through as the calendar text it is.
struct IcsAnswer {
    Response operator()(cal::IcsFeed feed) const {
        return Response::text(std::move(feed.text), 200, "text/calendar; charset=utf-8");
    }
};
inline constexpr IcsAnswer answer_ics{};

}  // namespace

http::Router calendar_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/calendar/holidays", signed_in(state, calls(cal::get_holidays, user_id, query_text, answer_text)));
    r.get("/api/calendar/weather", signed_in(state, calls(cal::get_weather, user_id, query_text, answer_text)));
    r.get("/api/calendar/weather/geocode",
          signed_in(state, calls(cal::geocode_city, user_id, query_text, answer_text)));
    r.get("/api/calendar/ics",
          signed_in(state, calls(cal::get_ics_by_query, user_id, query_text, client_gone, answer_ics)));
    r.post("/api/calendar/ics", signed_in(state, calls(cal::post_ics, user_id, request_body, client_gone, answer_ics)));
    r.get("/api/calendar/events", signed_in(state, calls(cal::list_calendar_events, user_id, answer_json)));
    r.post("/api/calendar/events",
           signed_in(state, calls(cal::create_calendar_event, user_id, request_body, answer_json)));
    r.patch(
        "/api/calendar/events/{event_id}",
        signed_in(state, calls(cal::patch_calendar_event, user_id, path_str("event_id"), request_body, answer_json)));
    r.del("/api/calendar/events/{event_id}", signed_in(state, calls(cal::delete_calendar_event, user_id,
                                                                    path_str("event_id"), answer_fixed(R"({"ok":true})"))));
    return r;
}

}  // namespace pagelark::routers
