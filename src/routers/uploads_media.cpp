/*
 * Registers the audio and model uploads, two instantiations of one streamed handler. Each checks
 * the rate limit, reads the form to disk, stores the file and answers 201.
 */
#include "routers/uploads_media.hpp"

#include "error.hpp"
#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/uploads/media_store.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// Hand-written: the form's file goes to disk as it arrives.
template <svc::MediaKind kind>
Task<Response> upload_media(Process& s, Request& req, const AuthUser& auth) {
    const http::UploadBody upload(req);
    std::string boundary = svc::upload_form_boundary(upload);
    const bool audio = kind == svc::MediaKind::Audio;
    // The kind is part of the key, so audio and model uploads are counted apart; user 7 sending
    // audio uses "audio_upload:u:7".
    const std::string key = (audio ? "audio_upload:u:" : "model_upload:u:") + std::to_string(auth.caller().value);
    svc::check_rate_limit(*s.rate_limiter, key, 20, 600);
    std::uint64_t limit = audio ? svc::kAudioMaxBytes : svc::kModelMaxBytes;
    // The message is derived from the limit, so the two can't disagree: 20971520 bytes would read
    // 20MB. The division rounds down.
    std::string too_large = "文件不能超过 " + std::to_string(limit / 1048576) + "MB";
    // Left empty because this form has no text fields to collect.
    std::vector<std::string> fields;
    auto form = co_await svc::read_upload_form(s, upload, boundary, limit, too_large, fields);
    if (!form.file) throw bad_request("缺少上传文件");
    auto stored = co_await svc::store_media_upload(s, auth.caller(), kind, *form.file);
    // The file name comes from the form, so form must outlive the store call.
    co_return answer_json(svc::media_upload_out(stored, form.file->filename), 201);
}

}  // namespace

http::Router uploads_media_router(std::shared_ptr<AppState> state) {
    http::Router r;
    http::RouteOptions streamed;
    streamed.stream_body = true;  // the file part goes to disk as it arrives
    r.post("/api/audio/upload", signed_in(state, upload_media<svc::MediaKind::Audio>), streamed);
    r.post("/api/models/upload", signed_in(state, upload_media<svc::MediaKind::Model>), streamed);
    return r;
}

}  // namespace pagelark::routers
