/*
 * Serves the diagram trash: list, add, clear, delete one item and restore one item. Each handler
 * first resolves the user, then reads what it needs from the request, and passes the user's id to
 * the service along with it. The value that comes back is turned into the response by json.
 */
#include "routers/diagram_trash.hpp"

#include "core/json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/notes.hpp"
#include "services/attachments/diagram_trash.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services;

Response json(const boost::json::value& v) { return Response::json(json::write_sorted(v)); }

Task<Response> list_diagram_trash(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return json(co_await svc::list_diagram_trash(s, auth.user.id));
}

Task<Response> add_diagram_trash(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto body = read_json_body<svc::DiagramTrashAddIn>(req);
    co_return json(co_await svc::add_diagram_trash(s, auth.user.id, std::move(body)));
}

// Shares its path with list and add and takes no item id, so a DELETE that leaves the id out
// addresses the user's trash as a whole.
Task<Response> clear_diagram_trash(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    co_return json(co_await svc::clear_diagram_trash(s, auth.user.id));
}

Task<Response> delete_diagram_trash_item(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    // The id is looked up by placeholder name, so "item_id" must stay the same here and in the
    // route pattern.
    auto id = path_i64(req, "item_id");
    co_return json(co_await svc::delete_diagram_trash_item(s, auth.user.id, id));
}

Task<Response> restore_diagram_trash_item(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto id = path_i64(req, "item_id");
    co_return json(co_await svc::restore_diagram_trash_item(s, auth.user.id, id));
}

}  // namespace

http::Router diagram_trash_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // bind itself is gone when this function returns, so each handler copies the shared pointer
    // and thereby keeps the state alive for the reference it passes to fn.
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/diagram-trash", bind(&list_diagram_trash));
    r.post("/api/diagram-trash", bind(&add_diagram_trash));
    r.del("/api/diagram-trash", bind(&clear_diagram_trash));
    r.del("/api/diagram-trash/{item_id}", bind(&delete_diagram_trash_item));
    r.post("/api/diagram-trash/{item_id}/restore", bind(&restore_diagram_trash_item));
    return r;
}

}  // namespace pagelark::routers
