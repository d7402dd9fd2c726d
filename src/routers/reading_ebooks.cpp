#include "routers/reading_ebooks.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/reading/ebook_store.hpp"
#include "services/reading/ebooks.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::reading;

// The e-book routes' refusals: each issue's keys in ascending order, and a
// separator U+001C..U+001F at an end of the id leaves no integer.
constexpr PyRules kEbookRules{.int_text = IntText::lax_white_space, .answer = IssueAnswer::sorted_list};

}  // namespace

http::Router reading_ebooks_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The upload, removal and restore of one user's same content take turns through these.
    svc::EbookGates* held = state->ebook_gates.get();
    auto gates = [held](const Request&) -> svc::EbookGates& { return *held; };
    const auto note = py_path_id<NoteId>("note_id", kEbookRules);
    http::RouteOptions upload;
    upload.stream_body = true;  // the file part goes to disk as it arrives
    r.post("/api/ebooks",
           signed_in(state, calls(svc::upload_ebook, gates, user_id, upload_body, runs_to_its_end, with_status(201, answer_py))),
           upload);
    // A note id outside 64 bits names no book: 404 "Book not found".
    r.get("/api/ebooks/{note_id}/file", signed_in(state, calls(svc::download_ebook, user_id, note, answer_given)));
    r.del("/api/ebooks/{note_id}/file",
          signed_in(state, calls(svc::delete_ebook_file, gates, user_id, note, runs_to_its_end, answer_py)));
    return r;
}

}  // namespace pagelark::routers
