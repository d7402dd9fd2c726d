/*
 * Registers the snippet routes and holds their two local helpers. list_query turns the query
 * string into the record list_snippets takes, and snippet_answer gives create, update and favorite
 * the same response shape.
 */
#include "routers/snippets.hpp"

#include "core/record.hpp"
#include "core/utf8.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/snippets/snippets.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// The row goes through snippet_out first, so clients get that record and not the stored row
// itself.
Response snippet_answer(const svc::SnippetRow& row) { return answer_py(svc::snippet_out(row)); }

// The list's query, each key refused in this order (not in the order sent).
svc::SnippetListQuery list_query(const Request& req) {
    QueryReader query(req.query);
    svc::SnippetListQuery q;
    // A missing key and one holding only spaces both end as the empty string, so the service can't
    // tell them apart.
    q.q = std::string(utf8::trim(query.text("q").value_or("")));
    q.language = std::string(utf8::trim(query.text("language").value_or("")));
    q.tag = std::string(utf8::trim(query.text("tag").value_or("")));
    // The reads run as statements from top to bottom: if favorite and limit are both unreadable,
    // favorite is the one refused.
    q.favorite = query.i32("favorite").value_or(0);
    q.limit = query.i64("limit").value_or(1000);
    return q;
}

}  // namespace

http::Router snippets_router(std::shared_ptr<AppState> state) {
    http::Router r;
    const auto snippet = path_id<SnippetId>("snippet_id");
    r.get("/api/snippets", signed_in(state, calls(svc::list_snippets, user_id, list_query, answer_json)));
    r.post("/api/snippets",
           signed_in(state, calls(svc::create_snippet, user_id, body<svc::SnippetCreate>, snippet_answer)));
    r.patch("/api/snippets/{snippet_id}",
            signed_in(state, calls(svc::update_snippet, user_id, snippet, body<svc::SnippetUpdate>, snippet_answer)));
    r.del("/api/snippets/{snippet_id}",
          signed_in(state, calls(svc::delete_snippet, user_id, snippet, answer_fixed(R"({"message":"已删除"})"))));
    r.post("/api/snippets/{snippet_id}/favorite",
           signed_in(state, calls(svc::toggle_snippet_favorite, user_id, snippet, snippet_answer)));
    return r;
}

}  // namespace pagelark::routers
