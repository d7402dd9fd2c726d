#include "routers/brindle.hpp"

#include "proxy/brindle.hpp"
#include "routers/route_kit.hpp"

namespace pagelark::routers {

void add_brindle_routes(http::Router& router, std::shared_ptr<AppState> state) {
    proxy::add_brindle_routes(router, state);
    router.get("/api/admin/brindle/config", admin(state, calls(proxy::brindle_config_text, answer_text)));
}

}  // namespace pagelark::routers
