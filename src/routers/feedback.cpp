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

// A path id read the board's way: 422 when it is no integer, and one out of
// range names no item.
template <class Id>
struct BoardId {
    std::string_view name;
    Id operator()(const Request& req, const auto&...) const {
        return Id{fb::path_id_or_422(req.param(name).value_or(""))};
    }
};
template <class Id>
constexpr BoardId<Id> board_id(std::string_view name) {
    return {name};
}

// A body read the board's way (one JSON object, 422 with one message), then
// its members by `parse`.
template <auto parse>
constexpr auto board_body = body_read_by([](const http::Headers& headers, std::string_view body) {
    return parse(fb::read_feedback_json_body(headers, body));
});

// The query string, or none when the target has none.
std::optional<std::string_view> list_query(const Request& req) {
    if (req.target.find('?') == std::string::npos) return std::nullopt;
    return std::string_view(req.query);
}

Task<Response> push_feedback_to_brindle(AppState& s, Request& req, const AdminUser&) {
    auto item = board_id<FeedbackId>("feedback_id")(req);
    auto read = [&s] { return proxy::brindle_token_file_path(process_of(s).config); };
    std::string token = co_await process_of(s).runtime.blocking(read);
    if (!proxy::token_header_ok(token)) token.clear();
    co_return answer_py(co_await fb::push_feedback_to_brindle(s, item, std::move(token), req.client_gone.get()));
}

}  // namespace

http::Router feedback_router(std::shared_ptr<AppState> state) {
    const auto item = board_id<FeedbackId>("feedback_id");
    const auto subtask = board_id<FeedbackSubtaskId>("subtask_id");
    http::Router r;
    r.get("/api/feedback", signed_in(state, calls(fb::list_feedback, user_id, list_query, answer_py)));
    r.post("/api/feedback",
           signed_in(state, calls(fb::create_feedback, user_row, request_headers, request_body, answer_py)));
    r.get("/api/feedback/stats", signed_in(state, calls(fb::feedback_stats, user_id, answer_py)));
    r.get("/api/feedback/roadmap", signed_in(state, calls(fb::feedback_roadmap, answer_py)));
    r.patch("/api/feedback/subtasks/{subtask_id}",
            admin(state, calls(fb::update_feedback_subtask, board_body<fb::parse_feedback_subtask_update_in>, subtask,
                               answer_py)));
    r.del("/api/feedback/subtasks/{subtask_id}", admin(state, calls(fb::delete_feedback_subtask, subtask, deleted)));
    r.del("/api/feedback/refs/{ref_id}",
          admin(state, calls(fb::delete_feedback_ref, board_id<FeedbackRefId>("ref_id"), deleted)));
    r.get("/api/feedback/{feedback_id}", signed_in(state, calls(fb::get_feedback, user_id, item, answer_py)));
    r.patch("/api/feedback/{feedback_id}",
            admin(state, calls(fb::update_feedback, user_id, board_body<fb::parse_feedback_update>, item, answer_py)));
    r.del("/api/feedback/{feedback_id}", signed_in(state, calls(fb::delete_feedback, user_row, item, deleted)));
    r.post("/api/feedback/{feedback_id}/like",
           signed_in(state, calls(fb::toggle_feedback_like, user_id, item, answer_py)));
    r.post("/api/feedback/{feedback_id}/merge",
           admin(state, calls(fb::merge_feedback, user_id, item, board_body<fb::read_merge_target_id>, answer_py)));
    r.del("/api/feedback/{feedback_id}/merge", admin(state, calls(fb::unmerge_feedback, user_id, item, answer_py)));
    r.post("/api/feedback/{feedback_id}/subtasks",
           admin(state,
                 calls(fb::add_feedback_subtask, item, board_body<fb::parse_feedback_subtask_create_in>, answer_py)));
    r.post("/api/feedback/{feedback_id}/refs",
           admin(state, calls(fb::add_feedback_ref, item, board_body<fb::parse_feedback_ref_create_in>, answer_py)));
    r.post("/api/feedback/{feedback_id}/push_brindle", admin(state, push_feedback_to_brindle));
    return r;
}

}  // namespace pagelark::routers
