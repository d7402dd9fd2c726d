#pragma once
// Sharing and the plaza: note shares, the public view, saving, the plaza
// feed, rankings, digests, activities, likes, reports, user pages, follows.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router sharing_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
