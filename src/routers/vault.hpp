#pragma once
// The vault: /api/vault/meta, setup, rekey, items, items/{item_id}, reset.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router vault_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
