#include "routers/recall.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/recall/recall.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::recall;

// The answer's body, read by its own document reader: JSON that does not
// parse is one more issue of the request's list, after the path's.
struct AnswerBodyInput {
    PyRules rules{};
    svc::RecallAnswerIn collect(const Request& req, std::vector<Issue>& issues) const {
        auto document = svc::RecallAnswerIn::read_document(req.body, issues);
        if (!document) return {};
        return py_body<svc::RecallAnswerIn>.read(*document, issues);
    }
};
inline constexpr AnswerBodyInput answer_body{};

}  // namespace

http::Router recall_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // A card id past 64 bits names no card.
    const auto card = py_path_id<RecallCardId>("card_id");
    r.get("/api/recall/queue",
          signed_in(state, calls(svc::get_recall_queue, user_id, py_query<svc::RecallQueueQuery>, answer_py)));
    r.get("/api/recall/summary",
          signed_in(state, calls(svc::compute_recall_summary, user_id, py_query<svc::RecallSummaryQuery>, answer_py)));
    r.del("/api/recall/cards/{card_id}", signed_in(state, calls(svc::delete_recall_card, user_id, card, answer_py)));
    r.post("/api/recall/cards/{card_id}/answer",
           signed_in(state, calls(svc::answer_recall_card, user_id, card, answer_body, answer_py)));
    return r;
}

}  // namespace pagelark::routers
