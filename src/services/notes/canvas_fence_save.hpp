#pragma once
// Saving one fenced canvas document of a note, merged with the live
// co-editing room of that document when one is open.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct Process;
}

namespace pagelark::services {

// The saved fence, written with sorted keys (answer_json); the room's
// document and revision only on the rebase path (a base was given).
struct CanvasFenceSaved {
    std::optional<boost::json::value> doc;  // the user's canvas as the room holds it
    std::int64_t id = 0;
    std::optional<std::int64_t> rev;
    std::string updated_at;
};
PAGELARK_RECORD(CanvasFenceSaved, doc, id, rev, updated_at)
PAGELARK_OMIT_EMPTY(CanvasFenceSaved, doc, rev)

// The body of a save, read by read(): a member given twice counts by its
// last value.
struct CanvasFenceIn {
    std::string doc;  // the block's text
    std::optional<std::string> doc_id;
    std::optional<std::size_t> index;
    std::optional<std::string> title;
    bool has_base = false;  // a "base" member, whatever its value
    std::optional<std::int64_t> base_rev;

    // 400 "请求体必须是对象" for a body that is no object; 422 for a doc that
    // is no text or is empty, or a title of other than 1 to 200 characters.
    static CanvasFenceIn from_json(const PyValue& body);
};

// Throws AppError (JSON details for the 404/409/413 codes); 503 when the
// block's room stays busy with another save for as long as a write of a note
// may wait. It runs to its end whether the request's client stays or not.
// `user` is the caller's row, whose name the room's editors see.
Task<CanvasFenceSaved> save_canvas_fence(Process& state, CallerId caller, const db::UserRow& user, NoteId note,
                                         CanvasFenceIn in);

}  // namespace pagelark::services
