#pragma once
// E-book files of bookshelf notes: POST /api/ebooks and
// GET/DELETE /api/ebooks/{note_id}/file.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router reading_ebooks_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
