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

cal::IcsBody ics_body(const Request& req) { return cal::IcsBody::from_body(req.body); }
cal::CalendarEventIn event_body(const Request& req) { return cal::CalendarEventIn::from_body(req.body); }

}  // namespace

http::Router calendar_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/calendar/holidays",
          signed_in(state, calls(cal::get_holidays, user_id, query<cal::HolidayQuery>, answer_text)));
    r.get("/api/calendar/weather", signed_in(state, calls(cal::get_weather, user_id, query<cal::WeatherQuery>, answer_text)));
    r.get("/api/calendar/weather/geocode",
          signed_in(state, calls(cal::geocode_city, user_id, query<cal::GeocodeQuery>, answer_text)));
    r.get("/api/calendar/ics",
          signed_in(state, calls(cal::get_ics_by_query, user_id, query<cal::IcsQuery>, client_gone, answer_ics)));
    // The writes count against the user's rate limit before their bodies are read.
    r.post("/api/calendar/ics",
           signed_in(state, caller_first(cal::check_ics_post_rate,
                                         calls(cal::post_ics, user_id, ics_body, client_gone, answer_ics))));
    r.get("/api/calendar/events", signed_in(state, calls(cal::list_calendar_events, user_id, answer_json)));
    r.post("/api/calendar/events",
           signed_in(state, caller_first(cal::check_calendar_write_rate,
                                         calls(cal::create_calendar_event, user_id, event_body, answer_json))));
    r.patch("/api/calendar/events/{event_id}",
            signed_in(state, caller_first(cal::check_calendar_write_rate,
                                          calls(cal::patch_calendar_event, user_id, path_str("event_id"), event_body,
                                                answer_json))));
    r.del("/api/calendar/events/{event_id}", signed_in(state, calls(cal::delete_calendar_event, user_id,
                                                                    path_str("event_id"), answer_fixed(R"({"ok":true})"))));
    return r;
}

}  // namespace pagelark::routers
