#pragma once
// The trash of deleted notes: a note whose deleted_at is set waits there for
// its owner to restore it or to remove it for good.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "http/response.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Moves the caller's live note to the trash and closes its co-editing rooms;
// NotFound "笔记未找到" when there is no such note.
Task<void> move_note_to_trash(Process& state, CallerId caller, NoteId note);

// The owner's trashed notes as a JSON array, most recently deleted first
// (then the highest id), written page by page as they are read
// (http/paged_answer.hpp); their places in order are read kTrashPlaceBatch
// at a time. The answer's body holds the state until it is sent.
inline constexpr std::int64_t kTrashPlaceBatch = 1000;
Task<http::Response> list_trashed_notes(std::shared_ptr<Process> state, CallerId caller);

// Takes the note out of the trash; NotFound "回收站中未找到该笔记" when it is
// not in the caller's trash.
Task<db::NoteOut> restore_note_from_trash(Process& state, CallerId caller, NoteId note);

// Removes one trashed note for good, with everything that hangs on it only.
Task<void> purge_note_from_trash(Process& state, CallerId caller, NoteId note);

// Removes the whole trash; gives the number of notes removed.
Task<std::uint64_t> empty_user_trash(Process& state, CallerId caller);

// Inside the caller's transaction: the rows that hang on these notes only
// (share likes, shares, flowchart shares, versions, category links, word
// counts, comments, collaborators). Throws on database errors.
Task<void> purge_note_rows(db::Executor& tx, const std::vector<NoteId>& notes);

}  // namespace pagelark::services
