#include "routers/vocab.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "proxy/forward.hpp"
#include "routers/route_kit.hpp"
#include "services/vocab/lookup.hpp"
#include "services/vocab/vocab.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::vocab;

Task<Response> list_vocab_entries(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::ListQuery>(req.query);
    co_return answer(to_json(co_await svc::list_vocab_entries(s, auth.user.id, std::move(query))));
}

Task<Response> create_vocab_entry(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::VocabCreateIn>(req);
    auto made = co_await svc::create_vocab_entry(s, auth.user.id, std::move(body));
    co_return answer(to_json(made), made.created ? 201 : 200);
}

Task<Response> get_vocab_status(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::StatusQuery>(req.query);
    co_return answer(to_json(co_await svc::get_vocab_status(s, auth.user.id, std::move(query))));
}

Task<Response> list_vocab_occurrences(AppState& s, Request& req, const AuthUser& auth) {
    auto query = read_query<svc::OccurrencesQuery>(req.query);
    co_return answer(to_json(co_await svc::list_vocab_occurrences(s, auth.user.id, std::move(query))));
}

Task<Response> create_vocab_occurrence(AppState& s, Request& req, const AuthUser& auth) {
    auto body = read_json_body<svc::OccurrenceCreateIn>(req);
    co_return answer(to_json(co_await svc::create_vocab_occurrence(s, auth.user.id, std::move(body))));
}

// Nothing local knows the word: the Python back end gets the request as received.
Task<Response> lookup_vocab_word(AppState& s, svc::WordBookIndexCache& index, Request& req, const AuthUser& auth) {
    auto found = co_await svc::run_vocab_lookup(s, index, auth.user.id, req.body);
    if (found) co_return answer(to_json(*found));
    co_return co_await proxy::forward_to_python(s, req);
}

// No body or query is read.
Task<Response> export_vocab_note(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(to_json(co_await svc::export_vocab_note(s, auth.user.id)));
}

Task<Response> delete_vocab_entry(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_i64(req, "entry_id");
    co_await svc::delete_vocab_entry(s, auth.user.id, id);
    co_return Response::json(R"({"message":"删除成功"})");
}

}  // namespace

http::Router vocab_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/vocab", signed_in(state, list_vocab_entries));
    r.post("/api/vocab", signed_in(state, create_vocab_entry));
    r.get("/api/vocab/status", signed_in(state, get_vocab_status));
    r.get("/api/vocab/occurrences", signed_in(state, list_vocab_occurrences));
    r.post("/api/vocab/occurrences", signed_in(state, create_vocab_occurrence));
    // The built-in books' index lives as long as these routes.
    auto index = std::make_shared<svc::WordBookIndexCache>();
    r.post("/api/vocab/lookup", signed_in(state, [index](AppState& s, Request& req, const AuthUser& auth) {
               return lookup_vocab_word(s, *index, req, auth);
           }));
    r.post("/api/vocab/export-note", signed_in(state, export_vocab_note));
    r.del("/api/vocab/{entry_id}", signed_in(state, delete_vocab_entry));
    return r;
}

}  // namespace pagelark::routers
