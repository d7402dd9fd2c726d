#pragma once
// Collaboration: collaborators, invitation links and overviews
// (/api/notes/{note_id}/collaborators…, /collab-invite-link, /api/collab/…),
// and the two co-editing WebSockets (/api/ws/notes/…, /api/ws/canvas/…).
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router collab_router(std::shared_ptr<AppState> state);
http::Router collab_ws_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
