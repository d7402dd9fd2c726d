#include "routers/skins.hpp"

#include "core/record_json.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/skins/skins.hpp"

namespace pagelark::routers {
namespace {

Task<Response> create_skin(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::SkinCreateIn>(req);
    co_return answer_json(co_await services::create_skin(s, auth.user, in.name, in.description, in.config));
}

}  // namespace

http::Router skins_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/skins", signed_in(state, calls(services::list_skins, user_id, answer_json)));
    r.post("/api/skins", signed_in(state, create_skin));
    r.post("/api/skins/{skin_id}/install",
           signed_in(state, calls(services::install_skin, path_id<SkinId>("skin_id"), answer_py)));
    r.del("/api/skins/{skin_id}", signed_in(state, calls(services::delete_skin, user_id, path_id<SkinId>("skin_id"),
                                                         answer_fixed(R"({"ok":true})"))));
    return r;
}

}  // namespace pagelark::routers
