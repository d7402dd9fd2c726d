/*
 * Both settings routes pass the caller's id to the settings service and wrap their answer in
 * no_store; a further route that returns settings needs the same wrapper.
 */
#include "routers/settings.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/settings/settings.hpp"

namespace pagelark::routers {

http::Router settings_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/settings", signed_in(state, calls(services::get_settings, user_id, no_store(answer_py))));
    r.put("/api/settings",
          signed_in(state, calls(services::put_settings, user_id, read_json_value, no_store(answer_py))));
    return r;
}

}  // namespace pagelark::routers
