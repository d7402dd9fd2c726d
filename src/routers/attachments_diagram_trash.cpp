#include "routers/attachments_diagram_trash.hpp"

#include "core/record_json.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/attachments/diagram_trash.hpp"

namespace pagelark::routers {

http::Router attachments_diagram_trash_router(std::shared_ptr<AppState> state) {
    namespace svc = services;
    http::Router r;
    r.get("/api/diagram-trash", signed_in(state, calls(svc::list_diagram_trash, user_id, answer_json)));
    r.post("/api/diagram-trash",
           signed_in(state, calls(svc::add_diagram_trash, user_id, body<svc::DiagramTrashAddIn>, answer_json)));
    r.del("/api/diagram-trash", signed_in(state, calls(svc::clear_diagram_trash, user_id, answer_json)));
    const auto item = path_id<DiagramTrashItemId>("item_id");
    r.del("/api/diagram-trash/{item_id}",
          signed_in(state, calls(svc::delete_diagram_trash_item, user_id, item, answer_json)));
    r.post("/api/diagram-trash/{item_id}/restore",
           signed_in(state, calls(svc::restore_diagram_trash_item, user_id, item, answer_json)));
    return r;
}

}  // namespace pagelark::routers
