#include "routers/uploads.hpp"

#include <variant>

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/uploads/upload_sessions.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// A start body is a small JSON record.
constexpr std::uint64_t kInitBodyLimit = 1 << 20;

// The stored file, under its kind's name.
Response answer_stored(const svc::UploadFinished& done) {
    return std::visit([](const auto& out) { return answer_py(out); }, done);
}

}  // namespace

http::Router uploads_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // A chunk goes to disk as it arrives; the session checks answer before its length does.
    http::RouteOptions chunk = http::RouteOptions::limit(svc::kChunkBodyLimit);
    chunk.stream_body = true;
    chunk.handler_sees_oversize = true;
    r.post("/api/uploads/init",
           signed_in(state, calls(svc::start_upload_session, user_id, request_headers, request_body,
                                  with_status(201, answer_py))),
           http::RouteOptions::limit(kInitBodyLimit));
    r.get("/api/uploads/{upload_id}/status",
          signed_in(state, calls(svc::get_upload_status, user_id, path_str("upload_id"), answer_py)));
    r.put("/api/uploads/{upload_id}/chunk/{index}",
          signed_in(state, calls(svc::put_upload_chunk, user_id, path_str("upload_id"), path_str("index"), upload_body,
                                 answer_py)),
          chunk);
    r.post("/api/uploads/{upload_id}/complete",
           signed_in(state, calls(svc::finish_chunked_upload, user_id, path_str("upload_id"), answer_stored)));
    r.del("/api/uploads/{upload_id}",
          signed_in(state, calls(svc::delete_upload_session, user_id, path_str("upload_id"), answer_py)));
    return r;
}

}  // namespace pagelark::routers
