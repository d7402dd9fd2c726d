#include "routers/notifications.hpp"

#include <boost/json/value.hpp>

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/notifications/notifications.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::notifications;

Task<Response> list_notifications(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::NotificationListQuery>(req.query);
    co_return answer(to_json(co_await svc::query_notification_page(s, auth.user.id, std::move(query))));
}

Task<Response> count_unread_notifications(AppState& s, Request&, const AuthUser& auth) {
    auto counts = co_await svc::count_unread_and_mentions(s.pool, auth.user.id);
    co_return answer(to_json(counts));
}

Task<Response> mark_notifications_read(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::MarkReadIn>(req);
    co_return answer(to_json(co_await svc::mark_notifications_read(s, auth.user.id, std::move(body))));
}

Task<Response> claim_toast_notifications(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(to_json(co_await svc::claim_toast_notifications(s, auth.user.id)));
}

Task<Response> upsert_self_reminder(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::SelfReminderIn>(req);
    co_return answer(to_json(co_await svc::upsert_self_reminder(s, auth.user.id, std::move(body))), 201);
}

}  // namespace

http::Router notifications_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/notifications", signed_in(state, list_notifications));
    r.get("/api/notifications/unread-count", signed_in(state, count_unread_notifications));
    r.post("/api/notifications/read", signed_in(state, mark_notifications_read));
    r.post("/api/notifications/toast-claim", signed_in(state, claim_toast_notifications));
    r.post("/api/notifications/self", signed_in(state, upsert_self_reminder));
    return r;
}

}  // namespace pagelark::routers
