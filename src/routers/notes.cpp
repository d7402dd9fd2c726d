#include "routers/notes.hpp"

#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/answer_settings.hpp"
#include "process.hpp"
#include "routers/notes_read.hpp"
#include "routers/route_kit.hpp"
#include "services/notes/canvas_fence_save.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_save.hpp"
#include "services/notes/note_trash.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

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
    r.post("/api/notes",
           signed_in(state, calls(svc::create_note, user_id, body<svc::NoteCreateIn>, with_status(201, answer_py))));
    // The tags, version, graph, quote-check and backlinks routes.
    add_note_read_routes(r, state);
    // The trash, batch and version routes are in notes_batch.cpp.
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}", signed_in(state, calls(svc::read_note, user_id, note, answer_py)));
    r.put("/api/notes/{note_id}",
          signed_in(state, calls(svc::save_note_edit, user_id, note, body<svc::NoteUpdateIn>, answer_py)));
    r.del("/api/notes/{note_id}", signed_in(state, calls(svc::move_note_to_trash, user_id, note,
                                                         answer_fixed(R"({"message":"删除成功"})"))));
    r.put("/api/notes/{note_id}/pin", signed_in(state, calls(svc::pin_note, user_id, note, answer_py)));
    r.patch("/api/notes/{note_id}/canvas-fence",
            signed_in(state, calls(svc::save_canvas_fence, user_id, user_row, note, body<svc::CanvasFenceIn>, answer_json)));
    return r;
}

}  // namespace pagelark::routers
