#include "routers/vocab.hpp"

#include "core/json.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/notes.hpp"
#include "proxy/forward.hpp"
#include "services/vocab/lookup.hpp"
#include "services/vocab/vocab.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::vocab;

Response json(const boost::json::value& v, int status = 200) { return Response::json(json::write_sorted(v), status); }

Task<Response> list_vocab_entries(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::ListQuery>(req.query);
    co_return json(co_await svc::list_vocab_entries(s, auth.user.id, std::move(query)));
}

Task<Response> create_vocab_entry(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto body = read_json_body<svc::VocabCreateIn>(req);
    auto made = co_await svc::create_vocab_entry(s, auth.user.id, std::move(body));
    co_return json(made.entry, made.created ? 201 : 200);
}

Task<Response> get_vocab_status(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::StatusQuery>(req.query);
    co_return json(co_await svc::get_vocab_status(s, auth.user.id, std::move(query)));
}

Task<Response> list_vocab_occurrences(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto query = read_query<svc::OccurrencesQuery>(req.query);
    co_return json(co_await svc::list_vocab_occurrences(s, auth.user.id, std::move(query)));
}

Task<Response> create_vocab_occurrence(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto body = read_json_body<svc::OccurrenceCreateIn>(req);
    co_return json(co_await svc::create_vocab_occurrence(s, auth.user.id, std::move(body)));
}

// Nothing local knows the word: the Python back end gets the request as received.
Task<Response> lookup_vocab_word(AppState& s, svc::WordBookIndexCache& index, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto found = co_await svc::run_vocab_lookup(s, index, auth.user.id, req.body);
    if (found) co_return Response::json(std::move(*found));
    co_return co_await proxy::forward_to_python(s, req);
}

// No body or query is read.
Task<Response> export_vocab_note(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto made = co_await svc::export_vocab_note(s, auth.user.id);
    boost::json::object o;
    o["count"] = made.count;
    o["note_id"] = made.note_id;
    co_return json(o);
}

Task<Response> delete_vocab_entry(AppState& s, Request& req) {
    auto auth = co_await extractors::extract_auth_user(s, req);
    auto id = path_i64(req, "entry_id");
    co_await svc::delete_vocab_entry(s, auth.user.id, id);
    co_return Response::json(R"({"message":"删除成功"})");
}

}  // namespace

http::Router vocab_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<Response> (*fn)(AppState&, Request&)) {
        return [state, fn](Request& req) -> Task<Response> { return fn(*state, req); };
    };
    r.get("/api/vocab", bind(&list_vocab_entries));
    r.post("/api/vocab", bind(&create_vocab_entry));
    r.get("/api/vocab/status", bind(&get_vocab_status));
    r.get("/api/vocab/occurrences", bind(&list_vocab_occurrences));
    r.post("/api/vocab/occurrences", bind(&create_vocab_occurrence));
    // The built-in books' index lives as long as these routes.
    auto index = std::make_shared<svc::WordBookIndexCache>();
    r.post("/api/vocab/lookup", [state, index](Request& req) -> Task<Response> {
        return lookup_vocab_word(*state, *index, req);
    });
    r.post("/api/vocab/export-note", bind(&export_vocab_note));
    r.del("/api/vocab/{entry_id}", bind(&delete_vocab_entry));
    return r;
}

}  // namespace pagelark::routers
