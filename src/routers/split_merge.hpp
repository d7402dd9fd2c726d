#pragma once
// Splitting a note into chapter notes and merging notes into one:
// /api/notes/{note_id}/split…, /split-info and /api/notes/merge….
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router split_merge_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
