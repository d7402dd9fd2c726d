#pragma once
// E-book upload onto a bookshelf note, and download and removal of the
// stored file behind a note's book object ("ebook" member of its properties).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "http/body_source.hpp"
#include "http/response.hpp"
#include "services/reading/ebook_store.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::reading {

// The book object of a properties text, or none; 500 when the text is not
// a JSON object.
std::optional<PyValue> parse_book_properties(const std::optional<std::string>& properties);

// POST /api/ebooks: the new note (answered with 201).
Task<db::NoteOut> upload_ebook(AppState& state, EbookGates& gates, CallerId caller, http::UploadBody upload,
                               const Event* gone);
// GET /api/ebooks/{note_id}/file: the stored file, streamed.
Task<http::Response> download_ebook(Process& state, CallerId caller, NoteId note);
// DELETE /api/ebooks/{note_id}/file: removes the file unless another live
// note of the user still uses it.
struct EbookFileDeletedOut {
    bool deleted = true;
    std::int64_t note_id = 0;
};
PAGELARK_RECORD(EbookFileDeletedOut, deleted, note_id)
Task<EbookFileDeletedOut> delete_ebook_file(Process& state, EbookGates& gates, CallerId caller, NoteId note,
                                            const Event* gone);

}  // namespace pagelark::services::reading
