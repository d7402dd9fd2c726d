#pragma once
// What the notes area keeps across requests.
#include "services/notes/note_write_queue.hpp"

namespace pagelark::services {

struct NotesState {
    // Each note's writes, one at a time in the order they came.
    NoteWriteQueues write_queues;
};

}  // namespace pagelark::services
