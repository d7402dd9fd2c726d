#pragma once
// Batch actions on many of a user's notes at once (archive, delete, move,
// pin), each journalled for the undo centre, and the shared steps of the
// batch frame that the other batch actions use too: an action whose answer
// is the notes it changed is its request record alone (batch_change_notes).
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/notes/note_stamp.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// A request of notes and what its payload is made of (payload()): the
// action is then batch_change_notes, its answer the notes it changed.
struct BatchArchiveIn {
    static constexpr std::string_view kTypeName = "BatchArchiveIn";
    std::vector<std::int64_t> note_ids;
    bool archived = true;
    ArchivePayload payload() const { return {.archived = archived}; }
};
PAGELARK_RECORD(BatchArchiveIn, note_ids, archived)
PAGELARK_DEFAULTED(BatchArchiveIn, archived)

// Longest category name a note can be moved to (the column's size).
inline constexpr std::size_t kMoveCategoryMaxChars = 64;

// The answers, written with sorted keys (answer_json); operation_id is null
// when nothing was journalled.
struct BatchDeleteOut {
    std::string message;
    std::optional<std::int64_t> operation_id;
};
PAGELARK_RECORD(BatchDeleteOut, message, operation_id)

// The notes a batch changed as they are now.
struct BatchNotesOut {
    std::vector<db::NoteOut> items;
    std::optional<std::int64_t> operation_id;
};
PAGELARK_RECORD(BatchNotesOut, items, operation_id)

struct NoteStampOut {
    std::int64_t id = 0;
    std::optional<WallTime> updated_at;
};
PAGELARK_RECORD(NoteStampOut, id, updated_at)

struct BatchMoveOut {
    std::optional<std::int64_t> operation_id;
    std::vector<NoteStampOut> updated;
};
PAGELARK_RECORD(BatchMoveOut, operation_id, updated)

// The query of a move: the category the notes go to.
struct BatchMoveQuery {
    std::string category;
};
PAGELARK_RECORD(BatchMoveQuery, category)

Task<BatchDeleteOut> batch_delete_notes(Process& state, CallerId caller, std::vector<NoteId> notes);
// The category as the query gave it (trimmed here).
Task<BatchMoveOut> batch_move_notes(Process& state, CallerId caller, BatchMoveQuery to, std::vector<NoteId> notes);
Task<BatchNotesOut> batch_pin_notes(Process& state, CallerId caller, std::vector<NoteId> notes);

// ---- the frame, shared by the batch actions

// The notes a batch changed as they are now, with the batch's operation;
// none when it changed none.
Task<BatchNotesOut> changed_notes_answer(Process& state, CallerId caller, const BatchCarried& carried);

// A batch started from its request alone, answered with the notes it
// changed: the request names its notes (note_ids) and makes its payload
// (payload()); none asked answers empty.
template <class In>
Task<BatchNotesOut> batch_change_notes(Process& state, CallerId caller, In in) {
    if (in.note_ids.empty()) co_return BatchNotesOut{};
    const auto payload = in.payload();
    const auto notes = ids_from<NoteId>(in.note_ids);
    auto carried = co_await start_batch(state, caller, payload, notes);
    co_return co_await changed_notes_answer(state, caller, carried);
}

// The caller's live notes among the ids (columns as NoteRow reads them).
Task<std::vector<db::NoteRow>> load_batch_notes(Process& state, CallerId caller,
                                                const std::vector<NoteId>& ids);

// The notes of these ids whoever owns them (none of them trashed-filtered),
// with their categories, in the database's order.
Task<std::vector<db::NoteOut>> reread_notes(Process& state, const std::vector<NoteId>& ids);
// The same as generic values (keys sorted), for answers that are value trees.
Task<PyValue> reread_notes_json(Process& state, const std::vector<NoteId>& ids);

// The deletion stamp as the journal writes it: "%Y-%m-%d %H:%M:%S".
std::string journal_time_text(WallTime t);

}  // namespace pagelark::services
