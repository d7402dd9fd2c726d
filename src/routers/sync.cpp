#include "routers/sync.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/sync/sync_activity.hpp"
#include "services/sync/sync_notes.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_records.hpp"
#include "services/sync/user_data.hpp"

namespace pagelark::routers {
namespace {

namespace sync = services::sync;

// A push is refused, as its body is, where a value would not fit its column:
// the refusal names the place in the text.
sync::SyncPushIn push_body(const Request& req) {
    auto in = read_json_body<sync::SyncPushIn>(req);
    sync::check_push_lengths(in, req.body);
    return in;
}

// The session of the caller's sign-in, which names the device.
sync::DeviceSession device_session(const Request&, const AuthUser& who) { return {who.sid}; }

}  // namespace

http::Router sync_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/sync/pull", signed_in(state, calls(sync::pull_sync_changes, user_id, body<sync::SyncPullIn>,
                                                    client_gone, answer_given)));
    // An offline client pushes whatever it changed: no count limit.
    r.post("/api/sync/push", signed_in(state, calls(sync::apply_sync_push, user_id, push_body, answer_json)),
           http::RouteOptions::large_json());
    r.post("/api/sync/data/pull",
           signed_in(state, calls(sync::pull_user_data, user_id, answer_given)));
    r.post("/api/sync/data/push",
           signed_in(state, calls(sync::push_user_data, user_id, body<sync::SyncDataPushIn>, answer_json)),
           http::RouteOptions::large_json());
    r.post("/api/sync/data/wipe",
           signed_in(state, calls(sync::wipe_user_data, user_id, answer_fixed(R"({"ok":true})"))));
    r.post("/api/sync/activity", signed_in(state, calls(sync::report_sync_activity, user_id, device_session,
                                                        body<sync::ActivityIn>, answer_json)));
    r.get("/api/sync/activity/peers",
          signed_in(state, calls(sync::list_activity_peers, user_id, device_session, answer_json)));
    return r;
}

}  // namespace pagelark::routers
