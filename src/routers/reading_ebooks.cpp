#include "routers/reading_ebooks.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/reading/ebooks.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::reading;

// The book's note, read by the e-book routes' own rules.
NoteId note_in_path(const Request& req) { return svc::parse_note_id_path(req.param("note_id").value_or("")); }

}  // namespace

http::Router reading_ebooks_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The upload, removal and restore of one user's same content take turns through these.
    svc::EbookGates* gates = state->ebook_gates.get();
    http::RouteOptions upload;
    upload.stream_body = true;  // the file part goes to disk as it arrives
    r.post(
        "/api/ebooks",
        signed_in(state,
                  [gates](AppState& s, Request& req, const AuthUser& auth) -> Task<Response> {
                      co_return answer_py(co_await svc::upload_ebook(s, *gates, auth.caller(),
                                                                     http::UploadBody(req), req.client_gone.get()),
                                          201);
                  }),
        upload);
    r.get("/api/ebooks/{note_id}/file",
          signed_in(state, [](Process& s, Request& req, const AuthUser& auth) -> Task<Response> {
              co_return co_await svc::download_ebook(s, auth.caller(), note_in_path(req));
          }));
    r.del("/api/ebooks/{note_id}/file",
          signed_in(state, [gates](Process& s, Request& req, const AuthUser& auth) -> Task<Response> {
              co_return answer_py(co_await svc::delete_ebook_file(s, *gates, auth.caller(), note_in_path(req),
                                                                   req.client_gone.get()));
          }));
    return r;
}

}  // namespace pagelark::routers
