#include "routers/reading_ebooks.hpp"

#include "extractors/auth.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/reading/ebooks.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::reading;

std::string_view note_id_text(const Request& req) { return req.param("note_id").value_or(""); }

}  // namespace

http::Router ebooks_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The upload, removal and restore of one user's same content take turns through these.
    svc::EbookGates* gates = state->ebook_gates.get();
    http::RouteOptions upload;
    upload.stream_body = true;  // the file part goes to disk as it arrives
    r.post(
        "/api/ebooks",
        [state, gates](Request& req) -> Task<Response> {
            auto auth = co_await extractors::extract_auth_user(*state, req);
            co_return co_await svc::upload_ebook(*state, *gates, auth.user.id, req);
        },
        upload);
    r.get("/api/ebooks/{note_id}/file", [state](Request& req) -> Task<Response> {
        auto auth = co_await extractors::extract_auth_user(*state, req);
        co_return co_await svc::download_ebook(*state, auth.user.id, note_id_text(req));
    });
    r.del("/api/ebooks/{note_id}/file", [state, gates](Request& req) -> Task<Response> {
        auto auth = co_await extractors::extract_auth_user(*state, req);
        co_return co_await svc::delete_ebook_file(*state, *gates, auth.user.id, note_id_text(req));
    });
    return r;
}

}  // namespace pagelark::routers
