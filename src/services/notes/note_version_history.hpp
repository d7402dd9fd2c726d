#pragma once
// The version history of a note as its owner and collaborators see it:
// the list, one version with its text, and putting a version back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// A version as listed (its text's length in characters, not the text) and as
// read; members in the answer's (sorted) order, reason "edit" when none was kept.
struct NoteVersionSummary {
    std::int64_t content_size = 0;
    std::optional<WallTime> created_at;
    std::int64_t id = 0;
    std::string reason;
    std::string title;
};
PAGELARK_RECORD(NoteVersionSummary, content_size, created_at, id, reason, title)

struct NoteVersionList {
    std::vector<NoteVersionSummary> items;  // newest first
};
PAGELARK_RECORD(NoteVersionList, items)

struct NoteVersionOut {
    std::string content;
    std::int64_t content_size = 0;
    std::optional<WallTime> created_at;
    std::int64_t id = 0;
    std::string reason;
    std::string title;
};
PAGELARK_RECORD(NoteVersionOut, content, content_size, created_at, id, reason, title)

Task<NoteVersionList> list_note_version_summaries(Process& state, CallerId caller, NoteId note);
Task<NoteVersionOut> read_note_version(Process& state, CallerId caller, NoteId note, VersionId version);

// Writes the version's title and text into the note, keeping the replaced
// state as a "restore" version; the word counts and the co-editing room are
// brought up to date as after a save. Gives the note as it is afterwards.
Task<db::NoteOut> restore_version_into_note(Process& state, CallerId caller, NoteId note, VersionId version);

}  // namespace pagelark::services
