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
    // A chunk goes to disk as it arrives, and the session's checks (and the
    // path's index) answer before its length does, in the session's words
    // ("分片过大", 413): so the handler sees an oversize body itself, which
    // is not the refusal of py_json_first_options().
    http::RouteOptions chunk = http::RouteOptions::limit(svc::kChunkBodyLimit);
    chunk.stream_body = true;
    chunk.handler_sees_oversize = true;
    const auto upload = path_str("upload_id");
    const auto index = py_path_id<svc::ChunkIndex>("index", svc::kChunkIndexRules);
    // The start counts its rate limit before the body is read, so refused bodies count too.
    r.post("/api/uploads/init",
           signed_in(state, caller_first(user_rate_limit("chunkinit:u:", 60, 600),
                                         calls(svc::start_upload_session, user_id, py_body<svc::UploadInitIn>,
                                               with_status(201, answer_py)))),
           http::RouteOptions::limit(kInitBodyLimit));
    r.get("/api/uploads/{upload_id}/status",
          signed_in(state, calls(svc::get_upload_status, user_id, upload, answer_py)));
    r.put("/api/uploads/{upload_id}/chunk/{index}",
          signed_in(state, calls(svc::put_upload_chunk, user_id, upload, index, upload_body, answer_py)), chunk);
    r.post("/api/uploads/{upload_id}/complete",
           signed_in(state, calls(svc::finish_chunked_upload, user_id, upload, answer_stored)));
    r.del("/api/uploads/{upload_id}", signed_in(state, calls(svc::delete_upload_session, user_id, upload, answer_py)));
    return r;
}

}  // namespace pagelark::routers
