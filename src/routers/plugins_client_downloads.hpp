#pragma once
// Public client downloads: the desktop installer (/api/exe) and the Android
// package (/api/apk).
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

http::Router plugins_client_downloads_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
