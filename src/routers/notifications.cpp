/*
 * Builds the router for the notification inbox: the paged list, the unread count, marking as read,
 * claiming toasts and the user's own reminders. Each route signs the user in and passes that
 * user's id to the service, so no route takes a user id from the request.
 */
#include "routers/notifications.hpp"

#include <boost/json/value.hpp>

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/notifications/notifications.hpp"

namespace pagelark::routers {
http::Router notifications_router(std::shared_ptr<AppState> state) {
    namespace svc = services::notifications;
    http::Router r;
    r.get("/api/notifications", signed_in(state, calls(svc::query_notification_page, user_id,
                                                       query<svc::NotificationListQuery>, answer_json)));
    r.get("/api/notifications/unread-count",
          signed_in(state, calls(svc::count_unread_notifications, user_id, answer_json)));
    r.post("/api/notifications/read",
           signed_in(state, calls(svc::mark_notifications_read, user_id, body<svc::MarkReadIn>, answer_json)));
    // A POST without a body reader: the user id is the claim's whole input.
    r.post("/api/notifications/toast-claim",
           signed_in(state, calls(svc::claim_toast_notifications, user_id, answer_json)));
    // Answers 201 whenever the call succeeds, although the service call is an upsert.
    r.post("/api/notifications/self",
           signed_in(state, calls(svc::upsert_self_reminder, user_id, body<svc::SelfReminderIn>,
                                  with_status(201, answer_json))));
    return r;
}

}  // namespace pagelark::routers
