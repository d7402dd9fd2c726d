#include "routers/snippets.hpp"

#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "extractors/json_body.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/snippets/snippets.hpp"

namespace pagelark::routers {
namespace {

Response snippet_answer(const services::SnippetRow& row) { return answer_py(services::snippet_out(row)); }

Task<Response> list_snippets(Process& s, Request& req, const AuthUser& auth) {
    QueryReader query(req.query);
    services::SnippetListQuery q;
    q.q = std::string(utf8::trim(query.text("q").value_or("")));
    q.language = std::string(utf8::trim(query.text("language").value_or("")));
    q.tag = std::string(utf8::trim(query.text("tag").value_or("")));
    q.favorite = query.i32("favorite").value_or(0);
    q.limit = query.i64("limit").value_or(1000);
    co_return answer_json(co_await services::list_snippets(s, auth.caller(), std::move(q)));
}

Task<Response> create_snippet(Process& s, Request& req, const AuthUser& auth) {
    auto in = read_json_body<services::SnippetCreate>(req);
    auto row = co_await services::create_snippet(s, auth.caller(), std::move(in));
    co_return snippet_answer(row);
}

Task<Response> update_snippet(Process& s, Request& req, const AuthUser& auth) {
    const SnippetId id = path_id<SnippetId>("snippet_id")(req);
    auto in = read_json_body<services::SnippetUpdate>(req);
    auto row = co_await services::update_snippet(s, auth.caller(), id, std::move(in));
    co_return snippet_answer(row);
}

}  // namespace

http::Router snippets_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/snippets", signed_in(state, list_snippets));
    r.post("/api/snippets", signed_in(state, create_snippet));
    r.patch("/api/snippets/{snippet_id}", signed_in(state, update_snippet));
    const auto snippet = path_id<SnippetId>("snippet_id");
    r.del("/api/snippets/{snippet_id}", signed_in(state, calls(services::delete_snippet, user_id, snippet,
                                                               answer_fixed(R"({"message":"已删除"})"))));
    r.post("/api/snippets/{snippet_id}/favorite",
           signed_in(state, calls(services::toggle_snippet_favorite, user_id, snippet, snippet_answer)));
    return r;
}

}  // namespace pagelark::routers
