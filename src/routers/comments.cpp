#include "routers/comments.hpp"

#include "core/typed_body.hpp"
#include "extractors/auth.hpp"
#include "routers/notes.hpp"
#include "services/comments/comments.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::comments;

// The body as a generic JSON value, with the framework's refusals.
PyValue read_json_value(const Request& req) {
    if (!is_json_content_type(req.headers, false)) throw RejectResponse(unsupported_json_content_type());
    typed_body::Document doc;
    std::string error;
    if (!doc.parse(req.body, error)) throw RejectResponse(json_syntax_error(error));
    typed_body::Context ctx(req.body);
    PyValue value;
    typed_body::decode(ctx, doc.root(), value);
    if (ctx.has_error()) throw RejectResponse(json_data_error(ctx.message()));
    return value;
}

Task<Response> list_note_comments(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    co_return Response::json(co_await svc::list_note_comments(s, auth.user.id, note_id));
}

Task<Response> create_note_comment(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto body = read_json_body<svc::CommentCreateIn>(req);
    co_return Response::json(co_await svc::create_note_comment(s, auth.user, note_id, std::move(body)), 201);
}

Task<Response> update_note_comment(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto comment_id = path_i64(req, "comment_id");
    auto body = read_json_value(req);
    co_return Response::json(co_await svc::update_note_comment(s, auth.user.id, note_id, comment_id, body));
}

Task<Response> delete_note_comment(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto note_id = path_i64(req, "note_id");
    auto comment_id = path_i64(req, "comment_id");
    co_await svc::delete_note_comment(s, auth.user.id, note_id, comment_id);
    co_return Response::json(R"({"message":"删除成功"})");
}

}  // namespace

http::Router comments_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/notes/{note_id}/comments", bind(&list_note_comments));
    r.post("/api/notes/{note_id}/comments", bind(&create_note_comment));
    r.patch("/api/notes/{note_id}/comments/{comment_id}", bind(&update_note_comment));
    r.del("/api/notes/{note_id}/comments/{comment_id}", bind(&delete_note_comment));
    return r;
}

}  // namespace pagelark::routers
