#pragma once
// What the notes area keeps across requests.
#include "core/gates.hpp"
#include "core/log_throttle.hpp"
#include "services/notes/note_write_queue.hpp"

namespace pagelark::services {

struct NotesState {
    // Each note's writes, one at a time in the order they came.
    NoteWriteQueues write_queues;
    // Creates keyed by a client reference, one at a time per (user, reference).
    KeyedGate client_ref_turns;
    // Refused writes, logged once a minute per note.
    LogThrottle refusal_log;
};

}  // namespace pagelark::services
