// The area's holder in AppState, made here (state_holders.hpp).
#include "services/notes/notes_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

Built<NotesState> build_notes_state() { return built<NotesState>(); }

}  // namespace pagelark::services
