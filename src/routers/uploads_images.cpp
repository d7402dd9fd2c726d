/*
 * Serves the image list, upload and delete, and hands out the download cookie. An upload is
 * streamed: its checks run first, read_upload_form then writes the file part to a temporary file,
 * and store_uploaded_image takes over from its path. The temporary file belongs to the form until
 * it is released, which happens only after a store that kept it. The other routes are plain
 * service calls with small helpers as argument sources.
 */
#include "routers/uploads_images.hpp"

#include <charconv>

#include "core/record.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/uploads/download_guard.hpp"
#include "services/uploads/image_catalog.hpp"
#include "services/uploads/image_store.hpp"
#include "services/uploads/upload_files.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// A positive 32-bit decimal (one optional sign); anything else is 0.
std::int32_t form_dimension(const svc::UploadForm& form, std::string_view field, std::int32_t current) {
    auto it = form.texts.find(std::string(field));
    // An absent field keeps the caller's default, unlike a field that is present but malformed,
    // which gives 0.
    if (it == form.texts.end()) return current;
    std::string_view t = utf8::trim(it->second);
    // from_chars doesn't accept a leading plus, so one is removed by hand; it does accept a minus.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be used up: "+800" gives 800, while "80px" stops early, "++5" still
    // starts with a plus and 99999999999 overflows, so each gives 0. The empty test comes first
    // because front() needs a character. "-5" passes here and becomes 0 on the next line.
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || t.front() == '+') return 0;
    return v > 0 ? v : 0;
}

// Hand-written: the form's file goes to disk as it arrives.
Task<Response> upload_image(Process& s, Request& req, const AuthUser& auth) {
    const http::UploadBody upload(req);
    std::string boundary = svc::upload_form_boundary(upload);
    // Runs before the form is read, so a caller over the limit is turned away before the file is
    // written to disk.
    svc::check_rate_limit(*s.rate_limiter, "imgupload:u:" + std::to_string(auth.caller().value), 30, 600);
    std::vector<std::string> fields{"purpose", "width", "height"};
    std::string too_large = "图片不能超过 10MB";
    auto form = co_await svc::read_upload_form(s, upload, boundary, svc::kImageMaxBytes, too_large, fields);
    if (!form.file) throw bad_request("缺少上传文件");
    svc::ImageToStore image;
    image.caller = auth.caller();
    image.mime_type = form.file->content_type;
    image.original_name = form.file->filename;
    // Only a missing purpose becomes "note"; one sent empty is passed on as it is.
    auto purpose = form.texts.find("purpose");
    image.purpose = purpose == form.texts.end() ? "note" : purpose->second;
    image.width = form_dimension(form, "width", 0);
    image.height = form_dimension(form, "height", 0);
    image.bytes.temp_file = form.file->file.path();
    auto out = co_await svc::store_uploaded_image(s, std::move(image));
    // Releasing before the store returned would leave nobody owning the file if the store threw.
    // For a duplicate the form keeps its temporary file.
    if (!out.duplicate) form.file->file.release();  // moved into place
    co_return answer_py(out, 201);
}

// The delete's "force", read as the framework reads a query's boolean.
bool image_force(const Request& req) {
    // Only the exact lowercase words count, so "1" and "TRUE" get the 400; a missing key means
    // false.
    auto force_text = QueryReader(req.query).text("force");
    if (!force_text || *force_text == "false") return false;
    if (*force_text == "true") return true;
    throw http::RejectResponse(
        Response::text("Failed to deserialize query string: force: provided string was not `true` or `false`", 400));
}

// Whether the request came over HTTPS: its target, or the proxy's word.
bool request_is_https(const Request& req) {
    if (req.target.size() >= 8 && utf8::iequals_ascii(std::string_view(req.target).substr(0, 8), "https://"))
        return true;
    auto proto = req.header("x-forwarded-proto");
    // The header must be the single word: "HTTPS" matches, a list such as "https,http" does not.
    return proto && utf8::is_visible_ascii(*proto) && utf8::iequals_ascii(*proto, "https");
}

// The lifetime in the body is fixed text, not read from the cookie passed in.
Response answer_passport(std::string cookie) {
    Response res = Response::json(R"({"expires_in":86400,"ok":true})");
    res.headers.add("set-cookie", std::move(cookie));
    return res;
}

}  // namespace

http::Router uploads_images_router(std::shared_ptr<AppState> state) {
    http::Router r;
    http::RouteOptions streamed;
    streamed.stream_body = true;  // the file part goes to disk as it arrives
    r.get("/api/images", signed_in(state, calls(svc::list_user_images, user_id, answer_py)));
    r.post("/api/images/upload", signed_in(state, upload_image), streamed);
    r.del("/api/images/{image_id}",
          signed_in(state, calls(svc::delete_user_image, user_id, path_id<ImageId>("image_id"), image_force,
                                 answer_fixed(R"({"message":"删除成功"})"))));
    r.post("/api/uploads/passport",
           signed_in(state, calls(svc::issue_download_pass_cookie, user_id, request_is_https, answer_passport)));
    return r;
}

}  // namespace pagelark::routers
