#include "routers/sync.hpp"

#include "core/record_json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sync/sync_activity.hpp"
#include "services/sync/sync_notes.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_records.hpp"
#include "services/sync/user_data.hpp"

namespace pagelark::routers {
namespace {

namespace sync = services::sync;

Task<http::Response> pull_sync_changes(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<sync::SyncPullIn>(req);
    co_return co_await sync::pull_sync_changes(state, user.caller(), in.since);
}

Task<http::Response> push_sync_changes(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<sync::SyncPushIn>(req);
    sync::check_push_lengths(in, req.body);
    co_return answer_json(co_await sync::apply_sync_push(state, user.caller(), in));
}

Task<http::Response> pull_user_data(Process& state, http::Request&, const AuthUser& user) {
    co_return co_await sync::pull_user_data(state, user.caller());
}

Task<http::Response> push_user_data(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<sync::SyncDataPushIn>(req);
    co_return answer_json(co_await sync::push_user_data(state, user.caller(), in));
}

Task<http::Response> wipe_user_data(Process& state, http::Request&, const AuthUser& user) {
    co_await sync::wipe_user_data(state, user.caller());
    co_return http::Response::json(R"({"ok":true})");
}

Task<http::Response> report_sync_activity(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<sync::ActivityIn>(req);
    co_return answer_json(co_await sync::report_sync_activity(state, user, in));
}

Task<http::Response> list_activity_peers(Process& state, http::Request&, const AuthUser& user) {
    co_return answer_json(co_await sync::list_activity_peers(state, user));
}

}  // namespace

http::Router sync_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/sync/pull", signed_in(state, pull_sync_changes));
    // An offline client pushes whatever it changed: no count limit.
    r.post("/api/sync/push", signed_in(state, push_sync_changes), http::RouteOptions::large_json());
    r.post("/api/sync/data/pull", signed_in(state, pull_user_data));
    r.post("/api/sync/data/push", signed_in(state, push_user_data), http::RouteOptions::large_json());
    r.post("/api/sync/data/wipe", signed_in(state, wipe_user_data));
    r.post("/api/sync/activity", signed_in(state, report_sync_activity));
    r.get("/api/sync/activity/peers", signed_in(state, list_activity_peers));
    return r;
}

}  // namespace pagelark::routers
