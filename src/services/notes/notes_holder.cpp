// The holder in the process state, made here (process.hpp).
#include "services/notes/notes_state.hpp"

#include "process.hpp"

namespace pagelark::services {

Built<NotesState> build_notes_state() { return built<NotesState>(); }

}  // namespace pagelark::services
