#include "routers/comments.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/comments/comments.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::comments;

Task<Response> list_note_comments(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    co_return Response::json(co_await svc::list_note_comments(s, auth.user.id, note_id));
}

Task<Response> create_note_comment(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::CommentCreateIn>(req);
    co_return Response::json(co_await svc::create_note_comment(s, auth.user, note_id, std::move(body)), 201);
}

Task<Response> update_note_comment(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto comment_id = path_i64(req, "comment_id");
    auto body = read_json_value(req);
    co_return Response::json(co_await svc::update_note_comment(s, auth.user.id, note_id, comment_id, body));
}

Task<Response> delete_note_comment(AppState& s, Request& req, const AuthUser& auth) {
    auto note_id = path_i64(req, "note_id");
    auto comment_id = path_i64(req, "comment_id");
    co_await svc::delete_note_comment(s, auth.user.id, note_id, comment_id);
    co_return Response::json(R"({"message":"删除成功"})");
}

}  // namespace

http::Router comments_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/notes/{note_id}/comments", signed_in(state, list_note_comments));
    r.post("/api/notes/{note_id}/comments", signed_in(state, create_note_comment));
    r.patch("/api/notes/{note_id}/comments/{comment_id}", signed_in(state, update_note_comment));
    r.del("/api/notes/{note_id}/comments/{comment_id}", signed_in(state, delete_note_comment));
    return r;
}

}  // namespace pagelark::routers
