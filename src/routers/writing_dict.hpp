#pragma once
// The writing dictionary under /api/writing-dict: terms, the check of notes,
// apply, the operation journal and undo.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router writing_dict_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
