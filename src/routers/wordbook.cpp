/*
 * Binds /api/words to the word-book services: cards, their review state, the queue, statistics,
 * batches and groups. Each handler goes through calls behind a sign-in, except the relay that
 * hands the remaining methods of a card's path to the Python back end. Two answer forms are built
 * here, since a list needs a header and a creation a status that depends on its result.
 */
#include "routers/wordbook.hpp"

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record_json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "proxy/forward.hpp"
#include "routers/route_kit.hpp"
#include "services/wordbook/words.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::wordbook;

// Shared by the deletes of a card and of a group, so the two answer with the same text.
constexpr auto deleted = answer_fixed(R"({"message":"删除成功"})");

// The page's cards, with the whole count in a header.
Response word_list_answer(const svc::WordList& list) {
    auto res = answer_json(list.cards);
    // The body stays a plain list of cards and the total travels beside it: a page of 20 out of
    // 134 has 20 cards in the body and 134 in this header.
    res.headers.set("x-total-count", std::to_string(list.total));
    return res;
}

// 201 for a new card, 200 for one the caller had already.
Response created_word_answer(const svc::CreatedWord& made) {
    // The flag picks only the status and is not in the body, so a client tells a new card from an
    // old one by 201 or 200.
    return answer_json(made.card, made.created ? 201 : 200);
}

}  // namespace

http::Router wordbook_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/words",
          signed_in(state, calls(svc::list_words, user_id, query<svc::WordListQuery>, word_list_answer)));
    r.post("/api/words",
           signed_in(state, calls(svc::create_word, user_id, body<svc::WordCreateIn>, created_word_answer)));
    r.put("/api/words/{word_id}", signed_in(state, calls(svc::update_word, user_id, path_id<WordId>("word_id"),
                                                         body<svc::WordUpdateIn>, answer_json)));
    r.del("/api/words/{word_id}",
          signed_in(state, calls(svc::delete_word, user_id, path_id<WordId>("word_id"), deleted)));
    // The other methods of a card's path belong to the Python back end.
    r.any("/api/words/{word_id}", proxy::forward_to_python_fallback(state), proxy::relay_route_options());
    // The paths below a card have a further segment, so the relay on the card's own path does not
    // cover them.
    r.post("/api/words/{word_id}/review", signed_in(state, calls(svc::review_word, user_id, path_id<WordId>("word_id"),
                                                                 body<svc::ReviewIn>, answer_json)));
    r.post("/api/words/{word_id}/review/undo",
           signed_in(state, calls(svc::undo_word_review, user_id, path_id<WordId>("word_id"), body<svc::ReviewUndoIn>,
                                  answer_json)));
    r.post("/api/words/{word_id}/postpone",
           signed_in(state, calls(svc::postpone_word, user_id, path_id<WordId>("word_id"), body<svc::PostponeIn>,
                                  answer_json)));
    r.post("/api/words/{word_id}/suspend",
           signed_in(state, calls(svc::suspend_word, user_id, path_id<WordId>("word_id"), answer_json)));
    r.post("/api/words/{word_id}/resume",
           signed_in(state, calls(svc::resume_word, user_id, path_id<WordId>("word_id"), answer_json)));
    // Fixed words such as queue, stats and batch have the shape of {word_id}, which is bound above
    // for any method. These routes rely on the router preferring the literal segment over the
    // parameter.
    r.get("/api/words/queue",
          signed_in(state, calls(svc::build_word_queue, user_id, query<svc::QueueQuery>, answer_json)));
    r.get("/api/words/stats",
          signed_in(state, calls(svc::compute_word_stats, user_id, query<svc::StatsQuery>, answer_json)));
    r.post("/api/words/batch",
           signed_in(state, calls(svc::batch_add_words, user_id, body<svc::BatchAddIn>, answer_json)));
    r.post("/api/words/batch-update",
           signed_in(state, calls(svc::run_word_batch_update, user_id, body<svc::BatchUpdateIn>, answer_json)));
    r.get("/api/words/groups", signed_in(state, calls(svc::list_word_groups, user_id, answer_json)));
    // A group is always answered 201, unlike a card, whose status depends on whether it was there
    // before.
    r.post("/api/words/groups", signed_in(state, calls(svc::create_word_group, user_id, body<svc::GroupCreateIn>,
                                                       with_status(201, answer_json))));
    r.del("/api/words/groups/{group_id}",
          signed_in(state, calls(svc::delete_word_group, user_id, path_id<WordGroupId>("group_id"), deleted)));
    return r;
}

}  // namespace pagelark::routers
