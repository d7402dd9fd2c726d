/*
 * Connects the skin routes to the skin service, with a sign-in required throughout. Creating
 * passes the caller's user_row besides the id, while installing passes the skin id alone, so the
 * service isn't told who installs.
 */
#include "routers/skins.hpp"

#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/skins/skins.hpp"

namespace pagelark::routers {

http::Router skins_router(std::shared_ptr<AppState> state) {
    namespace svc = services;
    http::Router r;
    const auto skin = path_id<SkinId>("skin_id");
    r.get("/api/skins", signed_in(state, calls(svc::list_skins, user_id, answer_json)));
    r.post("/api/skins",
           signed_in(state, calls(svc::create_skin, user_id, user_row, body<svc::SkinCreateIn>, answer_json)));
    r.post("/api/skins/{skin_id}/install", signed_in(state, calls(svc::install_skin, skin, answer_py)));
    r.del("/api/skins/{skin_id}",
          signed_in(state, calls(svc::delete_skin, user_id, skin, answer_fixed(R"({"ok":true})"))));
    return r;
}

}  // namespace pagelark::routers
