#include "routers/calendar.hpp"

#include <string>

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/calendar/events.hpp"
#include "services/calendar/feeds.hpp"
#include "services/calendar/holidays.hpp"
#include "services/calendar/weather.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace cal = services::calendar;

Task<Response> get_holidays(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::get_holidays(s, auth.user.id, req.query);
}

Task<Response> get_weather(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::get_weather(s, auth.user.id, req.query);
}

Task<Response> geocode_city(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::geocode_city(s, auth.user.id, req.query);
}

Task<Response> get_ics_by_query(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::get_ics_by_query(s, auth.user.id, req.query);
}

Task<Response> post_ics(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::post_ics(s, auth.user.id, req.body);
}

Task<Response> list_events(AppState& s, Request&, const AuthUser& auth) {
    co_return co_await cal::list_calendar_events(s, auth.user.id);
}

Task<Response> create_event(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::create_calendar_event(s, auth.user.id, req.body);
}

Task<Response> patch_event(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::patch_calendar_event(s, auth.user.id, path_text(req, "event_id"), req.body);
}

Task<Response> delete_event(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await cal::delete_calendar_event(s, auth.user.id, path_text(req, "event_id"));
}

}  // namespace

http::Router calendar_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/calendar/holidays", signed_in(state, get_holidays));
    r.get("/api/calendar/weather", signed_in(state, get_weather));
    r.get("/api/calendar/weather/geocode", signed_in(state, geocode_city));
    r.get("/api/calendar/ics", signed_in(state, get_ics_by_query));
    r.post("/api/calendar/ics", signed_in(state, post_ics));
    r.get("/api/calendar/events", signed_in(state, list_events));
    r.post("/api/calendar/events", signed_in(state, create_event));
    r.patch("/api/calendar/events/{event_id}", signed_in(state, patch_event));
    r.del("/api/calendar/events/{event_id}", signed_in(state, delete_event));
    return r;
}

}  // namespace pagelark::routers
