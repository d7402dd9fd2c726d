/*
 * Maps reading, setting, verifying and disabling the note-lock password to one service call each,
 * made for the signed-in user's id.
 */
#include "routers/note_lock.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/note_lock/note_lock.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// Turns the service's bool into the same JSON shape that the PUT and disable routes answer with.
Response enabled(bool on) { return Response::json(on ? R"({"enabled":true})" : R"({"enabled":false})"); }

}  // namespace

http::Router note_lock_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/note-lock", signed_in(state, calls(svc::note_lock_enabled, user_id, enabled)));
    // The fixed answer holds only for a call that returns; a refusal has to leave the service as
    // an exception.
    r.put("/api/note-lock", signed_in(state, calls(svc::set_note_lock, user_id, body<svc::NoteLockSetIn>,
                                                   answer_fixed(R"({"enabled":true})"))));
    r.post("/api/note-lock/verify", signed_in(state, calls(svc::verify_note_lock, user_id, body<svc::NoteLockVerifyIn>,
                                                           answer_fixed(R"({"ok":true})"))));
    // Takes the same body type as verify.
    r.post("/api/note-lock/disable", signed_in(state, calls(svc::disable_note_lock, user_id,
                                                            body<svc::NoteLockVerifyIn>,
                                                            answer_fixed(R"({"enabled":false})"))));
    return r;
}

}  // namespace pagelark::routers
