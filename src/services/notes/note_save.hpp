#pragma once
// Saving a note from the editor: limits, the demonstration-note copy,
// owner or collaborator, and the save itself with its optimistic check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/typed_body.hpp"
#include "db/models.hpp"
#include "services/notes/note_body.hpp"
#include "services/notes/note_stamp.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct NoteUpdateIn : NoteBodyIn<std::optional<std::string>> {
    static constexpr std::string_view kTypeName = "NoteUpdateIn";
    std::optional<bool> is_locked;
    std::optional<PyValue> properties;
    std::optional<std::string> read_status;
    std::optional<std::string> process_status;
    std::optional<bool> archived;
    std::optional<std::string> collect_folder;
    std::optional<std::string> expected_updated_at;
};
PAGELARK_DERIVED_RECORD(NoteUpdateIn, NoteBodyIn<std::optional<std::string>>, is_locked, properties, read_status,
                        process_status, archived, collect_folder, expected_updated_at)

// Longest category name a note can be linked to (the column's size).
inline constexpr std::size_t kCategoryNameMaxChars = 64;

// PUT /api/notes/{id}: checks the edit's limits, then saves it to the
// caller's note, to the note the caller may edit, or (another user's edit of
// a demonstration note) to that user's copy; gives the saved note. Throws
// AppError.
Task<db::NoteOut> save_note_edit(Process& state, CallerId caller, NoteId note, NoteUpdateIn in);

// Applies the body to the loaded row. `owner` books word counts and
// wiki-link rewriting; collaborators change title, content and tags only.
Task<db::NoteOut> save_note_body(Process& state, db::NoteRow row, const NoteUpdateIn& in, NotesOf owner, bool is_owner);

// Rewrites "[[old]]" and "[[old|" links to the new title (byte exact).
std::string rewrite_wiki_links(std::string_view content, std::string_view old_title, std::string_view new_title);

// The note-updated event sent to a note's room after a save; its rev is the
// note's update time as note_updated_rev writes it.
struct NoteUpdatedEvent {
    std::string rev;
    std::string source = "server";
    std::string type = "note_updated";
};
PAGELARK_RECORD(NoteUpdatedEvent, rev, source, type)
std::string note_updated_rev(const std::optional<WallTime>& updated_at);
boost::json::object note_updated_event(std::string rev);

}  // namespace pagelark::services
