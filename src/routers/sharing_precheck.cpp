/*
 * Registers the precheck of a note before sharing and the making of its sanitized copy. Both give
 * the service the caller's id with the note id; neither reads a body, and the copy answers 201.
 */
#include "routers/sharing_precheck.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/sharing/share_precheck.hpp"

namespace pagelark::routers {

http::Router sharing_precheck_router(std::shared_ptr<AppState> state) {
    namespace svc = services::sharing;
    http::Router r;
    const auto note = path_id<NoteId>("note_id");
    r.get("/api/notes/{note_id}/share/precheck",
          signed_in(state, calls(svc::precheck_share, user_id, note, answer_py)));
    r.post("/api/notes/{note_id}/share/sanitize-copy",
           signed_in(state, calls(svc::sanitize_copy_note, user_id, note, with_status(201, answer_py))));
    return r;
}

}  // namespace pagelark::routers
