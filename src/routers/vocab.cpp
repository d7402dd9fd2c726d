/*
 * Binds /api/vocab to the vocabulary services, every route behind a sign-in. Most go through
 * calls; the lookup is written by hand because it needs the raw request, which it relays to the
 * Python back end when the local search comes back empty.
 */
#include "routers/vocab.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "proxy/forward.hpp"
#include "routers/route_kit.hpp"
#include "services/vocab/lookup.hpp"
#include "services/vocab/vocab.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::vocab;

// 201 for a new entry, 200 for one the caller had already.
Response created_entry_answer(const svc::VocabEntryOut& made) { return answer_json(made, made.created ? 201 : 200); }

// Nothing local knows the word: the Python back end gets the request as
// received, so the route relays it itself.
Task<Response> lookup_vocab_word(Process& s, svc::WordBookIndexCache& index, Request& req, const AuthUser& auth) {
    // Reads the body without moving it out: the relay below still needs the request whole.
    auto in = svc::LookupIn::from_body(req.body);
    auto found = co_await svc::run_vocab_lookup(s, index, auth.caller(), std::move(in));
    // Only an empty result is relayed. An exception from the lookup is not caught here and ends
    // the request as an error.
    if (found) co_return answer_json(*found);
    co_return co_await proxy::forward_to_python(s, req);
}

}  // namespace

http::Router vocab_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/vocab", signed_in(state, calls(svc::list_vocab_entries, user_id, query<svc::ListQuery>, answer_json)));
    r.post("/api/vocab",
           signed_in(state, calls(svc::create_vocab_entry, user_id, body<svc::VocabCreateIn>, created_entry_answer)));
    r.get("/api/vocab/status",
          signed_in(state, calls(svc::get_vocab_status, user_id, query<svc::StatusQuery>, answer_json)));
    r.get("/api/vocab/occurrences",
          signed_in(state, calls(svc::list_vocab_occurrences, user_id, query<svc::OccurrencesQuery>, answer_json)));
    r.post("/api/vocab/occurrences",
           signed_in(state, calls(svc::create_vocab_occurrence, user_id, body<svc::OccurrenceCreateIn>, answer_json)));
    // The built-in books' index lives as long as these routes.
    auto index = std::make_shared<svc::WordBookIndexCache>();
    // The handler keeps a shared pointer, so the reference given to the coroutine points at the
    // cache itself, not into the closure, and stays valid across its waits.
    r.post("/api/vocab/lookup", signed_in(state, [index](Process& s, Request& req, const AuthUser& auth) {
               return lookup_vocab_word(s, *index, req, auth);
           }));
    r.post("/api/vocab/export-note", signed_in(state, calls(svc::export_vocab_note, user_id, answer_json)));
    // Only DELETE is bound to this pattern, so GET /api/vocab/status does not compete with it.
    r.del("/api/vocab/{entry_id}",
          signed_in(state, calls(svc::delete_vocab_entry, user_id, path_id<VocabEntryId>("entry_id"),
                                 answer_fixed(R"({"message":"删除成功"})"))));
    return r;
}

}  // namespace pagelark::routers
