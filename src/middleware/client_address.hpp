#pragma once
// Records visits to the web site's pages under /home in website_visits.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::middleware {

// "/home", "/home/" and every path under /home that is not a static asset.
bool is_site_page_path(std::string_view path);

// The visitor's address: x-forwarded-for's first entry, else x-real-ip, else
// the peer's IP; empty when none of them gives one.
std::string visitor_address(const http::Request& req);

http::Middleware client_address_middleware(std::shared_ptr<AppState> state);

}  // namespace pagelark::middleware
