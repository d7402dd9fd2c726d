/*
 * Maps listing, creating, editing and deleting a note's comments to the comment services, each for
 * a signed-in user and with the note id from the path.
 */
#include "routers/comments.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/comments/comments.hpp"

namespace pagelark::routers {

http::Router comments_router(std::shared_ptr<AppState> state) {
    namespace svc = services::comments;
    http::Router r;
    const auto note = path_id<NoteId>("note_id");
    const auto comment = path_id<CommentId>("comment_id");
    r.get("/api/notes/{note_id}/comments",
          signed_in(state, calls(svc::list_note_comments, user_id, note, answer_py)));
    r.post("/api/notes/{note_id}/comments",
           signed_in(state, calls(svc::create_note_comment, user_id, user_row, note, body<svc::CommentCreateIn>,
                                  with_status(201, answer_py))));
    // An edit passes on the JSON value itself instead of a typed body, so an absent field can
    // still be told from a null one, and checking the fields is left to the service.
    r.patch("/api/notes/{note_id}/comments/{comment_id}",
            signed_in(state, calls(svc::update_note_comment, user_id, note, comment, read_json_value, answer_py)));
    r.del("/api/notes/{note_id}/comments/{comment_id}",
          signed_in(state, calls(svc::delete_note_comment, user_id, note, comment,
                                 answer_fixed(R"({"message":"删除成功"})"))));
    return r;
}

}  // namespace pagelark::routers
