#include "routers/notifications.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "services/notifications/notifications.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::notifications;

Response json(const boost::json::value& v, int status = 200) { return Response::json(json::write_sorted(v), status); }

Task<Response> list_notifications(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::NotificationListQuery>(req.query);
    co_return json(co_await svc::query_notification_page(s, auth.user.id, std::move(query)));
}

Task<Response> count_unread_notifications(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto counts = co_await svc::count_unread_and_mentions(s.pool, auth.user.id);
    co_return json(svc::counts_object(counts));
}

Task<Response> mark_notifications_read(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto body = read_json_body<svc::MarkReadIn>(req);
    co_return json(co_await svc::mark_notifications_read(s, auth.user.id, std::move(body)));
}

Task<Response> claim_toast_notifications(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return json(co_await svc::claim_toast_notifications(s, auth.user.id));
}

Task<Response> upsert_self_reminder(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto body = read_json_body<svc::SelfReminderIn>(req);
    co_return json(co_await svc::upsert_self_reminder(s, auth.user.id, std::move(body)), 201);
}

}  // namespace

http::Router notifications_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/notifications", bind(&list_notifications));
    r.get("/api/notifications/unread-count", bind(&count_unread_notifications));
    r.post("/api/notifications/read", bind(&mark_notifications_read));
    r.post("/api/notifications/toast-claim", bind(&claim_toast_notifications));
    r.post("/api/notifications/self", bind(&upsert_self_reminder));
    return r;
}

}  // namespace pagelark::routers
