#include "routers/feedback.hpp"

#include "extractors/auth.hpp"
#include "process.hpp"
#include "proxy/brindle.hpp"
#include "routers/route_kit.hpp"
#include "services/feedback/brindle_push.hpp"
#include "services/feedback/feedback_records.hpp"
#include "services/feedback/feedback_service.hpp"

namespace pagelark::routers {
namespace {

namespace fb = services::feedback;

constexpr auto deleted = answer_fixed(R"({"message":"已删除"})");

// A path id read by the board's rules: 422 with the one message when it is
// no integer; one outside 64 bits names no item.
template <class Id>
constexpr PyPathIdInput<Id> board_id(std::string_view name) {
    return py_path_id<Id>(name, fb::kBoardRules);
}

// The sibling tool's token is read by its relay's reader (on the blocking
// pool), which the board's services do not reach. A push is a write: it is
// carried out whether the admin's client stays or not.
Task<Response> push_feedback_to_brindle(AppState& s, Request& req, const AdminUser&) {
    auto item = read_py(board_id<FeedbackId>("feedback_id"), req);
    auto read = [&s] { return proxy::brindle_token_file_path(process_of(s).config); };
    std::string token = co_await process_of(s).runtime.blocking(read);
    if (!proxy::token_header_ok(token)) token.clear();
    co_return answer_py(co_await fb::push_feedback_to_brindle(s, item, std::move(token), nullptr));
}

}  // namespace

http::Router feedback_router(std::shared_ptr<AppState> state) {
    const auto item = board_id<FeedbackId>("feedback_id");
    const auto subtask = board_id<FeedbackSubtaskId>("subtask_id");
    http::Router r;
    r.get("/api/feedback", signed_in(state, calls(fb::list_feedback, user_id, py_query<fb::FeedbackListQuery>, answer_py)));
    // The post's rate limit comes before its body is read.
    r.post("/api/feedback",
           signed_in(state, caller_first(fb::check_feedback_post_rate,
                                         calls(fb::create_feedback, user_id, user_row, py_body<fb::FeedbackCreateIn>,
                                               answer_py))));
    r.get("/api/feedback/stats", signed_in(state, calls(fb::feedback_stats, user_id, answer_py)));
    r.get("/api/feedback/roadmap", signed_in(state, calls(fb::feedback_roadmap, answer_py)));
    r.patch("/api/feedback/subtasks/{subtask_id}",
            admin(state, calls(fb::update_feedback_subtask, py_body<fb::FeedbackSubtaskUpdateIn>, subtask, answer_py)));
    r.del("/api/feedback/subtasks/{subtask_id}", admin(state, calls(fb::delete_feedback_subtask, subtask, deleted)));
    r.del("/api/feedback/refs/{ref_id}",
          admin(state, calls(fb::delete_feedback_ref, board_id<FeedbackRefId>("ref_id"), deleted)));
    r.get("/api/feedback/{feedback_id}", signed_in(state, calls(fb::get_feedback, user_id, item, answer_py)));
    r.patch("/api/feedback/{feedback_id}",
            admin(state, calls(fb::update_feedback, user_id, py_body<fb::FeedbackUpdateIn>, item, answer_py)));
    r.del("/api/feedback/{feedback_id}",
          signed_in(state, calls(fb::delete_feedback, user_id, user_row, item, deleted)));
    r.post("/api/feedback/{feedback_id}/like",
           signed_in(state, calls(fb::toggle_feedback_like, user_id, item, answer_py)));
    r.post("/api/feedback/{feedback_id}/merge",
           admin(state, calls(fb::merge_feedback, user_id, item, py_body<fb::FeedbackMergeIn>, answer_py)));
    r.del("/api/feedback/{feedback_id}/merge", admin(state, calls(fb::unmerge_feedback, user_id, item, answer_py)));
    r.post("/api/feedback/{feedback_id}/subtasks",
           admin(state, calls(fb::add_feedback_subtask, item, py_body<fb::FeedbackSubtaskCreateIn>, answer_py)));
    r.post("/api/feedback/{feedback_id}/refs",
           admin(state, calls(fb::add_feedback_ref, item, py_body<fb::FeedbackRefCreateIn>, answer_py)));
    r.post("/api/feedback/{feedback_id}/push_brindle", admin(state, push_feedback_to_brindle));
    return r;
}

}  // namespace pagelark::routers
