#include "routers/snapshots.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "extractors/json_body.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/snapshots/snapshots.hpp"

namespace pagelark::routers {
namespace {

void check_content_length(std::string_view content) {
    if (utf8::char_count(content) > services::kSnapshotContentMaxChars)
        throw unprocessable("content 不能超过 300000 字符");
}

Task<Response> get_snapshot(Process& s, Request& req, const AuthUser& auth) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    auto version = QueryReader(req.query).i64("version");
    co_return answer_json(co_await services::get_snapshot(s, auth.caller(), note_id, version));
}

Task<Response> save_snapshot(Process& s, Request& req, const AuthUser& auth) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<services::SnapshotSaveIn>(req);
    auto url_chars = utf8::char_count(in.url);
    if (url_chars < 1 || url_chars > 2000) throw unprocessable("url 长度需在 1~2000 之间");
    auto lower = utf8::to_lower_ascii(in.url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) throw unprocessable("url 只支持 http/https 协议");
    check_content_length(in.content);
    if (in.meta && !in.meta->is_obj()) throw unprocessable("meta 必须是对象");
    const PyValue* meta = in.meta ? &*in.meta : nullptr;
    co_return answer_json(
        co_await services::save_snapshot(s, auth.caller(), note_id, std::move(in.url), in.content, meta));
}

Task<Response> compare_snapshot(Process& s, Request& req, const AuthUser& auth) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<services::SnapshotCompareIn>(req);
    check_content_length(in.content);
    co_return answer_json(co_await services::compare_snapshot(s, auth.caller(), note_id, in.content));
}

}  // namespace

http::Router snapshots_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/notes/{note_id}/snapshot", signed_in(state, get_snapshot));
    r.put("/api/notes/{note_id}/snapshot", signed_in(state, save_snapshot));
    r.get("/api/notes/{note_id}/snapshot/versions",
          signed_in(state, calls(services::list_snapshot_versions, user_id, path_id<NoteId>("note_id"), answer_json)));
    r.post("/api/notes/{note_id}/snapshot/compare", signed_in(state, compare_snapshot));
    return r;
}

}  // namespace pagelark::routers
