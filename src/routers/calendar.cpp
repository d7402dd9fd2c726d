#include "routers/calendar.hpp"

#include <string>

#include "extractors/auth.hpp"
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

std::string event_id_of(const Request& req) { return std::string(req.param("event_id").value_or("")); }

Task<Response> get_holidays(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::get_holidays(s, auth.user.id, req.query);
}

Task<Response> get_weather(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::get_weather(s, auth.user.id, req.query);
}

Task<Response> geocode_city(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::geocode_city(s, auth.user.id, req.query);
}

Task<Response> get_ics_by_query(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::get_ics_by_query(s, auth.user.id, req.query);
}

Task<Response> post_ics(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::post_ics(s, auth.user.id, req.body);
}

Task<Response> list_events(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::list_calendar_events(s, auth.user.id);
}

Task<Response> create_event(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::create_calendar_event(s, auth.user.id, req.body);
}

Task<Response> patch_event(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::patch_calendar_event(s, auth.user.id, event_id_of(req), req.body);
}

Task<Response> delete_event(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return co_await cal::delete_calendar_event(s, auth.user.id, event_id_of(req));
}

}  // namespace

http::Router calendar_router(std::shared_ptr<AppState> state) {
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    http::Router r;
    r.get("/api/calendar/holidays", bind(&get_holidays));
    r.get("/api/calendar/weather", bind(&get_weather));
    r.get("/api/calendar/weather/geocode", bind(&geocode_city));
    r.get("/api/calendar/ics", bind(&get_ics_by_query));
    r.post("/api/calendar/ics", bind(&post_ics));
    r.get("/api/calendar/events", bind(&list_events));
    r.post("/api/calendar/events", bind(&create_event));
    r.patch("/api/calendar/events/{event_id}", bind(&patch_event));
    r.del("/api/calendar/events/{event_id}", bind(&delete_event));
    return r;
}

}  // namespace pagelark::routers
