#pragma once
// Recall cards: /api/recall/queue, /summary and /cards/{card_id}.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router recall_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
