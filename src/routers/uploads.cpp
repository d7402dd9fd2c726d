#include "routers/uploads.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/uploads/upload_sessions.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// A start body is a small JSON record.
constexpr std::uint64_t kInitBodyLimit = 1 << 20;

Task<Response> init_upload_session(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::start_upload_session(s, auth.user.id, req), 201);
}

Task<Response> put_upload_chunk(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::put_upload_chunk(s, auth.user.id, req));
}

}  // namespace

http::Router uploads_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // A chunk goes to disk as it arrives; the session checks answer before its length does.
    http::RouteOptions chunk = http::RouteOptions::limit(svc::kChunkBodyLimit);
    chunk.stream_body = true;
    chunk.handler_sees_oversize = true;
    r.post("/api/uploads/init", signed_in(state, init_upload_session), http::RouteOptions::limit(kInitBodyLimit));
    r.get("/api/uploads/{upload_id}/status",
          signed_in(state, calls(svc::get_upload_status, user_id, path_str("upload_id"), answer_text)));
    r.put("/api/uploads/{upload_id}/chunk/{index}", signed_in(state, put_upload_chunk), chunk);
    r.post("/api/uploads/{upload_id}/complete",
           signed_in(state, calls(svc::finish_chunked_upload, user_id, path_str("upload_id"), answer_text)));
    r.del("/api/uploads/{upload_id}",
          signed_in(state, calls(svc::delete_upload_session, user_id, path_str("upload_id"), answer_text)));
    return r;
}

}  // namespace pagelark::routers
