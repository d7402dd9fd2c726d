#include "routers/notes_batch.hpp"

#include "core/py_json.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/notes/note_batch.hpp"
#include "services/notes/note_batch_merge.hpp"
#include "services/notes/note_batch_text.hpp"
#include "services/notes/note_trash.hpp"
#include "services/notes/note_version_history.hpp"

namespace pagelark::routers {
namespace {

// A bare JSON array of note ids.
std::vector<std::int64_t> read_id_array(const http::Request& req) {
    std::vector<std::int64_t> ids;
    read_json_with(req, [&](typed_body::Context& ctx, typed_body::Node root) { typed_body::decode(ctx, root, ids); });
    return ids;
}
std::vector<NoteId> read_note_ids(const http::Request& req) { return ids_from<NoteId>(read_id_array(req)); }

// The `category` key of the query string, exactly once.
std::string read_move_category(const http::Request& req) {
    auto value = query_single_value(req.query, "category");
    if (!value) throw QueryStringError("missing field `category`");
    return *value;
}

}  // namespace

// ---------------------------------------------------------------- trash

Task<http::Response> list_trash(Process& state, http::Request&, const AuthUser& user) {
    co_return co_await services::list_trashed_notes(state, user.caller());
}

Task<http::Response> empty_trash(Process& state, http::Request&, const AuthUser& user) {
    auto n = co_await services::empty_user_trash(state, user.caller());
    co_return answer_py(db::MessageOut{"已清空 " + std::to_string(n) + " 条笔记"});
}

Task<http::Response> restore_trashed_note(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    auto out = co_await services::restore_note_from_trash(state, user.caller(), note_id);
    co_return answer_py(out);
}

Task<http::Response> purge_trashed_note(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    co_await services::purge_note_from_trash(state, user.caller(), note_id);
    co_return http::Response::json(R"({"message":"已彻底删除"})");
}

// ---------------------------------------------------------------- versions

Task<http::Response> list_note_versions(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    co_return answer_py(co_await services::list_note_version_summaries(state, user.caller(), note_id));
}

Task<http::Response> get_note_version(Process& state, http::Request& req, const AuthUser& user) {
    const auto [note_id, version_id] = path_ids<NoteId, VersionId>(req, "note_id", "version_id");
    co_return answer_py(co_await services::read_note_version(state, user.caller(), note_id, version_id));
}

Task<http::Response> restore_note_version(Process& state, http::Request& req, const AuthUser& user) {
    const auto [note_id, version_id] = path_ids<NoteId, VersionId>(req, "note_id", "version_id");
    auto out = co_await services::restore_version_into_note(state, user.caller(), note_id, version_id);
    co_return answer_py(out);
}

// ---------------------------------------------------------------- batch

Task<http::Response> batch_archive_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<services::BatchArchiveIn>(req);
    co_return answer_json(co_await services::batch_archive_notes(state, user.caller(), std::move(in)));
}

Task<http::Response> batch_delete_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto ids = read_note_ids(req);
    co_return answer_json(co_await services::batch_delete_notes(state, user.caller(), std::move(ids)));
}

Task<http::Response> batch_move_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto category = read_move_category(req);
    auto ids = read_note_ids(req);
    co_return answer_json(co_await services::batch_move_notes(state, user.caller(), category, std::move(ids)));
}

Task<http::Response> batch_pin_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto ids = read_note_ids(req);
    co_return answer_json(co_await services::batch_pin_notes(state, user.caller(), std::move(ids)));
}

Task<http::Response> batch_replace_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<services::BatchReplaceIn>(req);
    co_return answer_json(co_await services::batch_replace_notes(state, user.caller(), std::move(in)));
}

Task<http::Response> batch_tag_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<services::BatchTagIn>(req);
    co_return answer_json(co_await services::batch_tag_notes(state, user.caller(), std::move(in)));
}

Task<http::Response> batch_merge_notes(Process& state, http::Request& req, const AuthUser& user) {
    auto ids = read_id_array(req);
    co_return answer_json(co_await services::batch_merge_notes(state, user.caller(), ids), 201);
}

void add_notes_batch_routes(http::Router& r, std::shared_ptr<AppState> state) {
    r.get("/api/notes/trash", signed_in(state, list_trash));
    r.del("/api/notes/trash", signed_in(state, empty_trash));
    r.post("/api/notes/trash/restore/{note_id}", signed_in(state, restore_trashed_note));
    r.del("/api/notes/trash/{note_id}", signed_in(state, purge_trashed_note));
    r.post("/api/notes/batch/archive", signed_in(state, batch_archive_notes));
    r.post("/api/notes/batch/delete", signed_in(state, batch_delete_notes));
    r.post("/api/notes/batch/move", signed_in(state, batch_move_notes));
    r.post("/api/notes/batch/pin", signed_in(state, batch_pin_notes));
    r.post("/api/notes/batch/replace", signed_in(state, batch_replace_notes));
    r.post("/api/notes/batch/tag", signed_in(state, batch_tag_notes));
    r.post("/api/notes/batch/merge", signed_in(state, batch_merge_notes));
    r.get("/api/notes/{note_id}/versions", signed_in(state, list_note_versions));
    r.get("/api/notes/{note_id}/versions/{version_id}", signed_in(state, get_note_version));
    r.post("/api/notes/{note_id}/versions/{version_id}/restore", signed_in(state, restore_note_version));
}

}  // namespace pagelark::routers
