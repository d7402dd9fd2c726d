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

// The writes below count against the user's rate limit before their bodies
// are read, so these routes read the body themselves, after the limit.

Task<Response> post_ics(AppState& s, Request& req, const AuthUser& auth) {
    cal::check_ics_post_rate(process_of(s), auth.caller());
    auto in = cal::IcsBody::from_body(req.body);
    co_return answer_ics(co_await cal::post_ics(s, auth.caller(), std::move(in), req.client_gone.get()));
}

Task<Response> create_event(AppState& s, Request& req, const AuthUser& auth) {
    cal::check_calendar_write_rate(process_of(s), auth.caller());
    auto in = cal::CalendarEventIn::from_body(req.body);
    co_return answer_json(co_await cal::create_calendar_event(s, auth.caller(), std::move(in)));
}

Task<Response> patch_event(Process& s, Request& req, const AuthUser& auth) {
    auto event = path_text(req, "event_id");
    cal::check_calendar_write_rate(s, auth.caller());
    auto in = cal::CalendarEventIn::from_body(req.body);
    co_return answer_json(co_await cal::patch_calendar_event(s, auth.caller(), std::move(event), std::move(in)));
}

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
    r.post("/api/calendar/ics", signed_in(state, post_ics));
    r.get("/api/calendar/events", signed_in(state, calls(cal::list_calendar_events, user_id, answer_json)));
    r.post("/api/calendar/events", signed_in(state, create_event));
    r.patch("/api/calendar/events/{event_id}", signed_in(state, patch_event));
    r.del("/api/calendar/events/{event_id}", signed_in(state, calls(cal::delete_calendar_event, user_id,
                                                                    path_str("event_id"), answer_fixed(R"({"ok":true})"))));
    return r;
}

}  // namespace pagelark::routers
