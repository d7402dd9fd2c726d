/*
 * Registers the trash, batch and version routes on a router the caller already owns. Each route
 * signs the user in, collects the service's arguments through small readers (path id, query, body)
 * and ends with a writer that shapes the answer. The readers defined here cover the two cases with
 * their own rules: a body that is a bare array of ids, and a path that carries two ids.
 */
#include "routers/notes_batch.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_merge.hpp"
#include "services/batch/batch_text.hpp"
#include "services/notes/note_trash.hpp"
#include "services/notes/note_version_history.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// A bare JSON array of note ids.
std::vector<NoteId> note_id_list(const Request& req) {
    // Decoded as plain integers first, then wrapped: a body of [4,9] becomes two NoteId values in
    // the same order.
    std::vector<std::int64_t> ids;
    read_json_with(req, [&](typed_body::Context& ctx, typed_body::Node root) { typed_body::decode(ctx, root, ids); });
    return ids_from<NoteId>(ids);
}

// One of the ids of a note's version path; a refusal names the segment by
// its place, and the first segment's comes first.
template <class Id, std::size_t Index>
struct VersionPathId {
    // Both segments are read on each call and one is picked by Index, so either reader refuses a
    // bad path in the same way. For /api/notes/7/versions/3, versioned_note gives 7 and version
    // gives 3.
    Id operator()(const Request& req, const auto&...) const {
        return Id{read_path_ids(req, "note_id", "version_id")[Index]};
    }
};
constexpr VersionPathId<NoteId, 0> versioned_note{};
constexpr VersionPathId<VersionId, 1> version{};

// The count comes from the service: 3 purged notes answer "已清空 3 条笔记".
Response trash_emptied(std::uint64_t n) {
    return answer_py(db::MessageOut{"已清空 " + std::to_string(n) + " 条笔记"});
}

}  // namespace

void add_notes_batch_routes(http::Router& r, std::shared_ptr<AppState> state) {
    const auto note = path_id<NoteId>("note_id");
    // ---- trash
    r.get("/api/notes/trash",
          signed_in(state, calls(svc::list_trashed_notes, user_id, answer_given)));
    r.del("/api/notes/trash", signed_in(state, calls(svc::empty_user_trash, user_id, trash_emptied)));
    r.post("/api/notes/trash/restore/{note_id}",
           signed_in(state, calls(svc::restore_note_from_trash, user_id, note, answer_py)));
    r.del("/api/notes/trash/{note_id}", signed_in(state, calls(svc::purge_note_from_trash, user_id, note,
                                                               answer_fixed(R"({"message":"已彻底删除"})"))));
    // ---- batch
    r.post("/api/notes/batch/archive",
           signed_in(state, calls(svc::batch_change_notes<svc::BatchArchiveIn>, user_id, body<svc::BatchArchiveIn>, answer_json)));
    r.post("/api/notes/batch/delete",
           signed_in(state, calls(svc::batch_delete_notes, user_id, note_id_list, answer_json)));
    // Takes input from two places: the move's options from the query string and the note ids from
    // the body.
    r.post("/api/notes/batch/move", signed_in(state, calls(svc::batch_move_notes, user_id, query<svc::BatchMoveQuery>,
                                                           note_id_list, answer_json)));
    r.post("/api/notes/batch/pin", signed_in(state, calls(svc::batch_pin_notes, user_id, note_id_list, answer_json)));
    r.post("/api/notes/batch/replace",
           signed_in(state, calls(svc::batch_replace_notes, user_id, body<svc::BatchReplaceIn>, answer_json)));
    r.post("/api/notes/batch/tag",
           signed_in(state, calls(svc::batch_tag_notes, user_id, body<svc::BatchTagIn>, answer_json)));
    // Unlike the other batch routes, a merge answers 201.
    r.post("/api/notes/batch/merge", signed_in(state, calls(svc::batch_merge_notes, user_id, note_id_list,
                                                            with_status(201, answer_json))));
    // ---- versions
    r.get("/api/notes/{note_id}/versions",
          signed_in(state, calls(svc::list_note_version_summaries, user_id, note, answer_py)));
    // The two readers stand in the order note, then version; they yield different id types.
    r.get("/api/notes/{note_id}/versions/{version_id}",
          signed_in(state, calls(svc::read_note_version, user_id, versioned_note, version, answer_py)));
    r.post("/api/notes/{note_id}/versions/{version_id}/restore",
           signed_in(state, calls(svc::restore_version_into_note, user_id, versioned_note, version, answer_py)));
}

}  // namespace pagelark::routers
