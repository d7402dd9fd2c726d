#pragma once
// Per-note word counts and the per-user daily totals they feed.
#include <cstdint>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/notes/note_stamp.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Recounts the content, stores the note's count and adds the difference to
// the owner's total of the current +08:00 day. Never fails.
Task<void> update_note_word_count(Process& state, std::string_view content, NotesOf owner, NoteId note);
// The same on a caller's transaction; a database error is passed on.
Task<void> update_note_word_count(Process& state, db::Executor& ex, std::string_view content, NotesOf owner,
                                  NoteId note);

}  // namespace pagelark::services
