/*
 * Binds the question routes, each line joining the sign-in wrapper, one service function, the
 * inputs that function takes and the writer of its answer. A request passes the sign-in check
 * first, then its inputs are read in the order listed, then the service runs and its result is
 * written. Of two bad inputs, the earlier one in the line therefore decides the refusal.
 */
#include "routers/questions.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/questions/questions.hpp"

namespace pagelark::routers {

http::Router questions_router(std::shared_ptr<AppState> state) {
    namespace svc = services;
    http::Router r;
    r.get("/api/questions",
          signed_in(state, calls(svc::list_questions, user_id, query<svc::QuestionListQuery>, answer_json)));
    // The 201 is set on the written result only; a refusal is thrown before the writer runs and
    // keeps its own status.
    r.post("/api/questions", signed_in(state, calls(svc::create_question, user_id, body<svc::QuestionCreateIn>,
                                                    with_status(201, answer_json))));
    // "queue" is no integer, so the by-id route would refuse it with a 400; the literal path needs
    // a route of its own.
    r.get("/api/questions/queue",
          signed_in(state, calls(svc::get_question_queue, user_id, query<svc::QuestionQueueQuery>, answer_json)));
    r.get("/api/questions/{question_id}",
          signed_in(state, calls(svc::load_question_detail, user_id, path_id<QuestionId>("question_id"), answer_json)));
    r.patch("/api/questions/{question_id}",
            signed_in(state, calls(svc::update_question_status, user_id, path_id<QuestionId>("question_id"),
                                   body<svc::StatusIn>, answer_json)));
    // The fixed text is sent whatever the service returns, so a failed delete has to throw to be
    // seen by the client.
    r.del("/api/questions/{question_id}",
          signed_in(state, calls(svc::delete_question, user_id, path_id<QuestionId>("question_id"),
                                 answer_fixed(R"({"message":"已删除"})"))));
    r.post("/api/questions/{question_id}/steps",
           signed_in(state, calls(svc::add_question_step, user_id, path_id<QuestionId>("question_id"),
                                  body<svc::StepCreateIn>, with_status(201, answer_json))));
    r.post("/api/questions/{question_id}/to-note",
           signed_in(state,
                     calls(svc::export_question_to_note, user_id, path_id<QuestionId>("question_id"), answer_json)));
    // The options of this POST come from the query string, and no body is read.
    r.post("/api/questions/{question_id}/to-card",
           signed_in(state, calls(svc::add_question_to_review, user_id, path_id<QuestionId>("question_id"),
                                  query<svc::ToCardQuery>, answer_json)));
    r.post("/api/questions/{question_id}/review",
           signed_in(state, calls(svc::review_question, user_id, path_id<QuestionId>("question_id"),
                                  body<svc::ReviewIn>, answer_json)));
    return r;
}

}  // namespace pagelark::routers
