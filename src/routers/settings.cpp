#include "routers/settings.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/settings/settings.hpp"

namespace pagelark::routers {
namespace {

// Any JSON value, with the framework's plain-text refusals (415, 400).
PyValue any_json_body(const Request& req) {
    if (!is_json_content_type(req.headers, false)) throw RejectResponse(unsupported_json_content_type());
    typed_body::Document doc;
    std::string error;
    if (!doc.parse(req.body, error)) throw RejectResponse(json_syntax_error(error));
    typed_body::Context ctx(req.body);
    PyValue out;
    typed_body::decode(ctx, doc.root(), out);
    return out;
}

}  // namespace

http::Router settings_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/settings", signed_in(state, calls(services::get_settings, user_id, no_store(answer_py))));
    r.put("/api/settings",
          signed_in(state, calls(services::put_settings, user_id, any_json_body, no_store(answer_py))));
    return r;
}

}  // namespace pagelark::routers
