#pragma once
// Notes created by their client reference: a client that retries a create
// while its first try still runs gets the note the first try made, not a
// second one. Every create keyed by a reference goes through here.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/notes/note_stamp.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The note of a create by reference: the earlier note of (owner, reference)
// as it stands when there is one (trashed or not), else the new one.
struct NoteByRef {
    NoteId id{0};
    std::optional<db::NoteRow> earlier;
};

// In the reference's turn (one create of a (user, reference) at a time,
// shared with a push's new references), the look-up of an earlier note of
// note.client_ref and, when there is none, the note with its links to the
// named categories (insert_linked_note's rules), in one write. Without a
// reference, just that write. Throws service_unavailable (503) when the turn
// would not come within NOTE_WRITE_WAIT_SECS. It runs to its end whether the
// request's client stays or not.
Task<NoteByRef> create_note_by_ref(Process& state, NotesOf owner, const NoteInsert& note,
                                   const std::vector<std::string>& names);

// For a write that creates notes of many references at once (a sync push):
// `body` runs in the turns of the non-empty references among `refs`, taken
// in one order so two such writes of overlapping references cannot wait for
// each other; it does its own look-up and inserts inside its write. The
// refusals are those of create_note_by_ref, before `body` starts.
Task<void> create_notes_by_refs(Process& state, AnyUserId owner, std::vector<std::string> refs,
                               const std::function<Task<void>()>& body);

}  // namespace pagelark::services
