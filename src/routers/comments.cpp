#include "routers/comments.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/comments/comments.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::comments;

Task<Response> update_note_comment(Process& s, Request& req, const AuthUser& auth) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    const CommentId comment_id = path_id<CommentId>("comment_id")(req);
    auto body = read_json_value(req);
    co_return answer_py(co_await svc::update_note_comment(s, auth.caller(), note_id, comment_id, body));
}

}  // namespace

http::Router comments_router(std::shared_ptr<AppState> state) {
    http::Router r;
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}/comments",
          signed_in(state, calls(svc::list_note_comments, user_id, note, answer_py)));
    r.post("/api/notes/{note_id}/comments",
           signed_in(state, calls(svc::create_note_comment, user_row, note, body<svc::CommentCreateIn>,
                                  with_status(201, answer_py))));
    r.patch("/api/notes/{note_id}/comments/{comment_id}", signed_in(state, update_note_comment));
    r.del("/api/notes/{note_id}/comments/{comment_id}",
          signed_in(state, calls(svc::delete_note_comment, user_id, note, path_id<CommentId>("comment_id"),
                                 answer_fixed(R"({"message":"删除成功"})"))));
    return r;
}

}  // namespace pagelark::routers
