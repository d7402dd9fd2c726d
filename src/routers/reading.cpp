/*
 * Binds the reading routes for signed-in users, handing each request to one function of
 * services::reading. Inputs are read left to right after the sign-in check, and the service
 * receives them in that same order. The status and quotes lists are marked no-store, while the
 * other answers carry no cache header from their writer.
 */
#include "routers/reading.hpp"

#include <boost/json/value.hpp>

#include "core/record_json.hpp"
#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/quote_topics/quote_topics.hpp"
#include "services/reading/reading.hpp"

namespace pagelark::routers {

http::Router reading_router(std::shared_ptr<AppState> state) {
    namespace svc = services::reading;
    http::Router r;
    // Accepts signed 64-bit decimals: 9223372036854775807 parses, and one more is refused with a
    // 400 before the service is called.
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/reading/status", signed_in(state, calls(svc::list_reading_status, user_id, no_store(answer_json))));
    r.put("/api/reading/status/{note_id}", signed_in(state, calls(svc::put_reading_status, user_id, note,
                                                                  body<svc::StatusIn>, answer_json)));
    r.get("/api/reading/quotes",
          signed_in(state, calls(svc::list_reading_quotes, user_id, query<svc::NoteIdQuery>, no_store(answer_json))));
    r.get("/api/reading/annual",
          signed_in(state, calls(svc::get_reading_annual, user_id, query<svc::YearQuery>, answer_json)));
    r.get("/api/reading/completions",
          signed_in(state, calls(svc::list_reading_completions, user_id, query<svc::NoteIdQuery>, answer_json)));
    r.get("/api/reading/wrapups",
          signed_in(state, calls(svc::list_reading_wrapups, user_id, query<svc::LimitNoteIdQuery>, answer_json)));
    // Both a query and a body are read here. The query comes first, so a bad query value is
    // refused before the body is decoded.
    r.post("/api/reading/wrapups",
           signed_in(state, calls(svc::post_reading_wrapup, user_id, query<svc::LimitNoteIdQuery>, body<svc::WrapupIn>,
                                  answer_json)));
    r.get("/api/reading/plan/{note_id}",
          signed_in(state, calls(svc::get_reading_plan, user_id, note, answer_json)));
    r.put("/api/reading/plan/{note_id}",
          signed_in(state, calls(svc::put_reading_plan, user_id, note, body<svc::PlanIn>, answer_json)));
    // The acknowledgement does not depend on what the service returns; only an exception from it
    // changes the answer.
    r.del("/api/reading/plan/{note_id}", signed_in(state, calls(svc::delete_reading_plan, user_id, note,
                                                                answer_fixed(R"({"ok":true})"))));
    return r;
}

}  // namespace pagelark::routers
