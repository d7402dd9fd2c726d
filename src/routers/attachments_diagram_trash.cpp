#include "routers/attachments_diagram_trash.hpp"

#include "core/record_json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/attachments/diagram_trash.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services;

Task<Response> list_diagram_trash(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(to_json(co_await svc::list_diagram_trash(s, auth.user.id)));
}

Task<Response> add_diagram_trash(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::DiagramTrashAddIn>(req);
    co_return answer(to_json(co_await svc::add_diagram_trash(s, auth.user.id, std::move(body))));
}

Task<Response> clear_diagram_trash(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(to_json(co_await svc::clear_diagram_trash(s, auth.user.id)));
}

Task<Response> delete_diagram_trash_item(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "item_id");
    co_return answer(to_json(co_await svc::delete_diagram_trash_item(s, auth.user.id, id)));
}

Task<Response> restore_diagram_trash_item(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "item_id");
    co_return answer(to_json(co_await svc::restore_diagram_trash_item(s, auth.user.id, id)));
}

}  // namespace

http::Router diagram_trash_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/diagram-trash", signed_in(state, list_diagram_trash));
    r.post("/api/diagram-trash", signed_in(state, add_diagram_trash));
    r.del("/api/diagram-trash", signed_in(state, clear_diagram_trash));
    r.del("/api/diagram-trash/{item_id}", signed_in(state, delete_diagram_trash_item));
    r.post("/api/diagram-trash/{item_id}/restore", signed_in(state, restore_diagram_trash_item));
    return r;
}

}  // namespace pagelark::routers
