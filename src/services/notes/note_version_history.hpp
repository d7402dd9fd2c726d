#pragma once
// The version history of a note as its owner and collaborators see it:
// the list, one version with its text, and putting a version back.
#include <cstdint>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// {"items":[{content_size, created_at, id, reason, title}, ...]}, newest first.
Task<PyValue> list_note_version_summaries(AppState& state, std::int64_t user_id, std::int64_t note_id);

// {content, content_size, created_at, id, reason, title}.
Task<PyValue> read_note_version(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                std::int64_t version_id);

// Writes the version's title and text into the note, keeping the replaced
// state as a "restore" version; the word counts and the co-editing room are
// brought up to date as after a save. Gives the note as it is afterwards.
Task<db::NoteOut> restore_version_into_note(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                            std::int64_t version_id);

}  // namespace pagelark::services
