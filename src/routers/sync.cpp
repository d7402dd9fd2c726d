#include "routers/sync.hpp"

#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "services/sync/sync_activity.hpp"
#include "services/sync/sync_notes.hpp"
#include "services/sync/sync_records.hpp"
#include "services/sync/user_data.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace sync = services::sync;

Task<http::Response> pull_sync_changes(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto in = read_json_body<sync::SyncPullIn>(req);
    co_return http::Response::json(co_await sync::pull_sync_changes(state, user.user.id, in.since));
}

Task<http::Response> push_sync_changes(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto in = read_json_body<sync::SyncPushIn>(req);
    sync::check_push_lengths(in, req.body);
    co_return http::Response::json(co_await sync::apply_sync_push(state, user.user.id, in));
}

Task<http::Response> pull_user_data(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    co_return http::Response::json(co_await sync::pull_user_data(state, user.user.id));
}

Task<http::Response> push_user_data(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto in = read_json_body<sync::SyncDataPushIn>(req);
    co_return http::Response::json(co_await sync::push_user_data(state, user.user.id, in));
}

Task<http::Response> wipe_user_data(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    co_await sync::wipe_user_data(state, user.user.id);
    co_return http::Response::json(R"({"ok":true})");
}

Task<http::Response> report_sync_activity(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto in = read_json_body<sync::ActivityIn>(req);
    co_return http::Response::json(co_await sync::report_sync_activity(state, user, in));
}

Task<http::Response> list_activity_peers(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    co_return http::Response::json(co_await sync::list_activity_peers(state, user));
}

}  // namespace

http::Router sync_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<http::Response> (*fn)(AppState&, http::Request&)) {
        return [state, fn](http::Request& req) -> Task<http::Response> { return fn(*state, req); };
    };
    r.post("/api/sync/pull", bind(&pull_sync_changes));
    // An offline client pushes whatever it changed: no count limit.
    r.post("/api/sync/push", bind(&push_sync_changes), http::RouteOptions::large_json());
    r.post("/api/sync/data/pull", bind(&pull_user_data));
    r.post("/api/sync/data/push", bind(&push_user_data), http::RouteOptions::large_json());
    r.post("/api/sync/data/wipe", bind(&wipe_user_data));
    r.post("/api/sync/activity", bind(&report_sync_activity));
    r.get("/api/sync/activity/peers", bind(&list_activity_peers));
    return r;
}

}  // namespace pagelark::routers
