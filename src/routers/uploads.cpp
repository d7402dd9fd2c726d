#include "routers/uploads.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/uploads/upload_sessions.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services;

// A start body is a small JSON record.
constexpr std::uint64_t kInitBodyLimit = 1 << 20;

Task<Response> init_upload_session(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::start_upload_session(s, auth.user.id, req), 201);
}

Task<Response> put_upload_chunk(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::put_upload_chunk(s, auth.user.id, req));
}

Task<Response> get_upload_status(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::get_upload_status(s, auth.user.id, path_text(req, "upload_id")));
}

Task<Response> complete_upload(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::finish_chunked_upload(s, auth.user.id, path_text(req, "upload_id")));
}

Task<Response> delete_upload_session(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::delete_upload_session(s, auth.user.id, path_text(req, "upload_id")));
}

}  // namespace

http::Router uploads_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // A chunk goes to disk as it arrives; the session checks answer before its length does.
    http::RouteOptions chunk = http::RouteOptions::limit(svc::kChunkBodyLimit);
    chunk.stream_body = true;
    chunk.handler_sees_oversize = true;
    r.post("/api/uploads/init", signed_in(state, init_upload_session), http::RouteOptions::limit(kInitBodyLimit));
    r.get("/api/uploads/{upload_id}/status", signed_in(state, get_upload_status));
    r.put("/api/uploads/{upload_id}/chunk/{index}", signed_in(state, put_upload_chunk), chunk);
    r.post("/api/uploads/{upload_id}/complete", signed_in(state, complete_upload));
    r.del("/api/uploads/{upload_id}", signed_in(state, delete_upload_session));
    return r;
}

}  // namespace pagelark::routers
