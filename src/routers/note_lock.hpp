#pragma once
// The note-lock password: GET/PUT /api/note-lock, POST /api/note-lock/verify and /api/note-lock/disable.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router note_lock_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
