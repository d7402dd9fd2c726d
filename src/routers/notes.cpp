#include "routers/notes.hpp"

#include "core/json.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/answer_settings.hpp"
#include "process.hpp"
#include "routers/notes_read.hpp"
#include "routers/route_kit.hpp"
#include "services/notes/canvas_fence_save.hpp"
#include "services/notes/note_access.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_save.hpp"
#include "services/notes/note_trash.hpp"

namespace pagelark::routers {
namespace {


Task<http::Response> post_note(AppState& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<services::NoteCreateIn>(req);
    auto out = co_await services::create_note(state, user.caller(), std::move(in));
    co_return answer_py(out, 201);
}

Task<http::Response> update_note(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<services::NoteUpdateIn>(req);
    auto out = co_await services::save_note_edit(state, user.caller(), note_id, std::move(in));
    co_return answer_py(out);
}

Task<http::Response> soft_delete_note(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    if (!co_await services::move_note_to_trash(state, user.caller(), note_id)) throw not_found("笔记未找到");
    co_return http::Response::json(R"({"message":"删除成功"})");
}

Task<http::Response> patch_canvas_fence(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note_id = path_id<NoteId>("note_id")(req);
    auto body = read_json_value(req);
    co_return answer_json(co_await services::save_canvas_fence(state, user, note_id, body, req.client_gone.get()));
}

http::AnswerLimits large_answer_limits(const AnswerSettings& c) {
    http::AnswerLimits l;
    l.bytes = c.large_answer_memory_mb << 20;
    l.user_bytes = c.large_answer_user_memory_mb << 20;
    l.builders = static_cast<int>(c.large_answer_builders);
    l.user_builders = static_cast<int>(c.large_answer_user_builders);
    l.wait = std::chrono::seconds(c.large_answer_wait_secs);
    return l;
}

}  // namespace

http::Router notes_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // Whole note lists written at once, and the bytes of those written but
    // not yet sent, in all and per user: a burst of them waits here rather
    // than holding one list per connection.
    auto large_answers = std::make_shared<http::AnswerBudget>(large_answer_limits(*process_of(*state).config.answers));
    r.get("/api/notes", signed_in(state, [large_answers](Process& s, http::Request& req,
                                                         const AuthUser& user) -> Task<http::Response> {
              return list_notes(s, large_answers.get(), req, user);
          }));
    r.post("/api/notes", signed_in(state, post_note));
    r.get("/api/notes/tags", signed_in(state, list_note_tags));
    r.get("/api/notes/version", signed_in(state, notes_version_fingerprint));
    r.get("/api/notes/graph", signed_in(state, get_note_graph));
    // The trash, batch and version routes are in notes_batch.cpp.
    r.post("/api/notes/quote-check", signed_in(state, quote_check));
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}", signed_in(state, calls(services::read_note, user_id, note, answer_py)));
    r.put("/api/notes/{note_id}", signed_in(state, update_note));
    r.del("/api/notes/{note_id}", signed_in(state, soft_delete_note));
    r.put("/api/notes/{note_id}/pin", signed_in(state, calls(services::pin_note, user_id, note, answer_py)));
    r.get("/api/notes/{note_id}/backlinks", signed_in(state, get_note_backlinks));
    r.patch("/api/notes/{note_id}/canvas-fence", signed_in(state, patch_canvas_fence));
    return r;
}

}  // namespace pagelark::routers
