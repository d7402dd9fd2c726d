#include "routers/attachments_notes.hpp"

#include <charconv>
#include <variant>

#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/attachments/note_attachments.hpp"
#include "services/notes/note_access.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

std::string uid(std::int64_t id) { return std::to_string(id); }

// The form's note id: a positive signed 64-bit decimal, else none.
std::optional<std::int64_t> form_note_id(const svc::UploadForm& form) {
    auto it = form.texts.find("note_id");
    if (it == form.texts.end()) return std::nullopt;
    std::string_view t = utf8::trim(it->second);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size() || v <= 0) return std::nullopt;
    return v;
}

// Hand-written: the form's file goes to disk as it arrives.
Task<Response> upload_note_attachment(Process& s, Request& req, const AuthUser& auth) {
    const http::UploadBody upload(req);
    std::string boundary = svc::upload_form_boundary(upload);
    svc::check_rate_limit(*s.rate_limiter, "att_upload:u:" + uid(auth.caller().value), 60, 600);
    std::uint64_t limit = svc::attachment_limit_bytes(s.config.attachments->note_attachment_max_mb);
    std::vector<std::string> fields{"note_id"};
    std::string too_large = svc::attachment_too_large_message(limit);
    auto form = co_await svc::read_upload_form(s, upload, boundary, limit, too_large, fields);
    if (!form.file) throw bad_request("缺少上传文件");
    if (form.file->file.size == 0) throw bad_request("文件为空");
    auto note_id = form_note_id(form);
    if (note_id) co_await svc::check_note_access(s, auth.caller(), NoteId{*note_id}, "edit");
    svc::AttachmentToStore what;
    what.caller = auth.caller();
    what.note_id = note_id;
    what.original_name = svc::clean_attachment_name(form.file->filename);
    what.ext = svc::attachment_ext_of_name(form.file->filename);
    auto row = co_await svc::store_note_attachment(s, std::move(what), form.file->file);
    co_return answer(to_json(svc::note_attachment_out(row)), 201);
}

bool header_text(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 32 || c == 127)) return false;
    }
    return true;
}

// Types a browser would run script from: never shown inline from our origin.
bool may_carry_script(std::string_view mime) {
    std::string m = utf8::to_lower_ascii(mime);
    return m.find("svg") != std::string::npos || m.find("html") != std::string::npos ||
           m.find("xml") != std::string::npos;
}

// Hand-written: a file page, with its own headers.
Task<Response> download_note_attachment(Process& s, Request& req, const AuthUser& auth) {
    const AttachmentId id = path_id<AttachmentId>("attachment_id")(req);
    svc::check_rate_limit(*s.rate_limiter, "att_content:u:" + uid(auth.caller().value), 120, 600);
    auto file = co_await svc::open_note_attachment(s, auth.caller(), id);
    if (!file) throw not_found("附件不存在");
    std::string mime = file->row.mime_type.value_or("");
    if (mime.empty()) mime = "application/octet-stream";
    if (!header_text(mime)) co_return Response::empty(500);
    Response res;
    res.status = 200;
    std::string disposition = may_carry_script(mime) ? "attachment" : "inline";
    res.headers.add("content-type", mime);
    res.headers.add("content-length", std::to_string(file->size));
    res.headers.add("content-disposition", disposition + "; filename*=UTF-8''" +
                                               svc::percent_encode_all(file->row.original_name.value_or("")));
    res.headers.add("x-content-type-options", "nosniff");
    res.headers.add("cache-control", "private, no-store");
    res.headers.add("content-security-policy", "default-src 'none'; sandbox");
    res.body = http::FileBody{file->file.string(), 0, file->size};
    co_return res;
}

// The list's note, read as the framework reads a query.
NoteId listed_note(const Request& req) { return NoteId{read_query<svc::NoteAttachmentsQuery>(req.query).note_id}; }

// Either of the delete's answers.
constexpr auto answer_deleted = [](const svc::AttachmentDeleted& deleted) {
    return std::visit([](const auto& out) { return answer_json(out); }, deleted);
};

}  // namespace

http::Router attachments_notes_router(std::shared_ptr<AppState> state) {
    http::Router r;
    http::RouteOptions streamed;
    streamed.stream_body = true;  // the file part goes to disk as it arrives
    r.post("/api/attachments/files/upload", signed_in(state, upload_note_attachment), streamed);
    r.post("/api/attachments/files/bind",
           signed_in(state, calls(svc::bind_note_attachments, user_id, body<svc::BindIn>, answer_json)),
           http::RouteOptions::limit(1 << 20));
    r.get("/api/attachments/files",
          signed_in(state, calls(svc::list_note_attachments, user_id, listed_note, answer_json)));
    const auto attachment = path_id<AttachmentId>("attachment_id");
    r.get("/api/attachments/files/{attachment_id}",
          signed_in(state, calls(svc::get_note_attachment, user_id, attachment, answer_json)));
    r.del("/api/attachments/files/{attachment_id}",
          signed_in(state, calls(svc::delete_note_attachment, user_id, attachment, answer_deleted)));
    r.get("/api/attachments/files/{attachment_id}/content", signed_in(state, download_note_attachment));
    return r;
}

}  // namespace pagelark::routers
