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

namespace pagelark {
struct Process;
struct AuthUser;
class Event;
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

// Throws AppError (JSON details for the 404/409/413 codes); 503 when the
// block's room stays busy with another save for as long as a write of a note
// may wait, or once `gone` is set (the client left).
Task<CanvasFenceSaved> save_canvas_fence(Process& state, const AuthUser& user, NoteId note, const PyValue& body,
                                         const Event* gone);

}  // namespace pagelark::services
